// The commands of a certificate's life after it was issued: revoke, renew, crl, and
// check, the expiry check for a monitoring system.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "ca/cert_list.h"
#include "ca/clock.h"
#include "ca/crl.h"
#include "ca/expiry_check.h"
#include "ca/record_marks.h"
#include "ca/renew.h"
#include "ca/revoke.h"
#include "cli/ca_command_parts.h"
#include "cli/output_format.h"
#include "cli/password.h"
#include "forms/user_defaults.h"
#include "store/atomic_file.h"
#include "store/output_file.h"
#include "x509/dn.h"

namespace {

// Joins the name of each reason from revoke_reasons() with ", ", in that order, for the --reason
// help and the unknown-reason error.
std::string reason_names() {
    std::string names;
    for (RevokeReason reason : revoke_reasons()) {
        if (!names.empty()) names += ", ";
        names += revoke_reason_name(reason);
    }
    return names;
}

// ---------------------------------------------------------------------------
// revoke

void add_revoke(CLI::App& app) {
    struct Args : CaArgs {
        std::vector<std::string> serials;
        std::string reason = "unspecified";
        OutputOptions output;
    };
    // Shared so that the callback keeps the fields the options write into alive after this
    // function returns.
    auto args = std::make_shared<Args>();
    CLI::App* cmd = add_ca_command(app, "revoke", "Revoke issued certificates", *args);
    cmd->add_option("SERIAL", args->serials, "serial numbers of the certificates")->required();
    cmd->add_option("--reason", args->reason, "why: " + reason_names() + " (default unspecified)")
        ->option_text("REASON");
    add_output_options(cmd, args->output);
    cmd->callback([args] {
        // The reason and every serial are checked before the CA is opened, so a bad argument ends
        // in a usage error with nothing opened.
        std::optional<RevokeReason> reason = revoke_reason_parse(args->reason);
        if (!reason)
            throw UsageError("unknown reason \"" + args->reason + "\"; one of " + reason_names());
        std::vector<int32_t> serials;
        // serial_argument throws a usage error for text that is not a whole 32-bit decimal number,
        // including empty text and text with spaces.
        for (const std::string& text : args->serials) serials.push_back(serial_argument(text));
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kChangeWithDatabase)) return;
        // All serials go to cert_revoke in one call; on failure only the collected errors are
        // printed, under the revoke headline.
        if (!cert_revoke(doc, serials, *reason)) return cli_fail(kRevokeHeadline, doc.errors());
        cli_print_warnings(doc);
        if (args->output.quiet) return;
        if (args->output.json()) {
            std::cout << "[";
            // One object per serial, in the order given, each with the one reason; e.g. serials 5
            // and 7 give [{"serial": 5, ...}, {"serial": 7, ...}].
            for (size_t i = 0; i < serials.size(); ++i)
                std::cout << (i ? ", " : "") << "{\"serial\": " << serials[i] << ", \"reason\": \""
                          << revoke_reason_name(*reason) << "\"}";
            std::cout << "]\n";
            return;
        }
        for (int32_t serial : serials)
            std::cout << "certificate " << serial << " revoked (" << revoke_reason_name(*reason)
                      << ")\n";
    });
}

// ---------------------------------------------------------------------------
// renew

ProgressCallback dots_on_terminal() {
    // Progress dots only when stderr is a terminal; otherwise there is no callback. The callback
    // always returns true, so it never stops a generation.
    if (!::isatty(STDERR_FILENO)) return nullptr;
    return [](int, int) {
        std::cerr << '.' << std::flush;
        return true;
    };
}

