// Small helpers over the system's calls, one of each: the errno of a failure, its
// text for a message line, the retry of a call interrupted by a signal, and the owner
// of a file descriptor.
#pragma once

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

// errno, or EIO when a call failed without setting it.
inline int errno_or_io() {
    return errno != 0 ? errno : EIO;
}

// The system's text for error, starting in lower case so that it can end a line
// ("certificate database x: no space left on device").
std::string error_text(int error);

// Runs call() again for as long as it fails with EINTR; its last result. For calls
// that return -1 on failure.
template <class Call>
auto retry_eintr(Call&& call) {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

// flock(fd, how), waiting through signals. 0, or -1 with errno.
inline int lock_file(int fd, int how) {
    return retry_eintr([&] { return ::flock(fd, how); });
}

// Owns a file descriptor and closes it when it goes, with the close function it was
// given (by default the system's; fileops::close_file for descriptors from files()).
// -1 owns nothing.
class UniqueFd {
  public:
    using Close = int (*)(int);

    UniqueFd() = default;
    explicit UniqueFd(int fd, Close close = ::close) : fd_(fd), close_(close) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)), close_(other.close_) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
            close_ = other.close_;
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes what it holds; the result of that close (0 when it held nothing).
    int reset() {
        if (fd_ < 0) return 0;
        return close_(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
    Close close_ = ::close;
};
