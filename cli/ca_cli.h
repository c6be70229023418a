// Shared steps of the krandle-cli commands that work on a CA file: every such
// command is one open, one operation and one save. Also the wizards' page checks
// for commands that take the wizards' input as options.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "ca/ca_document.h"
#include "cli/commands.h"
#include "cli/page_texts.h"
#include "forms/page_checks.h"
#include "x509/dn.h"

// How a command opens its CA file: the password (--pass), how long to wait for another
// program that holds the CA (--wait SECONDS), and, for the issuing commands, leave to
// start an empty database in place of a missing one (--new-database).
struct CaFileOptions {
    PassOption pass;
    double wait = 0;
    bool new_database = false;
};

// What a command does with the CA: only read it (a shared lock, so readers run side
// by side), or change it (an exclusive lock); and whether it needs the database.
enum class CaUse { kRead, kReadWithDatabase, kChange, kChangeWithDatabase };

// Locks the existing CA file at path for use (before the password is asked, so a CA in
// use is told at once), then opens it with the password that pass names (asked on the
// terminal when none is given). A missing file, a CA in use, or a wrong password
// prints the headline "Unable to read file" and the collected lines, sets exit status
// 1 and returns false. A database that could not be opened fails a command that needs
// it, with the line that names it; other commands go on after a warning line.
// With kRead everything is read by the return, and the lock is let go already
// (ca_release_lock); with kReadWithDatabase the command lets go once it has read
// the records it shows, before it prints them.
// --nopass is a usage error (UsageError): CA files are always encrypted.
bool cli_open_ca(CaDocument& doc, const std::string& path, const CaFileOptions& options, CaUse use);

// Whether errors say that another program holds the CA file at path (the lock's
// line), the one failure that trying again later mends (kExitTempFail).
bool cli_ca_in_use(const ErrorSink& errors, const std::string& path);

// Writes the CA file when it changed. A failure prints "Unable to write file" and
// the collected lines, sets exit status 1 and returns false.
bool cli_save_ca(CaDocument& doc);
// Prints the document's warnings (CaDocument::take_warnings) to stderr, each line after
// "warning: ". cli_open_ca and cli_save_ca do it themselves.
void cli_print_warnings(CaDocument& doc);

// Adds the CA password option --pass SPEC (no --nopass) and --wait SECONDS to a
// command; with issuing, --new-database too.
void add_ca_pass_option(CLI::App* cmd, CaFileOptions& opt, bool issuing = false);

// Prints the message of a refused page check (what the GUI shows in a box captioned
// "Error"; CR LF line breaks become plain line ends) to stderr and sets exit status 1.
void cli_refuse(const std::string& message);

// The page checks; each calls cli_refuse with the page's message and returns false
// when the value is refused.
// cli_refuse with a refused page's message; false when nothing was refused.
bool cli_refused(const std::optional<PageRefusal>& refusal);

// Which rule a new password follows: the wizards' password page stops at the first
// failing check; the change-password dialog reports both.
enum class NewPasswordRule { kPasswordPage, kChangeDialog };

// A new password: from source, or asked twice on the terminal; then checked (at least
// 8 characters, equal to its repetition). A password holding a zero byte is refused
// too, since it could not be used whole. None after cli_refuse. Throws UsageError
// when source cannot be read or there is no terminal to ask.
std::optional<std::string> cli_new_password(const std::string& source, const std::string& prompt,
                                            NewPasswordRule rule);

// The name options of the wizards' name page: --country, --state, --locality, --org,
// --unit, --cn, --mail, and --subject DN for a whole one-line name instead.
struct NameOptions {
    std::string subject;
    DnFields fields;
    CLI::Option* subject_option = nullptr;
    std::array<CLI::Option*, 7> field_options{};  // in DnFields order
};
void add_name_options(CLI::App* cmd, NameOptions& names);
bool name_subject_given(const NameOptions& names);
bool name_fields_given(const NameOptions& names);
// Overwrites the fields of `fields` whose option was given.
void name_options_apply(const NameOptions& names, DnFields& fields);

// The name page's check and composition: the one-line subject of fields, or none
// after cli_refuse with the country message.
std::optional<std::string> cli_compose_subject(const DnFields& fields);

// The CA commands: new-ca, list, view, export-ca, passwd, roots, defaults, sessions.
int add_ca_commands(CLI::App& app, std::string_view only = {});
// create-user and certify.
int add_issue_commands(CLI::App& app, std::string_view only = {});
// revoke, renew, crl and check.
int add_lifecycle_commands(CLI::App& app, std::string_view only = {});
