// One writer per CA, across processes: an advisory lock on the file <CA file>.lock
// beside the CA file, held while a CA document is open. Writers hold it exclusively,
// readers shared, so readers run side by side but never beside a writer.
//
// The lock is on a file of its own because saving replaces the CA file by a rename,
// which would leave a lock on the old file behind. The lock file is never removed
// (removing it would let two processes lock two different files of the same name); it
// holds no data. The system drops the lock when the process ends, however it ends, so
// a crash leaves no stale lock.
#pragma once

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
    // errors: kCaInUseLine, or why the lock file could not be opened.
    //
    // A reader whose directory does not let it create the lock file (a read-only
    // directory or file system) goes on without a lock: nobody can write a CA there.
    bool acquire(const std::string& ca_path, CaLockMode mode, double wait_seconds,
                 ErrorSink* errors);

    void release();

    // release(), and when this lock made the lock file, removes it again: for a file
    // that turned out not to be a CA, beside which nothing should be left.
    void release_and_remove_if_made();

    bool held() const { return held_; }
    CaLockMode mode() const { return mode_; }
    // The real path of the CA file the lock is for; empty when none is held.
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

// path with its symbolic links followed and its directory made absolute and free of
// links, so that two spellings of one CA share one lock and one database. A path whose
// directory does not exist stays as it is (reading it fails later).
std::string ca_real_path(const std::string& path);
