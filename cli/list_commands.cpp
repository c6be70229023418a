// The commands that show the issued certificates: list and view.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "cli/ca_command_parts.h"
#include "cli/password.h"
#include "ca/cert_list.h"
#include "ca/export.h"

// ---------------------------------------------------------------------------
// list

namespace {

std::string json_text(const std::string& text) {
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

void print_rows(const std::vector<CertListRow>& rows, const std::string& format) {
    if (format == "json") {
        std::cout << "[";
        for (size_t i = 0; i < rows.size(); ++i) {
            const CertListRow& row = rows[i];
            std::cout << (i ? ",\n " : "\n ") << "{\"serial\": " << row.serial
                      << ", \"name\": " << json_text(row.cells[1])
                      << ", \"issued\": " << json_text(row.cells[2])
                      << ", \"expires\": " << json_text(row.cells[3]) << "}";
        }
        std::cout << (rows.empty() ? "]\n" : "\n]\n");
        return;
    }
    std::vector<std::array<std::string, kCertListColumnCount>> lines;
    std::array<std::string, kCertListColumnCount> header;
    for (int c = 0; c < kCertListColumnCount; ++c) header[c] = kCertListColumns[c].title;
    lines.push_back(header);
    for (const CertListRow& row : rows) lines.push_back(row.cells);
    if (format == "tsv") {
        for (const auto& line : lines)
            std::cout << line[0] << '\t' << line[1] << '\t' << line[2] << '\t' << line[3] << '\n';
        return;
    }
    std::array<size_t, kCertListColumnCount> width{};
    for (const auto& line : lines)
        for (int c = 0; c < kCertListColumnCount; ++c)
            width[c] = std::max(width[c], line[c].size());
    for (const auto& line : lines) {
        std::string text;
        for (int c = 0; c < kCertListColumnCount; ++c) {
            text += line[c];
            if (c + 1 < kCertListColumnCount)
                text += std::string(width[c] - line[c].size() + 2, ' ');
        }
        std::cout << text << '\n';
    }
}

}  // namespace

void add_list_command(CLI::App& app) {
    struct Args : CaArgs {
        std::string format = "table";
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = add_ca_command(app, "list", "List the certificates the CA has issued", *args);
    cmd->add_option("--format", args->format, "table (default), tsv or json")
        ->check(CLI::IsMember({"table", "tsv", "json"}));
    cmd->callback([args] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kReadWithDatabase)) return;
        print_rows(cert_list_rows(doc.database()), args->format);
    });
}

// ---------------------------------------------------------------------------
// view

namespace {

int32_t serial_argument(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end || errno == ERANGE || value < INT32_MIN || value > INT32_MAX ||
        text.find_first_of(" \t\n") != std::string::npos)
        throw UsageError("serial number expected, not \"" + text + "\"");
    return static_cast<int32_t>(value);
}

}  // namespace

void add_view_command(CLI::App& app) {
    struct Args : CaArgs {
        std::vector<std::string> serials;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd =
        add_ca_command(app, "view", "Print issued certificates by serial number", *args);
    cmd->add_option("SERIAL", args->serials, "serial numbers")->required();
    cmd->callback([args] {
        std::vector<int32_t> serials;
        for (const std::string& text : args->serials) serials.push_back(serial_argument(text));
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kReadWithDatabase)) return;
        std::string text;
        if (!user_view(doc, serials, text)) return cli_fail(kViewHeadline, doc.errors());
        std::cout << text << std::flush;
    });
}
