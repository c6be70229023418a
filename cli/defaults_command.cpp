// defaults: the values new users start from.
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ca/ca_document.h"
#include "cli/ca_command_parts.h"
#include "cli/output_format.h"
#include "cli/password.h"
#include "forms/page_checks.h"
#include "forms/user_defaults.h"
#include "store/sessions.h"

// ---------------------------------------------------------------------------
// defaults

namespace {

// Maps a stored key to the UserDefaults string it names. Any other key gives nullptr, which is how
// run_defaults recognises an invalid key.
std::string* default_field(UserDefaults& values, const std::string& key) {
    if (key == "keylength") return &values.keyLength;
    if (key == "country") return &values.name.country;
    if (key == "state") return &values.name.state;
    if (key == "locality") return &values.name.locality;
    if (key == "organization") return &values.name.organization;
    if (key == "unit") return &values.name.unit;
    if (key == "common") return &values.name.common;
    if (key == "mail") return &values.name.mail;
    if (key == "validity") return &values.validity;
    for (int i = 0; i < kSessionPlaces; ++i)
        if (key == "ises" + std::to_string(i)) return &values.sessions[static_cast<size_t>(i)];
    return nullptr;
}

// The stored key of a key given as the option name that sets the same value in the
// other commands (bits=, days=, cn=, org= ...); a stored key is its own.
std::string stored_key(const std::string& key) {
    // These are aliases shared with the other commands' options. session names only the first
    // place, ises0.
    static const std::pair<const char*, const char*> kOptionNames[] = {{"bits", "keylength"},
                                                                       {"days", "validity"},
                                                                       {"cn", "common"},
                                                                       {"org", "organization"},
                                                                       {"session", "ises0"}};
    for (const auto& [option, stored] : kOptionNames)
        if (key == option) return stored;
    return key;
}

// The nineteen keys in the order the defaults are stored.
std::vector<std::string> default_keys() {
    std::vector<std::string> keys = {"keylength", "country", "state", "locality", "organization",
                                     "unit",      "common",  "mail",  "validity"};
    for (int i = 0; i < kSessionPlaces; ++i) keys.push_back("ises" + std::to_string(i));
    return keys;
}

// Records which wizard page a changed key belongs to, so defaults_check checks only the pages
// touched. Every key not named here falls to the name page.
void mark_page(DefaultsPagesShown& shown, const std::string& key) {
    if (key == "keylength")
        shown.keygen = true;
    else if (key == "validity")
        shown.certvalidity = true;
    else if (key.rfind("ises", 0) == 0)
        shown.seslist = true;
    else
        shown.dname = true;
}

// Parses all assignments first. With none, it opens the CA for reading and lists the values;
// otherwise it opens the CA for change, applies the changes over the stored defaults, runs the
// page checks and saves.
void run_defaults(CaArgs& args, const std::vector<std::string>& assignments,
                  const OutputOptions& output) {
    // Parse every assignment before the file is opened: a typo is a usage error.
    std::vector<std::pair<std::string, std::string>> changes;
    for (const std::string& text : assignments) {
        size_t eq = text.find('=');
        // probe exists only so default_field can test the key; its values are never used.
        UserDefaults probe;
        // Text without '=' gives the empty key, which no field matches, so it ends in the usage
        // error. bits=2048 becomes keylength=2048.
        const std::string key = eq == std::string::npos ? "" : stored_key(text.substr(0, eq));
        if (!default_field(probe, key))
            throw UsageError(
                "KEY=VALUE expected, KEY one of keylength (bits), country, state, "
                "locality, organization (org), unit, common (cn), mail, validity (days), "
                "ises0 ... ises9: \"" +
                text + "\"");
        // Changes are later applied in order, so a second assignment to the same key overwrites
        // the first.
        const std::string value = text.substr(eq + 1);
        if (value.size() > kMaxFieldText)
            throw UsageError("the value of " + key + " is longer than 254 characters");
        // An empty value passes here, since it holds no non-digit.
        if ((key == "keylength" || key == "validity") &&
            value.find_first_not_of("0123456789") != std::string::npos)
            throw UsageError("the value of " + key + " must be digits, not \"" + value + "\"");
        changes.emplace_back(key, value);
    }

    CaDocument doc;
    if (!cli_open_ca(doc, args.file, args.pass, changes.empty() ? CaUse::kRead : CaUse::kChange))
        return;
    Configuration& conf = *doc.block().config;
    UserDefaults values;
    defaults_load(conf, values);
    if (changes.empty()) {
        if (output.quiet) return;
        // std::exchange prints the separator and then makes it ", ". The output reads
        // {"keylength": ..., "country": ...}, with a comma before every key but the first.
        const char* separator = output.json() ? "{" : "";
        for (const std::string& key : default_keys()) {
            if (output.json())
                std::cout << std::exchange(separator, ", ") << json_text(key) << ": "
                          << json_text(*default_field(values, key));
            else
                std::cout << key << '=' << *default_field(values, key) << '\n';
        }
        if (output.json()) std::cout << "}\n";
        return;
    }

    DefaultsPagesShown shown;
    for (const auto& [key, value] : changes) {
        *default_field(values, key) = value;
        mark_page(shown, key);
    }
    if (shown.seslist) {
        // The sessions page offers only the CA's first ten sessions. Names given here
        // must be among them; stale ones already stored are dropped, as the page's
        // check drops them.
        NameList names = session_names(&conf);
        // Only the first kSessionPlaces names are offered, as on the sessions page.
        if (names.size() > static_cast<size_t>(kSessionPlaces)) names.resize(kSessionPlaces);
        for (const auto& [key, wanted] : changes) {
            // An empty name clears its place and needs no check.
            if (key.rfind("ises", 0) == 0 && !wanted.empty() && !has_name(names, wanted)) {
                sink_print(&doc.errors(), "no session \"%s\"\n", printable_text(wanted).c_str());
                return cli_fail("", doc.errors());
            }
        }
        // This runs after the given names have been checked, so it drops only stored names that
        // are no longer offered.
        seslist_check(conf, values.sessions);
    }
    // If a page check refuses, the command ends with its message and nothing is stored or saved.
    if (auto failure = defaults_check(values, shown)) return cli_refuse(failure->message);
    doc.mark_modified();
    if (!defaults_store(conf, values, nullptr)) {
        sink_print(&doc.errors(), "unable to store the defaults\n");
        return cli_fail("", doc.errors());
    }
    cli_save_ca(doc);
}

}  // namespace

void add_defaults_command(CLI::App& app) {
    // Adds the assignments and the output format to the CA file options, all kept in one shared
    // object that the callback owns.
    struct Args : CaArgs {
        std::vector<std::string> assignments;
        OutputOptions output;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = add_ca_command(
        app, "defaults", "Show the defaults for new users, or set them with KEY=VALUE", *args);
    cmd->add_option("KEY=VALUE", args->assignments,
                    "keylength, country, state, locality, organization, unit, common, mail, "
                    "validity, ises0 ... ises9; the options' names bits, cn, org, days and "
                    "session (ises0) name the same values");
    add_output_options(cmd, args->output);
    cmd->callback([args] { run_defaults(*args, args->assignments, args->output); });
}
