// One name for one thing: conf and sessions take the same option names for a session's
// fields, defaults takes the options' names as keys; the old spellings still work. The
// commands that print take --quiet and --format json alike.
#include <gtest/gtest.h>

#include <string>

#include "cli_test_ca.h"
#include "test_util.h"

namespace {

using testutil::kCaPass;
using testutil::run_cli;
using testutil::RunResult;
using testutil::TempDir;

// The report of a session, without its name.
std::string report_without_name(const std::string& report, const std::string& name) {
    // Every occurrence is erased, so two reports that differ only in their session's name compare
    // equal.
    std::string out = report;
    for (size_t at; (at = out.find(name)) != std::string::npos;) out.erase(at, name.size());
    return out;
}

// Each session's fields in the two spellings.
const char* const kNewNames =
    " --port 1 --server h --server-port 2 --root myself --listen 127.0.0.1 --cipher RC4 "
    "--protocol http --close --minimize --no-client-auth --ssl3";
// Each old spelling stands in the same place as its new one in kNewNames. For example, -L matches
// --port, --cipherlist matches --cipher and --sslmode 2 matches --ssl3.
const char* const kOldNames =
    " -L 1 -H h -P 2 -X myself --bindaddr 127.0.0.1 --cipherlist RC4 --login http --autoclose "
    "--minres --noclientauth --sslmode 2";

// With an empty list the CA offers no session, so the two added here are the only ones.
TEST(CliVocabulary, SessionsAndConfTakeEachOthersNames) {
    TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir, {});
    ASSERT_EQ(run_cli("sessions " + ca + " add newnames" + kNewNames + kCaPass).status, 0);
    RunResult r = run_cli("sessions " + ca + " add oldnames" + kOldNames + kCaPass);
    ASSERT_EQ(r.status, 0) << r.err;
    const RunResult a = run_cli("sessions " + ca + " show newnames" + kCaPass);
    const RunResult b = run_cli("sessions " + ca + " show oldnames" + kCaPass);
    // Looking for the listen address shows that the options took effect. Two empty or failed
    // reports would otherwise compare equal.
    EXPECT_NE(a.out.find("127.0.0.1"), std::string::npos) << a.out;
    EXPECT_EQ(report_without_name(a.out, "newnames"), report_without_name(b.out, "oldnames"));

    // conf, on a file without the encryption layer, as sessions spells them.
    const std::string file = dir.path("plain.telvo");
    // plain.telvo does not exist before the first insert. Both inserts go into the same
    // unencrypted file under --nopass.
    for (const auto& [name, options] :
         {std::pair{"newnames", kNewNames}, {"oldnames", kOldNames}}) {
        r = run_cli("conf " + file + " insert sessions --nopass --name " + std::string(name) +
                    " --key k --cert c" + options);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // -N picks the session by its name.
    const RunResult c = run_cli("conf " + file + " view sessions --nopass -N newnames");
    const RunResult d = run_cli("conf " + file + " view sessions --nopass -N oldnames");
    // RC4 must appear, for the same reason that the listen address was looked for above.
    EXPECT_NE(c.out.find("RC4"), std::string::npos) << c.out;
    EXPECT_EQ(report_without_name(c.out, "newnames"), report_without_name(d.out, "oldnames"));
}

// Keys given under the options' names are stored under the document's own keys. bits=2048 shows as
// keylength=2048, days as validity, cn as common and org as organization. An unknown key such as
// bitz is a usage error, status 2.
TEST(CliVocabulary, DefaultsTakeTheOptionsNamesAsKeys) {
    TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir);
    RunResult r =
        run_cli("defaults " + ca + " bits=2048 days=30 cn=Someone org=Firm country=FI" + kCaPass);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_cli("defaults " + ca + kCaPass);
    for (const char* line : {"keylength=2048\n", "validity=30\n", "common=Someone\n",
                             "organization=Firm\n", "country=FI\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(run_cli("defaults " + ca + " bitz=1" + kCaPass).status, 2);
}

// Each command runs twice. With --quiet it must print nothing; with --format json its output must
// begin with json_start.
TEST(CliVocabulary, PrintingCommandsTakeQuietAndFormatJson) {
    TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir);
    const std::string req = testutil::fixture("requests/rsa512.req");
    struct Case {
        std::string command;
        std::string json_start;  // the JSON's first characters
    };
    // {} in a command: a different name for each run, since a name is issued once.
    const auto run = [](std::string command, const std::string& mark) {
        // Only the first {} is replaced, so "Anna{}" becomes "Annaq" in the quiet run and "Annaj"
        // in the JSON run. Without this, the second run would ask for a name that had already been
        // issued.
        if (size_t at = command.find("{}"); at != std::string::npos) command.replace(at, 2, mark);
        return run_cli(command + kCaPass);
    };
    // The single roots and sessions entries are the "myself" root and the "web" session that
    // make_cli_test_ca sets up by default.
    const Case cases[] = {
        {"create-user " + ca +
             " --cn Anna{} --bits 512 --user-pass pass:user-password --force "
             "--out " +
             dir.path("a.telvo"),
         "{\"serial\": "},
        {"certify " + ca + " " + req + " --cn Bert{} --force --out " + dir.path("r.crt"),
         "{\"serial\": "},
        {"list " + ca, "[\n {\"serial\": "},
        {"view " + ca + " 0", "[\n {\"serial\": 0, \"text\": \"Certificate:"},
        {"roots " + ca + " list", "[\"myself\"]"},
        {"sessions " + ca + " list", "[\"web\"]"},
        {"defaults " + ca, "{\"keylength\": \"512\""},
        {"roots " + ca + " show myself", "{\"name\": \"myself\", \"text\": \"Certificate:"},
        {"sessions " + ca + " show web", "{\"name\": \"web\", \"text\": \""},
        {"cat " + ca, "{\"name\": \"" + ca + "\", \"text\": \"[ default ]"},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.command + " --quiet", "q");
        EXPECT_EQ(r.status, 0) << c.command << r.err;
        EXPECT_EQ(r.out, "") << c.command;
        r = run(c.command + " --format json", "j");
        EXPECT_EQ(r.status, 0) << c.command << r.err;
        // rfind with position 0 looks only at the start of the string, so this is a prefix test.
        EXPECT_EQ(r.out.rfind(c.json_start, 0), 0u) << c.command << "\n" << r.out;
    }
}

}  // namespace
