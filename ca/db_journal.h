// A rollback journal for the issued-certificate database file.
//
// Berkeley DB writes its pages in place and keeps no journal of its own when it is
// used through the 1.85 interface, so a crash or a failed write in the middle of a
// page split leaves a tree whose upper pages point at pages that never reached the
// file. The journal sits below the library: its hooks (ca/db_hooks.h) replace
// the library's file calls (open, write, sync, truncate, rename, unlink, close) with
// the file layer's (store/file_ops.h) and, before the first overwrite of a page that
// the file had when the transaction began, appends the page's old bytes to
// "<database>.journal" and syncs it.
//
// A transaction runs from begin() to a successful commit() or to roll_back(). The
// commit point is one write: the journal's header is overwritten by an idle mark.
// Before it, a crash leaves a "hot" journal that recover() rolls back; after it, the
// change stands, and nothing that fails later makes it fail.
//
// The journal file stays beside the database between transactions (idle, 16 bytes),
// so that a transaction need not make a new directory entry durable every time.
//
// A journal belongs to one database state: its header names the database file's own
// id (the 20 bytes the library writes into the metadata page when it creates a file,
// which a copy keeps and a new file does not share), the file's size and a checksum of
// its metadata page when the transaction began. A hot journal is rolled back only into
// a file that matches; one beside a file that is missing, empty, another database or
// another state of it (a backup restored in place) is never applied: it is moved aside
// under a name that says so and kept.
//
// Journal file: a header (magic, format version, page size, original file size, the
// file's id, the checksum of its metadata page, a salt, a checksum of the header),
// then one entry per saved page (file offset, length, the old bytes, a checksum of
// those and of the salt). An entry whose checksum does not match was being appended
// when the process stopped; its page was never overwritten, so it and whatever follows
// it are ignored.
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

// What recover() did, beside its result.
struct Recovery {
    bool rolled_back = false;
    // Where a journal that did not belong to the file was moved; empty when none was.
    std::string set_aside;
    // Why recover() failed, as the end of a line ("journal X is not a regular file").
    std::string problem;
};

// Rolls a hot journal beside db_path back into the database file, leaving the journal
// idle. Several readers may open the same database at once: the journal is locked
// while it is rolled back (and while a writer's transaction runs), and whoever gets
// the lock next finds nothing left to do. A hot journal that does not belong to the
// file (see above) is moved aside (out->set_aside). A journal that is not a regular
// file owned by the user (or by root) is not touched and fails the recovery with
// EPERM. 0 when there was nothing to do or it was done; -1 with errno and
// out->problem when it could not be completed (the journal then stays, and the next
// attempt starts over: rolling back twice gives the same file). With read_only set
// nothing is written: a hot journal fails with EROFS.
int recover(const std::string& db_path, Recovery* out = nullptr, bool read_only = false);

// True when a journal with a valid header lies beside db_path (a change that did not
// end; it needs recover()).
bool is_hot(const std::string& db_path);

// Moves a hot journal beside db_path aside, unapplied (a new database is about to be
// made under that name), and removes an idle one of ours. 0, with *moved_to the new
// name when one was moved; -1 with errno.
int set_aside(const std::string& db_path, std::string* moved_to);

// Told of the pages the library reads and writes through a journal's descriptors.
class PageObserver {
  public:
    virtual ~PageObserver() = default;
    // The library read got bytes at offset; false when they must not reach it (the
    // read then fails with EIO).
    virtual bool page_read(const unsigned char* data, size_t got, off_t offset) = 0;
    // The library's bytes reached the file at offset.
    virtual void page_written(const unsigned char* data, size_t size, off_t offset) = 0;
    // The file changed other than by the library's writes (a truncation, a rollback).
    virtual void file_changed() = 0;
    // What was written since the last commit is the file's now, all of it.
    virtual void committed() = 0;
};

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
    // Why it failed, as the end of a line naming the file; empty when the failure is
    // told by its errno alone.
    const std::string& problem() const { return problem_; }

    // Ends the transaction once everything it wrote is on disk: syncs what is not,
    // then marks the journal idle (the commit point) and syncs it. 0 when the change
    // stands: also when the last sync failed after the commit point (warning() then
    // says so). -1 with errno set when it does not (the transaction must then be
    // rolled back).
    int commit();
    // A line about a committed transaction whose journal could not be synced (the
    // change stands); empty otherwise. Cleared by begin().
    const std::string& warning() const { return warning_; }

    // From now on writes, syncs and truncations of the file are dropped without
    // reaching it (and reported as done), so that the library's handle can be closed
    // quietly before a rollback.
    void drop_changes() { dropping_ = true; }

    // Ends the transaction by putting back what it overwrote. Call it after the
    // library's handle is closed. 0, or -1 with errno set when the file could not be
    // restored (the journal is then left for recover()).
    int roll_back();

    // Shown every read and write of the file from now on; nullptr for none. Not owned.
    void set_observer(PageObserver* observer) { observer_ = observer; }

    // Called by the hooks for descriptors bound to this journal. read reads as much
    // as there is, up to size, and hands it to the observer; refused(offset) is true
    // when the last read was at offset and the observer refused it.
    ssize_t read(int fd, void* data, size_t size, off_t offset);
    bool refused(off_t offset) const { return refused_at_ == offset; }
    ssize_t write(int fd, const void* data, size_t size, off_t offset);
    int sync(int fd);
    int truncate(int fd, off_t size);
    void bind(int fd);
    void release(int fd);

    const std::string& db_path() const { return db_path_; }

  private:
    int save_old_bytes(int fd, off_t offset, off_t end);
    int open_journal(int fd);
    int append(const unsigned char* data, size_t size);
    int fail(int error);
    void reset();
    void close_journal();

    std::string db_path_;
    std::string journal_path_;
    std::vector<int> fds_;
    bool active_ = false;
    bool dropping_ = false;
    int failure_ = 0;
    std::string problem_;
    std::string warning_;
    // The journal of the running transaction, once its first write came.
    int journal_fd_ = -1;
    off_t journal_size_ = 0;
    bool journal_synced_ = true;
    bool directory_synced_ = true;
    off_t original_size_ = 0;
    uint32_t page_size_ = 0;
    uint32_t salt_ = 0;
    std::unordered_set<off_t> saved_pages_;
    // Written to the database file since its last sync.
    bool unsynced_ = false;
    PageObserver* observer_ = nullptr;
    off_t refused_at_ = -1;
};

}  // namespace dbjournal
