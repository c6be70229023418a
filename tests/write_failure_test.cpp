// A save that fails part-way (a full disk) loses nothing: the old CA file stays as it
// was, the document stays modified, and nothing is left beside the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <vector>

#include "ca/ca_document.h"
#include "cli_test_ca.h"
#include "fault_files.h"
#include "forms/user_defaults.h"
#include "store/secure_file.h"
#include "test_util.h"

namespace {

// Runs krandle-cli with args as a user without the right to write where root may: as
// "nobody" under root (who may write anywhere), as ourselves otherwise.
testutil::RunResult run_cli_unprivileged(const std::vector<std::string>& args,
                                         const testutil::TempDir& io) {
    std::vector<const char*> argv = {KRANDLE_CLI};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    const std::string out = io.path("stdout"), err = io.path("stderr");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), STDOUT_FILENO);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), STDERR_FILENO);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
        ::execv(KRANDLE_CLI, const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    testutil::RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = testutil::read_file(out);
    r.err = testutil::read_file(err);
    return r;
}

TEST(WriteFailure, ACaSaveThatFailsAtAnyPointKeepsTheOldFile) {
    testutil::TempDir dir;
    const std::string path = dir.path("w.ca");
    CaDocument doc;
    ASSERT_EQ(ca_create(doc, "write-pass", "512", "/C=EE/CN=Write CA", "30", {}), 1);
    ASSERT_EQ(ca_write_as(doc, path), 1) << sink_text(doc.errors());
    const std::string before = testutil::read_file(path);

    PUT_STRING(doc.block().config.get(), kUserDefaultsSection, "common",
               std::string(5000, 'c').c_str());
    doc.block().modified = 1;
    for (long long limit = 0; limit < static_cast<long long>(before.size()) + 5100; limit += 211) {
        sink_reset(doc.errors());
        testfs::FaultFiles files;
        std::optional<testfs::UseFiles> use(std::in_place, files);
        files.limit_writes(limit);
        int ok = ca_write(doc);
        use.reset();
        ASSERT_EQ(ok, 0) << limit;
        ASSERT_TRUE(std::regex_match(
            std::string(sink_text(doc.errors())),
            std::regex("cannot write .*: No space left on device\nUnable to write secure "
                       "config file .*/w\\.ca\\.tmp\\.[A-Za-z0-9]{12}\n")))
            << sink_text(doc.errors());
        ASSERT_TRUE(ca_is_modified(doc));
        ASSERT_EQ(testutil::read_file(path), before);
        // The file, its database with its journal, and its lock; no temporary file.
        ASSERT_EQ(std::distance(std::filesystem::directory_iterator(dir.dir()),
                                std::filesystem::directory_iterator()),
                  4);
    }
    sink_reset(doc.errors());
    ASSERT_EQ(ca_write(doc), 1) << sink_text(doc.errors());
    EXPECT_FALSE(ca_is_modified(doc));
    ErrorSink errors;
    auto back = secure_config_read(path, "write-pass", "des3", "md5", &errors);
    ASSERT_TRUE(back);
    EXPECT_EQ(CONF_value(back.get(), kUserDefaultsSection, "common"), std::string(5000, 'c'));
}

// A folder the user may read but not write: every command that would make a file in
// it (the CA's lock first) says so, not that something is missing.
TEST(WriteFailure, AFolderThatCannotBeWrittenSaysPermissionDenied) {
    testutil::TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir);
    const std::string folder = dir.path("read-only");
    std::filesystem::create_directory(folder);
    std::filesystem::rename(ca, folder + "/test.ca");
    std::filesystem::rename(ca + ".db", folder + "/test.ca.db");
    std::filesystem::remove(ca + ".lock");
    testutil::TempDir io;
    if (::geteuid() == 0) {
        // nobody must reach the folder and own what is in it.
        ASSERT_EQ(0, ::chmod(dir.dir().c_str(), 0755));
        ASSERT_EQ(0, ::chmod(io.dir().c_str(), 0777));
        for (const std::string& file : {folder, folder + "/test.ca", folder + "/test.ca.db"})
            ASSERT_EQ(0, ::chown(file.c_str(), 65534, 65534)) << file;
    }
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0555));
    const std::string in_folder = folder + "/test.ca";
    const std::string before = testutil::read_file(in_folder);
    const struct {
        const char* why;
        std::vector<std::string> args;
    } cases[] = {
        {"a new CA",
         {"new-ca", folder + "/new.ca", "--country", "EE", "--cn", "New", "--bits", "512", "--pass",
          "pass:new-ca-password"}},
        {"changing a CA",
         {"passwd", in_folder, "--pass", "pass:ca-password", "--new-pass",
          "pass:another-password"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        testutil::RunResult r = run_cli_unprivileged(c.args, io);
        EXPECT_EQ(1, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(": Permission denied\n")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("No such file or directory")) << r.err;
    }
    EXPECT_EQ(before, testutil::read_file(in_folder));
    EXPECT_EQ(2, std::distance(std::filesystem::directory_iterator(folder),
                               std::filesystem::directory_iterator()))
        << "the CA and its database, nothing made beside them";
    // A folder that cannot even be looked into: the CA is out of reach, not missing.
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0));
    testutil::RunResult r =
        run_cli_unprivileged({"list", in_folder, "--pass", "pass:ca-password"}, io);
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        testutil::cli_lines("Unable to read file\nCA file " + in_folder + ": permission denied\n"),
        r.err);
}

}  // namespace
