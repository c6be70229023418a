/*
 * Routes every file operation through a replaceable FileSystem, held in an atomic pointer that
 * defaults to a SystemFileSystem forwarding straight to the system calls. The helpers look up
 * files() on each call, so a test's replacement takes effect for all later operations. They add
 * EINTR retries and loops over short counts, and sync_directory also counts the syncs it makes.
 */
#include "store/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "store/posix_io.h"

namespace fileops {

int SystemFileSystem::open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
int SystemFileSystem::close(int fd) {
    return ::close(fd);
}
ssize_t SystemFileSystem::read(int fd, void* data, size_t size) {
    return ::read(fd, data, size);
}
ssize_t SystemFileSystem::pread(int fd, void* data, size_t size, off_t offset) {
    return ::pread(fd, data, size, offset);
}
ssize_t SystemFileSystem::write(int fd, const void* data, size_t size) {
    return ::write(fd, data, size);
}
ssize_t SystemFileSystem::pwrite(int fd, const void* data, size_t size, off_t offset) {
    return ::pwrite(fd, data, size, offset);
}
int SystemFileSystem::fsync(int fd) {
    return ::fsync(fd);
}
int SystemFileSystem::fdatasync(int fd) {
    return ::fdatasync(fd);
}
int SystemFileSystem::ftruncate(int fd, off_t size) {
    return ::ftruncate(fd, size);
}
int SystemFileSystem::fchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
int SystemFileSystem::rename(const char* from, const char* to, unsigned flags) {
    // With no flags this is a plain rename; otherwise renameat2, where AT_FDCWD makes relative
    // paths resolve against the working directory as rename's do.
    if (flags == 0) return ::rename(from, to);
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}
int SystemFileSystem::link(const char* from, const char* to) {
    return ::link(from, to);
}
int SystemFileSystem::unlink(const char* path) {
    return ::unlink(path);
}

namespace {

SystemFileSystem g_system;
// Release on store and acquire on load make a test's FileSystem, built before set_files, fully
// visible to threads that then call files().
std::atomic<FileSystem*> g_current{&g_system};
std::atomic<long long> g_directory_syncs{0};

}  // namespace

FileSystem& files() {
    return *g_current.load(std::memory_order_acquire);
}

int close_file(int fd) {
    return files().close(fd);
}

void set_files(FileSystem* fs) {
    g_current.store(fs ? fs : &g_system, std::memory_order_release);
}

namespace {

// Moves all of size bytes through step(pointer, count, offset), one call after another
// until done; false with errno (EIO when a call moves nothing without saying why).
template <class Byte, class Step>
bool move_all(Byte* p, size_t size, off_t offset, Step&& step) {
    while (size > 0) {
        ssize_t n = step(p, size, offset);
        // An interrupted call is retried with the same pointer, size and offset.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero count would otherwise loop forever. For pread it means the file ended early:
            // reading 100 bytes at offset 950 of a 1000-byte file gets 50, then 0 at offset 1000,
            // so EIO.
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        // The offset only matters to the positioned calls; write_all's step ignores it.
        offset += n;
    }
    return true;
}

}  // namespace

bool write_all(int fd, const void* data, size_t size) {
    return move_all(
        static_cast<const unsigned char*>(data), size, 0,
        [fd](const unsigned char* p, size_t n, off_t) { return files().write(fd, p, n); });
}

bool pwrite_all(int fd, const void* data, size_t size, off_t offset) {
    return move_all(
        static_cast<const unsigned char*>(data), size, offset,
        [fd](const unsigned char* p, size_t n, off_t at) { return files().pwrite(fd, p, n, at); });
}

bool pread_all(int fd, void* data, size_t size, off_t offset) {
    return move_all(
        static_cast<unsigned char*>(data), size, offset,
        [fd](unsigned char* p, size_t n, off_t at) { return files().pread(fd, p, n, at); });
}

int sync_directory(const std::string& directory) {
    FileSystem& fs = files();
    int fd =
        fs.open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return errno_or_io();
    const int error = retry_eintr([&] { return fs.fsync(fd); }) != 0 ? errno_or_io() : 0;
    fs.close(fd);
    // The sync is counted once the directory has opened, whether or not the fsync then succeeded;
    // a failed open is not counted.
    ++g_directory_syncs;
    return error;
}

long long directory_syncs() {
    return g_directory_syncs;
}

}  // namespace fileops
