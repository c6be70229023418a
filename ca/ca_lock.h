// One writer per CA, across processes: an advisory lock on the file <CA file>.lock
// beside the CA file, held while a CA document is open. Writers hold it exclusively,
// readers shared, so readers run side by side but never beside a writer.
//
// The lock is on a file of its own because saving replaces the CA file by a rename,
// which would leave a lock on the old file behind. The lock file is never removed
// (removing it would let two processes lock two different files of the same name); it
// holds no data. The system drops the lock when the process ends, however it ends, so
// a crash leaves no stale lock.
//
// Readers never keep a writer out for good: a writer that waits first announces itself
// on a second byte of the lock file (the intent byte), which readers pass through on
// their way in; readers that come after it wait behind it, those already in finish.
// The locks are open-file-description locks (fcntl F_OFD_*): like flock they belong
// to the open file, not to the process, but an exclusive one needs the file open for
// writing, so somebody who may only read the lock file can never take it exclusively.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "store/error_sink.h"

enum class CaLockMode { kShared, kExclusive };

// Line of a CA held by another program (the CA file's path inserted).
inline constexpr const char* kCaInUseLine = "CA file %s is in use by another program\n";

class CaLock {
  public:
    CaLock() = default;
    ~CaLock();
    CaLock(const CaLock&) = delete;
    CaLock& operator=(const CaLock&) = delete;
    CaLock(CaLock&& other) noexcept;
    CaLock& operator=(CaLock&& other) noexcept;

    // Locks the CA file at ca_path (its real path: links already followed) in mode,
    // waiting up to wait_seconds for another program to let go (0: not at all). A lock
    // held before is released first. Returns true when held; otherwise a line in
    // errors: kCaInUseLine, or why the lock file could not be used (it names the lock
    // file: a link, a FIFO or other non-regular file, one with a second name, or one
    // of another user is refused without being written to or waited on).
    //
    // The lock file is made only by the CA file's owner (or a writing root, who gives
    // it to that owner), with ca_companion_mode. A reader that cannot make it or open it (a
    // read-only directory or file system, a CA of another user that never had one)
    // goes on without a lock and makes nothing: held() is then false, but mode() and
    // ca_path() tell what was asked for.
    //
    // The wait is a poll, so it ends on time; a signal that ends the process ends it
    // too (no handler is installed here).
    bool acquire(const std::string& ca_path, CaLockMode mode, double wait_seconds,
                 ErrorSink* errors);

    void release();

    // release(), and when this lock made the lock file, removes it again: for a file
    // that turned out not to be a CA, beside which nothing should be left.
    void release_and_remove_if_made();

    bool held() const { return held_; }
    CaLockMode mode() const { return mode_; }
    // The real path of the CA file the lock is for; empty when none was asked for.
    const std::string& ca_path() const { return ca_path_; }

  private:
    int fd_ = -1;
    bool held_ = false;
    bool made_file_ = false;
    CaLockMode mode_ = CaLockMode::kExclusive;
    std::string ca_path_;
};

// The lock file of a CA file.
std::string ca_lock_path(const std::string& ca_path);

// The permissions of a file the CA keeps beside it (its lock, its database): read and
// write for the owner, and read for group and others where the CA file gives it; so
// 0600 for a CA as Krandle makes it (and when the CA file does not exist yet), never
// more open than 0644. Whoever the owner lets read the CA may so open the lock to read
// beside others (never to hold it exclusively); nobody else may open it at all.
mode_t ca_companion_mode(const std::string& ca_path);

// Why an existing file that a CA opens beside it (lock, database, journal) must not be
// used, as the end of a line after its path: "is a symbolic link", "is not a regular
// file", "has more than one name (hard links)", "belongs to another user". Files of
// this user, of root and of the CA file's owner (ca_owner) are another user's for
// nobody. Empty when it may be used. info as lstat or fstat gives it.
std::string companion_file_problem(const struct stat& info, uid_t ca_owner);

// path with its symbolic links followed and its directory made absolute and free of
// links, so that two spellings of one CA share one lock and one database. A path whose
// directory does not exist stays as it is (reading it fails later).
std::string ca_real_path(const std::string& path);
