// The protection every front puts on its process at start: no core file and no
// attaching, a pass:TEXT gone from the command line that other users can read, a
// file-size limit reported as a write error, and a password prompt that a stop signal
// ends with the terminal's echo put back.
#include "store/process_protection.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/password.h"
#include "cli_test_ca.h"
#include "store/secure_file.h"
#include "test_util.h"

namespace fs = std::filesystem;
using testutil::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// Runs krandle-cli with args; before the exec, the child runs prepare. Standard input
// is the read end of a pipe whose write end stays with the caller (stdin_writer),
// standard output and error go to files in io.
struct Child {
    pid_t pid = -1;
    int stdin_writer = -1;

    Child(const TempDir& io, const std::vector<std::string>& args, void (*prepare)() = nullptr) {
        int fds[2];
        EXPECT_EQ(0, ::pipe2(fds, O_CLOEXEC));
        const std::string out = io.path("stdout"), err = io.path("stderr");
        std::vector<const char*> argv = {KRANDLE_CLI};
        for (const std::string& arg : args) argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[0], STDIN_FILENO);
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
            if (prepare) prepare();
            ::execv(KRANDLE_CLI, const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(fds[0]);
        stdin_writer = fds[1];
    }
    ~Child() {
        if (stdin_writer >= 0) ::close(stdin_writer);
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The wait status, or -1 when the child is still running after the timeout.
    int wait(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        const auto end = Clock::now() + timeout;
        int status = 0;
        while (Clock::now() < end) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
};

std::string proc_file(pid_t pid, const char* name) {
    return testutil::read_file("/proc/" + std::to_string(pid) + "/" + name);
}

// The soft and hard limits of "Max core file size" in a /proc/PID/limits text.
std::string core_limits(const std::string& limits) {
    std::istringstream lines(limits);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Max core file size", 0) != 0) continue;
        std::istringstream words(line.substr(18));
        std::string soft, hard;
        words >> soft >> hard;
        return soft + " " + hard;
    }
    return "(no core line)";
}

}  // namespace

// In a child of its own, since the steps cannot be undone.
TEST(ProcessProtection, NoCoreNoAttachingAndFileSizeSignalIgnored) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const bool all = protect_process();
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        struct sigaction xfsz {};
        ::sigaction(SIGXFSZ, nullptr, &xfsz);
        int failed = 0;
        if (!all) failed |= 1;
        if (core.rlim_cur != 0 || core.rlim_max != 0) failed |= 2;
        if (::prctl(PR_GET_DUMPABLE) != 0) failed |= 4;
        if (xfsz.sa_handler != SIG_IGN) failed |= 8;
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status))
        << "1: a step failed, 2: core limit, 4: still dumpable, 8: SIGXFSZ not ignored";
}

// The text of a pass:TEXT becomes zero bytes where it is the value of a password
// option, and only there.
TEST(ProcessProtection, PassTextIsWipedFromTheArguments) {
    const std::string zeros(6, '\0');
    const struct {
        const char* why;
        std::vector<std::string> in, out;
    } cases[] = {
        {"--pass, next argument",
         {"list", "a.ca", "--pass", "pass:SECRET"},
         {"list", "a.ca", "--pass", "pass:" + zeros}},
        {"--pass=",
         {"list", "--pass=pass:SECRET", "a.ca"},
         {"list", "--pass=pass:" + zeros, "a.ca"}},
        {"--user-pass and --new-pass",
         {"x", "--user-pass", "pass:SECRET", "--new-pass=pass:SECRET"},
         {"x", "--user-pass", "pass:" + zeros, "--new-pass=pass:" + zeros}},
        {"every occurrence",
         {"x", "--pass", "pass:SECRET", "--pass", "pass:SECRET"},
         {"x", "--pass", "pass:" + zeros, "--pass", "pass:" + zeros}},
        {"an empty text", {"x", "--pass", "pass:"}, {"x", "--pass", "pass:"}},
        {"other sources name no secret",
         {"x", "--pass", "env:SECRET", "--new-pass=file:SECRET"},
         {"x", "--pass", "env:SECRET", "--new-pass=file:SECRET"}},
        {"not a password option",
         {"x", "--cn", "pass:SECRET", "--passes=pass:SECRET", "pass:SECRET"},
         {"x", "--cn", "pass:SECRET", "--passes=pass:SECRET", "pass:SECRET"}},
        {"after --, no options",
         {"x", "--", "--pass", "pass:SECRET"},
         {"x", "--", "--pass", "pass:SECRET"}},
        {"the program's name is no option", {"--pass", "pass:SECRET"}, {"--pass", "pass:" + zeros}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> args = {"krandle-cli"};
        args.insert(args.end(), c.in.begin(), c.in.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        hide_password_arguments(static_cast<int>(argv.size()), argv.data());
        std::vector<std::string> expected = {"krandle-cli"};
        expected.insert(expected.end(), c.out.begin(), c.out.end());
        EXPECT_EQ(expected, args);
    }
}

// Every option whose help offers pass:TEXT is one whose text is wiped. The help puts
// a long option's description on a line of its own, after the option's.
TEST(ProcessProtection, EveryPasswordOptionIsKnown) {
    auto r = testutil::run_cli("--help-all");
    ASSERT_EQ(0, r.status) << r.err;
    int seen = 0;
    std::string option;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first.rfind("--", 0) == 0) option = first;
        if (line.find("pass:TEXT") == std::string::npos &&
            line.find("same forms as --pass") == std::string::npos)
            continue;
        EXPECT_TRUE(is_password_option(option)) << option << " in: " << line;
        ++seen;
    }
    EXPECT_GE(seen, 10);
}

