/*
 * Implements the shared CA-file steps of the CLI commands. cli_open_ca keeps a fixed order: refuse
 * --nopass, check that the file exists, and take a shared or exclusive lock. Only then does it ask
 * for the password, check it, read the CA and judge the database by the CaUse. Failures go to
 * stderr through cli_fail with the document's error sink, or through cli_refuse, and passwords are
 * wiped after use. The rest adds the password and subject-name options and turns the wizards' page
 * checks into CLI refusals.
 */
#include "cli/ca_cli.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "ca/issue.h"
#include "cli/password.h"
#include "forms/passwords.h"
#include "forms/user_defaults.h"
#include "store/ossl.h"

namespace {

bool has_zero_byte(const std::string& text) {
    // Passwords are passed on as C strings, so a zero byte would cut them short.
    return text.find('\0') != std::string::npos;
}

}  // namespace

void add_ca_pass_option(CLI::App* cmd, CaFileOptions& opt, bool issuing) {
    cmd->add_option("--pass", opt.pass.source,
                    "CA password: pass:TEXT, env:VAR, file:PATH, fd:N or stdin "
                    "(default: ask on the terminal)");
    cmd->add_option("--wait", opt.wait,
                    "wait up to SECONDS for another program that has the CA open "
                    "(default: fail at once)")
        ->check(CLI::Range(0.0, 86400.0));
    if (issuing)
        cmd->add_flag("--new-database", opt.new_database,
                      "start an empty certificate database when the CA's is missing");
}

bool cli_open_ca(CaDocument& doc, const std::string& path, const CaFileOptions& options,
                 CaUse use) {
    const PassOption& pass = options.pass;
    // This is checked before anything touches the file.
    if (pass.none) throw UsageError("a CA file is always encrypted: --nopass cannot be used");
    struct stat info;
    // stat tells a missing file apart from one that is there but cannot be reached, before any
    // lock is tried.
    if (::stat(path.c_str(), &info) != 0) {
        // A file that is there but out of reach is not said to be missing.
        if (errno == ENOENT || errno == ENOTDIR) {
            sink_print(&doc.errors(), "CA file %s does not exist\n", path.c_str());
        } else {
            std::string reason = std::strerror(errno);
            if (!reason.empty())
                reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
            sink_print(&doc.errors(), "CA file %s: %s\n", path.c_str(), reason.c_str());
        }
        cli_fail(kReadCaHeadline, doc.errors());
        return false;
    }
    const bool changes = use == CaUse::kChange || use == CaUse::kChangeWithDatabase;
    // Only the changing uses take the exclusive lock; wait is how long ca_lock may wait for the
    // program holding the CA.
    if (!ca_lock(doc, path, changes ? CaLockMode::kExclusive : CaLockMode::kShared, options.wait)) {
        // Another program has it: the one failure that trying again later can mend.
        const bool in_use = cli_ca_in_use(doc.errors(), path);
        cli_fail(kReadCaHeadline, doc.errors());
        // The in-use case gets kExitTempFail as its exit status.
        if (in_use) cli_exit(kExitTempFail);
        return false;
    }
    std::string password = password_from_source(pass.source, "CA password: ");
    // A password refused by the check ends the open here, after cli_refuse.
    if (std::vector<Refusal> refusals = password_check(password); !refusals.empty()) {
        // The password dialog refuses an empty password the same way.
        cli_refuse(refusals.front().message);
        return false;
    }
    if (has_zero_byte(password)) {
        wipe_string(password);
        sink_print(&doc.errors(), "password contains a zero byte\n");
        cli_fail(kReadCaHeadline, doc.errors());
        return false;
    }
    // With new_database, ca_read may start an empty database in place of a missing one.
    int read = ca_read(doc, path, password.c_str(), options.new_database);
    // The password is wiped right after the read, whether the read succeeded or not.
    wipe_string(password);
    // Warnings collected while reading are printed even when the read failed.
    cli_print_warnings(doc);
    if (!read) {
        cli_fail(kReadCaHeadline, doc.errors());
        return false;
    }
    if (!doc.database_problem().empty()) {
        // A use that needs the database fails here. For a change, a missing database also gets the
        // hint about --new-database.
        if (use == CaUse::kReadWithDatabase || use == CaUse::kChangeWithDatabase) {
            ca_database_ready(doc);
            if (use == CaUse::kChangeWithDatabase && doc.database_missing())
                sink_print(&doc.errors(), "(--new-database starts an empty one)\n");
            cli_fail(use == CaUse::kChangeWithDatabase ? kIssueHeadline : kReadCaHeadline,
                     doc.errors());
            return false;
        }
        // The other uses go on, with the database problem shown as a warning.
        cli_error_text("warning: " + doc.database_problem());
    }
    // All a reader without the database shows is read now.
    if (use == CaUse::kRead) ca_release_lock(doc);
    return true;
}

bool cli_ca_in_use(const ErrorSink& errors, const std::string& path) {
    const std::string real = ca_real_path(path);
    // Room for the format plus the path is enough, because the path takes the place of the
    // format's conversion. resize then trims the buffer to the length that snprintf reports.
    std::string line(std::strlen(kCaInUseLine) + real.size(), '\0');
    line.resize(std::snprintf(line.data(), line.size() + 1, kCaInUseLine, real.c_str()));
    // The match is on the exact formatted line anywhere in the sink's text.
    return sink_text(errors).find(line) != std::string_view::npos;
}

