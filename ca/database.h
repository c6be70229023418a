// The issued-certificate database: one record per certificate the authority has
// issued, keyed by serial number (layout in ca/database_format.h).
//
// A record whose value is too short for its fields, or whose certificate does not
// decode, counts as absent for every reader (db_get, db_find_subject and the list).
// Nothing here writes to the error sink: an operation on a closed database is simply
// refused with -1 or none.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/ossl.h"

struct RecordMarks;

// The in-memory form of one record. The serial is not part of it: the caller knows
// it as the key it asked for.
struct userdata {
    ossl::X509Ptr certificate;
    std::array<std::string, 5> texts;
    std::array<int32_t, 3> numbers{};
};

// An open (or closed) database file. The CA document owns one; it starts closed and
// closes itself when destroyed. Not copyable.
class CertDatabase {
  public:
    CertDatabase();
    ~CertDatabase();
    CertDatabase(const CertDatabase&) = delete;
    CertDatabase& operator=(const CertDatabase&) = delete;

    bool is_open() const;
    // The path the database was opened with; empty when closed.
    const std::string& path() const;
    // True while the open file is a private temporary one (see db_open_untitled).
    bool is_temporary() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
    friend State& db_state(CertDatabase& db);
    friend const State& db_state(const CertDatabase& db);
};

// What db_open returns for a database file that is damaged.
inline constexpr int kDbDamaged = -2;
// What a read-only db_open returns for a database whose journal a crash left: only
// an open for writing can roll it back.
inline constexpr int kDbNeedsRecovery = -3;

// Closes what is open, then opens path for reading and writing, creating it when it is
// missing and create is set. The file gets the permission bits mode (those of the CA
// file it belongs to, never more than 0644; less the umask when it is made); an
// existing file more open than that is narrowed. 0 on success, -1 on failure; after a
// failure the database is closed and db_problem says why. A missing file with create
// unset gives -1 with errno ENOENT. A file that is not a database is refused and left
// untouched; so is one that is not a regular file or belongs to another user (not
// root). So is a database file whose metadata is damaged, with kDbDamaged: the library
// would follow it out of its memory or round in circles. Damage in the other pages is
// found as they are read (db_damaged).
//
// Every change of the file (db_put, db_put_many, db_remove) is journaled in
// "<path>.journal" until it is synced: a crash or a failed write at any moment leaves
// the records of every completed change readable, and the record being written either
// whole or absent. A journal left by a crash is rolled back here, before the file is
// read; a write that fails (a full disk, a file size limit, an I/O error) is rolled
// back at once, and the next change works again once the cause is gone. A journal that
// was not written for this file and this state of it (a copy of the folder keeps it
// valid; a new file, another file or a backup restored in place does not) is never
// applied: it is moved aside, and db_take_warnings says where.
//
// Once a change is durable it is reported done: should something fail after that
// point, the change stands and db_take_warnings says what.
//
// With read_only the file is opened for reading only, for a reader that may not write
// it (another user's, or on read-only media): nothing is made, removed or rolled back,
// every change is refused with -1, a file of another user is accepted, and a journal a
// crash left beside it gives kDbNeedsRecovery (create is then ignored).
int db_open(CertDatabase& db, const std::string& path, bool create = true, mode_t mode = 0600,
            bool read_only = false);

// Why the last open or change failed, as one line naming the file without its line
// feed ("certificate database X.ca.db: no space left on device"); empty when it is not
// known or nothing failed. Once a read met a damaged page (db_damaged), that line.
const std::string& db_problem(const CertDatabase& db);

// True once a page of the open file was found damaged after it was opened (only the
// metadata is judged at open; every other page as it is read, and the whole file
// before the first change and the first walk). Every later read then finds nothing,
// every change fails without writing, and db_problem is "certificate database PATH is
// damaged", the line of a file refused at open. A reader that found nothing must ask
// this before taking it for an absent record.
bool db_damaged(const CertDatabase& db);

// The lines about what the database did that the user should hear of (a journal moved
// aside, a change that stood although its journal could not be synced); each once.
std::vector<std::string> db_take_warnings(CertDatabase& db);

// Closes what is open, then opens a new, empty database in a private directory of
// its own under the system's temporary directory (for a CA that has no file yet).
// That file and its directory are removed when the database is closed or moved
// elsewhere. 0 on success, -1 on failure (the database is then closed).
int db_open_untitled(CertDatabase& db);

