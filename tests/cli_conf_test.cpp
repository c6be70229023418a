// krandle-cli conf, end to end: the built tool on temporary copies of the fixtures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/objects.h"
#include "store/secure_file.h"
#include "store/sessions.h"
#include "test_util.h"

namespace {

using testutil::run_cli;
using testutil::RunResult;
using testutil::TempDir;

// Wraps s in single quotes for the shell, replacing each embedded quote with '\'' so it stays
// literal; for example it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its exit status and standard output and error together.
RunResult run_shell(const std::string& command) {
    // The temporary directory only holds the captured output, and it is removed when this function
    // returns, so the file is read before then.
    TempDir io;
    // Sending standard output and standard error to the same file keeps their relative order, so
    // callers can search one combined text.
    int rc = std::system((command + " >" + io.path("out") + " 2>&1").c_str());
    RunResult r;
    // std::system returns a wait status; a command killed by a signal has no exit code and reports
    // -1 here.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = testutil::read_file(io.path("out"));
    return r;
}

// The first line of the tool's stderr, without the tool's name before it.
std::string first_line(const std::string& text) {
    // With no newline, find returns npos and substr keeps the whole text as the line.
    const std::string line = text.substr(0, text.find('\n'));
    // Every error message must begin with the tool's name; a missing prefix fails the test but
    // still returns the full line.
    EXPECT_EQ(line.rfind("krandle-cli: ", 0), 0u) << text;
    // 13 is the length of "krandle-cli: ", so a line "krandle-cli: illegal command" yields
    // "illegal command".
    return line.substr(line.rfind("krandle-cli: ", 0) == 0 ? 13 : 0);
}

class CliConf : public ::testing::Test {
  protected:
    // Each test gets its own copy of the fixture inside dir, so commands that write the file never
    // touch the shared fixture; dir is declared first, so it exists before SetUp runs.
    void SetUp() override { user = dir.copy_fixture("secure/user.telvo"); }
    // "conf FILE --pass pass:PASSWORD " followed by args.
    RunResult conf(const std::string& args, const std::string& pass = "fixture-pass") {
        // The password goes through the pass: form and is quoted; the default is the fixture's own
        // password, and tests pass another one to check re-encryption.
        return run_cli("conf " + quote(user) + " --pass " + quote("pass:" + pass) + " " + args);
    }
    TempDir dir;
    std::string user;
};

TEST_F(CliConf, PrintNamesListsTheFourKinds) {
    // The byte snapshot lets the test prove that a read-only command left the file unchanged.
    std::string before = testutil::read_file(user);
    // The keys argument does not narrow the listing: all four kinds are expected below.
    RunResult r = conf("print-names keys");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Each section is a title, a row of dashes as long as the title, one name per line and a blank
    // line.
    EXPECT_EQ(r.out,
              "Keys:\n-----\nkey\n\n"
              "User Certificates:\n------------------\ncertificate\n\n"
              "Root Certificates:\n------------------\nca\n\n"
              "Sessions:\n---------\nweb\n\n");
    // Nothing changed, so nothing was written.
    EXPECT_EQ(testutil::read_file(user), before);
}

TEST_F(CliConf, ViewOfTheSessionShowsStatusOkAndNoPartners) {
    RunResult r = conf("view sessions -N web");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Session name:         web\n"
              "====================================\n"
              "Local address:        (null)\n"
              "Local port:           8080\n"
              "Server host:          gw.example.org\n"
              "Server port:          443\n"
              "Cipher:               <default>\n"
              "Key:                  key\n"
              "Certificate:          certificate\n"
              "Root certificate:     ca\n"
              "Multiple connections: yes\n"
              "Cache connections:    no\n"
              "Minimize/Restore:     no\n"
              "Close on deactivation:no\n"
              "Client authentication:yes\n"
              "SSL version:          SSL3\n"
              "TCP no delay:         no\n"
              "Inactivity timeout:   infinity\n"
              "Accept timeout:       30\n"
              "Command:              <none>\n"
              "Map login name:       no\n"
              "\n"
              "Session status:       ok\n"
              "====================================\n"
              "\n"
              "Session partners:\n"
              "====================================\n"
              "\n");
}

