// The commands on a CA file: new-ca, list, view, export-ca, passwd, roots, defaults
// and sessions. Each opens the CA, runs one operation and saves the CA when the
// operation changed it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "ca/cert_list.h"
#include "ca/defaults.h"
#include "ca/export.h"
#include "cli/ca_cli.h"
#include "cli/password.h"
#include "forms/messages.h"
#include "forms/session_form.h"
#include "commands/command_block.h"
#include "store/objects.h"
#include "store/ossl.h"
#include "store/sessions.h"

namespace {

// Headlines of the dialogs these commands stand in for.
const std::string kDisplayObjectHeadline(message_text(kMsgDisplayObject));
const std::string kDeleteObjectHeadline(message_text(kMsgDeleteObject));
const std::string kAddSessionMessage(message_text(kMsgAddSession));

// What the wizards' edit boxes hold at most.
constexpr size_t kMaxFieldText = kSessionFieldLimit;

// The key-length and validity edits take digits only; anything else is not input the
// pages could have received.
const CLI::Validator kDigits(
    [](std::string& text) -> std::string {
        // Any character outside 0-9 is rejected; an empty value finds no such character and
        // passes. The validator's empty return means the value is accepted, so the parser reports
        // the returned text only for "12a" and the like.
        if (text.find_first_not_of("0123456789") != std::string::npos)
            return "digits expected, not \"" + text + "\"";
        return "";
    },
    "DIGITS");

// lstat does not follow symbolic links, so a dangling link at the path still counts as existing
// and blocks creation.
bool file_exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// A CA command's file and password; each command adds its own arguments.
struct CaArgs {
    std::string file;
    CaFileOptions pass;
};

CLI::App* add_ca_command(CLI::App& app, const char* name, const char* help, CaArgs& args) {
    // Every CA command is built here, so each gets the required CA positional and the --pass
    // option through add_ca_pass_option.
    CLI::App* cmd = app.add_subcommand(name, help);
    cmd->add_option("CA", args.file, "CA file (.ca)")->required();
    add_ca_pass_option(cmd, args.pass);
    return cmd;
}

// ---------------------------------------------------------------------------
// new-ca

struct NewCaArgs {
    std::string file;
    NameOptions names;
    std::string bits = "1024";
    std::string days = "365";
    PassOption pass;
};

// The order of checks matters: both target files, the name's presence and length, then the
// wizard's page checks, and only then the password prompt. Any earlier refusal stops before a
// password is asked for or a key is made.
void run_new_ca(NewCaArgs& args) {
    CaDocument doc;
    // The CA keeps a companion database next to it, named after the CA file plus ".db", so "x.ca"
    // also needs "x.ca.db" to be free.
    const std::string db_path = args.file + ".db";
    for (const std::string& path : {args.file, db_path}) {
        // Either file existing ends the run, so a leftover database alone is also enough to refuse
        // "new-ca".
        if (file_exists(path)) {
            sink_print(&doc.errors(), "%s already exists\n", path.c_str());
            return cli_fail(kCreateCaHeadline, doc.errors());
        }
    }
    // Either form of the name is enough; giving neither is a usage error rather than a failure on
    // the file.
    if (!name_subject_given(args.names) && !name_fields_given(args.names))
        throw UsageError("new-ca needs --subject DN or the name fields (--country C ...)");
    // All eight strings are checked, including fields left empty or unused because --subject was
    // given.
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
    // An explicit --subject wins; otherwise the subject is composed from the separate fields, and
    // a failed composition has already been reported when it returns nothing.
    std::string subject = args.names.subject;
    if (!name_subject_given(args.names)) {
        auto composed = cli_compose_subject(args.names.fields);
        if (!composed) return;
        subject = *composed;
    }
    if (cli_refused(certvalidity_check(args.days))) return;
    std::optional<std::string> password =
        cli_new_password(args.pass.source, "New CA password: ", NewPasswordRule::kPasswordPage);
    if (!password) return;

    // The last argument is passed as nullptr.
    int created = ca_create(doc, password->c_str(), args.bits.c_str(), subject.c_str(),
                            args.days.c_str(), nullptr);
    // The password is wiped before the result is looked at, so it is cleared on the failure path
    // as well as the success path.
    wipe_string(*password);
    if (!created) return cli_fail(kCreateCaHeadline, doc.errors());
    // Never replaces a CA that another program made meanwhile: the name is locked and
    // looked at again before anything is written there.
    if (!ca_write_as(doc, args.file, false)) {
        // This run had the name and nothing was there before: take away what it left,
        // so a retry can go on.
        if (!doc.file_path().empty() && doc.holds_lock_on(doc.file_path()) &&
            !file_exists(doc.file_path())) {
            db_close(doc.database());
            ::unlink((doc.file_path() + ".db").c_str());
        }
        return cli_fail(kWriteCaHeadline, doc.errors());
    }
}

void add_new_ca_command(CLI::App& app) {
    // The arguments live in a shared_ptr captured by the callback, because the parser fills them
    // and runs the callback after this function has returned.
    auto args = std::make_shared<NewCaArgs>();
    CLI::App* cmd = app.add_subcommand("new-ca", "Create a new certification authority");
    cmd->add_option("CA", args->file, "CA file to create (.ca); must not exist")->required();
    add_name_options(cmd, args->names);
    // The defaults are text, so the digits check applies to the same form the wizard page would
    // receive.
    cmd->add_option("--bits", args->bits, "length of the CA key in bits (default 1024)")
        ->check(kDigits);
    cmd->add_option("--days", args->days, "validity of the CA certificate in days (default 365)")
        ->check(kDigits);
    cmd->add_option("--pass", args->pass.source,
                    "new CA password: pass:TEXT, env:VAR, file:PATH, fd:N or stdin "
                    "(default: ask twice on the terminal)");
    // The callback runs only after parsing succeeds, so every option has been filled by then.
    cmd->callback([args] { run_new_ca(*args); });
}

// ---------------------------------------------------------------------------
// list

std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            // An eight-byte buffer fits the six characters of the escape plus the terminator.
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The format selects one of three outputs: JSON objects, tab-separated lines with a header, or a
// padded table with a header.
void print_rows(const std::vector<CertListRow>& rows, const std::string& format) {
    if (format == "json") {
        std::cout << "[";
        for (size_t i = 0; i < rows.size(); ++i) {
            const CertListRow& row = rows[i];
            // Each object gets the numeric serial and the texts of cells 1 to 3; the first row
            // gets no leading comma, and later rows get ",\n " before them.
            std::cout << (i ? ",\n " : "\n ") << "{\"serial\": " << row.serial
                      << ", \"name\": " << json_text(row.cells[1])
                      << ", \"issued\": " << json_text(row.cells[2])
                      << ", \"expires\": " << json_text(row.cells[3]) << "}";
        }
        // With no rows the output is "[]"; otherwise the closing bracket goes on its own line.
        std::cout << (rows.empty() ? "]\n" : "\n]\n");
        return;
    }
    // The header row joins the data rows so that both the TSV output and the column widths include
    // the titles.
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
    // Each width is the longest cell in its column, header included.
    std::array<size_t, kCertListColumnCount> width{};
    for (const auto& line : lines)
        for (int c = 0; c < kCertListColumnCount; ++c)
            width[c] = std::max(width[c], line[c].size());
    for (const auto& line : lines) {
        std::string text;
        for (int c = 0; c < kCertListColumnCount; ++c) {
            text += line[c];
            // Each column except the last is padded to its width plus two spaces. A cell of 3
            // characters in a column 7 wide gets 6 spaces, and the last column gets no trailing
            // spaces.
            if (c + 1 < kCertListColumnCount)
                text += std::string(width[c] - line[c].size() + 2, ' ');
        }
        std::cout << text << '\n';
    }
}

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
        // Listing needs the database as well as the CA, hence kReadWithDatabase. A failed open has
        // already reported itself, so the callback just returns.
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kReadWithDatabase)) return;
        print_rows(cert_list_rows(doc.database()), args->format);
    });
}

