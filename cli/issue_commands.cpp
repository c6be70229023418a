// The commands that issue certificates: create-user (a key, a certificate and a
// .telvo file for a new user) and certify (a certificate for a user's own request).
// Each opens the CA, fills the wizard's values from the CA's defaults and the
// options, runs the wizard's page checks, runs the operation and saves the CA.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "ca/certify.h"
#include "ca/database.h"
#include "ca/issue.h"
#include "ca/new_user.h"
#include "cli/batch_commands.h"
#include "cli/ca_cli.h"
#include "cli/ca_command_parts.h"
#include "cli/output_format.h"
#include "cli/password.h"
#include "store/ossl.h"
#include "store/secure_file.h"
#include "store/sessions.h"

namespace {

// The key-length and validity edits accept digits only.
const CLI::Validator kDigits(
    [](std::string& text) -> std::string {
        // Refuses an empty value as well as any non-digit. The defaults command, by contrast, lets
        // an empty value through.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
            return "a decimal number is expected, not \"" + text + "\"";
        return "";
    },
    "DIGITS");

// Refuses any of the seven name fields longer than kMaxFieldText, before the CA is opened.
void check_field_lengths(const NameOptions& names) {
    const std::string* texts[] = {&names.fields.country,  &names.fields.state,
                                  &names.fields.locality, &names.fields.organization,
                                  &names.fields.unit,     &names.fields.common,
                                  &names.fields.mail};
    for (const std::string* text : texts)
        if (text->size() > kMaxFieldText)
            throw UsageError("a name field is longer than 254 characters");
}

// The subject the name page would leave: --subject as given, or the defaults with
// the given fields written over them, composed after the country check.
std::optional<std::string> subject_from(const NameOptions& names, DnFields& fields) {
    // A given --subject is taken as it stands, and the field options are not applied to fields.
    if (name_subject_given(names)) return names.subject;
    name_options_apply(names, fields);
    return cli_compose_subject(fields);
}

// Prints key-generation progress as dots when somebody watches.
ProgressCallback terminal_progress() {
    // With no terminal on stderr there is no callback, so nothing is printed into logs or pipes.
    if (!::isatty(STDERR_FILENO)) return nullptr;
    return [](int, int) {
        std::cerr << '.' << std::flush;
        return true;
    };
}

// ---------------------------------------------------------------------------
// create-user

struct CreateUserArgs {
    std::string file;
    CaFileOptions pass;
    std::string out;
    bool force = false;
    std::string user_pass;
    NameOptions names;
    std::string bits;
    std::string days;
    std::vector<std::string> sessions;
    bool no_sessions = false;
    // The --batch CSV file. When it is given, run_create_user passes only file, pass, batch,
    // out_dir, force, bits, days and quiet on to the batch.
    std::string batch;
    std::string out_dir;
    bool quiet = false;
    OutputOptions output;  // its format; quiet is the one above
    // These handles tell an option given on the line from one left out. For example, with --bits
    // left out, the key length stays the CA's default.
    CLI::Option* bits_option = nullptr;
    CLI::Option* days_option = nullptr;
    CLI::Option* sessions_option = nullptr;
    CLI::Option* batch_option = nullptr;
};

// The session places as the sessions page would leave them with the given names
// ticked; a name the CA does not offer is refused.
bool choose_sessions(CaDocument& doc, const CreateUserArgs& args, NewUserRequest& request) {
    // --no-session empties every place, overriding the ticks in the CA's defaults.
    if (args.no_sessions) {
        request.sessions = {};
        return true;
    }
    // Without --session, the places keep what new_user_initial took from the CA's defaults.
    if (args.sessions_option->count() == 0) return true;  // the defaults' ticks
    NameList offered = session_names(doc.block().config.get());
    // Only the CA's first kSessionPlaces sessions can be chosen, as on the sessions page.
    if (offered.size() > static_cast<size_t>(kSessionPlaces)) offered.resize(kSessionPlaces);
    request.sessions = {};
    size_t place = 0;
    for (const std::string& name : args.sessions) {
        if (std::find(offered.begin(), offered.end(), name) == offered.end()) {
            sink_print(&doc.errors(), "no session \"%s\"\n", printable_text(name).c_str());
            cli_fail(kIssueHeadline, doc.errors());
            return false;
        }
        // Accepted names fill the places in the order given. run_create_user has already refused
        // more names than there are places.
        if (place < request.sessions.size()) request.sessions[place++] = name;
    }
    return true;
}

// The end of an issuing command whose file is written and recorded: saves the CA
// file, makes the renames durable, and reports. `what` names the written file.
void finish_issue(CaDocument& doc, DirectorySyncScope& directory_syncs, const char* what,
                  const std::string& path, int32_t issued, const std::string& subject,
                  const OutputOptions& output) {
    // A failed save returns without syncing the directories or reporting success. The message says
    // that the output file exists although the CA was not saved.
    if (!cli_save_ca(doc)) {
        // The certificate is recorded, so the serial is not given out again.
        cli_error_text(std::string(what) + " " + path +
                       " was written, but the CA file was not saved.");
        return;
    }
    // The directories are synced only once the CA file is saved, so one sync covers both renames.
    directory_syncs.sync();
    if (output.quiet) return;
    // A certificate written to standard output keeps it to itself.
    std::ostream& out = path == "-" ? std::cerr : std::cout;
    // JSON gives the serial, the subject unescaped to UTF-8, and the path as JSON strings. Text
    // prints the subject and the path through printable_text.
    if (output.json())
        out << "{\"serial\": " << issued << ", \"subject\": " << json_text(utf8_unescaped(subject))
            << ", \"file\": " << json_text(path) << "}\n";
    else
        out << "certificate " << issued << " for " << printable_text(subject) << " written to "
            << printable_text(path) << "\n";
}

// --force lets the output file be replaced; every other field of the policy keeps its default.
OutputPolicy output_policy(bool force) {
    OutputPolicy policy;
    policy.replace_existing = force;
    return policy;
}

// With --batch, the whole run goes to run_create_user_batch. Otherwise one user is made from the
// options, with the checks in the wizard's page order; each refusal returns before user_create
// writes anything.
void run_create_user(CreateUserArgs& args) {
    if (args.batch_option->count()) {
        CreateUserBatchArgs batch{args.file,  &args.pass, args.batch, args.out_dir,
                                  args.force, args.bits,  args.days,  args.quiet};
        return run_create_user_batch(batch);
    }
    // --out is required only when --batch is absent, so it is checked here rather than by CLI11.
    if (args.out.empty()) throw UsageError("--out FILE or --batch USERS.csv is required");
    check_field_lengths(args.names);
    // More names than places are refused before the CA is opened or a password is asked.
    if (args.sessions.size() > static_cast<size_t>(kSessionPlaces))
        throw UsageError("at most 10 sessions can be installed");

    CaDocument doc;
    // The CA is opened before the page checks because they read its defaults and session names.
    if (!cli_open_ca(doc, args.file, args.pass, CaUse::kChangeWithDatabase)) return;
    const Configuration& ca = *doc.block().config;
    NewUserRequest request;
    // The request starts from the CA's defaults; the options below overwrite only what was given.
    new_user_initial(ca, request);
    if (args.bits_option->count()) request.keyLength = args.bits;
    if (args.days_option->count()) request.validity = args.days;
    request.outputFile = args.out;
    if (!choose_sessions(doc, args, request)) return;

    // The pages in the wizard's order: key, password, name, validity, sessions, file.
    if (cli_refused(keygen_check(request.keyLength))) return;
    std::optional<std::string> password =
        cli_new_password(args.user_pass, "User password: ", NewPasswordRule::kPasswordPage);
    if (!password) return;
    request.password = std::move(*password);
    // The password page asks twice. Here the second entry is copied from the first, so
    // enterpass_check judges only the password itself.
    request.passwordCheck = request.password;
    if (cli_refused(enterpass_check(request.password, request.passwordCheck))) return;
    std::optional<std::string> subject = subject_from(args.names, request.name);
    if (!subject) return;
    request.subject = *subject;
    if (cli_refused(certvalidity_check(request.validity))) return;
    seslist_check(ca, request.sessions);
    if (cli_refused(saveas_check(request.outputFile))) return;

    int32_t issued = 0;
    // The observer captures issued by reference and receives the serial of the certificate that
    // user_create issues. finish_issue reports that serial.
    doc.add_observer({[&issued](int32_t serial) { issued = serial; }, nullptr});
    // The user's file and the CA file usually share a directory: one sync for both.
    DirectorySyncScope directory_syncs;
    int created = user_create(doc, request, terminal_progress(), output_policy(args.force));
    // The request is wiped straight after user_create, whether it succeeded or failed.
    new_user_wipe(request);
    // Ends the line of progress dots. The same isatty test decides whether terminal_progress
    // printed any.
    if (::isatty(STDERR_FILENO)) std::cerr << '\n';
    if (!created) return cli_fail(kIssueHeadline, doc.errors());
    // The report uses --format together with this command's own --quiet.
    finish_issue(doc, directory_syncs, "The user's file", request.outputFile, issued,
                 request.subject, OutputOptions{args.output.format, args.quiet});
}

// Registers create-user. --batch and --out-dir require each other. The single-user options (--out,
// --format, --user-pass, the name options, --session and --no-session) exclude --batch.
void add_create_user_command(CLI::App& app) {
    auto args = std::make_shared<CreateUserArgs>();
    CLI::App* cmd = app.add_subcommand(
        "create-user", "Create a user: RSA key, certificate and .telvo configuration file");
    cmd->add_option("CA", args->file, "CA file (.ca)")->required();
    add_ca_pass_option(cmd, args->pass, true);
    CLI::Option* out =
        cmd->add_option("--out", args->out, "the user's configuration file to write (.telvo)");
    args->batch_option =
        cmd->add_option("--batch", args->batch,
                        "create one user per row of this CSV file (header row naming any of "
                        "country, state, locality, organization, unit, common, mail, days, "
                        "bits, sessions, password, file)")
            ->excludes(out);
    CLI::Option* out_dir =
        cmd->add_option("--out-dir", args->out_dir,
                        "with --batch: the directory of the users' files (and of "
                        "passwords.csv, for rows without a password)")
            ->needs(args->batch_option);
    args->batch_option->needs(out_dir);
    cmd->add_flag("--force", args->force, "replace the file when it exists");
    cmd->add_flag("--quiet", args->quiet,
                  "print nothing on success; with --batch: report only the failures");
    cmd->add_option("--format", args->output.format, "text (default) or json")
        ->check(CLI::IsMember({"text", "json"}))
        ->excludes(args->batch_option);
    cmd->add_option("--user-pass", args->user_pass,
                    "password of the user's file and key: pass:TEXT, env:VAR, file:PATH, "
                    "fd:N or stdin (default: ask twice on the terminal)")
        ->excludes(args->batch_option);
    add_name_options(cmd, args->names);
    args->names.subject_option->excludes(args->batch_option);
    for (CLI::Option* field : args->names.field_options) field->excludes(args->batch_option);

    args->bits_option =
        cmd->add_option("--bits", args->bits, "key length in bits (default: the CA's default)")
            ->check(kDigits);
    args->days_option =
        cmd->add_option("--days", args->days, "validity in days (default: the CA's default)")
            ->check(kDigits);
    args->sessions_option =
        cmd->add_option("--session", args->sessions,
                        "a session of the CA to install; repeat for more (default: the "
                        "sessions ticked in the CA's defaults)")
            ->allow_extra_args(false);
    args->sessions_option->excludes(args->batch_option);
    cmd->add_flag("--no-session", args->no_sessions, "install no session")
        ->excludes(args->sessions_option)
        ->excludes(args->batch_option);
    cmd->callback([args] { run_create_user(*args); });
}

// ---------------------------------------------------------------------------
// certify

struct CertifyArgs {
    std::string file;
    std::vector<std::string> requests;
    CaFileOptions pass;
    std::string out;
    std::string out_dir;
    bool force = false;
    NameOptions names;
    std::string days;
    bool show = false;
    bool quiet = false;
    OutputOptions output;  // its format; quiet is the one above
    CLI::Option* days_option = nullptr;
    CLI::Option* out_dir_option = nullptr;
};

// Why the file at path cannot be opened for reading; none when it can.
std::optional<std::string> open_problem(const std::string& path) {
    // O_NONBLOCK keeps the open from blocking on a FIFO. The descriptor is closed at once, because
    // the request is read later by path.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::string(std::strerror(errno));
    ::close(fd);
    return std::nullopt;
}

// With --out-dir, every request goes to run_certify_batch. Otherwise exactly one request is
// certified to --out, checked in page order: name, validity, file.
void run_certify(CertifyArgs& args) {
    check_field_lengths(args.names);
    // --subject is refused with --out-dir, since one subject would be written over every request.
    if (args.out_dir_option->count()) {
        if (args.names.subject_option->count())
            throw UsageError("--subject names one user and cannot be used with --out-dir");
        CertifyBatchArgs batch{args.file,  &args.pass,  args.requests, args.out_dir,
                               args.force, &args.names, args.days,     args.quiet};
        return run_certify_batch(batch);
    }
    if (args.out.empty()) throw UsageError("--out FILE or --out-dir DIR is required");
    // A run without --out-dir takes exactly one request.
    if (args.requests.size() != 1)
        throw UsageError("several requests are certified with --out-dir DIR");
    CaDocument doc;
    // Told before the password is asked: nothing of the CA is needed to see it.
    std::string request_path = args.requests.front();
    // "-" reads the request through /dev/stdin, so stdin cannot also supply the CA password.
    if (request_path == "-") {
        if (args.pass.pass.source == "stdin")
            throw UsageError("the request and the CA password cannot both come from stdin");
        request_path = "/dev/stdin";
    } else if (std::optional<std::string> problem = open_problem(request_path)) {
        sink_print(&doc.errors(), "cannot open request %s: %s\n",
                   printable_text(request_path).c_str(), problem->c_str());
        return cli_fail(kCertifyHeadline, doc.errors());
    }
    if (!cli_open_ca(doc, args.file, args.pass, CaUse::kChangeWithDatabase)) return;
    CertifyRequest values;
    ossl::X509ReqPtr request;
    // Reads the request and fills values from it and from the CA, handing the parsed request back
    // through request.
    if (!certify_initial(doc, request_path, values, &request))
        return cli_fail(kCertifyHeadline, doc.errors());
    if (args.show) {
        std::string text = values.requestText;
        // CRs are removed so that a description with CR LF line ends prints with plain LF. A
        // missing final line end is added.
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        std::cout << text;
        if (!text.empty() && text.back() != '\n') std::cout << '\n';
    }
    // --days overwrites the validity only when given.
    if (args.days_option->count()) values.validity = args.days;
    values.outputFile = args.out;

    // The pages in the wizard's order: name, validity, file.
    std::optional<std::string> subject = subject_from(args.names, values.name);
    if (!subject) return;
    values.subject = *subject;
    if (cli_refused(certvalidity_check(values.validity))) return;
    if (cli_refused(saveas_check(values.outputFile))) return;

    int32_t issued = 0;
    doc.add_observer({[&issued](int32_t serial) { issued = serial; }, nullptr});
    // The certificate and the CA file usually share a directory: one sync for both.
    DirectorySyncScope directory_syncs;
    OutputPolicy policy = output_policy(args.force);
    // For certify, --out - sends the certificate to stdout.
    policy.dash_is_stdout = true;
    if (!user_certify(doc, request.get(), values, policy))
        return cli_fail(kCertifyHeadline, doc.errors());
    finish_issue(doc, directory_syncs, "The certificate", values.outputFile, issued, values.subject,
                 OutputOptions{args.output.format, args.quiet});
}

// Registers certify. --out and --out-dir exclude each other, and --format and --show apply only to
// a single request.
void add_certify_command(CLI::App& app) {
    auto args = std::make_shared<CertifyArgs>();
    CLI::App* cmd = app.add_subcommand(
        "certify", "Certify users' PKCS #10 requests: write each certificate to a .crt file");
    cmd->add_option("CA", args->file, "CA file (.ca)")->required();
    cmd->add_option(
           "REQUEST", args->requests,
           "certificate request (.req, PEM), or - for stdin; several, or directories of them, "
           "with --out-dir")
        ->required();
    add_ca_pass_option(cmd, args->pass, true);
    CLI::Option* out =
        cmd->add_option("--out", args->out, "certificate file to write (.crt), or - for stdout");
    args->out_dir_option =
        cmd->add_option("--out-dir", args->out_dir,
                        "certify every request in one run: DIR/<request name without .req>.crt")
            ->excludes(out);
    cmd->add_flag("--force", args->force, "replace the file when it exists");
    cmd->add_flag("--quiet", args->quiet,
                  "print nothing on success; with --out-dir: report only the failures");
    cmd->add_option("--format", args->output.format, "text (default) or json")
        ->check(CLI::IsMember({"text", "json"}))
        ->excludes(args->out_dir_option);
    add_name_options(cmd, args->names);
    args->days_option =
        cmd->add_option("--days", args->days, "validity in days (default: the CA's default)")
            ->check(kDigits);
    cmd->add_flag("--show", args->show, "print the request's description first")
        ->excludes(args->out_dir_option);
    cmd->callback([args] { run_certify(*args); });
}

}  // namespace

// Registers create-user and certify, or only the one that only names, and returns how many were
// registered.
int add_issue_commands(CLI::App& app, std::string_view only) {
    static constexpr CliCommand kCommands[] = {
        {"create-user", add_create_user_command},
        {"certify", add_certify_command},
    };
    return add_commands(app, kCommands, only);
}
