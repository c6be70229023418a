// The commands on the authority itself: new-ca, export-ca and passwd.
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "ca/ca_document.h"
#include "ca/export.h"
#include "ca/sign_digest.h"
#include "cli/ca_command_parts.h"
#include "cli/password.h"
#include "store/ossl.h"

// ---------------------------------------------------------------------------
// new-ca

namespace {

// CLI11 fills these from the command line before run_new_ca runs, and the defaults hold for
// options not given. Bits and days stay text so that keygen_check and certvalidity_check judge
// them.
struct NewCaArgs {
    std::string file;
    NameOptions names;
    std::string bits = "1024";
    std::string days = "365";
    // Only "md5" or "sha256" can arrive here, because of the option's IsMember check.
    std::string digest = "md5";
    PassOption pass;
};

void run_new_ca(NewCaArgs& args) {
    CaDocument doc;
    const std::string db_path = args.file + ".db";
    // Both the CA file and its database, named by appending ".db", must be absent; for example,
    // x.ca is also refused when x.ca.db exists.
    for (const std::string& path : {args.file, db_path}) {
        if (file_exists(path)) {
            sink_print(&doc.errors(), "%s already exists\n", path.c_str());
            return cli_fail(kNewCaHeadline, doc.errors());
        }
    }
    // Thrown as a usage error rather than written to doc.errors.
    if (!name_subject_given(args.names) && !name_fields_given(args.names))
        throw UsageError("new-ca needs --subject DN or the name fields (--country C ...)");
    // Every free-text name input, the subject included, is bounded before any wizard check runs.
    for (const std::string* text :
         {&args.names.subject, &args.names.fields.country, &args.names.fields.state,
          &args.names.fields.locality, &args.names.fields.organization, &args.names.fields.unit,
          &args.names.fields.common, &args.names.fields.mail}) {
        if (text->size() > kMaxFieldText)
            throw UsageError("a name field is longer than 254 characters");
    }
    // The create-CA wizard's pages, in their order; the password is asked last so
    // that nobody types it twice for a run that stops on another page.
    if (cli_refused(keygen_check(args.bits))) return;
    // A given --subject wins, and the fields are composed into a subject only when it is absent.
    std::string subject = args.names.subject;
    if (!name_subject_given(args.names)) {
        auto composed = cli_compose_subject(args.names.fields);
        // No subject could be composed, so the run stops before the password is asked.
        if (!composed) return;
        subject = *composed;
    }
    if (cli_refused(certvalidity_check(args.days))) return;
    std::optional<std::string> password =
        cli_new_password(args.pass.source, "New CA password: ", NewPasswordRule::kPasswordPage);
    if (!password) return;

    // An unrecognised name would fall back to MD5, though the option check already admits only the
    // two names.
    int created =
        ca_create(doc, password->c_str(), args.bits.c_str(), subject.c_str(), args.days.c_str(),
                  nullptr, sign_digest_parse(args.digest).value_or(SignDigest::kMd5));
    // The password is wiped right after use, whether or not creation succeeded.
    wipe_string(*password);
    if (!created) return cli_fail(kCreateCaHeadline, doc.errors());
    // Never replaces a CA that another program made meanwhile: the name is locked and
    // looked at again before anything is written there.
    if (!ca_write_as(doc, args.file, false)) {
        // This run had the name and nothing was there before: take away what it left,
        // so a retry can go on.
        if (!doc.file_path().empty() && doc.holds_lock_on(doc.file_path()) &&
            !file_exists(doc.file_path())) {
            // The database is closed before its file is unlinked; only the .db file is removed,
            // because the CA file was just seen not to exist.
            db_close(doc.database());
            ::unlink((doc.file_path() + ".db").c_str());
        }
        return cli_fail(kWriteCaHeadline, doc.errors());
    }
}

}  // namespace

// The arguments live in a shared_ptr captured by the callback, so they outlive this function.
// CLI11 writes into them while parsing, and the callback reads them afterwards.
void add_new_ca_command(CLI::App& app) {
    auto args = std::make_shared<NewCaArgs>();
    CLI::App* cmd = app.add_subcommand("new-ca", "Create a new certification authority");
    cmd->add_option("CA", args->file, "CA file to create (.ca); must not exist")->required();
    add_name_options(cmd, args->names);
    // kDigits keeps out anything but digits; whether the number is acceptable is judged later by
    // keygen_check.
    cmd->add_option("--bits", args->bits, "length of the CA key in bits (default 1024)")
        ->check(kDigits);
    cmd->add_option("--days", args->days, "validity of the CA certificate in days (default 365)")
        ->check(kDigits);
    cmd->add_option("--digest", args->digest,
                    "digest the CA signs every certificate with: md5 (default; what the Telvo "
                    "programs of this generation read) or sha256")
        ->check(CLI::IsMember({"md5", "sha256"}));
    cmd->add_option("--pass", args->pass.source,
                    "new CA password: pass:TEXT, env:VAR, file:PATH, fd:N or stdin "
                    "(default: ask twice on the terminal)");
    cmd->callback([args] { run_new_ca(*args); });
}

// ---------------------------------------------------------------------------
// export-ca

void add_export_command(CLI::App& app) {
    // Adds the output path and --force to the CA file and password that add_ca_command registers.
    struct Args : CaArgs {
        std::string out;
        bool force = false;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = add_ca_command(
        app, "export-ca", "Write the CA's self-signed certificate (text, then PEM)", *args);
    cmd->add_option("OUT", args->out, "certificate file to write (.crt), or - for stdout")
        ->required();
    cmd->add_flag("--force", args->force, "replace OUT when it exists");
    cmd->callback([args] {
        CaDocument doc;
        // Opened for reading only, and nothing is saved afterwards.
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kRead)) return;
        OutputPolicy policy;
        policy.replace_existing = args->force;
        // With this flag, OUT given as "-" goes to standard output instead of to a file named "-".
        policy.dash_is_stdout = true;
        if (!ca_export(doc, args->out, policy)) cli_fail(kExportCaHeadline, doc.errors());
    });
}

// ---------------------------------------------------------------------------
// passwd

void add_passwd_command(CLI::App& app) {
    struct Args : CaArgs {
        std::string new_pass;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = add_ca_command(app, "passwd", "Change the password of a CA file", *args);
    cmd->add_option("--new-pass", args->new_pass,
                    "new password: pass:TEXT, env:VAR, file:PATH, fd:N or stdin "
                    "(default: ask twice on the terminal)");
    cmd->callback([args] {
        CaDocument doc;
        // The CA is opened with the old password before the new one is asked, so a failed open
        // never prompts for a new password.
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kChange)) return;
        std::optional<std::string> password =
            cli_new_password(args->new_pass, "New CA password: ", NewPasswordRule::kChangeDialog);
        if (!password) return;
        int changed = ca_change_password(doc, password->c_str());
        wipe_string(*password);
        if (!changed) return cli_fail(kChangePasswordHeadline, doc.errors());
        // Saving happens only after ca_change_password succeeded; on failure nothing is saved.
        cli_save_ca(doc);
    });
}
