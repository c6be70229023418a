// A rollback journal for the issued-certificate database file.
//
// Berkeley DB writes its pages in place and keeps no journal of its own when it is
// used through the 1.85 interface, so a crash or a failed write in the middle of a
// page split leaves a tree whose upper pages point at pages that never reached the
// file. The journal sits below the library: this file's translation unit replaces
// the library's file calls (open, write, sync, truncate, close) and, before the first
// overwrite of a page that the file had when the transaction began, appends the
// page's old bytes to "<database>.journal" and syncs it.
//
// A transaction runs from begin() to a successful commit() (after the database file
// was synced) or to roll_back(). A journal left behind by a process that stopped in
// between is "hot": recover() puts the old pages back and cuts the file to its old
// size, so the file is again exactly what the last committed transaction left.
//
// Journal file: a header (magic, format version, page size, original file size, the
// file's inode, a salt, a checksum of the header), then one entry per saved page (file
// offset, length, the old bytes, a checksum of those and of the salt). An entry whose
// checksum does not match was being appended when the process stopped; its page was
// never overwritten, so it and whatever follows it are ignored.
//
// Nothing here knows the record layout; no Berkeley DB types appear in this header.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace dbjournal {

// The journal's path for a database file.
std::string journal_path(const std::string& db_path);

// Makes the library's file calls go through this module. Idempotent; called before
// any database is opened.
void install_hooks();

// Rolls a hot journal beside db_path back into the database file and removes it.
// Several readers may open the same database at once: the journal is locked while it
// is rolled back (and while a writer's transaction runs), and whoever gets the lock
// next finds nothing left to do. A journal that is not owned by the database file's
// owner, or that is not a regular file, is not trusted and left alone; one written for
// a file that has since been replaced under the same name is removed unused. 0 when there was nothing to do or the rollback
// completed; -1 with errno set when it could not be completed (the journal then stays,
// and the next attempt starts over: rolling back twice gives the same file).
int recover(const std::string& db_path);

// The journal of one open database file. Not copyable; the library's descriptors of
// the file are bound to it while they are open.
class Journal {
  public:
    explicit Journal(std::string db_path);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // While a scope lives, files that the library opens under this journal's database
    // path on this thread are bound to the journal.
    class BindScope {
      public:
        explicit BindScope(Journal& journal);
        ~BindScope();
        BindScope(const BindScope&) = delete;
        BindScope& operator=(const BindScope&) = delete;

      private:
        Journal* previous_;
    };

    // Starts a transaction. Writes that come without one start one themselves.
    void begin();
    bool in_transaction() const { return active_; }
    // The error of the first change to the file or the journal that failed in this
    // transaction; 0 while none did.
    int failure() const { return failure_; }

    // Ends the transaction once everything it wrote is on disk: syncs what is not,
    // then empties, syncs and removes the journal. 0, or -1 with errno set (the
    // transaction must then be rolled back).
    int commit();

    // From now on writes, syncs and truncations of the file are dropped without
    // reaching it (and reported as done), so that the library's handle can be closed
    // quietly before a rollback.
    void drop_changes() { dropping_ = true; }

    // Ends the transaction by putting back what it overwrote. Call it after the
    // library's handle is closed. 0, or -1 with errno set when the file could not be
    // restored (the journal is then left for recover()).
    int roll_back();

    // Called by the hooks for descriptors bound to this journal.
    ssize_t write(int fd, const void* data, size_t size, off_t offset);
    int sync(int fd);
    int truncate(int fd, off_t size);
    void bind(int fd);
    void release(int fd);

    const std::string& db_path() const { return db_path_; }

  private:
    int save_old_bytes(int fd, off_t offset, off_t end);
    int create_journal(int fd);
    int append(const unsigned char* data, size_t size);
    int fail(int error);
    void reset();

    std::string db_path_;
    std::string journal_path_;
    std::vector<int> fds_;
    bool active_ = false;
    bool dropping_ = false;
    int failure_ = 0;
    // The journal of the running transaction, once its first write came.
    int journal_fd_ = -1;
    off_t journal_size_ = 0;
    bool journal_synced_ = true;
    bool directory_synced_ = true;
    off_t original_size_ = 0;
    uint64_t file_ = 0;
    uint32_t page_size_ = 0;
    uint32_t salt_ = 0;
    std::unordered_set<off_t> saved_pages_;
    // Written to the database file since its last sync.
    bool unsynced_ = false;
};

// For tests: the nth change (1 = the next one) that this process makes to a database
// file, to its journal or to their directory (every write, sync, truncation, creation
// and removal counts) fails with error instead of being made; with error 0 the
// process ends there at once through _exit(kFaultExitCode), as a crash would. nth 0
// turns it off. The count starts at this call.
inline constexpr int kFaultExitCode = 86;
void set_fault(long nth, int error);
// Whether the fault set last has been reached.
bool fault_reached();

}  // namespace dbjournal
