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
#include "ca/record_marks.h"
#include "cli/ca_command_parts.h"
#include "cli/output_format.h"
#include "cli/password.h"
#include "x509/dn.h"

// ---------------------------------------------------------------------------
// list

namespace {

// The list's columns, the status at now after them, and for the machine formats the
// fields a program wants apart: the times in ISO 8601, the days left, the state.
constexpr int kListedColumns = kCertListColumnCount + 1;
constexpr int kTsvColumns = kListedColumns + 4;
constexpr const char* kTsvExtraTitles[] = {"Not before", "Not after", "Days left", "State"};

// 2026-12-13T11:08:06Z; empty for none.
std::string iso_time(std::optional<int64_t> seconds) {
    if (!seconds) return {};
    std::string t = marks_time_text(*seconds);  // YYYYMMDDHHMMSSZ
    return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + "T" + t.substr(8, 2) +
           ":" + t.substr(10, 2) + ":" + t.substr(12, 2) + "Z";
}

const char* state_name(CertState state) {
    switch (state) {
        case CertState::kNotYetValid:
            return "not_yet_valid";
        case CertState::kValid:
            return "valid";
        case CertState::kExpired:
            return "expired";
        case CertState::kRevoked:
            return "revoked";
        case CertState::kSuperseded:
            return "superseded";
        case CertState::kUnknown:
            break;
    }
    return "unknown";
}

// Whole days until not-after, rounded up while it lies ahead (as the status counts
// them) and down once it is past (negative); none when unknown.
std::optional<int64_t> days_left(const CertListRow& row, int64_t now) {
    if (!row.not_after) return std::nullopt;
    const int64_t left = *row.not_after - now;
    return left >= 0 ? (left + 86399) / 86400 : -((-left) / 86400);
}

void print_json(const std::vector<CertListRow>& rows, const std::vector<std::string>& statuses,
                int64_t now) {
    std::cout << "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const CertListRow& row = rows[i];
        const std::optional<int64_t> days = days_left(row, now);
        std::cout << (i ? ",\n " : "\n ") << "{\"serial\": " << row.serial
                  << ", \"name\": " << json_text(row.cells[1])
                  << ", \"issued\": " << json_text(row.cells[2])
                  << ", \"expires\": " << json_text(row.cells[3])
                  << ", \"status\": " << json_text(statuses[i]) << ", \"state\": \""
                  << state_name(cert_status(row, now).state) << "\""
                  << ", \"not_before\": " << json_text(iso_time(row.not_before))
                  << ", \"not_after\": " << json_text(iso_time(row.not_after))
                  << ", \"days_left\": " << (days ? std::to_string(*days) : "null");
        if (row.marks.revoked())
            std::cout << ", \"revoked_at\": " << json_text(iso_time(row.marks.revoked_at))
                      << ", \"reason\": \"" << revoke_reason_name(row.marks.reason) << "\"";
        if (row.marks.superseded()) {
            std::cout << ", \"superseded_at\": " << json_text(iso_time(row.marks.superseded_at));
            if (row.marks.successor) std::cout << ", \"superseded_by\": " << *row.marks.successor;
        }
        std::cout << "}";
    }
    std::cout << (rows.empty() ? "]\n" : "\n]\n");
}

void print_tsv(const std::vector<CertListRow>& rows, const std::vector<std::string>& statuses,
               int64_t now) {
    std::string line;
    for (int c = 0; c < kCertListColumnCount; ++c)
        line += std::string(kCertListColumns[c].title) + '\t';
    line += kCertStatusTitle;
    for (const char* title : kTsvExtraTitles) line += std::string("\t") + title;
    std::cout << line << '\n';
    for (size_t i = 0; i < rows.size(); ++i) {
        const CertListRow& row = rows[i];
        line.clear();
        for (int c = 0; c < kCertListColumnCount; ++c) line += row.cells[c] + '\t';
        line += statuses[i];
        const std::optional<int64_t> days = days_left(row, now);
        line += '\t' + iso_time(row.not_before) + '\t' + iso_time(row.not_after) + '\t' +
                (days ? std::to_string(*days) : std::string()) + '\t' +
                state_name(cert_status(row, now).state);
        std::cout << line << '\n';
    }
    static_assert(kTsvColumns == 9);
}