void cli_print_warnings(CaDocument& doc) {
    std::string lines = doc.take_warnings();
    std::string text;
    // Each line of the warnings, with or without a final line end, becomes one "warning: " line;
    // when there are no warnings nothing is printed.
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        text += "warning: " + lines.substr(at, end - at) + "\n";
        at = end + 1;
    }
    if (!text.empty()) cli_error_text(text);
}

bool cli_save_ca(CaDocument& doc) {
    // Warnings are printed before the write, so they still appear if the write fails.
    cli_print_warnings(doc);
    if (ca_write(doc)) return true;
    cli_fail(kWriteCaHeadline, doc.errors());
    return false;
}

void cli_refuse(const std::string& message) {
    cli_error_text(refusal_text(message));
    cli_exit(kExitFailure);
}

bool cli_refused(const std::optional<PageRefusal>& refusal) {
    if (!refusal) return false;
    cli_refuse(refusal->message);
    return true;
}

std::optional<std::string> cli_new_password(const std::string& source, const std::string& prompt,
                                            NewPasswordRule rule) {
    std::string password = password_from_source(source, prompt);
    // Asked on the terminal: asked twice, as the dialogs do. From a source the text
    // cannot be mistyped, so it is its own repetition.
    std::string repeat =
        source.empty() ? password_from_source(source, "Verify - " + prompt) : password;
    // The wizards' password page stops at its first refusal; the change-password
    // dialog tells both.
    std::vector<Refusal> refusals;
    if (rule == NewPasswordRule::kChangeDialog) {
        refusals = new_password_check(password, repeat);
    } else {
        // The password-page check is given copies of the two passwords, and both copies are wiped
        // afterwards.
        std::string checked = password, repetition = repeat;
        if (auto refusal = enterpass_check(checked, repetition)) refusals.push_back(*refusal);
        wipe_string(checked);
        wipe_string(repetition);
    }
    const bool zero = has_zero_byte(password);
    wipe_string(repeat);
    if (!refusals.empty() || zero) {
        wipe_string(password);
        for (const Refusal& refusal : refusals) {
            cli_refuse(refusal.message);
            // A password that is too short also gets a line stating the minimum length.
            if (refusal.message_id == kMsgPasswordShort)
                cli_error_text("a password has at least " + std::to_string(kMinNewPasswordLength) +
                               " characters");
        }
        // The zero byte is reported only when the checks refused nothing, so a zero byte never
        // adds to other refusals.
        if (refusals.empty()) cli_refuse("password contains a zero byte");
        return std::nullopt;
    }
    return password;
}

void add_name_options(CLI::App* cmd, NameOptions& names) {
    struct Field {
        const char* flag;
        std::string DnFields::*member;
        const char* help;
    };
    // kFields must stay in DnFields order, which is also the order of field_options and of the
    // member table in name_options_apply.
    static const Field kFields[] = {
        {"--country", &DnFields::country, "country (C), two characters"},
        {"--state", &DnFields::state, "state or province (ST)"},
        {"--locality", &DnFields::locality, "locality, city (L)"},
        {"--org", &DnFields::organization, "organization (O)"},
        {"--unit", &DnFields::unit, "organizational unit (OU)"},
        {"--cn", &DnFields::common, "common name (CN)"},
        {"--mail", &DnFields::mail, "e-mail address (Email)"},
    };
    names.subject_option =
        cmd->add_option("--subject", names.subject, "whole subject, e.g. /C=EE/O=Firm/CN=Name")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    // Only a leading '/' is checked here, so an empty subject is refused too.
                    if (!text.empty() && text[0] == '/') return {};
                    return "\"" + printable_text(text) +
                           "\" is not a name: it starts with \"/\" and has a field after each "
                           "\"/\", e.g. /C=EE/O=Firm/CN=Name";
                },
                "DN"));
    for (size_t i = 0; i < names.field_options.size(); ++i) {
        names.field_options[i] =
            cmd->add_option(kFields[i].flag, names.fields.*(kFields[i].member), kFields[i].help);
        // Each field option excludes --subject, so CLI11 rejects a command line that mixes the two
        // forms.
        names.field_options[i]->excludes(names.subject_option);
    }
}

bool name_subject_given(const NameOptions& names) {
    // count tells whether the option appeared on the command line, not whether its text is empty;
    // the null check covers options that were never added.
    return names.subject_option && names.subject_option->count() > 0;
}

bool name_fields_given(const NameOptions& names) {
    for (CLI::Option* option : names.field_options)
        if (option && option->count() > 0) return true;
    return false;
}

void name_options_apply(const NameOptions& names, DnFields& fields) {
    std::string DnFields::*members[] = {
        &DnFields::country, &DnFields::state,  &DnFields::locality, &DnFields::organization,
        &DnFields::unit,    &DnFields::common, &DnFields::mail};
    for (size_t i = 0; i < names.field_options.size(); ++i) {
        CLI::Option* option = names.field_options[i];
        // Fields whose option was not given keep the values already in fields.
        if (option && option->count() > 0) fields.*members[i] = names.fields.*members[i];
    }
}

std::optional<std::string> cli_compose_subject(const DnFields& fields) {
    std::string subject;
    // The subject is returned as dname_check left it, once nothing was refused.
    if (cli_refused(dname_check(fields, subject))) return std::nullopt;
    return subject;
}