// While the command waits for its second password, its command line holds no trace of
// the first, and it could leave no core file. The parser still had the password.
TEST(ProcessProtection, WaitingCommandShowsNoPasswordAndDumpsNoCore) {
    TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir);
    const std::string secret = "SECRET-new-password-7";
    TempDir io;
    Child child(io, {"passwd", ca, "--pass", "stdin", "--new-pass", "pass:" + secret});
    ASSERT_GT(child.pid, 0);
    // Read until the start-up has run; the command then blocks on standard input.
    std::string cmdline, limits;
    const auto end = Clock::now() + std::chrono::seconds(20);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cmdline = proc_file(child.pid, "cmdline");
        limits = proc_file(child.pid, "limits");
    } while (Clock::now() < end &&
             (core_limits(limits) != "0 0" || cmdline.find("SECRET") != std::string::npos));
    EXPECT_EQ("0 0", core_limits(limits)) << limits;
    EXPECT_EQ(std::string::npos, cmdline.find("SECRET")) << cmdline;
    EXPECT_NE(std::string::npos, cmdline.find("--new-pass")) << cmdline;
    ASSERT_EQ(0, ::waitpid(child.pid, nullptr, WNOHANG)) << "the command did not wait";

    const std::string old_password = "ca-password\n";
    ASSERT_EQ(static_cast<ssize_t>(old_password.size()),
              ::write(child.stdin_writer, old_password.data(), old_password.size()));
    ::close(child.stdin_writer);
    child.stdin_writer = -1;
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status)) << testutil::read_file(io.path("stderr"));
    ErrorSink errors;
    EXPECT_TRUE(secure_config_read(ca, secret.c_str(), "des3", "md5", &errors))
        << "the new password is not the one given";
}

// Past the file-size limit a write fails like one on a full disk: a line, exit 1, and
// nothing left behind, instead of death by SIGXFSZ halfway through a file.
TEST(ProcessProtection, FileSizeLimitIsAWriteError) {
    TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir);
    testutil::write_file(dir.path("big.txt"), "[big]\nvalue = " + std::string(200000, 'v') + "\n");
    const struct {
        const char* why;
        std::vector<std::string> args;
        std::string written;
    } cases[] = {
        {"a secure file",
         {"seal", dir.path("big.txt"), dir.path("big.sealed"), "--nopass"},
         dir.path("big.sealed")},
        {"the CA certificate",
         {"export-ca", ca, dir.path("ca.crt"), "--pass", "pass:ca-password"},
         dir.path("ca.crt")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir io;
        Child child(io, c.args, [] {
            const rlimit small{1024, 1024};
            ::setrlimit(RLIMIT_FSIZE, &small);
        });
        const int status = child.wait();
        const std::string err = testutil::read_file(io.path("stderr"));
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << err;
        EXPECT_EQ(1, WEXITSTATUS(status)) << err;
        EXPECT_NE(std::string::npos, err.find(": File too large\n")) << err;
        EXPECT_FALSE(fs::exists(c.written));
        for (const auto& entry : fs::directory_iterator(dir.dir()))
            EXPECT_EQ(std::string::npos, entry.path().string().find(".tmp")) << entry.path();
    }
}

// SIGINT or SIGTERM while the terminal is asked for a password ends the command at
// once, and the terminal echoes again.
TEST(ProcessProtection, StopSignalEndsThePromptWithTheEchoBack) {
    TempDir dir;
    const std::string file = dir.path("any.telvo");
    testutil::write_file(file, "not read before the password");
    for (int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(number));
        int terminal = -1;
        const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execl(KRANDLE_CLI, KRANDLE_CLI, "cat", file.c_str(), nullptr);
            ::_exit(127);
        }
        const int slave = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        auto echoes = [&] {
            termios mode{};
            return ::tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
        };
        std::string screen;
        auto read_screen = [&] {
            pollfd want{terminal, POLLIN, 0};
            char buffer[256];
            while (::poll(&want, 1, 20) > 0) {
                const ssize_t n = ::read(terminal, buffer, sizeof buffer);
                if (n <= 0) break;
                screen.append(buffer, static_cast<size_t>(n));
            }
        };
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end && (screen.find("Password: ") == std::string::npos || echoes()))
            read_screen();
        ASSERT_NE(std::string::npos, screen.find("Password: ")) << screen;
        ASSERT_FALSE(echoes()) << "the prompt does not turn the echo off";

        ASSERT_EQ(0, ::kill(pid, number));
        int status = 0;
        const auto stop = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < stop && ::waitpid(pid, &status, WNOHANG) == 0) read_screen();
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            FAIL() << "the prompt went on after the signal";
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << status;
        EXPECT_TRUE(echoes()) << "the terminal was left without echo";
        ::close(slave);
        ::close(terminal);
    }
}
