#include "ca/ca_lock.h"

#include "store/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

std::string ca_lock_path(const std::string& ca_path) {
    return ca_path + ".lock";
}

std::string ca_real_path(const std::string& path) {
    std::string target = follow_links(path).value_or(path);
    char buffer[PATH_MAX];
    if (!::realpath(directory_of(target).c_str(), buffer)) return target;
    std::string dir = buffer;
    std::string name = std::filesystem::path(target).filename().string();
    return dir == "/" ? "/" + name : dir + "/" + name;
}

CaLock::~CaLock() {
    release();
}

CaLock::CaLock(CaLock&& other) noexcept {
    *this = std::move(other);
}

CaLock& CaLock::operator=(CaLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        held_ = std::exchange(other.held_, false);
        made_file_ = std::exchange(other.made_file_, false);
        mode_ = other.mode_;
        ca_path_ = std::move(other.ca_path_);
        other.ca_path_.clear();
    }
    return *this;
}

void CaLock::release() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor drops the lock
    fd_ = -1;
    held_ = false;
    made_file_ = false;
    ca_path_.clear();
}

bool CaLock::acquire(const std::string& ca_path, CaLockMode mode, double wait_seconds,
                     ErrorSink* errors) {
    release();
    const std::string path = ca_lock_path(ca_path);
    // Readable by everybody who may read the CA: it holds nothing, and a reader of
    // another user must be able to open it to lock it.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    0644);
    const bool made = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        // A lock that is not there to open says nothing: why it could not be made does.
        const int create_error = errno;
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd < 0 && errno == ENOENT) errno = create_error;
    }
    if (fd < 0) {
        if (mode == CaLockMode::kShared &&
            (errno == EACCES || errno == EROFS || errno == EPERM || errno == ENOENT)) {
            ca_path_ = ca_path;
            mode_ = mode;
            return true;  // nobody can write a CA where no file can be created
        }
        sink_print(errors, "unable to lock CA file %s: %s\n", ca_path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        sink_print(errors, "unable to lock CA file %s: %s is not a regular file\n",
                   ca_path.c_str(), path.c_str());
        return false;
    }
    const int operation = (mode == CaLockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::max(0.0, wait_seconds)));
    Clock::duration pause = std::chrono::milliseconds(2);
    for (;;) {
        if (::flock(fd, operation) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            int error = errno;
            ::close(fd);
            sink_print(errors, "unable to lock CA file %s: %s\n", ca_path.c_str(),
                       std::strerror(error));
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            ::close(fd);
            sink_print(errors, kCaInUseLine, ca_path.c_str());
            return false;
        }
        // Polled rather than blocking, so the wait ends on time; the pause grows so a
        // long wait costs nothing, and stays short so a waiter follows soon.
        std::this_thread::sleep_for(std::min(pause, deadline - now));
        pause = std::min<Clock::duration>(pause * 2, std::chrono::milliseconds(50));
    }
    fd_ = fd;
    held_ = true;
    made_file_ = made;
    mode_ = mode;
    ca_path_ = ca_path;
    return true;
}

void CaLock::release_and_remove_if_made() {
    // Removed while still held, so nobody can have locked the name meanwhile.
    if (held_ && made_file_) ::unlink(ca_lock_path(ca_path_).c_str());
    release();
}