// ---------------------------------------------------------------------------
// view

int32_t serial_argument(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    // strtoll skips leading whitespace and accepts a sign, so the checks below do the rest.
    long long value = std::strtoll(text.c_str(), &end, 10);
    // The value is refused if it is empty, has trailing characters ("12x" stops at 'x'), overflows
    // long long, falls outside int32, or holds any space, tab or newline. The whitespace test
    // catches " 7", which strtoll alone would take. "-3" and "+5" pass.
    if (text.empty() || *end || errno == ERANGE || value < INT32_MIN || value > INT32_MAX ||
        text.find_first_of(" \t\n") != std::string::npos)
        throw UsageError("serial number expected, not \"" + text + "\"");
    return static_cast<int32_t>(value);
}

void add_view_command(CLI::App& app) {
    struct Args : CaArgs {
        std::vector<std::string> serials;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd =
        add_ca_command(app, "view", "Print issued certificates by serial number", *args);
    // Several serials may follow, and at least one is required.
    cmd->add_option("SERIAL", args->serials, "serial numbers")->required();
    cmd->callback([args] {
        std::vector<int32_t> serials;
        // All serials are converted before the CA is opened, so a bad one is a usage error raised
        // before any password is asked for.
        for (const std::string& text : args->serials) serials.push_back(serial_argument(text));
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kReadWithDatabase)) return;
        std::string text;
        // user_view fills text for all the serials at once; on failure, whatever the document's
        // errors hold is reported.
        if (!user_view(doc, serials, text)) return cli_fail(kViewHeadline, doc.errors());
        std::cout << text << std::flush;
    });
}

