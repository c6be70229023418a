/*
 * Turns one batch item's outcome into report text: the failure reasons gathered from the
 * document's sink and the crypto library, the success line, and the output path.
 */
#include "cli/batch_items.h"

#include "store/error_sink.h"
#include "x509/dn.h"

std::string take_lines(CaDocument& doc) {
    std::string lines(sink_text(doc.errors()));
    const std::string library = library_errors_take();
    lines += library.substr(0, library.find('\n'));
    sink_reset(doc.errors());
    return lines;
}

std::string issued_line(int32_t serial, const std::string& subject, const std::string& path) {
    return "certificate " + std::to_string(serial) + " for " + printable_text(subject) +
           " written to " + printable_text(path);
}

std::string in_dir(const std::string& dir, const std::string& name) {
    // A trailing slash is not doubled, so "out" and "out/" both give "out/NAME".
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}
