// The commands that show the issued certificates: list and view.
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ca/ca_document.h"
#include "ca/cert_find.h"
#include "ca/cert_list.h"
#include "ca/clock.h"
#include "ca/export.h"
#include "cli/ca_command_parts.h"
#include "cli/output_format.h"
#include "cli/password.h"
#include "x509/dn.h"

// ---------------------------------------------------------------------------
// list

namespace {

// The list's columns and the status at now after them.
constexpr int kListedColumns = kCertListColumnCount + 1;

void print_rows(const std::vector<CertListRow>& rows, const std::string& format, int64_t now) {
    std::vector<std::string> statuses;
    statuses.reserve(rows.size());
    for (const CertListRow& row : rows) statuses.push_back(cert_status_text(cert_status(row, now)));
    if (format == "json") {
        std::cout << "[";
        for (size_t i = 0; i < rows.size(); ++i) {
            const CertListRow& row = rows[i];
            std::cout << (i ? ",\n " : "\n ") << "{\"serial\": " << row.serial
                      << ", \"name\": " << json_text(row.cells[1])
                      << ", \"issued\": " << json_text(row.cells[2])
                      << ", \"expires\": " << json_text(row.cells[3])
                      << ", \"status\": " << json_text(statuses[i]) << "}";
        }
        std::cout << (rows.empty() ? "]\n" : "\n]\n");
        return;
    }
    using Line = std::array<std::string_view, kListedColumns>;
    std::vector<Line> lines;
    lines.reserve(rows.size() + 1);
    Line& header = lines.emplace_back();
    for (int c = 0; c < kCertListColumnCount; ++c) header[c] = kCertListColumns[c].title;
    header[kCertListColumnCount] = kCertStatusTitle;
    for (size_t i = 0; i < rows.size(); ++i) {
        Line& line = lines.emplace_back();
        for (int c = 0; c < kCertListColumnCount; ++c) line[c] = rows[i].cells[c];
        line[kCertListColumnCount] = statuses[i];
    }
    if (format == "tsv") {
        for (const Line& line : lines) {
            for (int c = 0; c < kListedColumns; ++c)
                std::cout << line[c] << (c + 1 < kListedColumns ? '\t' : '\n');
        }
        return;
    }
    // Widths in characters, so that a column after a UTF-8 name stays in line.
    auto characters = [](std::string_view text) {
        return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
        }));
    };
    std::array<size_t, kListedColumns> width{};
    for (const Line& line : lines)
        for (int c = 0; c < kListedColumns; ++c) width[c] = std::max(width[c], characters(line[c]));
    for (const Line& line : lines) {
        std::string text;
        for (int c = 0; c < kListedColumns; ++c) {
            text += line[c];
            if (c + 1 < kListedColumns)
                text += std::string(width[c] - characters(line[c]) + 2, ' ');
        }
        // The last column is padded by nothing, but an empty status would leave the
        // padding of the one before it.
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::cout << text << '\n';
    }
}

}  // namespace

void add_list_command(CLI::App& app) {
    struct Args : CaArgs {
        std::string format = "table";
        std::string match;
        bool quiet = false;
        bool expired = false;
        std::optional<int> expiring;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = add_ca_command(app, "list", "List the certificates the CA has issued", *args);
    cmd->add_option("--format", args->format, "table (default), tsv or json")
        ->check(CLI::IsMember({"table", "tsv", "json"}));
    cmd->add_flag("--quiet", args->quiet,
                  "print nothing: the exit status says whether the CA could be read");
    cmd->add_option("--match", args->match,
                    "only certificates whose serial or subject contains TEXT (any case)");
    cmd->add_flag("--expired", args->expired,
                  "only expired certificates (with --expiring: those too)");
    cmd->add_option("--expiring", args->expiring,
                    "only certificates valid now that end within DAYS days (with --expired: "
                    "those too)")
        ->option_text("DAYS")
        ->check(whole_number(1, INT_MAX));
    cmd->callback([args] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kReadWithDatabase)) return;
        // One reading for every row, so that no two rows disagree about the time.
        const int64_t now = ca_clock_now();
        CertFind find{args->match, args->expired, {}};
        if (args->expiring) find.expiring_days = *args->expiring;
        const std::vector<CertListRow> rows =
            cert_find_rows(cert_list_rows(doc.database()), find, now);
        // Printed after the lock is let go: a slow reader of the output keeps no writer out.
        ca_release_lock(doc);
        if (!args->quiet) print_rows(rows, args->format, now);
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
        OutputOptions output;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd =
        add_ca_command(app, "view", "Print issued certificates by serial number", *args);
    cmd->add_option("SERIAL", args->serials, "serial numbers")->required();
    add_output_options(cmd, args->output);
    cmd->callback([args] {
        std::vector<int32_t> serials;
        for (const std::string& text : args->serials) serials.push_back(serial_argument(text));
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kReadWithDatabase)) return;
        for (int32_t serial : serials) {
            if (db_contains(doc.database(), serial)) continue;
            sink_print(&doc.errors(), "no certificate with serial %d\n", serial);
            return cli_fail(kViewHeadline, doc.errors());
        }
        // One text per serial, each as the view shows it: names as characters where
        // they are UTF-8; the certificate is not changed.
        std::vector<std::string> texts;
        for (int32_t serial : serials) {
            std::string text;
            if (!user_view(doc, {serial}, text)) return cli_fail(kViewHeadline, doc.errors());
            texts.push_back(utf8_unescaped(text));
        }
        ca_release_lock(doc);
        if (args->output.quiet) return;
        if (!args->output.json()) {
            for (const std::string& text : texts) std::cout << text;
            return void(std::cout << std::flush);
        }
        std::cout << "[";
        for (size_t i = 0; i < texts.size(); ++i)
            std::cout << (i ? ",\n " : "\n ") << "{\"serial\": " << serials[i]
                      << ", \"text\": " << json_text(texts[i]) << "}";
        std::cout << "\n]\n" << std::flush;
    });
}