// ---------------------------------------------------------------------------
// export-ca

void add_export_command(CLI::App& app) {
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
        // Exporting reads the CA only and does not save it back.
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kRead)) return;
        OutputPolicy policy;
        policy.replace_existing = args->force;
        // "-" writes to standard output, and an existing OUT is replaced only with --force.
        policy.dash_is_stdout = true;
        // Without --force an existing OUT is left as it is, and the failure is reported under the
        // export headline.
        if (!ca_export(doc, args->out, policy)) cli_fail(kExportHeadline, doc.errors());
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
        // kChange opens the CA for a change that is saved afterwards.
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kChange)) return;
        std::optional<std::string> password =
            cli_new_password(args->new_pass, "New CA password: ", NewPasswordRule::kChangeDialog);
        if (!password) return;
        int changed = ca_change_password(doc, password->c_str());
        // The new password is wiped whether or not the change succeeded, and the CA is saved only
        // on success.
        wipe_string(*password);
        if (!changed) return cli_fail(kChangePasswordHeadline, doc.errors());
        cli_save_ca(doc);
    });
}

// ---------------------------------------------------------------------------
// roots

// Runs one engine command on the document's block for the object `name` (and
// io_file), leaving the block's name and file cleared afterwards.
int run_on_block(CaDocument& doc, ObjectKind kind, Command command, const std::string& name,
                 const std::optional<std::string>& io_file = std::nullopt) {
    // The block is shared per document. Kind, command, name and file are set, then name and file
    // are cleared so a later command on the same block does not inherit them. Kind, command and
    // the block's output stay as they were left.
    CommandBlock& block = doc.block();
    block.kind = kind;
    block.command = command;
    block.session.name = name;
    block.io_file = io_file;
    // run_command's result passes back unchanged, and callers treat zero as failure.
    int ok = run_command(block);
    block.session.name.reset();
    block.io_file.reset();
    return ok;
}

bool has_name(const NameList& names, const std::string& name) {
    // A linear search with exact, case-sensitive comparison.
    return std::find(names.begin(), names.end(), name) != names.end();
}

