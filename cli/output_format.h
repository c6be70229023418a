// How a command prints what it found: --format text (or table) for people, json for
// programs, and --quiet for nothing but the exit status and the failures.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

struct OutputOptions {
    std::string format = "text";
    bool quiet = false;
    bool json() const { return format == "json"; }
};

// Adds --format text|json and --quiet to a command.
inline void add_output_options(CLI::App* cmd, OutputOptions& options) {
    cmd->add_option("--format", options.format, "text (default) or json")
        ->check(CLI::IsMember({"text", "json"}));
    cmd->add_flag("--quiet", options.quiet, "print nothing on success");
}

// text as a JSON string. Its bytes are kept as they are (UTF-8 stays UTF-8); the
// control characters, '"' and '\' are escaped.
inline std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// What a show command prints: the text, or {"name": ..., "text": ...} for json, or
// nothing when quiet.
inline void print_shown(std::ostream& out, const OutputOptions& options, const std::string& name,
                        const std::string& text) {
    if (options.quiet) return;
    if (options.json())
        out << "{\"name\": " << json_text(name) << ", \"text\": " << json_text(text) << "}\n";
    else
        out << text;
    out << std::flush;
}

// A JSON array of texts, on one line.
inline std::string json_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + json_text(texts[i]);
    return out + "]\n";
}
