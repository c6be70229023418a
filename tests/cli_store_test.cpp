/*
 * Runs krandle-cli through run_cli and checks its exit status and output. cat must print a sealed
 * or plain fixture's stored text byte for byte under each password source. On a wrong password or
 * a damaged file it must fail with status 1 and one fixed message. seal must write a 0600 file
 * that cat gives back in normalized form, and must write nothing when the text has a syntax error.
 * Usage errors exit with status 2, and every subcommand that the top-level help lists must answer
 * its own --help.
 */
#include <sys/stat.h>

#include "test_util.h"

namespace {

using testutil::cli_lines;
using testutil::fixture;
using testutil::read_file;
using testutil::run_cli;
using testutil::TempDir;

// Each case compares cat's output with the .txt fixture named beside it. The two text-819x cases
// differ in length by one byte. The .enc case reads its password through env:, which is set just
// before the loop.
TEST(CliCat, PrintsTheStoredTextExactly) {
    struct {
        const char* file;
        const char* text;
        const char* pass;
    } cases[] = {{"secure/user.telvo", "secure/user.txt", "--pass pass:fixture-pass"},
                 {"secure/text-8192.cfg", "secure/text-8192.txt", "--nopass"},
                 {"secure/text-8193.cfg", "secure/text-8193.txt", "--nopass"},
                 {"secure/text-8193.enc", "secure/text-8193.txt", "--pass env:KRANDLE_TEST_PASS"}};
    ::setenv("KRANDLE_TEST_PASS", "fixture-pass", 1);
    for (const auto& c : cases) {
        auto r = run_cli(std::string("cat ") + fixture(c.file) + " " + c.pass);
        EXPECT_EQ(r.status, 0) << c.file << r.err;
        EXPECT_EQ(r.out, read_file(fixture(c.text))) << c.file;
    }
    // The stdin source reads the password from run_cli's second argument, given here with its line
    // feed.
    auto r = run_cli("cat " + fixture("secure/user.telvo") + " --pass stdin", "fixture-pass\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, read_file(fixture("secure/user.txt")));
}

// Every case must end with status 1, an empty standard output and the same two-line message. A
// wrong password and a damaged file therefore look alike from outside.
TEST(CliCat, DamagedFilesAndWrongPasswordsFail) {
    TempDir dir;
    std::string good = read_file(fixture("secure/text-8193.enc"));
    struct {
        std::string name;
        std::string bytes;
        std::string pass;
    } cases[] = {
        {"wrong-pass", good, "pass:other"},
        {"changed", good.substr(0, 100) + char(good[100] ^ 1) + good.substr(101),
         "pass:fixture-pass"},
        {"truncated", good.substr(0, good.size() - 8), "pass:fixture-pass"},
        {"empty", "", "pass:fixture-pass"},
        {"one-byte", "x", "pass:fixture-pass"},
    };
    // In "changed", byte 100 has its lowest bit flipped; for example 0x61 'a' becomes 0x60 '`'.
    // "truncated" drops the last 8 bytes, and "empty" and "one-byte" are too short to hold
    // anything.
    for (const auto& c : cases) {
        std::string path = dir.path(c.name);
        testutil::write_file(path, c.bytes);
        auto r = run_cli("cat " + path + " --pass " + c.pass);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // The message names the path exactly as it was passed on the command line.
        EXPECT_EQ(r.err, cli_lines("Unable to read secure config file " + path +
                                   "\nwrong password, or the file is damaged\n"))
            << c.name;
    }
}

// The saved text comes back normalized. An empty default section comes first, the spaces around
// '=' are dropped and the comment is gone, so "a = 1 # comment" reads back as "a=1".
TEST(CliSeal, SealsATextThatCatGivesBack) {
    TempDir dir;
    std::string text = dir.path("in.txt"), out = dir.path("out.telvo");
    testutil::write_file(text, "[ s ]\na = 1 # comment\n");
    auto r = run_cli("seal " + text + " " + out + " --pass pass:pw");
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    r = run_cli("cat " + out + " --pass pass:pw");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[ default ]\n\n[ s ]\na=1\n\n");

    // A syntax error is refused and writes nothing.
    testutil::write_file(text, "[ s\n");
    // The unclosed bracket must fail the whole seal: status 1, the parser's reason in the error
    // text, and no output file at all.
    r = run_cli("seal " + text + " " + dir.path("bad.telvo") + " --pass pass:pw");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing close square bracket"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path("bad.telvo")));
}

// Each of these must exit 2: no arguments, a command without its file, an unknown command, --pass
// together with --nopass, a source without a known prefix, and env: naming an unset variable.
TEST(CliUsage, BadArgumentsExitTwo) {
    for (const char* args : {"", "cat", "nosuch", "cat x --pass pass:a --nopass",
                             "cat x --pass bogus", "cat x --pass env:KRANDLE_UNSET_VARIABLE"}) {
        auto r = run_cli(args);
        EXPECT_EQ(r.status, 2) << args << r.err;
    }
    EXPECT_NE(run_cli("nosuch").err.find("unknown command \"nosuch\""), std::string::npos);
}

// Each run builds only the command it names: every command the help lists must be
// reachable by its name, with its own help.
TEST(CliUsage, EveryListedCommandAnswersToItsName) {
    auto help = run_cli("--help");
    ASSERT_EQ(help.status, 0);
    size_t start = help.out.find("Subcommands:\n");
    ASSERT_NE(start, std::string::npos) << help.out;
    // 13 is the length of "Subcommands:\n": twelve characters plus the line feed. The list
    // therefore starts on the line after the heading.
    std::istringstream lines(help.out.substr(start + 13));
    std::vector<std::string> names;
    // The list ends at the first empty line; the exit statuses follow it.
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        std::istringstream words(line);
        std::string name;
        // Only the first word of each line is taken, as the command's name.
        if (words >> name) names.push_back(name);
    }
    // A vector compares element by element, so the help must list exactly these 17 names in this
    // order.
    EXPECT_EQ(names, (std::vector<std::string>{"cat", "seal", "conf", "new-ca", "list", "view",
                                               "export-ca", "passwd", "roots", "defaults",
                                               "sessions", "create-user", "certify", "revoke",
                                               "renew", "crl", "check"}));
    for (const std::string& name : names) {
        auto r = run_cli(name + " --help");
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_NE(r.out.find("Usage: "), std::string::npos) << name;
        // Spaces on both sides make the name match as a whole word, so it cannot be found inside a
        // longer name.
        EXPECT_NE(r.out.find(" " + name + " "), std::string::npos) << name << r.out;
    }
}

}  // namespace