void print_rows(const std::vector<CertListRow>& rows, const std::string& format, int64_t now) {
    std::vector<std::string> statuses;
    statuses.reserve(rows.size());
    for (const CertListRow& row : rows) statuses.push_back(cert_status_text(cert_status(row, now)));
    if (format == "json") return print_json(rows, statuses, now);
    if (format == "tsv") return print_tsv(rows, statuses, now);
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

namespace {

// The records are public certificates: without --pass only the database is read, and
// nobody is asked for the CA's password. With --pass the CA file is opened as before,
// which also lets its owner recover a database that a crash left unfinished.
bool open_records(CaDocument& doc, const CaArgs& args) {
    if (!args.pass.pass.source.empty())
        return cli_open_ca(doc, args.file, args.pass, CaUse::kReadWithDatabase);
    if (!file_exists(args.file)) {
        sink_print(&doc.errors(), "CA file %s does not exist\n", args.file.c_str());
        cli_fail(kReadCaHeadline, doc.errors());
        return false;
    }
    if (!ca_read_records(doc, args.file, args.pass.wait)) {
        cli_fail(kReadCaHeadline, doc.errors());
        return false;
    }
    cli_print_warnings(doc);
    return true;
}

}  // namespace

void add_list_command(CLI::App& app) {
    struct Args : CaArgs {
        std::string format = "table";
        std::string match;
        bool quiet = false;
        bool expired = false;
        std::optional<int> expiring;
        bool revoked = false;
        bool valid = false;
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
    cmd->add_flag("--revoked", args->revoked,
                  "only revoked certificates (with the others: those too)");
    cmd->add_flag("--valid", args->valid,
                  "only certificates valid now, expiring or not (with the others: those too)");
    cmd->callback([args] {
        CaDocument doc;
        if (!open_records(doc, *args)) return;
        // One reading for every row, so that no two rows disagree about the time.
        const int64_t now = ca_clock_now();
        CertFind find{args->match, args->expired, {}, args->revoked, args->valid};
        if (args->expiring) find.expiring_days = *args->expiring;
        // A search reads the index and makes only the rows it prints; the whole list
        // reads every record.
        const bool searching =
            !find.match.empty() || find.expired || find.expiring_days || find.revoked || find.valid;
        const std::vector<CertListRow> rows = searching
                                                  ? cert_find_in_database(doc.database(), find, now)
                                                  : cert_list_rows(doc.database());
        if (ca_database_damaged(doc)) return cli_fail(kReadCaHeadline, doc.errors());
        // Printed after the lock is let go: a slow reader of the output keeps no writer out.
        ca_release_lock(doc);
        if (!args->quiet) print_rows(rows, args->format, now);
    });
}

// ---------------------------------------------------------------------------
// view

int32_t serial_argument(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end || errno == ERANGE || value < INT32_MIN || value > INT32_MAX ||
        text.find_first_of(" \t\n") != std::string::npos)
        throw UsageError("serial number expected, not \"" + text + "\"");
    return static_cast<int32_t>(value);
}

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
        if (!open_records(doc, *args)) return;
        for (int32_t serial : serials) {
            if (db_contains(doc.database(), serial)) continue;
            if (ca_database_damaged(doc)) return cli_fail(kViewHeadline, doc.errors());
            sink_print(&doc.errors(), "no certificate with serial %d\n", serial);
            return cli_fail(kViewHeadline, doc.errors());
        }
        // One text per serial, each as the view shows it: names as characters where
        // they are UTF-8; the certificate is not changed.
        std::vector<std::string> texts;
        for (int32_t serial : serials) {
            std::string text;
            if (!user_view(doc, {serial}, text)) {
                ca_database_damaged(doc);  // an overflow page met only now
                return cli_fail(kViewHeadline, doc.errors());
            }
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
