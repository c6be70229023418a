#include "cli/password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "store/ossl.h"

// No temporary copy of a password outlives its use: the bytes are read straight into
// a buffer that is wiped whenever it grows or goes, and the one std::string made of
// them is built in place as the caller's result (never moved: a moved short string
// leaves its bytes behind).

namespace {

// How a descriptor is read: a file in pieces, or one byte at a time so that whatever
// follows the first line stays in the descriptor for the next reader (two passwords
// on one standard input, say).
enum class ReadMode { kPieces, kUpToLineEnd };

// Reads fd into buf up to the end of its first line or of the input, and returns the
// number of bytes read; none when reading failed.
std::optional<size_t> read_line(int fd, SecureBytes& buf, ReadMode mode) {
    const size_t step = mode == ReadMode::kPieces ? 256 : 1;
    size_t used = 0;
    for (;;) {
        if (buf.size() - used < step) {
            SecureBytes bigger(std::max<size_t>(2 * buf.size(), 256));
            if (used) std::memcpy(bigger.data(), buf.data(), used);
            buf = std::move(bigger);  // wipes the smaller one
        }
        ssize_t n = ::read(fd, buf.data() + used, step);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return used;
        const unsigned char* start = buf.data() + used;
        used += static_cast<size_t>(n);
        if (std::memchr(start, '\n', static_cast<size_t>(n))) return used;
    }
}

// The first line on fd without its line end; `what` names the source in the error.
std::string password_line(int fd, ReadMode mode, const std::string& what) {
    SecureBytes buf;
    std::optional<size_t> used = read_line(fd, buf, mode);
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
    return password_line(fd, ReadMode::kPieces, "password file " + path);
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
    if (fd < 0) throw UsageError("no terminal to ask for the password: give --pass or a like option");
    ::write(fd, prompt.data(), prompt.size());
    QuietTerminal quiet(fd);
    return password_line(fd, ReadMode::kUpToLineEnd, "the terminal");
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

std::string password_from_source(const std::string& source, const std::string& prompt, bool confirm) {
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
        return password_line(static_cast<int>(fd), ReadMode::kUpToLineEnd, source);
    }
    if (source == "stdin") return password_line(STDIN_FILENO, ReadMode::kUpToLineEnd, source);
    throw UsageError("password must be pass:TEXT, env:VAR, file:PATH, fd:N or stdin");
}