// The fingerprints are checked against the openssl command-line tool run on the PEM file the root
// came from, not against values stored in the test.
TEST_F(CliConf, ViewOfTheRootHasTheFingerprintsOfTheIndependentTool) {
    RunResult r = conf("view roots -N ca");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Certificate:\n", 0), 0u);
    EXPECT_NE(r.out.find("Issuer: C=EE, O=Fixture Firm, CN=Fixture Root\n"), std::string::npos);
    const std::string root = quote(testutil::fixture("certs/root.pem"));
    for (const char* md : {"md5", "sha1"}) {
        RunResult ref =
            run_shell("openssl x509 -noout -fingerprint -" + std::string(md) + " -in " + root);
        ASSERT_EQ(ref.status, 0) << ref.out;
        // Keeping everything from '=' on, including the newline, makes the match cover the whole
        // value and the end of its line.
        std::string value = ref.out.substr(ref.out.find('='));  // "=4C:CE:...\n"
        std::string label = std::string(md) == "md5" ? "MD5 Fingerprint" : "SHA1 Fingerprint";
        // The leading newline anchors the label at the start of a line, so a label inside another
        // line cannot match.
        EXPECT_NE(r.out.find("\n" + label + value), std::string::npos) << md << value;
    }
}

// Both commands run on a file that does not exist yet; generate must create it, and request then
// reads it back with the same password.
TEST_F(CliConf, GenerateThenRequestOnANewFile) {
    std::string file = dir.path("new.telvo");
    std::string req = dir.path("anna.req");
    std::string base = "conf " + quote(file) + " --pass pass:pw ";
    // The key is 1024 bits, which the request text below is expected to report.
    RunResult g = run_cli(base + "generate keys -N anna --bits 1024");
    ASSERT_EQ(g.status, 0) << g.err;
    ASSERT_TRUE(std::filesystem::exists(file));
    RunResult q =
        run_cli(base + "request keys -N anna -O " + quote(req) + " -D /C=EE/O=Firm/CN=Anna");
    ASSERT_EQ(q.status, 0) << q.err;

    // openssl req -verify checks the request's self-signature, so this proves the stored key
    // matches the public key in the request.
    RunResult verify = run_shell("openssl req -verify -noout -in " + quote(req));
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_NE(verify.out.find("verify OK"), std::string::npos) << verify.out;
    // -nameopt compat prints the subject in the same slash form the tool was given with -D.
    RunResult subject = run_shell("openssl req -noout -subject -nameopt compat -in " + quote(req));
    EXPECT_EQ(subject.out, "subject=/C=EE/O=Firm/CN=Anna\n");
    RunResult text = run_shell("openssl req -noout -text -in " + quote(req));
    EXPECT_NE(text.out.find("Signature Algorithm: md5WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.out.find("Public-Key: (1024 bit)"), std::string::npos);

    // The key decodes with the file's password and no other.
    ErrorSink errors;
    // A wrong password must make the whole file unreadable, not only the key inside it.
    EXPECT_FALSE(secure_config_read(file, "other", "des3", "md5", &errors));
    ConfigPtr conf = secure_config_read(file, "pw", "des3", "md5", &errors);
    ASSERT_TRUE(conf) << errors.text;
    const char* key = key_text(conf.get(), "anna");
    ASSERT_TRUE(key);
    // The key text is encrypted separately with the file's password: it decodes with pw and fails
    // with another password or an empty one.
    EXPECT_TRUE(key_decode(key, "pw", "des3"));
    EXPECT_FALSE(key_decode(key, "other", "des3"));
    EXPECT_FALSE(key_decode(key, "", "des3"));
}

// The certificate is given in DER form; the new root is then listed after the existing one, and
// both views must be identical.
TEST_F(CliConf, InsertOfARootFromDer) {
    RunResult r = conf("insert roots -N der -I " + quote(testutil::fixture("certs/root.der")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    RunResult list = conf("list roots");
    EXPECT_EQ(list.out, "ca\nder\n");
    EXPECT_EQ(conf("view roots -N der").out, conf("view roots -N ca").out);
}

TEST_F(CliConf, PasswdReencryptsEveryKeyAndTheFile) {
    // A second key is added first, so the password change must cover more than the one key the
    // fixture has.
    ASSERT_EQ(conf("generate keys -N second").status, 0);
    RunResult r = conf("passwd password --new-pass pass:brand-new");
    ASSERT_EQ(r.status, 0) << r.err;

    // After the change, reading with the old password fails with exit status 1 and names the file.
    RunResult old_pass = conf("print-names");
    EXPECT_EQ(old_pass.status, 1);
    EXPECT_EQ(first_line(old_pass.err), "Unable to read secure config file " + user);
    // The session's key decodes under the new password and still matches its certificate.
    RunResult view = conf("view sessions -N web", "brand-new");
    EXPECT_EQ(view.status, 0) << view.err;
    EXPECT_NE(view.out.find("Session status:       ok\n"), std::string::npos);

    ErrorSink errors;
    ConfigPtr c = secure_config_read(user, "brand-new", "des3", "md5", &errors);
    ASSERT_TRUE(c);
    // Every key in the file is checked, including the one generated in this test.
    for (const std::string& name : object_names(c.get(), "keys")) {
        EXPECT_TRUE(key_decode(key_text(c.get(), name.c_str()), "brand-new", "des3")) << name;
        EXPECT_FALSE(key_decode(key_text(c.get(), name.c_str()), "fixture-pass", "des3")) << name;
    }
}

TEST_F(CliConf, SessionsAndPartners) {
    // Every optional session setting is given, so each line of the view below differs from its
    // default.
    RunResult r = conf(
        "insert sessions -N mail -L 2525 -H smtp.example.org -P 25 -A key -B certificate -X ca "
        "--bindaddr 127.0.0.1 --cipherlist RC4-MD5 --command 'run me' --login anna --multicall "
        "--minres --autoclose --cache --nodelay --noclientauth --timeout 60 --accept-timeout 5 "
        "--sslmode 1");
    ASSERT_EQ(r.status, 0) << r.err;
    // The partner entry is a name followed by extra fields; list prints them tab-separated and
    // view prints them comma-separated.
    ASSERT_EQ(conf("insert partners -N mail -J peer one two").status, 0);
    EXPECT_EQ(conf("list sessions").out, "web\nmail\n");
    EXPECT_EQ(conf("list partners -N mail").out, "peer\tone\ttwo\n");

    RunResult view = conf("view sessions -N mail");
    // --sslmode 1 shows as SSL2+SSL3, --noclientauth as no, and --login as the mapped name; the
    // other flags turn their yes or no lines on.
    EXPECT_EQ(view.out,
              "Session name:         mail\n"
              "====================================\n"
              "Local address:        127.0.0.1\n"
              "Local port:           2525\n"
              "Server host:          smtp.example.org\n"
              "Server port:          25\n"
              "Cipher:               RC4-MD5\n"
              "Key:                  key\n"
              "Certificate:          certificate\n"
              "Root certificate:     ca\n"
              "Multiple connections: yes\n"
              "Cache connections:    yes\n"
              "Minimize/Restore:     yes\n"
              "Close on deactivation:yes\n"
              "Client authentication:no\n"
              "SSL version:          SSL2+SSL3\n"
              "TCP no delay:         yes\n"
              "Inactivity timeout:   60\n"
              "Accept timeout:       5\n"
              "Command:              run me\n"
              "Map login name:       anna\n"
              "\n"
              "Session status:       ok\n"
              "====================================\n"
              "\n"
              "Session partners:\n"
              "====================================\n"
              "peer, one, two\n"
              "\n");

    // Deleting by the partner name alone removes the whole entry with its extra fields.
    EXPECT_EQ(conf("delete partners -N mail -J peer").status, 0);
    EXPECT_EQ(conf("list partners -N mail").out, "");
    EXPECT_EQ(conf("delete sessions -N mail").status, 0);
    // Deleting the session leaves only the fixture's own one.
    EXPECT_EQ(conf("list sessions").out, "web\n");
}

TEST_F(CliConf, EveryEngineMessageIsPrintedExactly) {
    std::string junk = dir.path("junk.crt");
    testutil::write_file(junk, "no certificate here\n");
    std::string missing = dir.path("missing.crt");
    std::string out = dir.path("out.req");
    // The parent directory of no_dir is never created, so the request cannot make its output file
    // there.
    std::string no_dir = dir.path("no-dir/out.req");
    std::string a_dir = dir.path("a-dir");
    // A directory in place of the output file triggers the "is not a regular file" check.
    std::filesystem::create_directory(a_dir);
    const std::string session = "insert sessions -N s";
    struct Case {
        std::string args;
        std::string message;
    };
    // The insert sessions cases each add one option, so they walk through the required options in
    // the order they are checked: -L, -H, -P, -B, -A, then -X.
    const Case cases[] = {
        {"view roots -N 'a b'", "illegal object name: \"a b\""},
        {"12 keys -N key", "illegal command"},
        {"view keys -N key", "illegal operation mode"},
        {"list partners", "partner list sub-command requires session name (-N)"},
        {"delete keys", "delete sub-command requires object name (-N)"},
        {"delete partners -N web", "partner delete sub-command requires partner name (-J)"},
        {"view roots", "view sub-command requires object name (-N)"},
        {"insert roots", "insert sub-command requires object name (-N)"},
        {session, "insert session sub-command requires local port (-L)"},
        {session + " -L 1", "insert session sub-command requires server name (-H)"},
        {session + " -L 1 -H h", "insert session sub-command requires server port (-P)"},
        {session + " -L 1 -H h -P 2",
         "insert session sub-command requires name of the user certificate (-B)"},
        {session + " -L 1 -H h -P 2 -B c",
         "insert session sub-command requires name of the user key (-A)"},
        {session + " -L 1 -H h -P 2 -B c -A k",
         "insert session sub-command requires name of the root certificate (-X)"},
        {"insert partners -N web", "insert parent sub-command requires partner name (-J)"},
        {"insert roots -N r", "input file name (-I) is missing"},
        {"insert roots -N r -I " + quote(missing), "unable to open input file: " + missing},
        {"insert certs -N r -I " + quote(junk), "unable to load certificate from file: " + junk},
        {"generate keys", "generate sub-command requires object name (-N)"},
        {"request keys", "request sub-command requires object name (-N)"},
        {"request keys -N key", "output file name (-O) is missing"},
        {"request keys -N key -O " + quote(no_dir),
         "cannot create a file in " + std::filesystem::path(no_dir).parent_path().string() +
             ": No such file or directory"},
        {"request keys -N key -O " + quote(out), "request sub-command requires subject name (-D)"},
        {"request keys -N key -O " + quote(out) + " -D C=EE",
         "invalid distinguished name \"C=EE\""},
        {"request keys -N nokey -O " + quote(out) + " -D /CN=A",
         "unable to generate certificate request"},
        {"request keys -N key -O " + quote(a_dir) + " -D /CN=A", a_dir + " is not a regular file"},
        {"passwd keys --new-pass pass:x", "illegal operation mode"},
        {"passwd password --new-pass pass:" + std::string(255, 'x'), "new password is too long"},
    };
    // Taken before any case runs, so the comparison afterwards covers all the failed commands
    // together.
    const std::string before = testutil::read_file(user);
    for (const Case& c : cases) {
        RunResult r = conf(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        // Only the first line of stderr is compared, and stdout must stay empty on failure.
        EXPECT_EQ(first_line(r.err), c.message) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
    // A failed command never writes the file; the failed requests left nothing behind.
    EXPECT_EQ(testutil::read_file(user), before);
    EXPECT_FALSE(std::filesystem::exists(out));
    // Only the fixture copy, junk.crt and a-dir may be in the directory; no failed request created
    // out.req or no-dir.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.dir()),
                            std::filesystem::directory_iterator()),
              3);
}

// These failures have no specific message, so the tool falls back to "conf <sub-command> failed"
// as its first line.
TEST_F(CliConf, SilentFailuresStillSaySomething) {
    const std::string before = testutil::read_file(user);
    struct Case {
        std::string args;
        std::string first_line;
    };
    const Case cases[] = {
        {"delete roots -N nosuch", "conf delete failed"},
        {"view certs -N nosuch", "conf view failed"},
        {"generate keys -N small --bits 300", "conf generate failed"},
    };
    for (const Case& c : cases) {
        RunResult r = conf(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(first_line(r.err), c.first_line) << c.args;
    }
    // Below 512 bits the library refuses and says why.
    RunResult r = conf("generate keys -N small --bits 400");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("key size too small"), std::string::npos) << r.err;
    EXPECT_EQ(testutil::read_file(user), before);
}

TEST_F(CliConf, UsageErrors) {
    const std::string before = testutil::read_file(user);
    // Each case is a usage error, exit status 2, rather than an engine failure, exit status 1.
    for (const std::string args :
         {"frobnicate keys", "list things", "--nopass generate keys -N k",
          "--nopass passwd password --new-pass pass:x", "insert roots -N r -I a -O b"}) {
        RunResult r = run_cli("conf " + quote(user) + " --pass pass:fixture-pass " + args);
        EXPECT_EQ(r.status, 2) << args << r.err;
        EXPECT_NE(r.err, "") << args;
    }
    // --pass and --nopass together are also a usage error.
    EXPECT_EQ(run_cli("conf " + quote(user) + " --pass pass:x --nopass list keys").status, 2);
    EXPECT_EQ(testutil::read_file(user), before);
}

// With --nopass the file is written without the encryption layer, and reading it with a null
// password succeeds.
TEST_F(CliConf, FileWithoutEncryptionLayer) {
    std::string plain = dir.path("plain.cfg");
    std::string base = "conf " + quote(plain) + " --nopass ";
    ASSERT_EQ(run_cli(base + "insert roots -N ca -I " + quote(testutil::fixture("certs/root.pem")))
                  .status,
              0);
    EXPECT_EQ(run_cli(base + "list roots").out, "ca\n");
    ErrorSink errors;
    EXPECT_TRUE(secure_config_read(plain, nullptr, "des3", "md5", &errors));
}

}  // namespace