void add_renew(CLI::App& app) {
    struct Args : CaArgs {
        std::string serial;
        std::string out;
        std::string telvo;
        std::string user_pass;
        std::string days;
        bool new_key = false;
        std::string bits;
        bool force = false;
        OutputOptions output;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = add_ca_command(
        app, "renew",
        "Renew a certificate: the same subject (and key) under a new serial, the old one "
        "marked superseded",
        *args);
    CLI::Option* serial = cmd->add_option("SERIAL", args->serial, "serial number to renew");
    CLI::Option* out =
        cmd->add_option("--out", args->out, "certificate file to write (.crt), or - for stdout");
    CLI::Option* telvo = cmd->add_option(
        "--telvo", args->telvo, "renew the certificate in this user's file, rewritten in place");
    // Two exclusive modes: SERIAL with --out writes a new certificate file, and --telvo rewrites
    // the user's file in place; --out needs SERIAL.
    serial->excludes(telvo);
    out->excludes(telvo)->needs(serial);
    CLI::Option* user_pass = cmd->add_option("--user-pass", args->user_pass,
                                             "password of the user's file: pass:TEXT, env:VAR, "
                                             "file:PATH, fd:N or stdin (default: ask)");
    user_pass->needs(telvo);
    cmd->add_option("--days", args->days, "validity in days (default: the CA's default)")
        ->check(kDigits);
    CLI::Option* new_key =
        cmd->add_flag("--new-key", args->new_key, "with --telvo: make a new key for the user");
    new_key->needs(telvo);
    cmd->add_option("--bits", args->bits, "with --new-key: key length (default: the CA's default)")
        ->check(kDigits)
        ->needs(new_key);
    cmd->add_flag("--force", args->force, "with --out: replace the file when it exists")
        ->needs(out);
    add_output_options(cmd, args->output);
    cmd->callback([args, serial, telvo] {
        // The option rules forbid mixing the modes but not giving neither, so that case, and
        // SERIAL without --out, are refused here.
        if (!serial->count() && !telvo->count())
            throw UsageError("renew needs SERIAL --out FILE or --telvo USER.telvo");
        if (serial->count() && args->out.empty()) throw UsageError("--out FILE is required");
        std::optional<int32_t> number;
        // Parsed before the CA is opened, so a malformed serial fails first.
        if (serial->count()) number = serial_argument(args->serial);
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kChangeWithDatabase)) return;
        UserDefaults defaults;
        defaults_load(*doc.block().config, defaults);
        // --days wins, else the CA config's default validity; the value is checked before anything
        // is changed.
        const std::string days = args->days.empty() ? defaults.validity : args->days;
        if (cli_refused(certvalidity_check(days))) return;
        int32_t issued = 0;
        int32_t renewed = 0;
        // The first callback records the new certificate's serial and the third the serial it
        // renews; both stay 0 if not called, and they are reported only after the save.
        doc.add_observer({[&issued](int32_t s) { issued = s; }, nullptr,
                          [&renewed](int32_t s) { renewed = s; }});
        // sync() is reached only after the CA file was saved; every return before it skips it.
        DirectorySyncScope directory_syncs;
        std::string written;
        if (number) {
            OutputPolicy policy;
            policy.replace_existing = args->force;
            // An --out of - sends the certificate to stdout.
            policy.dash_is_stdout = true;
            if (!cert_renew(doc, *number, days, args->out, policy))
                return cli_fail(kRenewHeadline, doc.errors());
            written = args->out;
        } else {
            TelvoRenewal renewal;
            renewal.path = args->telvo;
            renewal.validity = days;
            if (args->new_key) {
                // As with days: --bits, else the CA's default key length, checked, then converted;
                // e.g. "4096" gives 4096.
                const std::string bits = args->bits.empty() ? defaults.keyLength : args->bits;
                if (cli_refused(keygen_check(bits))) return;
                renewal.new_key_bits = std::atoi(bits.c_str());
            }
            // Read before the user's file is renewed; with no --user-pass the user is asked with
            // this prompt.
            renewal.password = password_from_source(args->user_pass, "User password: ");
            const int done = telvo_renew(doc, renewal, dots_on_terminal());
            // Ends the line of progress dots on the terminal; without --new-key no newline is
            // written.
            if (args->new_key && ::isatty(STDERR_FILENO)) std::cerr << '\n';
            if (!done) return cli_fail(kRenewHeadline, doc.errors());
            written = args->telvo;
        }
        // The certificate or user file is already written at this point, so the message names it.
        if (!cli_save_ca(doc)) {
            std::cerr << written << " was written, but the CA file was not saved.\n";
            return;
        }
        directory_syncs.sync();
        if (args->output.quiet) return;
        // With the certificate on stdout, the report goes to stderr, so stdout holds only the
        // certificate.
        std::ostream& report = written == "-" ? std::cerr : std::cout;
        if (args->output.json()) {
            report << "{\"serial\": " << issued << ", \"renews\": " << renewed
                   << ", \"file\": " << json_text(written) << "}\n";
            return;
        }
        report << "certificate " << issued << " renews certificate " << renewed << ", written to "
               << printable_text(written) << "\n";
    });
}

