// Names written in UTF-8 as krandle-cli shows and finds them.
#include <gtest/gtest.h>

#include <string>

#include "cli_test_ca.h"
#include "test_util.h"

namespace {

using testutil::kCaPass;
using testutil::run_cli;
using testutil::RunResult;
using testutil::TempDir;

TEST(CliUtf8Names, ListViewAndMatchShowAndFindUtf8Names) {
    TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir);
    // Both users go to the same output path with --force. Only the records the CA keeps are
    // examined afterwards.
    for (const char* name : {"'Jüri Õun'", "Anna"}) {
        const RunResult r =
            run_cli("create-user " + ca + " --out " + dir.path("u.telvo") + " --force --cn " +
                    name + " --bits 512 --user-pass pass:user-password --no-session" + kCaPass);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A lower-case match must find "Jüri Õun" and leave Anna out.
    const RunResult json = run_cli("list " + ca + " --format json --match jüri" + kCaPass);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"name\": \"/C=EE/O=Default Firm/CN=Jüri Õun\""), std::string::npos)
        << json.out;
    EXPECT_EQ(json.out.find("Anna"), std::string::npos) << json.out;

    // Matching also folds the case of non-ASCII letters, so 'JÜRI õUN' finds the same record.
    const RunResult tsv = run_cli("list " + ca + " --format tsv --match 'JÜRI õUN'" + kCaPass);
    EXPECT_NE(tsv.out.find("\t/C=EE/O=Default Firm/CN=Jüri Õun\t"), std::string::npos) << tsv.out;

    // The table's columns line up by characters, not bytes: the column after the name
    // starts as many characters into each line.
    const RunResult table = run_cli("list " + ca + kCaPass);
    // Counts characters from the start of the name's line to the first non-space after the name.
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. For example,
    // "Jüri Õun" is 10 bytes but 8 characters.
    auto issued_column = [&](const std::string& name) {
        const size_t at = table.out.find(name);
        EXPECT_NE(at, std::string::npos) << table.out;
        // On the first line rfind returns npos, and npos + 1 wraps to 0, the line's start.
        const size_t line = table.out.rfind('\n', at) + 1;
        const size_t issued = table.out.find_first_not_of(' ', at + name.size());
        size_t characters = 0;
        for (size_t k = line; k < issued; ++k)
            characters += (static_cast<unsigned char>(table.out[k]) & 0xc0) != 0x80;
        return characters;
    };
    EXPECT_EQ(issued_column("Anna"), issued_column("Jüri Õun")) << table.out;

    const RunResult view = run_cli("view " + ca + " 0" + kCaPass);
    EXPECT_NE(view.out.find("CN=Jüri Õun"), std::string::npos) << view.out;
}

}  // namespace
