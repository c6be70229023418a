#include "ca/ca_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "store/atomic_file.h"
#include "store/posix_io.h"

namespace {

// The bytes of the lock file that are locked: the lock itself, and the intent byte by
// which a waiting writer keeps later readers out (see ca_lock.h).
constexpr off_t kLockByte = 0;
constexpr off_t kIntentByte = 1;

// Sets (or, with F_UNLCK, drops) this open file's lock of one byte without waiting.
// 0, or -1 with errno (EAGAIN or EACCES: somebody else holds a conflicting one).
int lock_byte(int fd, short type, off_t byte) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return retry_eintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); });
}

bool held_by_another(int error) {
    return error == EAGAIN || error == EACCES;
}

}  // namespace

std::string ca_lock_path(const std::string& ca_path) {
    return ca_path + ".lock";
}

mode_t ca_companion_mode(const std::string& ca_path) {
    struct stat info;
    if (::stat(ca_path.c_str(), &info) != 0) return 0600;
    // Only the owner writes beside a CA (and must, to lock it exclusively or record a
    // certificate), nobody executes what is there. Reading follows the CA file: those
    // the owner lets read the CA may open the lock to read beside each other, which a
    // read-only open allows (it can only share the lock); others cannot open it.
    return 0600 | (info.st_mode & 0044);
}

std::string companion_file_problem(const struct stat& info, uid_t ca_owner) {
    if (S_ISLNK(info.st_mode)) return "is a symbolic link";
    if (!S_ISREG(info.st_mode)) return "is not a regular file";
    // A second name could be another file of this user, whose permissions we would
    // then change.
    if (info.st_nlink > 1) return "has more than one name (hard links)";
    if (info.st_uid != ::geteuid() && info.st_uid != 0 && info.st_uid != ca_owner)
        return "belongs to another user";
    return "";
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
    const bool shared = mode == CaLockMode::kShared;
    const uid_t me = ::geteuid();
    struct stat ca {};
    const bool ca_exists = ::stat(ca_path.c_str(), &ca) == 0;
    const uid_t ca_owner = ca_exists ? ca.st_uid : me;
    auto refuse = [&](const std::string& why) {
        sink_print(errors, "unable to lock CA file %s: %s\n", ca_path.c_str(), why.c_str());
        return false;
    };

    // A lock file made by another user would be theirs to hold or to refuse to the
    // CA's owner: only the owner makes it, or root writing the CA for the owner (root
    // only reading another user's CA makes nothing there). O_NONBLOCK: a FIFO planted
    // there is opened and refused at once instead of waited on.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    const bool may_make = !ca_exists || ca_owner == me || (me == 0 && !shared);
    int fd = -1;
    bool made = false;
    int make_error = 0;
    if (may_make) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0600);
        made = fd >= 0;
        make_error = errno;
    }
    if (fd < 0 &&
        (!may_make || errno == EEXIST || errno == EACCES || errno == EROFS || errno == EPERM)) {
        fd = ::open(path.c_str(), O_RDWR | kFlags);
        // Sharing needs only reading: a reader of a CA it may read but not write.
        if (fd < 0 && shared && (errno == EACCES || errno == EROFS || errno == EPERM))
            fd = ::open(path.c_str(), O_RDONLY | kFlags);
    }
    if (fd < 0) {
        // A lock file that is not there: why it could not be made.
        const int error = errno == ENOENT && make_error != 0 ? make_error : errno;
        struct stat info;
        if (error == ELOOP && ::lstat(path.c_str(), &info) == 0)
            return refuse(path + " " + companion_file_problem(info, ca_owner));
        if (shared && (error == EACCES || error == EROFS || error == ENOENT || error == EPERM)) {
            // Nobody can write a CA where this reader can neither make nor open the
            // lock: a read-only place, or a CA of another user who never locked it.
            ca_path_ = ca_path;
            mode_ = mode;
            return true;
        }
        if (error == ENOENT && !may_make)
            return refuse(path + " is missing, and only the CA file's owner may make it");
        return refuse(path + ": " + std::strerror(error));
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return refuse(path + ": " + std::strerror(error));
    }
    if (std::string problem = companion_file_problem(info, ca_owner); !problem.empty()) {
        ::close(fd);
        return refuse(path + " " + problem);
    }
    const mode_t wanted = ca_companion_mode(ca_path);
    if (made) {
        // Exactly the CA's permissions, whatever the umask; the owner's and group of
        // the CA, so its owner can lock it and its readers read beside each other.
        bool given = ::fchmod(fd, wanted) == 0;
        if (given && ca_exists && me == 0 && ca_owner != 0)
            given = ::fchown(fd, ca_owner, ca.st_gid) == 0;
        else if (given && ca_exists && info.st_gid != ca.st_gid &&
                 ::fchown(fd, static_cast<uid_t>(-1), ca.st_gid) != 0)
            given = ::fchmod(fd, wanted & ~mode_t{0070}) == 0;  // our group is not the CA's
        if (!given) {
            const int error = errno;
            ::unlink(path.c_str());
            ::close(fd);
            return refuse(path + ": " + std::strerror(error));
        }
    } else if (info.st_uid == me && (info.st_mode & 07777 & ~wanted) != 0) {
        // One made more open before (by an older version): no more than the CA's now.
        ::fchmod(fd, info.st_mode & wanted);
    }

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::max(0.0, wait_seconds)));
    Clock::duration pause = std::chrono::milliseconds(2);
    const bool waits = wait_seconds > 0;
    bool intent = false;
    for (;;) {
        bool got = false;
        int failure = 0;
        if (!shared) {
            // A waiting writer holds the intent byte, so readers that come after it
            // wait behind it, and takes the lock as soon as the readers in it are out.
            if (lock_byte(fd, F_WRLCK, kLockByte) == 0)
                got = true;
            else if (!held_by_another(errno))
                failure = errno;
            else if (!intent && waits && lock_byte(fd, F_WRLCK, kIntentByte) == 0)
                intent = true;
            else if (!intent && waits && !held_by_another(errno))
                failure = errno;
        } else {
            // A reader comes in through the intent byte, which a waiting writer holds.
            if (!intent && lock_byte(fd, F_RDLCK, kIntentByte) == 0)
                intent = true;
            else if (!intent && !held_by_another(errno))
                failure = errno;
            if (intent && lock_byte(fd, F_RDLCK, kLockByte) == 0)
                got = true;
            else if (intent && !held_by_another(errno))
                failure = errno;
        }
        if (got) {
            if (intent) lock_byte(fd, F_UNLCK, kIntentByte);
            break;
        }
        if (failure != 0) {
            ::close(fd);
            return refuse(path + ": " + std::strerror(failure));
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            ::close(fd);  // lets go of the intent byte too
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
