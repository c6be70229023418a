// Writes the texts that the desktop program shows from the core (the message catalogue
// and the list's column titles) as a C++ file of QT_TRANSLATE_NOOP marks, so that
// lupdate puts them into the translation template. The core itself has no Qt.
#include <cstdio>
#include <string>
#include <string_view>

#include "ca/cert_list.h"
#include "forms/messages.h"

namespace {
// text as a C string literal.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}
}  // namespace

// Writes the file named by its one argument.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: krandle_translation_sources OUT.cpp\n");
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// Made by krandle_translation_sources; read only by lupdate.\n");
    for (const Message& m : message_catalogue())
        std::fprintf(out, "QT_TRANSLATE_NOOP(\"Catalogue\", %s)\n", quoted(m.text).c_str());
    for (int c = 0; c < kCertListColumnCount; ++c)
        std::fprintf(out, "QT_TRANSLATE_NOOP(\"CertList\", %s)\n",
                     quoted(kCertListColumns[c].title).c_str());
    return std::fclose(out) == 0 ? 0 : 1;
}