void add_roots_command(CLI::App& app) {
    struct Args : CaArgs {
        std::string name;
        std::string in_file;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = add_ca_command(
        app, "roots", "Manage the certificates of certification authorities (roots)", *args);
    // Exactly one of list, show, add or delete must follow "roots".
    cmd->require_subcommand(1);

    CLI::App* list = cmd->add_subcommand("list", "Names of the roots, sorted");
    // Fallthrough passes options the subcommand does not know to "roots", so --pass may come after
    // the subcommand name.
    list->fallthrough();
    list->callback([args] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kRead)) return;
        // Object names come from the document block's configuration and are sorted here for
        // printing.
        NameList names = object_names(doc.block().config.get(), "roots");
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) std::cout << name << '\n';
    });

    CLI::App* show = cmd->add_subcommand("show", "The report of one root");
    show->fallthrough();
    show->add_option("NAME", args->name, "root name")->required();
    show->callback([args] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kRead)) return;
        // A well-formed name that is not among the roots is reported here. A name failing
        // object_name_valid skips this lookup and goes to the engine command as given.
        if (object_name_valid(args->name) &&
            !has_name(object_names(doc.block().config.get(), "roots"), args->name))
            sink_print(&doc.errors(), "no root certificate \"%s\"\n", args->name.c_str());
        else if (run_on_block(doc, ObjectKind::kRoots, Command::kView, args->name))
            return void(std::cout << *doc.block().output << std::flush);
        cli_fail(kDisplayObjectHeadline, doc.errors());
    });

    CLI::App* add = cmd->add_subcommand("add", "Add a root from a PEM or DER file");
    add->fallthrough();
    add->add_option("NAME", args->name, "root name: letters, digits and _")->required();
    add->add_option("FILE", args->in_file, "certificate file")->required();
    add->callback([args] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kChange)) return;
        // Add runs with no prior lookup of the name and passes FILE as the block's io_file. A
        // failure is reported under kReadCaHeadline.
        if (!run_on_block(doc, ObjectKind::kRoots, Command::kInsert, args->name, args->in_file))
            return cli_fail(kReadCaHeadline, doc.errors());
        cli_save_ca(doc);
    });

    CLI::App* del = cmd->add_subcommand("delete", "Delete a root");
    del->fallthrough();
    del->add_option("NAME", args->name, "root name")->required();
    del->callback([args] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kChange)) return;
        // As in show, only a well-formed but unknown name is caught before the delete command
        // runs.
        if (object_name_valid(args->name) &&
            !has_name(object_names(doc.block().config.get(), "roots"), args->name)) {
            sink_print(&doc.errors(), "no root certificate \"%s\"\n", args->name.c_str());
            return cli_fail(kDeleteObjectHeadline, doc.errors());
        }
        if (!run_on_block(doc, ObjectKind::kRoots, Command::kDelete, args->name))
            return cli_fail(kDeleteObjectHeadline, doc.errors());
        cli_save_ca(doc);
    });
}

// ---------------------------------------------------------------------------
// defaults

std::string* default_field(UserDefaults& values, const std::string& key) {
    // Each key maps to the UserDefaults string it edits. Unknown keys give nullptr, which
    // run_defaults uses to reject them.
    if (key == "keylength") return &values.keyLength;
    if (key == "country") return &values.name.country;
    if (key == "state") return &values.name.state;
    if (key == "locality") return &values.name.locality;
    if (key == "organization") return &values.name.organization;
    if (key == "unit") return &values.name.unit;
    if (key == "common") return &values.name.common;
    if (key == "mail") return &values.name.mail;
    if (key == "validity") return &values.validity;
    // Session places are keyed "ises0" up to "ises" followed by kSessionPlaces minus one.
    for (int i = 0; i < kSessionPlaces; ++i)
        if (key == "ises" + std::to_string(i)) return &values.sessions[static_cast<size_t>(i)];
    return nullptr;
}

// The nineteen keys in the order the defaults are stored.
std::vector<std::string> default_keys() {
    // This order matches the key order in default_field. Every key listed here resolves to a
    // field, so the printing loop can dereference without checking.
    std::vector<std::string> keys = {"keylength", "country", "state", "locality", "organization",
                                     "unit",      "common",  "mail",  "validity"};
    for (int i = 0; i < kSessionPlaces; ++i) keys.push_back("ises" + std::to_string(i));
    return keys;
}

void mark_page(DefaultsPagesShown& shown, const std::string& key) {
    // Only valid keys reach this: anything that is not keylength, validity or an "ises" key is a
    // name field and marks the name page.
    if (key == "keylength")
        shown.keygen = true;
    else if (key == "validity")
        shown.certvalidity = true;
    else if (key.rfind("ises", 0) == 0)
        shown.seslist = true;
    else
        shown.dname = true;
}

