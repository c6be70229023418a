// The CA lock from the outside: lock files planted by somebody else, the permissions
// of a new one, writers that wait going before later readers, readers that print only
// after letting go, a wait ended by a signal, and CAs that this user may read but not
// write (read-only media, another user's).
#include "ca/ca_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ca/ca_document.h"
#include "ca/database.h"
#include "ca/db_journal.h"
#include "fault_files.h"
#include "saved_ca.h"
#include "test_util.h"

namespace fs = std::filesystem;
using testutil::RunResult;
using testutil::TempDir;

namespace {

const std::string kCli = KRANDLE_CLI;
const std::string& kCaPass = testutil::kSavedCaPass;
// Another user for the tests that run as root.
constexpr uid_t kOther = 65534;

using Clock = std::chrono::steady_clock;

// Runs a bash script (stdin /dev/null); its status and output.
RunResult run_script(const std::string& script) {
    TempDir io;
    testutil::write_file(io.path("script"), script);
    const std::string cmd =
        "bash " + io.path("script") + " </dev/null >" + io.path("out") + " 2>" + io.path("err");
    const int rc = std::system(cmd.c_str());
    RunResult r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
    r.out = testutil::read_file(io.path("out"));
    r.err = testutil::read_file(io.path("err"));
    return r;
}

// Every entry of dir: its kind, owner, permissions and, for a file, a hash of its
// bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        struct stat info;
        const std::string path = entry.path().string();
        if (::lstat(path.c_str(), &info) != 0) continue;
        std::string& text = out[entry.path().filename().string()];
        text = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid);
        if (S_ISREG(info.st_mode))
            text += " " + std::to_string(std::hash<std::string>{}(testutil::read_file(path)));
    }
    return out;
}

mode_t mode_of(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// A saved CA in dir that has issued one certificate (serial 0).
std::string ca_with_a_certificate(const TempDir& dir) {
    const std::string ca = testutil::saved_ca(dir);
    RunResult r = testutil::run_cli("certify " + ca + " " + testutil::fixture("requests/good.req") +
                                    " --out " + dir.path("first.crt") + kCaPass);
    EXPECT_EQ(0, r.status) << r.err;
    fs::remove(dir.path("first.crt"));
    return ca;
}

// A program whose standard output is a pipe of one page that nobody reads until
// drain() is called.
class StuckOutput {
  public:
    explicit StuckOutput(const std::string& command) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        capacity_ = ::fcntl(fds[1], F_GETPIPE_SZ);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(fds[1]);
        read_end_ = fds[0];
    }
    ~StuckOutput() {
        if (read_end_ >= 0) ::close(read_end_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    // True once the pipe is full: the program is writing its output.
    bool wait_until_full() {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end) {
            int queued = 0;
            if (::ioctl(read_end_, FIONREAD, &queued) == 0 && queued >= capacity_) return true;
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Reads everything to the end; the program's exit status.
    int drain(std::string& out) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(read_end_, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        if (pid_ > 0) ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

  private:
    pid_t pid_ = -1;
    int read_end_ = -1;
    int capacity_ = 0;
    int status_ = 0;
};

// Whether another open file holds a lock on byte of path.
bool byte_locked(const std::string& path, off_t byte) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    const bool locked = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

// Runs script in a mount namespace of its own in which dir is read-only. 77 when such
// a mount cannot be made here.
RunResult run_with_read_only(const std::string& dir, const std::string& script) {
    return run_script("unshare -m bash -c 'mount --bind " + dir + " " + dir +
                      " && mount -o remount,bind,ro " + dir + " || exit 77\n" + script + "'");
}

}  // namespace

// Files planted at the lock's name are refused with a line that names the lock file
// and says why, by readers and by writers that would wait; nothing waits on them and
// nothing is written to them or through them.
TEST(CaLockFile, PlantedLockFilesAreRefused) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&, const std::string& lock)> plant;
        const char* why;
        bool needs_root;
    };
    const Case cases[] = {
        {"FIFO", [](const TempDir&, const std::string& lock) { mkfifo(lock.c_str(), 0600); },
         "is not a regular file", false},
        {"link to a file",
         [](const TempDir& dir, const std::string& lock) {
             testutil::write_file(dir.path("victim"), "victim");
             fs::create_symlink(dir.path("victim"), lock);
         },
         "is a symbolic link", false},
        {"dangling link",
         [](const TempDir& dir, const std::string& lock) {
             fs::create_symlink(dir.path("nowhere"), lock);
         },
         "is a symbolic link", false},
        {"second name of a file",
         [](const TempDir& dir, const std::string& lock) {
             testutil::write_file(dir.path("other"), "other");
             fs::create_hard_link(dir.path("other"), lock);
         },
         "has more than one name (hard links)", false},
        {"another user's file",
         [](const TempDir&, const std::string& lock) {
             testutil::write_file(lock, "");
             ::chmod(lock.c_str(), 0666);
             ASSERT_EQ(0, ::chown(lock.c_str(), kOther, kOther));
         },
         "belongs to another user", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0) continue;
        TempDir dir;
        const std::string ca = ca_real_path(testutil::saved_ca(dir));
        const std::string lock = ca_lock_path(ca);
        fs::remove(lock);
        c.plant(dir, lock);
        const auto before = snapshot(dir.dir());
        const std::string line = "unable to lock CA file " + ca + ": " + lock + " " + c.why + "\n";
        for (const std::string& args :
             {"list " + ca + kCaPass, "certify " + ca + " " +
                                          testutil::fixture("requests/good.req") +
                                          " --wait 5 --out " + dir.path("out.crt") + kCaPass}) {
            // A wait on the planted file would show as timeout's status 124.
            RunResult r = run_script("timeout 20 " + kCli + " " + args);
            EXPECT_EQ(1, r.status) << args;
            EXPECT_NE(std::string::npos, r.err.find(line)) << r.err;
        }
        EXPECT_EQ(before, snapshot(dir.dir()));
    }
}