// ---------------------------------------------------------------------------
// crl

void add_crl(CLI::App& app) {
    struct Args : CaArgs {
        std::string out;
        long days = 30;
        std::string format = "pem";
        std::string digest = "sha256";
        bool force = false;
        bool quiet = false;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = add_ca_command(
        app, "crl", "Write the certificate revocation list, signed by the CA", *args);
    cmd->add_option("--out", args->out, "file to write, or - for stdout")->required();
    // The next update lies 1 to 3650 days ahead, 30 by default.
    cmd->add_option("--days", args->days, "days until the next update (default 30)")
        ->check(CLI::Range(1, 3650));
    cmd->add_option("--format", args->format, "pem (default) or der")
        ->check(CLI::IsMember({"pem", "der"}));
    cmd->add_option("--digest", args->digest, "sha256 (default) or md5")
        ->check(CLI::IsMember({"sha256", "md5"}));
    cmd->add_flag("--force", args->force, "replace the file when it exists");
    cmd->add_flag("--quiet", args->quiet, "print nothing on success");
    cmd->callback([args] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kChangeWithDatabase)) return;
        // IsMember already limits --digest to the listed values; value_or falls back to SHA-256
        // only if the parse still fails.
        X509CrlPtr crl = crl_make(doc, args->days,
                                  sign_digest_parse(args->digest).value_or(SignDigest::kSha256));
        if (!crl) return cli_fail(kCrlHeadline, doc.errors());
        std::string bytes;
        // The second argument picks PEM for "pem" and DER otherwise.
        if (!crl_encode(crl.get(), args->format == "pem", bytes)) {
            sink_print(&doc.errors(), "unable to make revocation list\n");
            return cli_fail(kCrlHeadline, doc.errors());
        }
        OutputPolicy policy;
        policy.replace_existing = args->force;
        policy.dash_is_stdout = true;
        std::vector<std::string> guarded = ca_guarded_files(doc);
        policy.guarded.insert(policy.guarded.end(), guarded.begin(), guarded.end());
        OutputFile out;
        if (!out.open(args->out, policy, &doc.errors())) {
            sink_print(&doc.errors(), "unable to write revocation list\n");
            return cli_fail(kCrlHeadline, doc.errors());
        }
        // Write, finish and deliver run in order and stop at the first failure, whose description
        // is printed before the headline line.
        if (!out.write(bytes.data(), bytes.size()) || !out.finish() || !out.deliver()) {
            sink_print(&doc.errors(), "%s\n", out.describe_error().c_str());
            sink_print(&doc.errors(), "unable to write revocation list\n");
            return cli_fail(kCrlHeadline, doc.errors());
        }
        // The next list takes the next number.
        if (!cli_save_ca(doc) || args->quiet) return;
        // Counts the list's revoked entries; e.g. 1 prints "1 entry", while 0 or 3 print
        // "entries".
        const int entries = sk_X509_REVOKED_num(X509_CRL_get_REVOKED(crl.get()));
        (args->out == "-" ? std::cerr : std::cout)
            << "revocation list with " << entries << (entries == 1 ? " entry" : " entries")
            << " written to " << printable_text(args->out) << "\n";
    });
}

// ---------------------------------------------------------------------------
// check

