// The create-user batch run in-process on an open CA: the users file and its header,
// the rows' checks, the made-up passwords and the counts the command's summary uses.
#include "cli/user_batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "ca/ca_document.h"
#include "ca/ca_lock.h"
#include "ca/database.h"
#include "cli/csv.h"
#include "cli/secret_read.h"
#include "cli/user_rows.h"
#include "cli_test_ca.h"
#include "test_util.h"

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::write_file;

namespace {

// What one in-process run reported, with its counts.
struct BatchRun {
    std::optional<UserBatchCounts> counts;
    size_t failures = 0;
    std::string out;
    std::string err;
};

BatchRun run_batch(CaDocument& doc, UsersFile& users, const UserBatchSettings& settings) {
    BatchRun run;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        BatchReport report(users.rows.size(), /*quiet=*/false);
        run.counts = create_users(doc, users, settings, report);
        run.failures = report.failures();
    }
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

// The test CA opened for change, as the command opens it.
void open_ca(CaDocument& doc, const std::string& path) {
    ASSERT_TRUE(ca_lock(doc, path, CaLockMode::kExclusive, 0)) << sink_text(doc.errors());
    ASSERT_EQ(1, ca_read(doc, path, "ca-password")) << sink_text(doc.errors());
}

}  // namespace

TEST(UserBatch, CreatesTheRowsInProcess) {
    TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir, {"web", "mail"});
    fs::create_directory(dir.path("out"));
    const std::string users_path = dir.path("users.csv");
    write_file(users_path,
               "common,password,sessions\n"
               "Anna,anna-password,\n"
               "Bert,,mail\n"
               "Anna,other-password,\n"
               "Cleo,short,\n");
    UsersFile users;
    std::string error;
    ASSERT_TRUE(read_users_file(users_path, users, error)) << error;
    ASSERT_EQ(4u, users.rows.size());

    CaDocument doc;
    open_ca(doc, ca);
    const UserBatchSettings settings{ca, dir.path("out"), false, "", ""};
    BatchRun run = run_batch(doc, users, settings);
    ASSERT_TRUE(run.counts);
    EXPECT_EQ(2u, run.counts->created);
    EXPECT_EQ(0u, run.counts->earlier);
    EXPECT_EQ(2u, run.failures);
    const std::string out = dir.path("out") + "/";
    EXPECT_EQ("certificate 0 for /C=EE/O=Default Firm/CN=Anna written to " + out +
                  "Anna.telvo\n"
                  "certificate 1 for /C=EE/O=Default Firm/CN=Bert written to " +
                  out + "Bert.telvo\n",
              run.out);
    EXPECT_EQ(users_path +
                  " line 4: duplicate username. user \"/C=EE/O=Default Firm/CN=Anna\" "
                  "is on line 2 too\n" +
                  users_path + " line 5: Password is too short\n",
              testutil::cli_unprefixed(run.err));
    // The rows' fields, passwords among them, are gone from the file read.
    EXPECT_TRUE(users.rows.empty());

    // Bert's made-up password is the one line of passwords.csv, readable by its owner only.
    CsvParse passwords = csv_parse(testutil::read_file(out + "passwords.csv"));
    ASSERT_FALSE(passwords.error);
    ASSERT_EQ(2u, passwords.records.size());
    EXPECT_EQ("Bert.telvo", passwords.records[1].fields[0]);
    EXPECT_EQ(16u, passwords.records[1].fields[1].size());
    struct stat info;
    ASSERT_EQ(0, ::stat((out + "passwords.csv").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);

    // Left modified for the caller, who saves it.
    EXPECT_TRUE(ca_is_modified(doc));
    ASSERT_EQ(1, ca_write(doc)) << sink_text(doc.errors());
    int records = 0;
    db_walk(doc.database(), [&](int32_t) {
        ++records;
        return 0;
    });
    EXPECT_EQ(2, records);
}

// The users file is refused whole, with its line, before any CA is opened.
TEST(UserBatch, UsersFileRefused) {
    TempDir dir;
    const std::string path = dir.path("users.csv");
    const struct {
        const char* text;
        const char* line;  // after the file's name
    } cases[] = {
        {"", ": no header row"},
        {"common,colour\nAnna,red\n",
         " line 1: unknown column \"colour\" (the columns are country, state, locality, "
         "organization, unit, common, mail, days, bits, sessions, password, file)"},
        {"common, Common \n", " line 1: the column \"common\" is named twice"},
        {"common\n\"Anna\n", " line 2: a quoted field does not end"},
    };
    for (const auto& c : cases) {
        write_file(path, c.text);
        UsersFile users;
        std::string error;
        EXPECT_FALSE(read_users_file(path, users, error)) << c.text;
        EXPECT_EQ(path + c.line, error) << c.text;
    }
    UsersFile users;
    std::string error;
    EXPECT_FALSE(read_users_file(dir.path("missing.csv"), users, error));
    EXPECT_EQ("users file " + dir.path("missing.csv") + ": " + std::strerror(ENOENT), error);
}

TEST(SecretRead, WholeFilesAndWhatIsNotOne) {
    TempDir dir;
    std::string big(200000, 'x');  // more than a pipe's first buffer
    write_file(dir.path("big"), big);
    std::string text;
    ASSERT_TRUE(read_secret_file(dir.path("big"), text));
    EXPECT_EQ(big, text);

    text.clear();
    errno = 0;
    EXPECT_FALSE(read_secret_file(dir.dir(), text));
    EXPECT_EQ(EISDIR, errno);
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(read_secret_file(dir.path("missing"), text));
    EXPECT_EQ(ENOENT, errno);
}