// A new lock file has the CA file's read permissions, is the owner's to read and
// write, and is never more open than 0644, whatever the umask; one of ours that is
// more open is brought down.
TEST(CaLockFile, ModeFollowsTheCaFile) {
    struct Case {
        mode_t ca_mode;
        mode_t umask;
        mode_t expected;
    };
    const Case cases[] = {{0600, 0, 0600},   {0600, 022, 0600}, {0640, 0, 0640},
                          {0640, 022, 0640}, {0666, 0, 0644},   {0755, 022, 0644},
                          {0644, 077, 0644}, {0400, 0, 0600},   {0444, 022, 0644}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ca_mode) + " umask " + std::to_string(c.umask));
        TempDir dir;
        const std::string ca = ca_real_path(dir.path("x.ca"));
        testutil::write_file(ca, "x");
        ASSERT_EQ(0, ::chmod(ca.c_str(), c.ca_mode));
        EXPECT_EQ(c.expected, ca_companion_mode(ca));
        const mode_t old = ::umask(c.umask);
        CaLock lock;
        ErrorSink errors;
        const bool held = lock.acquire(ca, CaLockMode::kExclusive, 0, &errors);
        ::umask(old);
        ASSERT_TRUE(held) << sink_text(errors);
        EXPECT_EQ(c.expected, mode_of(ca_lock_path(ca)));
    }

    TempDir dir;
    const std::string ca = ca_real_path(dir.path("x.ca"));
    testutil::write_file(ca, "x");
    ASSERT_EQ(0, ::chmod(ca.c_str(), 0600));
    testutil::write_file(ca_lock_path(ca), "");
    ASSERT_EQ(0, ::chmod(ca_lock_path(ca).c_str(), 0666));
    CaLock lock;
    ErrorSink errors;
    ASSERT_TRUE(lock.acquire(ca, CaLockMode::kShared, 0, &errors)) << sink_text(errors);
    EXPECT_EQ(0600u, mode_of(ca_lock_path(ca)));
}

// Root writing another user's CA makes the lock file that user's; root only reading
// it makes nothing.
TEST(CaLockFile, RootMakesTheLockFileTheOwners) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    const std::string ca = ca_real_path(dir.path("x.ca"));
    testutil::write_file(ca, "x");
    ASSERT_EQ(0, ::chmod(ca.c_str(), 0640));
    ASSERT_EQ(0, ::chown(ca.c_str(), kOther, kOther));
    ErrorSink errors;
    {
        CaLock reader;
        ASSERT_TRUE(reader.acquire(ca, CaLockMode::kShared, 0, &errors)) << sink_text(errors);
        EXPECT_FALSE(reader.held());
        EXPECT_FALSE(fs::exists(ca_lock_path(ca)));
    }
    CaLock writer;
    ASSERT_TRUE(writer.acquire(ca, CaLockMode::kExclusive, 0, &errors)) << sink_text(errors);
    struct stat info;
    ASSERT_EQ(0, ::stat(ca_lock_path(ca).c_str(), &info));
    EXPECT_EQ(kOther, info.st_uid);
    EXPECT_EQ(kOther, info.st_gid);
    EXPECT_EQ(0640u, info.st_mode & 07777);
}

