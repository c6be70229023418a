#include "store/output_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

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
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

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
    out.exists = ::stat(out.path.c_str(), &out.info) == 0;
    if (!out.exists && errno != ENOENT) {
        sink_print(errors, "%s: %s\n", out.path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    if (out.exists && (S_ISFIFO(out.info.st_mode) || S_ISCHR(out.info.st_mode))) return out;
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
        case Kind::kReplace: return pending_.write(data, size);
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
        case Kind::kNone: break;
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
        case Kind::kReplace: ok = pending_.commit(!replace_existing_); break;
        case Kind::kStdout: ok = write_fd(STDOUT_FILENO, buffer_.data(), buffer_.size(), error_); break;
        case Kind::kDirect: {
            int fd = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) {
                error_ = errno;
                break;
            }
            ok = write_fd(fd, buffer_.data(), buffer_.size(), error_);
            if (::close(fd) != 0 && ok) {
                error_ = errno;
                ok = false;
            }
            break;
        }
        case Kind::kNone: break;
    }
    direct_failed_ = !ok && kind_ != Kind::kReplace;
    if (ok) kind_ = Kind::kNone;
    OPENSSL_cleanse(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
}

void OutputFile::discard() {
    pending_.discard();
    OPENSSL_cleanse(buffer_.data(), buffer_.size());
    buffer_.clear();
    kind_ = Kind::kNone;
}

std::string OutputFile::describe_error() const {
    if (direct_failed_) return "cannot write " + path_ + ": " + std::strerror(error_);
    return pending_.describe_error();
}
