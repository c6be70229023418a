#include "cli/password.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>

#include "cli/secret_read.h"
#include "store/ossl.h"

// No temporary copy of a password outlives its use: the bytes are read straight into
// a buffer that is wiped whenever it grows or goes, and the one std::string made of
// them is built in place as the caller's result (never moved: a moved short string
// leaves its bytes behind).

namespace {

// While a prompt waits for a line, the stop signals are caught, so that the terminal's
// echo is put back before the process ends. They are blocked except inside ppoll, so
// one that arrives between two reads is not lost until the next key.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int number) {
    g_stop_signal = number;
}

class StopSignalCatcher {
  public:
    StopSignalCatcher() {
        g_stop_signal = 0;
        sigset_t stops;
        sigemptyset(&stops);
        for (int number : kStopSignals) sigaddset(&stops, number);
        ::sigprocmask(SIG_BLOCK, &stops, &old_mask_);
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kStopSignals); ++i)
            ::sigaction(kStopSignals[i], &action, &old_actions_[i]);
        wait_mask_ = old_mask_;
        for (int number : kStopSignals) sigdelset(&wait_mask_, number);
    }
    ~StopSignalCatcher() {
        for (size_t i = 0; i < std::size(kStopSignals); ++i)
            ::sigaction(kStopSignals[i], &old_actions_[i], nullptr);
        ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    StopSignalCatcher(const StopSignalCatcher&) = delete;
    StopSignalCatcher& operator=(const StopSignalCatcher&) = delete;

    // Waits until fd can be read; false when a stop signal came first.
    bool wait_readable(int fd) const {
        pollfd want{fd, POLLIN, 0};
        while (g_stop_signal == 0) {
            if (::ppoll(&want, 1, nullptr, &wait_mask_) >= 0) return true;
            if (errno != EINTR) return true;  // the read that follows says what is wrong
        }
        return false;
    }

  private:
    sigset_t old_mask_{};
    sigset_t wait_mask_{};
    struct sigaction old_actions_[std::size(kStopSignals)]{};
};

// The first line on fd without its line end; `what` names the source in the error.
// With stops, a stop signal ends the wait with PromptInterrupted.
std::string password_line(int fd, SecretRead mode, const std::string& what,
                          const StopSignalCatcher* stops = nullptr) {
    SecureBytes buf;
    std::function<void()> wait;
    if (stops)
        wait = [&] {
            if (!stops->wait_readable(fd)) throw PromptInterrupted(g_stop_signal);
        };
    std::optional<size_t> used = read_secret(fd, buf, mode, wait);
    if (!used) throw UsageError("cannot read the password from " + what);
    const char* text = reinterpret_cast<const char*>(buf.data());
    size_t length = 0;
    while (length < *used && text[length] != '\n' && text[length] != '\r') ++length;
    return std::string(text, length);
}

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

std::string password_from_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw UsageError("cannot read password file " + path);
    FdCloser closer{fd};
    return password_line(fd, SecretRead::kFirstLine, "password file " + path);
}

// The terminal without echo while a password is typed; closed when done.
class QuietTerminal {
  public:
    explicit QuietTerminal(int fd) : fd_(fd) {
        restore_ = tcgetattr(fd_, &old_) == 0;
        if (restore_) {
            termios quiet = old_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(fd_, TCSAFLUSH, &quiet);
        }
    }
    ~QuietTerminal() {
        if (restore_) tcsetattr(fd_, TCSAFLUSH, &old_);
        ::write(fd_, "\n", 1);
        ::close(fd_);
    }

  private:
    int fd_;
    termios old_{};
    bool restore_ = false;
};

std::string prompt_once(const std::string& prompt) {
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw UsageError("no terminal to ask for the password: give --pass or a like option");
    ::write(fd, prompt.data(), prompt.size());
    // Destroyed in reverse order: the terminal is put back while the signals are
    // still caught.
    const StopSignalCatcher stops;
    QuietTerminal quiet(fd);
    return password_line(fd, SecretRead::kUpToLineEnd, "the terminal", &stops);
}

std::string prompted_password(const std::string& prompt, bool confirm) {
    std::string first = prompt_once(prompt);
    if (confirm) {
        std::string second = prompt_once("Verify - " + prompt);
        bool same = first == second;
        wipe_string(second);
        if (!same) {
            wipe_string(first);
            throw UsageError("the two passwords differ");
        }
    }
    return first;
}

}  // namespace

std::string password_from_source(const std::string& source, const std::string& prompt,
                                 bool confirm) {
    if (source.empty()) return prompted_password(prompt, confirm);
    if (source.rfind("pass:", 0) == 0) return source.substr(5);
    if (source.rfind("env:", 0) == 0) {
        const char* v = std::getenv(source.c_str() + 4);
        if (!v) throw UsageError("environment variable " + source.substr(4) + " is not set");
        return v;
    }
    if (source.rfind("file:", 0) == 0) return password_from_file(source.substr(5));
    if (source.rfind("fd:", 0) == 0) {
        char* end = nullptr;
        long fd = std::strtol(source.c_str() + 3, &end, 10);
        if (!*(source.c_str() + 3) || *end || fd < 0 || fd > INT32_MAX)
            throw UsageError("bad descriptor in " + source);
        return password_line(static_cast<int>(fd), SecretRead::kUpToLineEnd, source);
    }
    if (source == "stdin") return password_line(STDIN_FILENO, SecretRead::kUpToLineEnd, source);
    throw UsageError("password must be pass:TEXT, env:VAR, file:PATH, fd:N or stdin");
}

namespace {

constexpr std::string_view kPassPrefix = "pass:";

void wipe_pass_text(char* value) {
    if (std::strncmp(value, kPassPrefix.data(), kPassPrefix.size()) != 0) return;
    char* text = value + kPassPrefix.size();
    OPENSSL_cleanse(text, std::strlen(text));
}

}  // namespace

bool is_password_option(std::string_view name) {
    return name == "--pass" || name == "--user-pass" || name == "--new-pass";
}

void hide_password_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--") break;
        if (is_password_option(argument)) {
            if (i + 1 < argc) wipe_pass_text(argv[i + 1]);
            continue;
        }
        const size_t equals = argument.find('=');
        if (equals != std::string_view::npos && is_password_option(argument.substr(0, equals)))
            wipe_pass_text(argv[i] + equals + 1);
    }
}