// Flushes and closes the file and forgets the path; a private temporary database is
// deleted. Does nothing when closed.
void db_close(CertDatabase& db);

// Carries the open database to new_path (Save As of the CA file): the file is copied
// to a temporary name beside new_path, synced and renamed over new_path, and the
// copy is opened. The old file stays where it was, unless it was the private
// temporary one, which is removed once the copy is open. -1 when nothing is open.
// On failure returns -1, leaves new_path as it was, and reopens the old file so that
// later certificates are still recorded.
int db_move(CertDatabase& db, const std::string& new_path);

// Records cert under serial, replacing a record of the same serial, and syncs the
// file. 0 on success; -1 when closed, when cert does not encode, or the library fails
// (nothing of the record is then left in the file).
int db_put(CertDatabase& db, int32_t serial, X509* cert);

// Records many certificates at once (an import): each as db_put does, in the order
// given, but the file is synced once at the end instead of after every record. 0 when
// all were written; -1 when closed, or at the first certificate that does not encode
// (the records before it stay written) or when the library fails to write or sync
// (then none of the batch stays written).
int db_put_many(CertDatabase& db, const std::vector<std::pair<int32_t, X509*>>& records);

// Writes whole records (certificate and reserved fields, ca/record_marks.h), each
// replacing the record of its serial, as one change synced once: 0 when all were
// written; -1 when closed, when a record does not encode, or when the library fails
// (then none of them stays written).
int db_put_records(CertDatabase& db,
                   const std::vector<std::pair<int32_t, const userdata*>>& records);

// Removes the record of serial and syncs the file (a certificate that was recorded but
// could not be delivered). 0 when it is gone (or was never there); -1 when closed or
// the library fails.
int db_remove(CertDatabase& db, int32_t serial);

// The record of serial, owned by the caller; none when closed, when there is no such
// record, or when the record is unreadable.
std::optional<userdata> db_get(CertDatabase& db, int32_t serial);

// As db_get, for readers that show names and dates only: the certificate's public key
// is left undecoded, which makes it about ten times quicker. The certificate is then
// not for printing, verifying or anything else that needs the key. Whether a record
// reads is decided exactly as by db_get.
std::optional<userdata> db_get_without_key(CertDatabase& db, int32_t serial);

// Called with each record's serial and the record as db_get_without_key reads it
// (none when unreadable), in walk order. Non-zero stops the walk.
using DbRecordVisitor = std::function<int(int32_t serial, const std::optional<userdata>& record)>;

// Visits every record whose key is 4 bytes long in one pass over the file: quicker than
// db_walk and a db_get_without_key for each. Returns -1 when closed, otherwise the first
// non-zero value of the visitor, or 0 after the last record. The visitor must not use
// the database.
int db_walk_without_key(CertDatabase& db, const DbRecordVisitor& visitor);

// Decodes one record value as db_get does; none when a field runs past the end or
// the certificate does not decode (the library's reasons are not left queued).
// Bytes after the last number are ignored.
std::optional<userdata> record_decode(const std::vector<unsigned char>& value);

// Called with each record's serial, in the database's own order (key bytes compared
// as unsigned, first byte first: 0, 256, 1, 2 ...). Non-zero stops the walk.
using DbVisitor = std::function<int(int32_t serial)>;

// Visits every record whose key is 4 bytes long. Returns -1 when closed, otherwise
// the first non-zero value of the visitor, or 0 after the last record. The keys are
// gathered before the first visit, so the visitor may read and write the database.
int db_walk(CertDatabase& db, const DbVisitor& visitor);

// A walk over the records from the last to the first of db_walk's order, taken a few
// at a time by db_walk_back. A new one starts at the last record.
struct DbBackWalk {
    bool started = false;
    bool finished = false;             // nothing more to visit
    std::vector<unsigned char> after;  // the key visited last
};

// The serials of the next max records of walk (4-byte keys, as db_walk), in the reverse
// of db_walk's order; walk.finished is set once the first record was passed. The
// database may change between steps: a record written below the place where the walk
// stopped is still visited, one written above it is not. Empty and finished when
// closed.
std::vector<int32_t> db_walk_back(CertDatabase& db, DbBackWalk& walk, size_t max);