void add_check(CLI::App& app) {
    // Unlike the other commands, there are no CaArgs: only the CA file and a wait, and no
    // password.
    struct Args {
        std::string file;
        double wait = 0;
        int64_t days = 30;
        int64_t critical = 7;
        OutputOptions output;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand(
        "check",
        "Check for certificates that expire soon, as a monitoring plugin (exit 0 OK, 1 WARNING, "
        "2 CRITICAL, 3 UNKNOWN); reads only the database and needs no password");
    cmd->add_option("CA", args->file, "CA file (.ca)")->required();
    cmd->add_option("--days", args->days,
                    "WARNING for certificates that end within DAYS days (default 30)")
        ->option_text("DAYS")
        ->check(CLI::Range(int64_t{0}, int64_t{100000}));
    cmd->add_option("--critical", args->critical,
                    "CRITICAL for those that end within DAYS days, and for expired ones "
                    "without a successor (default 7)")
        ->option_text("DAYS")
        ->check(CLI::Range(int64_t{0}, int64_t{100000}));
    cmd->add_option("--wait", args->wait,
                    "wait up to SECONDS for another program that has the CA open "
                    "(default: fail at once)")
        ->check(CLI::Range(0.0, 86400.0));
    add_output_options(cmd, args->output);
    cmd->callback([args] {
        CaDocument doc;
        // The database is searched only when reading succeeded; one clock reading serves the whole
        // check.
        const bool read = ca_read_records(doc, args->file, args->wait);
        const int64_t now = ca_clock_now();
        std::optional<ExpiryCheckReport> checked;
        if (read) checked = expiry_check_database(doc.database(), now, args->days, args->critical);
        // A damaged page met on the way is told as a file refused at open is.
        if (!read || ca_database_damaged(doc)) {
            // Trailing newlines are dropped and inner ones become ';' so that the UNKNOWN status
            // stays on one line; e.g. "a\nb\n" becomes "a;b".
            std::string reason(sink_text(doc.errors()));
            while (!reason.empty() && reason.back() == '\n') reason.pop_back();
            for (char& c : reason)
                if (c == '\n') c = ';';
            if (args->output.json())
                std::cout << "{\"status\": \"UNKNOWN\", \"summary\": "
                          << json_text(expiry_check_unknown(reason)) << "}\n";
            else if (!args->output.quiet)
                std::cout << expiry_check_unknown(reason) << "\n";
            // As below, where output follows cli_exit, the call sets the status to exit with; for
            // UNKNOWN that is 3.
            cli_exit(static_cast<int>(CheckStatus::kUnknown));
            return;
        }
        const ExpiryCheckReport& report = *checked;
        // The lock is let go before printing, so a slow reader of the output keeps no writer out.
        ca_release_lock(doc);
        // Set before the quiet check, so even --quiet exits with the status.
        cli_exit(static_cast<int>(report.status));
        if (args->output.quiet) return;
        if (args->output.json()) {
            // Indexed by the status value, in the exit-code order of the help: 0 OK to 3 UNKNOWN.
            static const char* const kNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
            std::string lines = json_list(report.lines);
            lines.pop_back();  // its line ends with the object's
            std::cout << "{\"status\": \"" << kNames[static_cast<int>(report.status)]
                      << "\", \"expiring\": " << report.expiring
                      << ", \"expired\": " << report.expired
                      << ", \"summary\": " << json_text(report.summary)
                      << ", \"certificates\": " << lines << "}\n";
            return;
        }
        std::cout << report.summary << "\n";
        // The summary line comes first, then one line per certificate the report lists.
        for (const std::string& line : report.lines) std::cout << line << "\n";
    });
}

}  // namespace

// Each entry pairs a command name with the function that adds it; add_commands receives only
// together with the table, and its result is returned.
int add_lifecycle_commands(CLI::App& app, std::string_view only) {
    static constexpr CliCommand kCommands[] = {
        {"revoke", add_revoke},
        {"renew", add_renew},
        {"crl", add_crl},
        {"check", add_check},
    };
    return add_commands(app, kCommands, only);
}