void run_defaults(CaArgs& args, const std::vector<std::string>& assignments) {
    // Parse every assignment before the file is opened: a typo is a usage error.
    std::vector<std::pair<std::string, std::string>> changes;
    for (const std::string& text : assignments) {
        size_t eq = text.find('=');
        // probe is a throwaway: default_field is called only to learn whether the key exists.
        UserDefaults probe;
        if (eq == std::string::npos || !default_field(probe, text.substr(0, eq)))
            throw UsageError(
                "KEY=VALUE expected, KEY one of keylength, country, state, "
                "locality, organization, unit, common, mail, validity, "
                "ises0 ... ises9: \"" +
                text + "\"");
        const std::string key = text.substr(0, eq), value = text.substr(eq + 1);
        // Values are limited to the same length as the wizard's edit boxes; keylength and validity
        // must also be all digits.
        if (value.size() > kMaxFieldText)
            throw UsageError("the value of " + key + " is longer than 254 characters");
        if ((key == "keylength" || key == "validity") &&
            value.find_first_not_of("0123456789") != std::string::npos)
            throw UsageError("the value of " + key + " must be digits, not \"" + value + "\"");
        changes.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    }

    CaDocument doc;
    // With no assignments the CA is only read and printed; any assignment opens it for a change
    // that is saved.
    if (!cli_open_ca(doc, args.file, args.pass,
                     changes.empty() ? CaUse::kRead : CaUse::kChange)) return;
    Configuration& conf = *doc.block().config;
    UserDefaults values;
    // The stored defaults are loaded first, so keys not named on the command line keep their
    // stored values.
    defaults_load(conf, values);
    if (changes.empty()) {
        for (const std::string& key : default_keys())
            std::cout << key << '=' << *default_field(values, key) << '\n';
        return;
    }

    DefaultsPagesShown shown;
    // Assignments apply in order, so "country=A country=B" stores B. Each key marks the page it
    // belongs to.
    for (const auto& [key, value] : changes) {
        *default_field(values, key) = value;
        mark_page(shown, key);
    }
    if (shown.seslist) {
        // The sessions page offers only the CA's first ten sessions. Names given here
        // must be among them; stale ones already stored are dropped, as the page's
        // check drops them.
        NameList names = session_names(&conf);
        // Only the first kSessionPlaces names in stored order count as offered.
        if (names.size() > static_cast<size_t>(kSessionPlaces)) names.resize(kSessionPlaces);
        for (const auto& [key, wanted] : changes) {
            // An empty value clears a place and needs no match; a nonempty one must be an offered
            // session name.
            if (key.rfind("ises", 0) == 0 && !wanted.empty() && !has_name(names, wanted)) {
                sink_print(&doc.errors(), "no session \"%s\"\n", printable_text(wanted).c_str());
                return cli_fail("", doc.errors());
            }
        }
        seslist_check(conf, values.sessions);
    }
    // defaults_check applies only the checks of the pages marked in shown, and its refusal message
    // ends the command without saving.
    if (auto failure = defaults_check(values, shown)) return cli_refuse(failure->message);
    // The document is marked modified before the store, so cli_save_ca writes the changes
    // afterwards.
    doc.mark_modified();
    if (!defaults_store(conf, values, nullptr)) {
        sink_print(&doc.errors(), "unable to store the defaults\n");
        return cli_fail("", doc.errors());
    }
    cli_save_ca(doc);
}

