#include "store/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "store/file_ops.h"
#include "store/posix_io.h"

namespace {

std::string base_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// The directory of path with every link and "." or ".." resolved; empty when it does
// not exist.
std::string real_directory(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(directory_of(path).c_str(), buffer)) return {};
    return buffer;
}

bool write_fd(int fd, const char* data, size_t size, int& error) {
    while (size > 0) {
        ssize_t n = retry_eintr([&] { return ::write(fd, data, size); });
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A directory that users other than its owner may write into: there, anybody may
// have put a file or a link under a name we are about to use.
bool others_may_write(const std::string& dir) {
    struct stat info;
    return ::stat(dir.c_str(), &info) == 0 && (info.st_mode & 0022) != 0;
}

// The name a symbolic link at path points to, relative to path's directory.
std::optional<std::string> link_step(const std::string& path, const struct stat& info) {
    std::vector<char> buffer(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
    std::string link(buffer.data(), static_cast<size_t>(n));
    return link[0] == '/' ? link : directory_of(path) + "/" + link;
}

constexpr const char* kPlantedLine =
    "%s was put there by another user (uid %u) in a directory that others can write to\n";

}  // namespace

bool planted_by_another_user(const std::string& path, const struct stat& info) {
    if (info.st_uid == ::geteuid() || info.st_uid == 0) return false;
    return others_may_write(directory_of(path));
}

const char* file_kind_text(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return "a regular file";
        case S_IFDIR:
            return "a directory";
        case S_IFIFO:
            return "a FIFO";
        case S_IFCHR:
        case S_IFBLK:
            return "a device";
        case S_IFLNK:
            return "a symbolic link";
        case S_IFSOCK:
            return "a socket";
    }
    return "not a regular file";
}

std::vector<std::string> own_temporaries(const std::string& target) {
    std::vector<std::string> found;
    const std::string dir = directory_of(target);
    const std::string base = base_name(target);
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return found;
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!is_temporary_name_of(name, base)) continue;
        struct stat info;
        if (::fstatat(::dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) found.push_back(dir + "/" + name);
    }
    ::closedir(listing);
    std::sort(found.begin(), found.end());
    return found;
}

bool take_name_no_replace(const std::string& from, const std::string& target) {
    fileops::FileSystem& fs = fileops::files();
    // A killed writer may have left the bytes unsynced: they must be on disk before
    // the name makes them the file.
    const int fd = fs.open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool synced = fs.fsync(fd) == 0;
    const int error = errno;
    fs.close(fd);
    if (!synced) {
        errno = error;
        return false;
    }
    int rc = fs.rename(from.c_str(), target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the flag: a hard link never replaces either.
        rc = fs.link(from.c_str(), target.c_str());
        if (rc == 0) fs.unlink(from.c_str());
    }
    if (rc != 0) return false;
    sync_directory(directory_of(target));
    return true;
}

bool output_is_guarded(const std::string& path, const std::vector<std::string>& guarded) {
    std::optional<std::string> target = follow_links(path);
    if (!target) return false;
    struct stat out_info;
    const bool exists = ::stat(target->c_str(), &out_info) == 0;
    const std::string out_dir = real_directory(*target);
    const std::string out_name = base_name(*target);
    for (const std::string& file : guarded) {
        if (file.empty()) continue;
        struct stat info;
        if (exists && ::stat(file.c_str(), &info) == 0 && info.st_dev == out_info.st_dev &&
            info.st_ino == out_info.st_ino)
            return true;
        std::optional<std::string> guarded_target = follow_links(file);
        const std::string& g = guarded_target ? *guarded_target : file;
        if (out_dir.empty() || real_directory(g) != out_dir) continue;
        const std::string name = base_name(g);
        if (out_name == name || is_temporary_name_of(out_name, name)) return true;
    }
    return false;
}

OutputFile::~OutputFile() {
    discard();
}

