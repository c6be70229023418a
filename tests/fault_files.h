// A file system for tests (over the real one, see store/file_ops.h) that fails or
// stops at a chosen change, and that can undo what was not synced, as a power cut
// would: the data written to a file since its last fsync/fdatasync, and the names
// created, renamed or removed in a directory since that directory's last fsync.
//
// Changes are counted: every write, sync, truncation, creation, rename, link and
// removal. arm(n, error) makes the nth change from then on fail with error; with error
// 0 the process ends there (through _exit(kCrashExitCode)), after the power cut when
// one is asked for. A failing or interrupted write leaves half of its bytes behind, as
// a full disk or a crash would.
//
// What a power cut keeps of the data that was not synced depends on the disk and the
// system's write-back, so two policies are offered and crash tests run under both:
// kDropUnsynced (every unsynced byte is lost) and kKeepOverwrites (unsynced
// overwrites of bytes that were on disk survive, as written back early, while the
// file's growth and new files' data are lost). Names not synced by their directory's
// fsync are lost under both.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/file_ops.h"

namespace testfs {

inline constexpr int kCrashExitCode = 86;

enum class PowerCut { kNone, kDropUnsynced, kKeepOverwrites };

class FaultFiles : public fileops::SystemFileSystem {
  public:
    // stash: a directory on the same file system as the files written, where files
    // about to be replaced or removed are kept (as hard links) so that a power cut can
    // bring them back. Without one, power cuts are not available.
    explicit FaultFiles(std::string stash = {});
    ~FaultFiles() override;

    // See above. nth counts from 1 = the next change.
    void arm(long nth, int error, PowerCut cut = PowerCut::kNone);
    void disarm() { countdown_ = 0; }
    bool reached() const { return reached_; }
    // Changes made since this object was made.
    long changes() const { return changes_; }
    // fsync and fdatasync calls made since this object was made (a directory's too).
    long syncs() const { return syncs_; }
    // Writes fail with error once this many more bytes have been written (a full disk
    // for files that are appended to); negative: no limit.
    void limit_writes(long long bytes, int error = ENOSPC) {
        write_budget_ = bytes;
        budget_error_ = error;
    }

    // Undoes what was not synced, by policy (kNone does nothing), and starts afresh.
    void power_cut(PowerCut cut);
    // Takes everything done so far as synced.
    void forget();

    int open(const char* path, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* data, size_t size) override;
    ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override;
    int fsync(int fd) override;
    int fdatasync(int fd) override;
    int ftruncate(int fd, off_t size) override;
    int rename(const char* from, const char* to, unsigned flags) override;
    int link(const char* from, const char* to) override;
    int unlink(const char* path) override;

  private:
    using Key = std::pair<dev_t, ino_t>;
    // A file written since its last sync: what is on disk of it, and a descriptor to
    // put that back through (also after it was renamed or removed).
    struct Unsynced {
        int fd = -1;
        std::string durable;
    };
    // A name made, replaced or removed in a directory since the directory's last sync.
    struct Entry {
        enum Kind { kCreate, kRename, kUnlink } kind;
        Key dir;
        std::string path;   // created, removed, or the rename's new name
        std::string from;   // the rename's old name
        std::string stash;  // the file the name held before, when it held one
    };

    // 0 to go ahead, or the error to fail with (after partial(), at the fault).
    template <class Partial>
    int fault(Partial&& partial);
    int fault();
    void track_data(int fd);
    void synced(int fd);
    std::string stash_of(const std::string& path);
    static Key dir_key(const std::string& path);

    std::string stash_;
    long stash_count_ = 0;
    long countdown_ = 0;
    int error_ = 0;
    PowerCut cut_ = PowerCut::kNone;
    bool reached_ = false;
    long changes_ = 0;
    long syncs_ = 0;
    long long write_budget_ = -1;
    int budget_error_ = 0;
    std::map<Key, Unsynced> unsynced_;
    std::vector<Entry> entries_;
};

// Puts files in place for the life of the scope (fileops::set_files).
class UseFiles {
  public:
    explicit UseFiles(fileops::FileSystem& fs) { fileops::set_files(&fs); }
    ~UseFiles() { fileops::set_files(nullptr); }
    UseFiles(const UseFiles&) = delete;
    UseFiles& operator=(const UseFiles&) = delete;
};

}  // namespace testfs
