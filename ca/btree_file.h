// One Berkeley DB 1.85 B-tree file and its journal: the only code that calls the
// library. Internal to the certificate database (ca/database.cpp and its parts).
//
// Data handed out by get and scan is only valid until the next call on the handle,
// so every read copies it out at once (scan hands it over for the call only).
//
// Every change of the file is a transaction of the journal (ca/db_journal.h), from
// the library call to the completed sync: a crash or a failed write in between never
// leaves a torn tree behind. The library writes a split's pages in page order at the
// sync, so the upper pages, which then point at new pages, reach the file before the
// new pages that hold the moved records; stopped in between, the tree loses every
// record below the split page, and the next write fails on the torn pages.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ca/page_guard.h"

// The library's handle (DB in <db_185.h>); only btree_file.cpp sees its members.
struct __db;

namespace dbjournal {
class Journal;
}

using Bytes = std::vector<unsigned char>;

class BtreeFile {
  public:
    // visit(key, key size, value, value size): the bytes are valid only during the
    // call, which must not use the handle. Returns false to stop.
    using Visit = std::function<bool(const unsigned char*, size_t, const unsigned char*, size_t)>;

    // Opens path, or creates it with permission bits mode when it is missing and create
    // is set (with errno ENOENT otherwise). A hot journal that a crash left beside the
    // file is rolled back first, or moved aside when it was not written for this file
    // (a line in *notes). A file whose pages do not hold together is left alone and
    // sets *damaged: at open only the metadata page is judged; every other page is
    // judged as the library reads it (ca/page_guard.h), and the whole file (ca/db_check.h)
    // before the first change and the first full scan. On failure *problem says why, naming the
    // file, when there is more to say than errno.
    //
    // Read-only (read_only): nothing is made, removed or rolled back, a file of another
    // user is read, and a hot journal sets *unrecovered instead.
    static std::unique_ptr<BtreeFile> open(const std::string& path, bool create, mode_t mode,
                                           bool* damaged, std::string* problem,
                                           std::vector<std::string>* notes, bool read_only = false,
                                           bool* unrecovered = nullptr);

    // "certificate database PATH: <reason>".
    static std::string reason_line(const std::string& path, int error);

    // Before a new file is made under path: a journal left beside a database that is
    // gone was not written for the new one. False, with *problem, when it cannot be
    // moved aside.
    [[nodiscard]] static bool set_aside_journal(const std::string& path,
                                                std::vector<std::string>* notes,
                                                std::string* problem);

    static void note_set_aside(const std::string& path, const std::string& moved,
                               std::vector<std::string>* notes);

    // True once a page of the file was found damaged: from then on every read and change
    // fails (problem() says "certificate database PATH is damaged") and the file is
    // left as it is.
    bool damaged() const { return damaged_; }

    // The line of the last failed change, naming the file; empty when none failed.
    const std::string& problem() const { return problem_; }
    // A line about a change that stood although something after its commit failed.
    std::string take_warning() { return std::exchange(warning_, std::string()); }

    ~BtreeFile();
    BtreeFile(const BtreeFile&) = delete;
    BtreeFile& operator=(const BtreeFile&) = delete;

    // Flushes and releases the handle; false when the library reported a failure.
    bool close();

    // Writes one record; with sync_now the file is synced and the change committed
    // before returning, otherwise it stays open for more (sync() ends it).
    [[nodiscard]] bool put(const Bytes& key, const Bytes& value, bool sync_now = true);

    // Deletes the record of key, syncing as put does; true also when there was none.
    [[nodiscard]] bool remove(const Bytes& key, bool sync_now = true);

    // Syncs the file and commits what was written since the last commit. After a
    // failure nothing of that is left in the file.
    [[nodiscard]] bool sync();

    // Takes back what was written since the last commit, as a failed write would.
    // Always false.
    bool cancel();

    bool read_only() const { return read_only_; }

    std::optional<Bytes> get(const Bytes& key);

    // Hands the value of key to visit without copying it (valid during the call only;
    // the call must not use the handle). False when there is no such record or the
    // read failed; otherwise what visit returned.
    bool get_with(const Bytes& key, const std::function<bool(const unsigned char*, size_t)>& visit);

    // True when a record has this key.
    bool contains(const Bytes& key);

    // Hands every record to visit in the tree's order, without copying.
    // Returns true when it went past the last record, false when it was stopped or
    // the library failed. A key that does not follow the one before (a cycle of
    // leaves) counts as damage.
    bool scan(const Visit& visit);

    // As scan, backwards: from the last record, or from the one before the key from
    // (that key itself gone or not), to the first.
    bool scan_back(const Bytes* from, const Visit& visit);

    // Every key in the tree's order; stops quietly at a library failure.
    std::vector<Bytes> keys();

  private:
    explicit BtreeFile(const std::string& path);

    class Watch;

    // The whole-file check, once per handle (until a failure reopens it); false, with
    // the file marked damaged or problem_ set, when it does not pass.
    bool whole_file_sound();
    void mark_damaged();
    // After a read call of the library that gave rc: true when it found the record;
    // a failure caused by a refused page marks the file damaged.
    bool read_done(int rc);

    bool attach(bool create, mode_t mode = 0600);

    // Runs apply (one library call that changes the file) in a transaction.
    bool change(const std::function<bool()>& apply, bool commit_now);

    // After a failed write (a full disk, a file size limit, an I/O error) nothing of
    // the transaction may stay in the file, and the library's cache still holds it:
    // the handle is dropped, the old pages are put back and the file is opened again,
    // so the next change works once the cause is gone. Always false.
    bool abandon();

    // Opens the file again after abandon() could not; false while that still fails.
    bool revive();

    // Creates an empty journal beside path when there is none; true when it did.
    static bool make_journal(const std::string& path);

    // The library makes a new file as "__db.<name>" beside it and renames it into
    // place when it is complete; one left by a crash makes every later creation fail.
    static void remove_unfinished_creation(const std::string& path);

    std::string path_;
    std::unique_ptr<dbjournal::Journal> journal_;
    __db* db_ = nullptr;
    std::string problem_;
    std::string warning_;
    bool read_only_ = false;
    dbcheck::PageGuard guard_;
    std::unique_ptr<Watch> watch_;  // shows the journal's reads and writes to guard_
    bool whole_checked_ = false;
    bool damaged_ = false;
};
