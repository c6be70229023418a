// Outputs and the passwords file in a shared directory (sticky, writable by all), where
// another user may have put a file, a link or a FIFO under a name the CA is about to
// use: refused with a line naming it, nothing written to it, nothing waited for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "ca/ca_document.h"
#include "ca/database.h"
#include "cli_test_ca.h"
#include "test_util.h"

namespace fs = std::filesystem;
using testutil::kCaPass;
using testutil::read_file;
using testutil::RunResult;
using testutil::TempDir;
using testutil::write_file;

namespace {

constexpr uid_t kOtherUser = 65534;

// run_cli with a limit: a run that would hang is killed after 20 seconds, and its
// status (137) then fails the test instead of holding it.
RunResult run_cli_limited(const std::string& args) {
    TempDir io;
    const std::string cmd = "timeout -s KILL 20 " + std::string(KRANDLE_CLI) + " " + args +
                            " </dev/null >" + io.path("stdout") + " 2>" + io.path("stderr");
    const int rc = std::system(cmd.c_str());
    RunResult r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
    r.out = read_file(io.path("stdout"));
    r.err = read_file(io.path("stderr"));
    return r;
}

size_t records(const std::string& ca) {
    CaDocument doc;
    EXPECT_EQ(1, ca_read(doc, ca, "ca-password")) << sink_text(doc.errors());
    size_t count = 0;
    db_walk(doc.database(), [&](int32_t) {
        ++count;
        return 0;
    });
    return count;
}

// A shared directory such as /tmp: sticky, everybody may write into it.
std::string shared_directory(const TempDir& dir) {
    const std::string shared = dir.path("shared");
    fs::create_directory(shared);
    EXPECT_EQ(0, ::chmod(shared.c_str(), 01777));
    // The test directory itself is private; the shared one must be reachable by others.
    EXPECT_EQ(0, ::chmod(dir.dir().c_str(), 0755));
    return shared + "/";
}

// Nothing this user left in dir may be read by another: every file of ours is 0600.
void expect_nothing_readable_by_others(const std::string& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        struct stat info;
        ASSERT_EQ(0, ::lstat(entry.path().c_str(), &info));
        if (info.st_uid == ::geteuid() && S_ISREG(info.st_mode)) {
            EXPECT_EQ(0u, info.st_mode & 0077) << entry.path();
        }
    }
}

bool is_root() {
    return ::geteuid() == 0;
}

}  // namespace

// The passwords file of a batch: planted by another user (who would read every
// password added), or a FIFO (whose opening would wait with the CA locked).
TEST(Neighbours, PlantedPasswordsFile) {
    TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir);
    const std::string shared = shared_directory(dir);
    write_file(dir.path("users.csv"), "common,password\nAnna,anna-password\nBert,\n");
    const std::string run = "create-user " + ca + " --batch " + dir.path("users.csv") +
                            " --out-dir " + shared + kCaPass;
    const std::string passwords = shared + "passwords.csv";
    const std::string refused =
        "\nno user was created: the made-up passwords would have "
        "nowhere to go\n";

    ASSERT_EQ(0, ::mkfifo(passwords.c_str(), 0666));
    auto r = run_cli_limited(run);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(passwords + " is a FIFO, not a regular file" + refused,
              testutil::cli_unprefixed(r.err));
    fs::remove(passwords);

    if (!is_root()) GTEST_SKIP() << "a file of another user needs root to be made";
    write_file(passwords, "file,password\n");
    ASSERT_EQ(0, ::chmod(passwords.c_str(), 0644));
    ASSERT_EQ(0, ::chown(passwords.c_str(), kOtherUser, kOtherUser));
    r = run_cli_limited(run);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(passwords +
                  " belongs to another user (uid 65534), who could read every password "
                  "added to it" +
                  refused,
              testutil::cli_unprefixed(r.err));
    EXPECT_EQ("file,password\n", read_file(passwords));
    struct stat info;
    ASSERT_EQ(0, ::stat(passwords.c_str(), &info));
    EXPECT_EQ(kOtherUser, info.st_uid);
    EXPECT_EQ(0644u, info.st_mode & 07777);
    EXPECT_FALSE(fs::exists(shared + "Anna.telvo"));
    EXPECT_EQ(0u, records(ca));

    // Beside another user's link by that name the same.
    fs::remove(passwords);
    ASSERT_EQ(0, ::symlink(dir.path("elsewhere.csv").c_str(), passwords.c_str()));
    ASSERT_EQ(0, ::lchown(passwords.c_str(), kOtherUser, kOtherUser));
    r = run_cli_limited(run);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(passwords + " is a symbolic link, not a regular file" + refused,
              testutil::cli_unprefixed(r.err));
    EXPECT_FALSE(fs::exists(dir.path("elsewhere.csv")));
}