// Called with each record's serial and its marks (ca/record_marks.h), read without
// decoding its certificate; none for a value too short for its fields.
using DbMarksVisitor = std::function<int(int32_t serial, const std::optional<RecordMarks>& marks)>;

// Visits every record whose key is 4 bytes long in one pass, as db_walk_without_key,
// at the cost of reading the record's tail only.
int db_walk_marks(CertDatabase& db, const DbMarksVisitor& visitor);

// Called with each record's serial and its stored bytes, valid during the call only.
using DbRawVisitor = std::function<int(int32_t serial, const unsigned char* value, size_t size)>;

// Visits every record whose key is 4 bytes long in one pass, handing over the bytes as
// stored, for readers that take what they need from them without decoding. The
// visitor must not use the database.
int db_walk_raw(CertDatabase& db, const DbRawVisitor& visitor);

// True when a record is stored under serial's key, readable or not (a record that
// db_walk visits); false when closed.
bool db_contains(CertDatabase& db, int32_t serial);

// The first serial from `from` on (as a 32-bit serial) that no record is stored under;
// none when every one up to the largest is taken.
std::optional<int32_t> db_first_free(CertDatabase& db, int64_t from);

// The serial of a readable record whose certificate's subject equals name (value
// bytes compared, string types ignored, entry order significant); none when there is
// none or the database is closed. The first match in walk order wins.
//
// The first search after the file was opened reads every record once (without
// decoding certificates whose subject differs) and keeps an index of the subjects in
// memory; later searches cost a lookup. The index follows the records written through
// db_put and db_put_many; it is dropped when the file is closed, and made afresh when
// the file on disk no longer has the size and times it had after this handle's last
// write (another program wrote it).
std::optional<int32_t> db_find_subject(CertDatabase& db, const X509_NAME* name);

// As db_find_subject, but only a record that is live at now counts (record_live in
// ca/record_marks.h): neither revoked, superseded nor expired.
std::optional<int32_t> db_find_live_subject(CertDatabase& db, const X509_NAME* name, int64_t now);

// The compact index of the records (ca/cert_index.h), for readers that need names,
// dates and marks without decoding certificates. The index is kept inside the file,
// under keys that are not 4 bytes long (so every reader of the records' layout passes
// over it), and is changed in the same journaled change as the records. A file beside
// the database ("<path>.index-stamp") says which state of the file it matched; when
// the file changed since (another program wrote it, a crash was rolled back, a backup
// was put in its place), or the index is missing or damaged, it is made afresh from
// the records, and stored again when the database is open for writing.
//
// begin() is called before the first entry; visit gets every entry in walk order (the
// entry is valid during the call only) and returns false to stop. Should the stored
// index turn out damaged after entries were visited, begin() is called again and every
// entry comes anew from the records. Returns -1 when closed or when the records could
// not be read, otherwise 0.
using DbIndexVisitor = std::function<bool(const struct CertIndexEntry& entry)>;
// With texts false, the entries' names and time texts are left empty (a reader of
// dates, marks and hashes only).
int db_index_scan(CertDatabase& db, const std::function<void()>& begin, const DbIndexVisitor& visit,
                  bool texts = true);

// Whether the index kept in the file matches its records now (a scan then reads only
// the index); false when closed.
bool db_index_current(CertDatabase& db);

// The path of the file beside a database that says which state of it the index matched.
std::string db_index_stamp_path(const std::string& db_path);

// The index a few chunks at a time, from the top of the list down, for a list that
// shows its top rows before the whole index was read. A new walk starts at the top.
struct DbIndexWalk {
    bool finished = false;
    int next = 255;    // the next chunk to read (chunks hold serials by their low byte)
    size_t total = 0;  // entries in the whole index, known after the first step
};

// Visits the entries of the next chunks of walk, at least min of them unless the walk
// finishes first (walk.finished is then set): the chunks from the top of the list down,
// each chunk's entries in walk order (so the list shows them in reverse), then
// chunk_done(). A chunk is checked whole before its first entry is visited. False when the
// index is not current (db_index_current) or a chunk turned out damaged: nothing of
// that step was visited, and the caller reads the records instead (what earlier steps
// visited was sound). Records written between steps are visited when they fall into a
// chunk not read yet.
bool db_index_walk_back(CertDatabase& db, DbIndexWalk& walk, size_t min,
                        const DbIndexVisitor& visit, const std::function<void()>& chunk_done);
