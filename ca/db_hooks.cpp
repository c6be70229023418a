// The library's file calls, replaced by the file layer's so that every write of a
// database file passes its journal. The only file that includes the library's native
// header: it and the 1.85 interface header both define DB.
#include "ca/db_hooks.h"

#include <db.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <unordered_map>

#include "ca/db_journal.h"
#include "store/file_ops.h"

namespace dbjournal {

namespace {

using fileops::files;
using fileops::pwrite_all;

std::mutex g_bound_mutex;
std::unordered_map<int, Journal*> g_bound;
thread_local Journal* t_binding = nullptr;

Journal* bound(int fd) {
    std::lock_guard<std::mutex> lock(g_bound_mutex);
    auto it = g_bound.find(fd);
    return it == g_bound.end() ? nullptr : it->second;
}

int hook_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    int fd = files().open(path, flags, mode);
    if (fd >= 0 && t_binding && t_binding->db_path() == path) t_binding->bind(fd);
    return fd;
}

int hook_close(int fd) {
    if (Journal* j = bound(fd)) j->release(fd);
    return files().close(fd);
}

// Every page the library reads from a database file is shown to its journal's
// observer first, which may refuse it (ca/page_guard.h). The library reads pages with
// pread; when that fails or comes short it tries again with a seek and a plain read,
// which the seek hook refuses for a page just refused. (A read hook would see those
// too, but with one set the library takes every short read for a failure, so that an
// empty file could no longer become a new database.)
ssize_t hook_pread(int fd, void* data, size_t size, off_t offset) {
    if (Journal* j = bound(fd)) return j->read(fd, data, size, offset);
    return files().pread(fd, data, size, offset);
}

int hook_seek(int fd, off_t offset, int whence) {
    Journal* j = bound(fd);
    if (j && whence == SEEK_SET && j->refused(offset)) {
        errno = EIO;
        return -1;
    }
    return ::lseek(fd, offset, whence) < 0 ? -1 : 0;
}

// The library takes a short count for a failure, so a plain write is completed.
ssize_t hook_pwrite(int fd, const void* data, size_t size, off_t offset) {
    if (Journal* j = bound(fd)) return j->write(fd, data, size, offset);
    return pwrite_all(fd, data, size, offset) ? static_cast<ssize_t>(size) : -1;
}

// With a write function set the library always seeks and writes (a failed pwrite
// would otherwise be retried with the system's own write, past the journal).
ssize_t hook_write(int fd, const void* data, size_t size) {
    Journal* j = bound(fd);
    off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0) return -1;
    ssize_t n = j ? j->write(fd, data, size, offset)
                  : (pwrite_all(fd, data, size, offset) ? static_cast<ssize_t>(size) : -1);
    if (n > 0 && ::lseek(fd, offset + n, SEEK_SET) < 0) return -1;
    return n;
}

// The library's own choice without a hook is fdatasync.
int hook_fsync(int fd) {
    if (Journal* j = bound(fd)) return j->sync(fd);
    return files().fdatasync(fd);
}

int hook_ftruncate(int fd, off_t size) {
    if (Journal* j = bound(fd)) return j->truncate(fd, size);
    return files().ftruncate(fd, size);
}

// A new database file is made under a temporary name and renamed into place.
int hook_rename(const char* from, const char* to) {
    return files().rename(from, to, 0);
}

int hook_unlink(const char* path) {
    return files().unlink(path);
}

void ignore_library_line(const DB_ENV*, const char*, const char*) {}
void ignore_library_message(const DB_ENV*, const char*) {}

}  // namespace

void install_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        db_env_set_func_open(hook_open);
        db_env_set_func_close(hook_close);
        db_env_set_func_pread(hook_pread);
        db_env_set_func_seek(hook_seek);
        db_env_set_func_pwrite(hook_pwrite);
        db_env_set_func_write(hook_write);
        db_env_set_func_fsync(hook_fsync);
        db_env_set_func_ftruncate(hook_ftruncate);
        db_env_set_func_rename(hook_rename);
        db_env_set_func_unlink(hook_unlink);
    });
}

void quiet_library(void* native) {
    auto* db = static_cast<::DB*>(native);
    if (!db) return;
    db->set_errcall(db, ignore_library_line);
    db->set_msgcall(db, ignore_library_message);
}

// The binding of the library's descriptors to their journal lives with the hooks
// that look it up.

Journal::~Journal() {
    std::lock_guard<std::mutex> lock(g_bound_mutex);
    for (int fd : fds_) g_bound.erase(fd);
    // A transaction still open stays hot on disk, for recover().
    if (journal_fd_ >= 0) files().close(journal_fd_);
}

Journal::BindScope::BindScope(Journal& journal) : previous_(t_binding) {
    t_binding = &journal;
}
Journal::BindScope::~BindScope() {
    t_binding = previous_;
}

void Journal::bind(int fd) {
    std::lock_guard<std::mutex> lock(g_bound_mutex);
    g_bound[fd] = this;
    fds_.push_back(fd);
}

void Journal::release(int fd) {
    // What the library wrote through this descriptor must be on disk before commit.
    if (unsynced_ && !dropping_ && failure_ == 0) sync(fd);
    std::lock_guard<std::mutex> lock(g_bound_mutex);
    g_bound.erase(fd);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
}

void library_version(int* major, int* minor, int* patch) {
    db_version(major, minor, patch);
}

}  // namespace dbjournal
