/*
 * Wraps the real file calls so that each change counts down towards an armed failure or process
 * exit, and records what a power cut would have to undo. Before the first unsynced write or
 * truncation of a regular file, track_data reads its on-disk bytes through a second descriptor.
 * open, rename, link and unlink append name entries keyed by the parent directory's device and
 * inode. A successful fsync or fdatasync drops a file's snapshot, or a directory's entries and
 * their stash links. power_cut restores snapshots, undoes entries newest first, then calls forget.
 */
#include "fault_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace testfs {

namespace {

// A bare file name has an empty parent path, so "." stands in: "log" gives ".", "a/log" gives "a".
std::string parent_of(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

// Uses pread from offset 0, so the descriptor's file position is not moved; stops at end of file
// or on the first error and returns what was read so far.
std::string read_all(int fd) {
    std::string out;
    char buffer[65536];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

// Writes from offset 0 and carries on after short writes; a zero or negative return ends the loop.
void write_whole(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

FaultFiles::FaultFiles(std::string stash) : stash_(std::move(stash)) {}

FaultFiles::~FaultFiles() {
    forget();
}

// reached_ is cleared so reached() reports on this arming only.
void FaultFiles::arm(long nth, int error, PowerCut cut) {
    countdown_ = nth;
    error_ = error;
    cut_ = cut;
    reached_ = false;
}

// Counts every change; a countdown of 0 or below means disarmed. After arm(3, ...), the first call
// takes it to 2 and the second to 1, both going ahead; the third reaches 0 and fires. A fired
// countdown stays 0, so later changes go ahead. partial runs first in both outcomes, so a failed
// or interrupted write leaves its half behind.
template <class Partial>
int FaultFiles::fault(Partial&& partial) {
    ++changes_;
    if (countdown_ <= 0 || --countdown_ > 0) return 0;
    countdown_ = 0;
    reached_ = true;
    partial();
    if (error_ == 0) {
        power_cut(cut_);
        ::_exit(kCrashExitCode);
    }
    return error_;
}

// For changes that leave nothing partial behind.
int FaultFiles::fault() {
    return fault([] {});
}

// Naming the parent by device and inode lets an entry match the descriptor later given to fsync,
// however the path was spelled.
FaultFiles::Key FaultFiles::dir_key(const std::string& path) {
    struct stat st {};
    if (::stat(parent_of(path).c_str(), &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
}

// Keeps what is on disk of the file behind fd before its first unsynced change.
void FaultFiles::track_data(int fd) {
    if (stash_.empty()) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const Key key{st.st_dev, st.st_ino};
    // Only the first change since the last sync is snapshotted; a later one would capture bytes
    // that were never on disk.
    if (unsynced_.count(key)) return;
    // A descriptor opened through /proc/self/fd stays usable for restoring after the caller closes
    // its own.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    Unsynced u;
    u.fd = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (u.fd < 0) return;
    u.durable = read_all(u.fd);
    unsynced_.emplace(key, std::move(u));
}

// A directory's sync drops the entries made in it and deletes their stash links; a file's sync
// closes and drops its snapshot.
void FaultFiles::synced(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const Key key{st.st_dev, st.st_ino};
    if (S_ISDIR(st.st_mode)) {
        // Every name made or removed in it is on disk now.
        auto end = std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
            if (e.dir != key) return false;
            if (!e.stash.empty()) ::unlink(e.stash.c_str());
            return true;
        });
        entries_.erase(end, entries_.end());
        return;
    }
    auto it = unsynced_.find(key);
    if (it == unsynced_.end()) return;
    ::close(it->second.fd);
    unsynced_.erase(it);
}

// A hard link to what path names now, kept for a power cut to restore; empty when
// path names nothing (or no stash was given).
std::string FaultFiles::stash_of(const std::string& path) {
    if (stash_.empty()) return {};
    struct stat st {};
    // lstat keeps a symlink as itself; directories are skipped.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
    // The pid and a running count make each stash name distinct within the stash directory.
    std::string name =
        stash_ + "/" + std::to_string(::getpid()) + "." + std::to_string(++stash_count_);
    if (::link(path.c_str(), name.c_str()) != 0) return {};
    return name;
}

// The change counts only when lstat shows the file does not yet exist; opening an existing file is
// not a change.
int FaultFiles::open(const char* path, int flags, mode_t mode) {
    const bool creating = (flags & O_CREAT) != 0;
    struct stat st {};
    const bool existed = ::lstat(path, &st) == 0;
    if (creating && !existed) {
        if (int e = fault()) {
            errno = e;
            return -1;
        }
    }
    int fd = SystemFileSystem::open(path, flags, mode);
    // A new file is recorded as a created name, and its snapshot is its empty content.
    if (fd >= 0 && creating && !existed && !stash_.empty()) {
        entries_.push_back({Entry::kCreate, dir_key(path), path, {}, {}});
        track_data(fd);  // nothing of it is on disk yet
    }
    if (fd >= 0 && (flags & O_TRUNC) && existed) track_data(fd);
    return fd;
}

// Routed through pwrite at the current position, so it is counted, snapshotted and budgeted like
// pwrite; the position then moves past the written bytes. When lseek fails, the plain write runs
// without any of these.
ssize_t FaultFiles::write(int fd, const void* data, size_t size) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return SystemFileSystem::write(fd, data, size);
    ssize_t n = pwrite(fd, data, size, at);
    if (n > 0) ::lseek(fd, at + n, SEEK_SET);
    return n;
}

ssize_t FaultFiles::pwrite(int fd, const void* data, size_t size, off_t offset) {
    track_data(fd);
    // On the fault, a 10-byte write leaves 5 bytes at offset.
    if (int e = fault([&] { SystemFileSystem::pwrite(fd, data, size / 2, offset); })) {
        errno = e;
        return -1;
    }
    // With a budget of 100, a 60-byte write goes through and leaves 40; the next 60-byte write is
    // cut to 40 and leaves 0; the one after that fails with budget_error_.
    if (write_budget_ >= 0) {
        if (write_budget_ == 0) {
            errno = budget_error_;
            return -1;
        }
        size = std::min<size_t>(size, static_cast<size_t>(write_budget_));
        write_budget_ -= static_cast<long long>(size);
    }
    return SystemFileSystem::pwrite(fd, data, size, offset);
}

// Counted even when the fault fires; synced runs only after success, so a failed sync leaves the
// data undoable.
int FaultFiles::fsync(int fd) {
    ++syncs_;
    if (int e = fault()) {
        errno = e;
        return -1;
    }
    int rc = SystemFileSystem::fsync(fd);
    if (rc == 0) synced(fd);
    return rc;
}

int FaultFiles::fdatasync(int fd) {
    ++syncs_;
    if (int e = fault()) {
        errno = e;
        return -1;
    }
    int rc = SystemFileSystem::fdatasync(fd);
    if (rc == 0) synced(fd);
    return rc;
}

int FaultFiles::ftruncate(int fd, off_t size) {
    track_data(fd);
    if (int e = fault()) {
        errno = e;
        return -1;
    }
    return SystemFileSystem::ftruncate(fd, size);
}

int FaultFiles::rename(const char* from, const char* to, unsigned flags) {
    if (int e = fault()) {
        errno = e;
        return -1;
    }
    // Taken before the rename, while to still names the file it is about to replace.
    std::string stash = stash_of(to);
    int rc = SystemFileSystem::rename(from, to, flags);
    if (rc != 0) {
        // errno is saved because the unlink of the stash can overwrite it.
        const int error = errno;
        if (!stash.empty()) ::unlink(stash.c_str());
        errno = error;
        return rc;
    }
    if (!stash_.empty()) entries_.push_back({Entry::kRename, dir_key(to), to, from, stash});
    return 0;
}

int FaultFiles::link(const char* from, const char* to) {
    if (int e = fault()) {
        errno = e;
        return -1;
    }
    int rc = SystemFileSystem::link(from, to);
    // Nothing is stashed, since a successful link only makes a new name.
    if (rc == 0 && !stash_.empty()) entries_.push_back({Entry::kCreate, dir_key(to), to, {}, {}});
    return rc;
}

int FaultFiles::unlink(const char* path) {
    if (int e = fault()) {
        errno = e;
        return -1;
    }
    std::string stash = stash_of(path);
    const Key dir = dir_key(path);
    int rc = SystemFileSystem::unlink(path);
    if (rc != 0) {
        const int error = errno;
        if (!stash.empty()) ::unlink(stash.c_str());
        errno = error;
        return rc;
    }
    if (!stash_.empty()) entries_.push_back({Entry::kUnlink, dir, path, {}, stash});
    return 0;
}

// Data is restored first, then names are undone newest first. Creating a and renaming it to b is
// undone by moving b back to a and then unlinking a.
void FaultFiles::power_cut(PowerCut cut) {
    if (cut == PowerCut::kNone) return;
    for (auto& [key, u] : unsynced_) {
        std::string bytes = u.durable;
        if (cut == PowerCut::kKeepOverwrites) {
            // What was written over bytes on disk stays; what the file grew by goes.
            std::string now = read_all(u.fd);
            if (now.size() < bytes.size()) now += bytes.substr(now.size());
            bytes = now.substr(0, u.durable.size());
        }
        ::ftruncate(u.fd, 0);
        write_whole(u.fd, bytes);
        ::ftruncate(u.fd, static_cast<off_t>(bytes.size()));
    }
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        switch (it->kind) {
            case Entry::kCreate:
                ::unlink(it->path.c_str());
                break;
            case Entry::kRename:
                ::rename(it->path.c_str(), it->from.c_str());
                if (!it->stash.empty()) ::link(it->stash.c_str(), it->path.c_str());
                break;
            case Entry::kUnlink:
                if (!it->stash.empty()) ::link(it->stash.c_str(), it->path.c_str());
                break;
        }
    }
    forget();
}

// Only the bookkeeping goes: snapshot descriptors are closed and stash links deleted, while the
// files themselves are left as they are.
void FaultFiles::forget() {
    for (auto& [key, u] : unsynced_) ::close(u.fd);
    unsynced_.clear();
    for (const Entry& e : entries_)
        if (!e.stash.empty()) ::unlink(e.stash.c_str());
    entries_.clear();
}

}  // namespace testfs
