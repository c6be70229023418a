// What krandle-cli says and how it ends: each failure's own line, every stderr line
// after the tool's name, and an exit status a script can act on.
#include <gtest/gtest.h>

#include <string>

#include "ca/ca_lock.h"
#include "cli_test_ca.h"
#include "test_util.h"

namespace {

using testutil::kCaPass;
using testutil::run_cli;
using testutil::RunResult;
using testutil::TempDir;

// Every line the tool wrote to stderr starts with its name.
void expect_named_lines(const std::string& err, const std::string& why) {
    // Jumps to the character after each newline. After the final newline, find gives its position,
    // and +1 equals size, which ends the loop. Empty stderr runs no check.
    for (size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
        // 13 is the length of "krandle-cli: ".
        EXPECT_EQ(err.compare(at, 13, "krandle-cli: "), 0) << why << ":\n" << err;
        // Without a trailing newline find returns npos, and npos + 1 would wrap to 0 and start
        // over, so the loop stops here.
        if (err.find('\n', at) == std::string::npos) break;
    }
}

TEST(CliLines, EachFailureSaysWhyAndExitsWithItsStatus) {
    TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir);
    const std::string crt = dir.path("ca.crt");
    // An empty file at the target given to export-ca below, a case that expects failure.
    testutil::write_file(crt, "");
    // A request fixture that certify is expected to reject.
    const std::string req = testutil::fixture("requests/badsig.req");
    struct Case {
        std::string args;
        int status;
        std::string line;  // a whole line of stderr, without the tool's name
        const char* why;
    };
    // Usage mistakes (no or unknown command, option or subcommand, malformed values) end with 2.
    // Failures while doing the work end with 1.
    const Case cases[] = {
        {"", 2, "a command is required", "no command"},
        {"frob", 2, "unknown command \"frob\"", "a command the tool does not have"},
        {"--frob", 2, "unknown option \"--frob\"", "an unknown option before the command is named"},
        {"roots " + ca + " frob" + kCaPass, 2,
         "unknown subcommand \"frob\" of roots (one of list, show, add, delete)",
         "a subcommand is named, with the ones there are"},
        {"list " + ca + " --expiring abc" + kCaPass, 2,
         "list: --expiring: \"abc\" is not a whole number from 1 to 2147483647",
         "a bad value is named with what it must be"},
        {"new-ca " + dir.path("n.ca") + " --subject CN=Fred --pass pass:password1", 2,
         "new-ca: --subject: \"CN=Fred\" is not a name: it starts with \"/\" and has a field "
         "after each \"/\", e.g. /C=EE/O=Firm/CN=Name",
         "what a name looks like"},
        {"new-ca " + dir.path("n.ca") + " --subject /C=EE/CN=Fred --pass pass:short", 1,
         "a password has at least 8 characters", "the password's minimum"},
        {"new-ca " + ca + " --subject /C=EE/CN=Fred --pass pass:password1", 1,
         "Unable to create the CA", "new-ca's own headline, not the key's"},
        {"list " + ca + " --pass pass:wrong-password", 1, "wrong password, or the file is damaged",
         "the likely cause of a failed decryption"},
        {"view " + ca + " 99" + kCaPass, 1, "no certificate with serial 99",
         "the serial that is not there"},
        {"export-ca " + ca + " " + crt + kCaPass, 1, "Unable to export the CA certificate",
         "export-ca's own headline, not create-user's"},
        {"certify " + ca + " " + dir.path("none.req") + " --out " + dir.path("x.crt") + kCaPass, 1,
         "cannot open request " + dir.path("none.req") + ": No such file or directory",
         "our line for a missing request, not the library's"},
        {"certify " + ca + " " + req + " --out " + dir.path("x.crt") + kCaPass, 1,
         "Unable to certify the request", "certify's own headline, not create-user's"},
        {"roots " + ca + " delete myself" + kCaPass, 1,
         "root certificate \"myself\" is needed by the CA (its own certificate) and session "
         "web; --force deletes it anyway",
         "the CA's own root is not deleted without --force"},
    };
    for (const Case& c : cases) {
        const RunResult r = run_cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.why << "\n" << r.err;
        // A "\n" put in front lets the first line of stderr match the same "\n…\n" pattern. The
        // expected line must end with a newline.
        EXPECT_NE(("\n" + r.err).find("\nkrandle-cli: " + c.line + "\n"), std::string::npos)
            << c.why << "\n"
            << r.err;
        expect_named_lines(r.err, c.why);
    }
    // Nothing was lost on the way: the CA still has its root.
    EXPECT_EQ(run_cli("roots " + ca + " show myself" + kCaPass).status, 0);
}

TEST(CliLines, CaInUseExitsWithTryAgainLater) {
    TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir);
    CaLock other;
    // The lock is held from this test process on the CA's real path, so the command finds the CA
    // in use.
    ASSERT_TRUE(other.acquire(ca_real_path(ca), CaLockMode::kExclusive, 0, nullptr));
    for (const std::string wait : {"", " --wait 0.2"}) {
        const RunResult r = run_cli("list " + ca + wait + kCaPass);
        // Status 75, the sysexits "temporary failure", both at once and after a 0.2-second --wait.
        EXPECT_EQ(r.status, 75) << wait << r.err;
        EXPECT_NE(r.err.find("is in use by another program\n"), std::string::npos) << r.err;
    }
    other.release();
    // Once the lock is released, the same command succeeds.
    EXPECT_EQ(run_cli("list " + ca + kCaPass).status, 0);
}

TEST(CliLines, VersionAndHelpNameTheTool) {
    const RunResult version = run_cli("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("krandle-cli ") + KRANDLE_VERSION + "\n");
    // The usage line names the tool, not the path it was started by.
    const RunResult help = run_cli("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: krandle-cli "), std::string::npos) << help.out;
    // The help text lists exit status 75 among the statuses.
    EXPECT_NE(help.out.find("  75 "), std::string::npos) << help.out;
}

TEST(CliLines, CertifyReadsTheRequestFromStdin) {
    TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir);
    const std::string req = testutil::read_file(testutil::fixture("requests/rsa512.req"));
    // "-" reads the request from stdin, which is fed the fixture's text, and "--out -" writes the
    // certificate to stdout.
    const RunResult r = run_cli("certify " + ca + " - --out -" + kCaPass, req);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("-----BEGIN CERTIFICATE-----"), std::string::npos) << r.out;
    // Both cannot come from one stream.
    EXPECT_EQ(run_cli("certify " + ca + " - --out - --pass stdin", req).status, 2);
}

TEST(CliLines, RootsDeleteWithForceDeletesANeededRoot) {
    TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir, {});
    const RunResult r = run_cli("roots " + ca + " delete myself --force" + kCaPass);
    EXPECT_EQ(r.status, 0) << r.err;
    // With the root deleted, the list prints nothing at all.
    EXPECT_EQ(run_cli("roots " + ca + " list" + kCaPass).out, "");
}

}  // namespace