void add_defaults_command(CLI::App& app) {
    struct Args : CaArgs {
        std::vector<std::string> assignments;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = add_ca_command(
        app, "defaults", "Show the defaults for new users, or set them with KEY=VALUE", *args);
    cmd->add_option("KEY=VALUE", args->assignments,
                    "keylength, country, state, locality, organization, unit, common, mail, "
                    "validity, ises0 ... ises9");
    cmd->callback([args] { run_defaults(*args, args->assignments); });
}

// ---------------------------------------------------------------------------
// sessions

struct SessionArgs {
    // The options fill these fields as text, flags and the timeouts' "0" defaults, ready to be
    // copied into a SessionForm.
    std::string name;
    std::string port, server, serverport, root, cipher, listen, command, protocol;
    std::string timeout = "0", accept_timeout = "0";
    bool single = false, autoclose = false, minres = false, cache = false, nodelay = false,
         noclientauth = false, ssl2 = false, ssl3 = false, replace = false;
    // Set when the add subcommand is built. Its count tells whether --root was given at all, even
    // as an empty value.
    CLI::Option* root_option = nullptr;
};

// The session editor's form as the options fill it, over the CA's roots (none before
// the CA is open: the checks do not look at them).
SessionForm session_form_of(const SessionArgs& s, const NameList& roots) {
    // The starting form comes from session_form_fill with nullptr and the given roots; the options
    // then overwrite its fields.
    SessionForm form = session_form_fill(nullptr, roots);
    form.name = s.name;
    form.port = s.port;
    form.server = s.server;
    form.serverport = s.serverport;
    form.cipherlist = s.cipher;
    form.bindaddr = s.listen;
    form.command = s.command;
    form.timeout = s.timeout;
    form.accept_timeout = s.accept_timeout;
    form.single = s.single;
    form.autoclose = s.autoclose;
    form.minres = s.minres;
    form.cache = s.cache;
    form.nodelay = s.nodelay;
    form.noclientauth = s.noclientauth;
    form.ssl2 = s.ssl2;
    form.ssl3 = s.ssl3;
    const auto& protocols = form.login_list.entries;
    // The selection is the protocol's index in the form's login list. A protocol not in the list
    // gives an index equal to the entry count.
    form.login_list.selected = static_cast<int>(
        std::find(protocols.begin(), protocols.end(), s.protocol) - protocols.begin());
    // Without --root, the root selection stays as session_form_fill set it.
    if (s.root_option->count() > 0) {
        const auto& entries = form.root_list.entries;
        form.root_list.selected =
            static_cast<int>(std::find(entries.begin(), entries.end(), s.root) - entries.begin());
    }
    return form;
}

void run_sessions_add(CaArgs& ca, const SessionArgs& s) {
    // These text fields are held to the session editor's limit before anything else is checked.
    for (const std::string* text : {&s.name, &s.port, &s.server, &s.serverport, &s.cipher,
                                    &s.listen, &s.command, &s.timeout, &s.accept_timeout}) {
        if (text->size() > kSessionFieldLimit)
            throw UsageError("a session field is longer than 254 characters");
    }
    if (std::find(kApplicationProtocols.begin(), kApplicationProtocols.end(), s.protocol) ==
        kApplicationProtocols.end())
        throw UsageError("--protocol must be empty or one of ftp, progress, mssql, http, oracle");
    // The form is checked with no roots before the CA is opened, so an invalid session is refused
    // before any password is asked for.
    if (auto refusal = session_form_check(session_form_of(s, {})))
        return cli_refuse(refusal->message);

    CaDocument doc;
    if (!cli_open_ca(doc, ca.file, ca.pass, CaUse::kChange)) return;
    Configuration* conf = doc.block().config.get();
    NameList sessions = session_names(conf);
    // An existing name needs --replace. A new name needs a free place: once the CA offers
    // kSessionPlaces sessions, adding is refused. Replacing keeps the count the same.
    if (has_name(sessions, s.name)) {
        if (!s.replace) {
            sink_print(&doc.errors(), "session \"%s\" already exists (--replace replaces it)\n",
                       s.name.c_str());
            return cli_fail(kAddSessionMessage, doc.errors());
        }
    } else if (sessions.size() >= static_cast<size_t>(kSessionPlaces)) {
        sink_print(&doc.errors(), "the CA already offers %d sessions\n", kSessionPlaces);
        return cli_fail(kAddSessionMessage, doc.errors());
    }
    // The CA certificate list offers the CA's roots; the first is selected by default.
    NameList roots = object_names(conf, "roots");
    // An explicit --root must name an existing root; without one the form's default selection is
    // kept.
    if (s.root_option->count() > 0 && !has_name(roots, s.root)) {
        sink_print(&doc.errors(), "no root certificate \"%s\"\n", printable_text(s.root).c_str());
        return cli_fail(kAddSessionMessage, doc.errors());
    }
    doc.mark_modified();
    // A nonzero result from session_form_store counts as failure here, and the CA is not saved
    // then.
    if (session_form_store(*conf, session_form_of(s, roots)))
        return cli_fail(kAddSessionMessage, doc.errors());
    cli_save_ca(doc);
}

void add_sessions_command(CLI::App& app) {
    // One CaArgs and one SessionArgs are shared by all four subcommands. Only one of them runs per
    // invocation, so the shared name field is filled by whichever ran.
    auto args = std::make_shared<CaArgs>();
    auto s = std::make_shared<SessionArgs>();
    CLI::App* cmd =
        add_ca_command(app, "sessions", "Manage the tunnel sessions offered to new users", *args);
    cmd->require_subcommand(1);

    CLI::App* list = cmd->add_subcommand("list", "Names of the sessions, in stored order");
    list->fallthrough();
    list->callback([args] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kRead)) return;
        for (const std::string& name : session_names(doc.block().config.get()))
            std::cout << name << '\n';
    });

    CLI::App* show = cmd->add_subcommand("show", "The report of one session");
    show->fallthrough();
    show->add_option("NAME", s->name, "session name")->required();
    show->callback([args, s] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kRead)) return;
        // Only listed sessions: a section such as "userdefaults" is not a session.
        if (!has_name(session_names(doc.block().config.get()), s->name))
            sink_print(&doc.errors(), "no session \"%s\"\n", s->name.c_str());
        else if (run_on_block(doc, ObjectKind::kSessions, Command::kView, s->name))
            return void(std::cout << *doc.block().output << std::flush);
        cli_fail(kDisplayObjectHeadline, doc.errors());
    });

    CLI::App* add = cmd->add_subcommand("add", "Add a session (as the session editor does)");
    add->fallthrough();
    add->add_option("NAME", s->name, "session name: letters, digits and _")->required();
    add->add_option("--port", s->port, "local port");
    add->add_option("--server", s->server, "server host");
    add->add_option("--server-port", s->serverport, "server port");
    s->root_option = add->add_option("--root", s->root, "CA certificate (default: the first root)");
    add->add_option("--cipher", s->cipher, "cipher list");
    add->add_option("--listen", s->listen, "listen address");
    add->add_option("--command", s->command, "command to execute");
    add->add_option("--protocol", s->protocol,
                    "application protocol: ftp, progress, mssql, http or oracle");
    add->add_option("--timeout", s->timeout, "server idle timeout (0: none)");
    add->add_option("--accept-timeout", s->accept_timeout, "secondary timeout (0: none)");
    add->add_flag("--single", s->single, "serve a single connection");
    add->add_flag("--close", s->autoclose, "close Telvo on deactivation");
    add->add_flag("--minimize", s->minres, "minimize/restore");
    add->add_flag("--cache", s->cache, "cache sessions");
    add->add_flag("--nodelay", s->nodelay, "TCP no delay");
    add->add_flag("--no-client-auth", s->noclientauth, "no client authentication");
    add->add_flag("--ssl2", s->ssl2, "SSL2");
    add->add_flag("--ssl3", s->ssl3, "SSL3");
    add->add_flag("--replace", s->replace, "replace a session of that name");
    add->callback([args, s] { run_sessions_add(*args, *s); });

    CLI::App* del = cmd->add_subcommand("delete", "Delete a session");
    del->fallthrough();
    del->add_option("NAME", s->name, "session name")->required();
    del->callback([args, s] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kChange)) return;
        // Only names in the session list can be deleted, so other sections of the configuration
        // are reported as missing.
        if (!has_name(session_names(doc.block().config.get()), s->name)) {
            sink_print(&doc.errors(), "no session \"%s\"\n", s->name.c_str());
            return cli_fail(kDeleteObjectHeadline, doc.errors());
        }
        if (!run_on_block(doc, ObjectKind::kSessions, Command::kDelete, s->name))
            return cli_fail(kDeleteObjectHeadline, doc.errors());
        cli_save_ca(doc);
    });
}

}  // namespace

int add_ca_commands(CLI::App& app, std::string_view only) {
    // Each entry pairs a subcommand name with the function that registers it. The names match
    // those passed to add_subcommand in each registering function.
    static constexpr CliCommand kCommands[] = {
        {"new-ca", add_new_ca_command},     {"list", add_list_command},
        {"view", add_view_command},         {"export-ca", add_export_command},
        {"passwd", add_passwd_command},     {"roots", add_roots_command},
        {"defaults", add_defaults_command}, {"sessions", add_sessions_command},
    };
    return add_commands(app, kCommands, only);
}