namespace {

// What open() found at a path that passed its refusals.
struct OutputTarget {
    std::string path;  // links followed
    bool exists = false;
    struct stat info {};
};

// The refusals of OutputFile::open; none with the line in errors.
std::optional<OutputTarget> output_target(const std::string& path, const OutputPolicy& policy,
                                          ErrorSink* errors) {
    if (path.empty()) {
        sink_print(errors, "no output file name\n");
        return std::nullopt;
    }
    std::optional<std::string> target = follow_links(path);
    if (!target) {
        sink_print(errors, "%s: too many levels of symbolic links\n", path.c_str());
        return std::nullopt;
    }
    OutputTarget out;
    out.path = *target;
    if (output_is_guarded(path, policy.guarded)) {
        sink_print(errors, kOutputGuardedLine, path.c_str());
        return std::nullopt;
    }
    // What another user put in a shared directory is neither followed nor written:
    // the path itself, each link on the way and the file at the end.
    std::string step = path;
    for (int depth = 0; depth <= 40; ++depth) {
        struct stat info;
        if (::lstat(step.c_str(), &info) != 0) break;
        if (planted_by_another_user(step, info)) {
            sink_print(errors, kPlantedLine, step.c_str(), static_cast<unsigned>(info.st_uid));
            return std::nullopt;
        }
        if (!S_ISLNK(info.st_mode)) break;
        std::optional<std::string> next = link_step(step, info);
        if (!next) break;
        step = *next;
    }
    out.exists = ::stat(out.path.c_str(), &out.info) == 0;
    if (!out.exists && errno != ENOENT) {
        sink_print(errors, "%s: %s\n", out.path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    if (out.exists && (S_ISFIFO(out.info.st_mode) || S_ISCHR(out.info.st_mode))) {
        if (policy.direct_allowed) return out;
        sink_print(errors, "%s is %s, not a regular file\n", out.path.c_str(),
                   file_kind_text(out.info.st_mode));
        return std::nullopt;
    }
    if (out.exists && !S_ISREG(out.info.st_mode)) {
        sink_print(errors, "%s is not a regular file\n", out.path.c_str());
        return std::nullopt;
    }
    if (out.exists && !policy.replace_existing) {
        sink_print(errors, "%s already exists\n", out.path.c_str());
        return std::nullopt;
    }
    return out;
}

}  // namespace

bool output_check(const std::string& path, const OutputPolicy& policy, ErrorSink* errors) {
    if (policy.dash_is_stdout && path == "-") return true;
    return output_target(path, policy, errors).has_value();
}

bool OutputFile::open(const std::string& path, const OutputPolicy& policy, ErrorSink* errors) {
    discard();
    kind_ = Kind::kNone;
    replace_existing_ = policy.replace_existing;
    if (policy.dash_is_stdout && path == "-") {
        path_ = path;
        kind_ = Kind::kStdout;
        return true;
    }
    std::optional<OutputTarget> target = output_target(path, policy, errors);
    if (!target) return false;
    path_ = target->path;
    if (target->exists && (S_ISFIFO(target->info.st_mode) || S_ISCHR(target->info.st_mode))) {
        // Opened now, without waiting: a FIFO that nobody reads would otherwise hold the
        // CA locked until somebody did. ENXIO is the kernel's "no reader".
        direct_fd_ = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (direct_fd_ < 0) {
            if (errno == ENXIO)
                sink_print(errors, "%s is a FIFO that no program is reading\n", path_.c_str());
            else
                sink_print(errors, "%s: %s\n", path_.c_str(), std::strerror(errno));
            return false;
        }
        struct stat info;
        if (::fstat(direct_fd_, &info) != 0 || info.st_dev != target->info.st_dev ||
            info.st_ino != target->info.st_ino) {
            sink_print(errors, "%s changed while it was opened\n", path_.c_str());
            discard();
            return false;
        }
        // The bytes are written blocking: a reader that stops reading holds the write,
        // which SIGINT and SIGTERM end as they end the program.
        ::fcntl(direct_fd_, F_SETFL, ::fcntl(direct_fd_, F_GETFL) & ~O_NONBLOCK);
        kind_ = Kind::kDirect;
        return true;
    }
    // What a killed run of ours left for this name: a certificate's file is written only
    // after its record, so such a leftover is never a certificate the CA does not know.
    remove_stale_temporaries(path_);
    mode_t mode = 0600;
    if (!policy.private_file)
        mode = target->exists ? (target->info.st_mode & 07777) : file_mode_for_new();
    if (!pending_.create(path_, mode)) {
        sink_print(errors, "%s\n", pending_.describe_error().c_str());
        return false;
    }
    kind_ = Kind::kReplace;
    return true;
}

bool OutputFile::write(const void* data, size_t size) {
    switch (kind_) {
        case Kind::kReplace:
            return pending_.write(data, size);
        case Kind::kDirect:
        case Kind::kStdout: {
            // Grown by hand so that no copy of the bytes is left in freed memory.
            if (buffer_.size() + size > buffer_.capacity()) {
                std::string bigger;
                bigger.reserve(std::max(buffer_.capacity() * 2, buffer_.size() + size));
                bigger.append(buffer_);
                OPENSSL_cleanse(buffer_.data(), buffer_.size());
                buffer_.swap(bigger);
            }
            buffer_.append(static_cast<const char*>(data), size);
            return true;
        }
        case Kind::kNone:
            break;
    }
    return false;
}

bool OutputFile::finish() {
    if (kind_ == Kind::kReplace) return pending_.finish();
    return kind_ != Kind::kNone;
}

bool OutputFile::deliver() {
    bool ok = false;
    switch (kind_) {
        case Kind::kReplace:
            ok = pending_.commit(!replace_existing_);
            break;
        case Kind::kStdout:
            ok = write_fd(STDOUT_FILENO, buffer_.data(), buffer_.size(), error_);
            break;
        case Kind::kDirect: {
            // A reader that went away gives EPIPE, and so a failed delivery, instead of
            // ending the program with the certificate recorded. Only SIGPIPE is held.
            sigset_t pipe_only, previous;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
            ok = write_fd(direct_fd_, buffer_.data(), buffer_.size(), error_);
            if (!ok && error_ == EPIPE && !sigismember(&previous, SIGPIPE)) {
                const struct timespec now {};
                ::sigtimedwait(&pipe_only, nullptr, &now);
            }
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            if (::close(direct_fd_) != 0 && ok) {
                error_ = errno;
                ok = false;
            }
            direct_fd_ = -1;
            break;
        }
        case Kind::kNone:
            break;
    }
    direct_failed_ = !ok && kind_ != Kind::kReplace;
    if (ok) {
        kind_ = Kind::kNone;
    }
    OPENSSL_cleanse(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
}

void OutputFile::discard() {
    pending_.discard();
    if (direct_fd_ >= 0) ::close(direct_fd_);
    direct_fd_ = -1;
    OPENSSL_cleanse(buffer_.data(), buffer_.size());
    buffer_.clear();
    kind_ = Kind::kNone;
}

std::string OutputFile::describe_error() const {
    if (direct_failed_) return "cannot write " + path_ + ": " + std::strerror(error_);
    return pending_.describe_error();
}
