// The file operations that decide what survives a crash: every open, write, sync,
// truncation, rename and removal of the CA's own files (the CA file, the database and
// its journal, issued files and their temporary names) goes through one FileSystem.
// The program uses the system's; a test puts in one of its own that fails a chosen
// operation or drops what was not synced, as a power cut would, so that faults are
// injected without hooks in the code that writes.
//
// Every call has the contract of the system call of the same name (-1 with errno on
// failure; EINTR is not retried here). Reads go through it too, so that a test double
// can see every descriptor it hands out.
#pragma once

#include <sys/types.h>

#include <string>

namespace fileops {

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    virtual int open(const char* path, int flags, mode_t mode) = 0;
    virtual int close(int fd) = 0;
    virtual ssize_t read(int fd, void* data, size_t size) = 0;
    virtual ssize_t pread(int fd, void* data, size_t size, off_t offset) = 0;
    virtual ssize_t write(int fd, const void* data, size_t size) = 0;
    virtual ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) = 0;
    // A file's data and what is needed to read it back; of a directory, its entries.
    virtual int fsync(int fd) = 0;
    virtual int fdatasync(int fd) = 0;
    virtual int ftruncate(int fd, off_t size) = 0;
    virtual int fchmod(int fd, mode_t mode) = 0;
    // flags: 0, or RENAME_NOREPLACE (then EINVAL where the file system has no such
    // rename).
    virtual int rename(const char* from, const char* to, unsigned flags) = 0;
    virtual int link(const char* from, const char* to) = 0;
    virtual int unlink(const char* path) = 0;
};

// The system's own calls.
class SystemFileSystem : public FileSystem {
  public:
    int open(const char* path, int flags, mode_t mode) override;
    int close(int fd) override;
    ssize_t read(int fd, void* data, size_t size) override;
    ssize_t pread(int fd, void* data, size_t size, off_t offset) override;
    ssize_t write(int fd, const void* data, size_t size) override;
    ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override;
    int fsync(int fd) override;
    int fdatasync(int fd) override;
    int ftruncate(int fd, off_t size) override;
    int fchmod(int fd, mode_t mode) override;
    int rename(const char* from, const char* to, unsigned flags) override;
    int link(const char* from, const char* to) override;
    int unlink(const char* path) override;
};

// The file system in use: the system's unless a test put another in place.
FileSystem& files();

// files().close(fd), as a plain function (for UniqueFd).
int close_file(int fd);

// For tests: makes fs the file system in use (none: the system's again). fs must
// outlive its use; set it while no other thread writes files.
void set_files(FileSystem* fs);

// --- Helpers over files(), with EINTR and short counts handled.

// Writes all of size bytes at the descriptor's position; false with errno (EIO when
// the system wrote nothing without saying why).
[[nodiscard]] bool write_all(int fd, const void* data, size_t size);
// Writes all of size bytes at offset; false with errno.
[[nodiscard]] bool pwrite_all(int fd, const void* data, size_t size, off_t offset);
// Reads exactly size bytes at offset; false with errno (EIO when the file ends first).
[[nodiscard]] bool pread_all(int fd, void* data, size_t size, off_t offset);

// Makes the entries of directory durable (the names created, renamed or removed in
// it). 0, or the errno of the step that failed.
[[nodiscard]] int sync_directory(const std::string& directory);

// The number of directory syncs this process has made (for tests and benchmarks).
long long directory_syncs();

}  // namespace fileops
