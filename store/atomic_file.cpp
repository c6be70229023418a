#include "store/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include "store/file_ops.h"
#include "store/posix_io.h"

namespace {

constexpr const char* kTempInfix = ".tmp.";
constexpr size_t kTempSuffixLength = 12;
constexpr char kSuffixAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Twelve letters and digits from the system's random source. Rejection sampling
// keeps every letter equally likely. False only when the source fails.
bool random_suffix(std::string& out) {
    out.clear();
    constexpr unsigned kAlphabetSize = sizeof kSuffixAlphabet - 1;
    constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;
    while (out.size() < kTempSuffixLength) {
        unsigned char bytes[32];
        ssize_t n = retry_eintr([&] { return ::getrandom(bytes, sizeof bytes, 0); });
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n && out.size() < kTempSuffixLength; ++i)
            if (bytes[i] < kLimit) out += kSuffixAlphabet[bytes[i] % kAlphabetSize];
    }
    return true;
}

thread_local DirectorySyncScope* t_sync_scope = nullptr;

std::mutex g_sync_warnings_mutex;
std::vector<std::string> g_sync_warnings;

// A rename is made durable by its directory's sync. Should that fail, the file is in
// place all the same (the change it carries is done and stays reported done), but a
// power cut could still take its new name back: the user is told so.
void sync_directory_now(const std::string& dir) {
    const int error = fileops::sync_directory(dir);
    if (error == 0) return;
    std::lock_guard<std::mutex> lock(g_sync_warnings_mutex);
    g_sync_warnings.push_back("cannot sync directory " + dir + ": " + std::strerror(error) +
                              "; the files just put in it are in place, but a power cut "
                              "may lose their new names");
}

std::string base_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

}  // namespace

std::string directory_of(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

PendingFile::~PendingFile() {
    discard();
}

bool PendingFile::create(const std::string& target, mode_t mode) {
    discard();
    target_ = target;
    committed_ = false;
    written_ = 0;
    failed_ = Step::kNone;
    const std::string dir = directory_of(target);
    const std::string prefix = (dir == "." && target.find('/') == std::string::npos)
                                   ? target
                                   : dir + "/" + base_name(target);
    std::string suffix;
    for (int attempt = 0; attempt < 32; ++attempt) {
        if (!random_suffix(suffix)) {
            error_ = errno ? errno : EIO;
            break;
        }
        temp_ = prefix + kTempInfix + suffix;
        fd_ = fileops::files().open(temp_.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) break;
        error_ = errno;
        if (errno != EEXIST) break;
    }
    // Held until the file is closed, so that a run that clears our leftovers beside the
    // target leaves this one alone: it is not left over while its writer lives.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX | LOCK_NB);
    if (fd_ < 0) {
        failed_ = Step::kCreate;
        temp_.clear();
        return false;
    }
    // Created 0600 and kept so while it is written: until it takes its name, what it
    // holds is for nobody else (an issued certificate may still be taken back). The
    // final bits are set in finish().
    mode_ = mode;
    return true;
}

bool PendingFile::write(const void* data, size_t size) {
    if (fd_ < 0) return false;
    if (!fileops::write_all(fd_, data, size)) {
        error_ = errno;
        failed_ = Step::kWrite;
        return false;
    }
    written_ += static_cast<long long>(size);
    return true;
}

bool PendingFile::finish() {
    if (fd_ < 0) return false;
    fileops::FileSystem& fs = fileops::files();
    bool ok = mode_ == 0600 || fs.fchmod(fd_, mode_) == 0;
    // Sync 1 of a replaced file: its content on disk before the rename can give it the
    // name, or a crash could leave the name on an empty file.
    if (ok) ok = fs.fsync(fd_) == 0;
    if (!ok) error_ = errno;
    if (fs.close(fd_) != 0 && ok) {
        ok = false;
        error_ = errno;
    }
    fd_ = -1;
    if (!ok) failed_ = Step::kFinish;
    return ok;
}

bool PendingFile::commit(bool no_replace) {
    if (temp_.empty() || fd_ >= 0 || committed_) return false;
    fileops::FileSystem& fs = fileops::files();
    int rc;
    if (no_replace) {
        rc = fs.rename(temp_.c_str(), target_.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a hard link never replaces either.
            rc = fs.link(temp_.c_str(), target_.c_str());
            if (rc == 0) fs.unlink(temp_.c_str());
        }
    } else {
        rc = fs.rename(temp_.c_str(), target_.c_str(), 0);
    }
    if (rc != 0) {
        error_ = errno;
        failed_ = Step::kCommit;
        return false;
    }
    committed_ = true;
    // Sync 2 of a replaced file: the new name itself, so that a command that reported
    // the file written is not undone by a crash after it.
    sync_directory(directory_of(target_));
    return true;
}

void PendingFile::discard() {
    if (fd_ >= 0) {
        fileops::files().close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty() && !committed_) fileops::files().unlink(temp_.c_str());
    temp_.clear();
}

std::string PendingFile::describe_error() const {
    const char* reason = std::strerror(error_);
    switch (failed_) {
        case Step::kCreate:
            return "cannot create a file in " + directory_of(target_) + ": " + reason;
        case Step::kWrite:
        case Step::kFinish:
            return "cannot write " + (temp_.empty() ? target_ : temp_) + ": " + reason;
        case Step::kCommit:
            return "cannot put the new file in place at " + target_ + ": " + reason;
        case Step::kNone:
            break;
    }
    return "cannot write " + target_;
}

bool replace_file_with(const std::string& path, mode_t mode,
                       const std::function<bool(PendingFile&)>& produce, std::string* failure) {
    PendingFile file;
    bool ok = file.create(path, mode) && produce(file) && file.finish() && file.commit();
    if (!ok && failure) *failure = file.describe_error();
    return ok;
}

bool replace_file_contents(const std::string& path, std::string_view bytes, mode_t mode) {
    return replace_file_with(
        path, mode, [bytes](PendingFile& file) { return file.write(bytes.data(), bytes.size()); });
}

mode_t file_mode_for_new(mode_t base) {
    // The umask is read from the process's status, since umask() can only be read by
    // setting it, which would race with other threads creating files.
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    bool found = false;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
            found = true;
            break;
        }
    }
    if (!found) {
        mask = ::umask(022);
        ::umask(mask);
    }
    return base & ~mask & 07777;
}