// The users' files of a batch: a FIFO under a user's file name (even with a reader
// waiting) is never written into, and another user's file or link is neither replaced
// (not even with --force) nor followed. The other rows go on; what is written is for
// this user only.
TEST(Neighbours, PlantedUserFilesOfABatch) {
    TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir);
    const std::string shared = shared_directory(dir);
    write_file(dir.path("users.csv"),
               "common,password\nAlice,alice-password\nBob,bob-password\nCarl,carl-password\n"
               "Dora,\n");
    const std::string fifo = shared + "Alice.telvo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const bool root = is_root();
    if (root) {
        write_file(shared + "Bob.telvo", "Bob's own");
        ASSERT_EQ(0, ::chown((shared + "Bob.telvo").c_str(), kOtherUser, kOtherUser));
        ASSERT_EQ(0, ::symlink(dir.path("target.telvo").c_str(), (shared + "Carl.telvo").c_str()));
        ASSERT_EQ(0, ::lchown((shared + "Carl.telvo").c_str(), kOtherUser, kOtherUser));
    }

    auto r = run_cli_limited("create-user " + ca + " --batch " + dir.path("users.csv") +
                             " --out-dir " + shared + " --force" + kCaPass);
    EXPECT_EQ(1, r.status);
    const std::string at = dir.path("users.csv") + " line ";
    EXPECT_NE(r.err.find(at + "2: " + fifo +
                         " is a FIFO, not a regular file; unable to save "
                         "configuration file\n"),
              std::string::npos)
        << r.err;
    char byte;
    EXPECT_EQ(0, ::read(reader, &byte, 1));  // nothing came, and no writer ever opened it
    ::close(reader);
    EXPECT_NE(r.out.find("CN=Dora written to " + shared + "Dora.telvo"), std::string::npos);
    if (root) {
        EXPECT_NE(r.err.find(at + "3: " + shared +
                             "Bob.telvo was put there by another user "
                             "(uid 65534) in a directory that others "
                             "can write to; unable to save configuration "
                             "file\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(at + "4: " + shared + "Carl.telvo was put there by another user"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ("Bob's own", read_file(shared + "Bob.telvo"));
        EXPECT_FALSE(fs::exists(dir.path("target.telvo")));
        EXPECT_EQ(1u, records(ca));
    } else {
        EXPECT_EQ(3u, records(ca));
    }
    expect_nothing_readable_by_others(shared);

    // certify --out-dir refuses a FIFO alike.
    const std::string req = dir.path("zed.req");
    ASSERT_EQ(0, std::system(("openssl req -new -newkey rsa:512 -nodes -keyout /dev/null "
                              "-subj /C=EE/CN=Zed -out " +
                              req + " 2>/dev/null")
                                 .c_str()));
    ASSERT_EQ(0, ::mkfifo((shared + "zed.crt").c_str(), 0666));
    r = run_cli_limited("certify " + ca + " " + req + " --out-dir " + shared + kCaPass);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(r.err.find(shared + "zed.crt is a FIFO, not a regular file"), std::string::npos)
        << r.err;
}

// The one output of a one-item command may be a FIFO: written when a program reads
// it, refused at once (nothing issued) when none does.
TEST(Neighbours, FifoAsTheOneOutput) {
    TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir);
    const std::string fifo = dir.path("user.fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string run = "create-user " + ca + " --out " + fifo +
                            " --user-pass pass:anna-password --cn Anna" + kCaPass;
    auto r = run_cli_limited(run);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(r.err.find(fifo + " is a FIFO that no program is reading"), std::string::npos)
        << r.err;
    EXPECT_EQ(0u, records(ca));

    std::string received;
    std::thread reader([&] {
        // Opened for reading and writing, so the reader is there before the command
        // looks; read until the command's bytes stop coming.
        const int fd = ::open(fifo.c_str(), O_RDWR);
        char buffer[4096];
        struct timeval wait {
            5, 0
        };
        fd_set set;
        for (;;) {
            FD_ZERO(&set);
            FD_SET(fd, &set);
            if (::select(fd + 1, &set, nullptr, nullptr, &wait) <= 0) break;
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
            wait = {1, 0};
        }
        ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r = run_cli_limited(run);
    reader.join();
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(1u, records(ca));
    EXPECT_GT(received.size(), 1000u);
}

// A FIFO whose reader stops reading holds the command in its write, with the CA
// locked: SIGINT and SIGTERM end it there, and the CA is free again at once.
TEST(Neighbours, AStalledFifoWriteEndsOnASignal) {
    TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir);
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const std::string fifo = dir.path("stalled.fifo");
        ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
        // The test is the reader that never reads, with the pipe already full.
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        const std::string cn = "User" + std::to_string(signal);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Whatever the test runner ignores, the command starts as from a shell.
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            std::FILE* sink = std::fopen("/dev/null", "w");
            ::dup2(fileno(sink), STDOUT_FILENO);
            ::dup2(fileno(sink), STDERR_FILENO);
            ::execl(KRANDLE_CLI, KRANDLE_CLI, "create-user", ca.c_str(), "--out", fifo.c_str(),
                    "--user-pass", "pass:user-password", "--cn", cn.c_str(), "--pass",
                    "pass:ca-password", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Stuck once its key is made (milliseconds at 512 bits) and the write begun.
        int status = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_EQ(0, ::waitpid(pid, &status, WNOHANG)) << "it did not wait for the reader";
        ::kill(pid, signal);
        pid_t ended = 0;
        for (int i = 0; i < 100 && ended == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ended = ::waitpid(pid, &status, WNOHANG);
        }
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the signal did not end the write";
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        ::close(fd);
        fs::remove(fifo);
        auto r = run_cli_limited("list " + ca + kCaPass);
        EXPECT_EQ(0, r.status) << r.err;
    }
}