// A writer that waits is let in before the readers that come after it, though readers
// still hold the CA when it comes.
TEST(CaLockOrder, AWaitingWriterGoesBeforeLaterReaders) {
    TempDir dir;
    const std::string ca = ca_real_path(dir.path("x.ca"));
    testutil::write_file(ca, "x");
    ErrorSink errors;
    CaLock first_reader;
    ASSERT_TRUE(first_reader.acquire(ca, CaLockMode::kShared, 0, &errors));

    std::atomic<int> turn{0};
    int writer_turn = 0, reader_turn = 0;
    std::thread writer([&] {
        CaLock lock;
        ErrorSink e;
        if (!lock.acquire(ca, CaLockMode::kExclusive, 20, &e)) return;
        writer_turn = ++turn;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    // Once the writer waits, a reader that will not wait is refused ...
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; ++i) {
        CaLock probe;
        ErrorSink e;
        refused = !probe.acquire(ca, CaLockMode::kShared, 0, &e);
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);
    // ... and one that waits comes in after it.
    std::thread reader([&] {
        CaLock lock;
        ErrorSink e;
        if (lock.acquire(ca, CaLockMode::kShared, 20, &e)) reader_turn = ++turn;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first_reader.release();
    writer.join();
    reader.join();
    EXPECT_EQ(1, writer_turn);
    EXPECT_EQ(2, reader_turn);
}

// Readers that take turns so that one always holds the CA do not keep a writer out.
TEST(CaLockOrder, OverlappingReadersLetAWriterIn) {
    TempDir dir;
    const std::string ca = ca_real_path(dir.path("x.ca"));
    testutil::write_file(ca, "x");
    std::atomic<bool> stop{false};
    auto reading = [&] {
        while (!stop) {
            CaLock lock;
            ErrorSink e;
            if (lock.acquire(ca, CaLockMode::kShared, 20, &e))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    std::thread one(reading);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread two(reading);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CaLock writer;
    ErrorSink errors;
    EXPECT_TRUE(writer.acquire(ca, CaLockMode::kExclusive, 5, &errors)) << sink_text(errors);
    writer.release();
    stop = true;
    one.join();
    two.join();
}

// list and view read under the lock and print after letting go: while their output
// waits in a pipe nobody reads, a writer that waits gets in.
TEST(CaLockCli, ReadersPrintAfterLettingGo) {
    TempDir dir;
    const std::string ca = ca_with_a_certificate(dir);
    {
        // Rows enough to fill more than a pipe's page.
        CertDatabase db;
        ASSERT_EQ(0, db_open(db, ca + ".db", false));
        std::optional<userdata> record = db_get(db, 0);
        ASSERT_TRUE(record);
        std::vector<std::pair<int32_t, X509*>> copies;
        for (int32_t serial = 1; serial < 100; ++serial)
            copies.emplace_back(serial, record->certificate.get());
        ASSERT_EQ(0, db_put_many(db, copies));
    }
    const struct {
        std::string args;
        std::string last;  // how the whole output ends
    } readers[] = {
        {"list " + ca + kCaPass, "\n"},
        {"view " + ca + " 0 1 2 3" + kCaPass, "-----END CERTIFICATE-----\n"},
    };
    int n = 0;
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.args);
        StuckOutput stuck(kCli + " " + reader.args + " 2>" + dir.path("reader-err"));
        ASSERT_TRUE(stuck.wait_until_full()) << testutil::read_file(dir.path("reader-err"));
        const std::string out = dir.path("w" + std::to_string(++n) + ".crt");
        RunResult w = testutil::run_cli("certify " + ca + " " +
                                        testutil::fixture("requests/good.req") + " --cn Writer" +
                                        std::to_string(n) + " --wait 5 --out " + out + kCaPass);
        EXPECT_EQ(0, w.status) << w.err;
        std::string printed;
        EXPECT_EQ(0, stuck.drain(printed)) << testutil::read_file(dir.path("reader-err"));
        EXPECT_GT(printed.size(), 4096u);
        EXPECT_EQ(reader.last,
                  printed.substr(printed.size() - std::min(printed.size(), reader.last.size())));
    }
}

// SIGINT or SIGTERM ends a command that waits for the CA at once.
TEST(CaLockCli, ASignalEndsTheWait) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        const std::string ca = ca_real_path(testutil::saved_ca(dir));
        CaLock held;
        ErrorSink errors;
        ASSERT_TRUE(held.acquire(ca, CaLockMode::kExclusive, 0, &errors));
        const std::string out = dir.path("out.crt");
        pid_t child = fork();
        if (child == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::execl(kCli.c_str(), kCli.c_str(), "certify", ca.c_str(),
                    testutil::fixture("requests/good.req").c_str(), "--wait", "60", "--out",
                    out.c_str(), "--pass", "pass:ca-password", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(child, 0);
        // The writer announces its wait on the intent byte.
        bool waiting = false;
        for (int i = 0; i < 1000 && !waiting; ++i) {
            waiting = byte_locked(ca_lock_path(ca), 1);
            if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(waiting);
        ::kill(child, sig);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 1000 && !ended; ++i) {
            ended = ::waitpid(child, &status, WNOHANG) == child;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        EXPECT_TRUE(ended);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_FALSE(fs::exists(out));
    }
}

// The journal a process killed in the middle of a change leaves beside the database.
static void leave_hot_journal(const std::string& db_path) {
    pid_t pid = ::fork();
    if (pid == 0) {
        CertDatabase db;
        if (db_open(db, db_path) != 0) _exit(2);
        auto record = db_get(db, 0);
        if (!record) _exit(3);
        testfs::FaultFiles files;
        testfs::UseFiles use(files);
        files.arm(3, 0);  // the journal written and synced, a page of the file overwritten
        db_put(db, 99, record->certificate.get());
        _exit(4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == testfs::kCrashExitCode) << status;
    ASSERT_TRUE(dbjournal::is_hot(db_path));
}

// A CA on read-only media is listed, viewed and exported without anything being made;
// a journal a crash left there is reported as the owner's to recover.
TEST(CaLockCli, ACaOnReadOnlyMediaIsRead) {
    TempDir dir;
    const std::string ca = ca_real_path(ca_with_a_certificate(dir));
    fs::remove(ca_lock_path(ca));
    const auto before = snapshot(dir.dir());
    const std::string readers[] = {"list " + ca + kCaPass, "view " + ca + " 0" + kCaPass,
                                   "export-ca " + ca + " -" + kCaPass};
    for (const std::string& args : readers) {
        SCOPED_TRACE(args);
        RunResult r = run_with_read_only(dir.dir(), kCli + " " + args);
        if (r.status == 77) GTEST_SKIP() << "no read-only bind mount here: " << r.err;
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_NE(std::string::npos, r.out.find(args[0] == 'l' ? "Anna" : "CERTIFICATE")) << r.out;
    }
    EXPECT_EQ(before, snapshot(dir.dir()));

    leave_hot_journal(ca + ".db");
    const auto with_journal = snapshot(dir.dir());
    RunResult r = run_with_read_only(dir.dir(), kCli + " " + readers[0]);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("certificate database " + ca +
                         ".db was left unfinished by a crash and needs recovery by the CA's "
                         "owner\n"))
        << r.err;
    EXPECT_EQ(with_journal, snapshot(dir.dir()));
}

// A CA of another user that this one may read is listed without anything being made
// or changed, with or without a lock file; by root too.
TEST(CaLockCli, AnotherUsersCaIsRead) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's CA";
    TempDir dir;
    const std::string ca = ca_real_path(ca_with_a_certificate(dir));
    for (const std::string& file : {ca, ca + ".db"}) ASSERT_EQ(0, ::chmod(file.c_str(), 0644));
    ASSERT_EQ(0, ::chmod(dir.dir().c_str(), 0755));
    const std::string list = kCli + " list " + ca + kCaPass;
    for (bool lock_file : {false, true}) {
        SCOPED_TRACE(lock_file ? "with a lock file" : "without a lock file");
        if (lock_file) {
            testutil::write_file(ca_lock_path(ca), "");
            ::chmod(ca_lock_path(ca).c_str(), 0644);
        } else {
            fs::remove(ca_lock_path(ca));
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.dir()))
            ASSERT_EQ(0, ::lchown(entry.path().c_str(), kOther, kOther));
        ASSERT_EQ(0, ::chown(dir.dir().c_str(), kOther, kOther));
        const auto before = snapshot(dir.dir());
        for (const std::string& as : {std::string("setpriv --reuid=65533 --regid=65533 "
                                                  "--clear-groups "),
                                      std::string()}) {
            SCOPED_TRACE(as.empty() ? "as root" : as);
            RunResult r = run_script(as + list);
            EXPECT_EQ(0, r.status) << r.err;
            EXPECT_EQ("", r.err);
            EXPECT_NE(std::string::npos, r.out.find("Anna")) << r.out;
            EXPECT_EQ(before, snapshot(dir.dir()));
        }
    }
}