bool is_temporary_name_of(const std::string& name, const std::string& base) {
    const std::string prefix = base + kTempInfix;
    if (name.size() != prefix.size() + kTempSuffixLength || name.compare(0, prefix.size(), prefix))
        return false;
    return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(), [](char c) {
        return std::strchr(kSuffixAlphabet, c) != nullptr && c != '\0';
    });
}

void remove_stale_temporaries(const std::string& target, const std::vector<std::string>& also_for) {
    const std::string dir = directory_of(target);
    std::vector<std::string> bases = also_for;
    bases.push_back(base_name(target));
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return;
    const uid_t me = ::geteuid();
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        bool ours = std::any_of(bases.begin(), bases.end(), [&](const std::string& base) {
            return is_temporary_name_of(name, base);
        });
        if (!ours) continue;
        struct stat info;
        if (::fstatat(::dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != me) continue;
        // One that a living writer still holds open (this process's too) is not left over.
        int fd = ::openat(::dirfd(listing), name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(::dirfd(listing), name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(listing);
}

std::optional<std::string> follow_links(const std::string& path) {
    std::string current = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat info;
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        std::vector<char> buffer(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
        ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
        if (n < 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
        std::string link(buffer.data(), static_cast<size_t>(n));
        if (link.empty()) return std::nullopt;
        current = link[0] == '/' ? link : directory_of(current) + "/" + link;
    }
    return std::nullopt;
}

void sync_directory(const std::string& directory) {
    DirectorySyncScope* scope = t_sync_scope;
    if (!scope) return sync_directory_now(directory);
    auto& dirs = scope->directories_;
    if (std::find(dirs.begin(), dirs.end(), directory) == dirs.end()) dirs.push_back(directory);
}

DirectorySyncScope::DirectorySyncScope() : outer_(t_sync_scope) {
    t_sync_scope = this;
}

DirectorySyncScope::~DirectorySyncScope() {
    sync();
    t_sync_scope = outer_;
}

void DirectorySyncScope::sync() {
    // One directory under two spellings ("." and its full path) is synced once.
    std::vector<std::pair<dev_t, ino_t>> done;
    for (const std::string& dir : directories_) {
        struct stat info {};
        if (::stat(dir.c_str(), &info) == 0) {
            const std::pair<dev_t, ino_t> id{info.st_dev, info.st_ino};
            if (std::find(done.begin(), done.end(), id) != done.end()) continue;
            done.push_back(id);
        }
        sync_directory_now(dir);
    }
    directories_.clear();
}

std::vector<std::string> take_directory_sync_warnings() {
    std::lock_guard<std::mutex> lock(g_sync_warnings_mutex);
    return std::exchange(g_sync_warnings, {});
}

long long secure_file_directory_syncs() {
    return fileops::directory_syncs();
}
