// What a CertDatabase holds, shared by the files that make up the database
// (database.cpp, db_subject_search.cpp, db_untitled.cpp). Internal to the database.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ca/btree_file.h"
#include "ca/cert_index.h"
#include "ca/database.h"
#include "ca/subject_index.h"

// What changes on disk whenever anybody writes the file or puts another in its place.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    struct timespec modified {};
    struct timespec changed {};

    // The stamp of path now; one that equals no other when it cannot be read.
    static FileStamp of(const std::string& path);
    bool operator==(const FileStamp& o) const {
        return size >= 0 && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

struct CertDatabase::State {
    std::unique_ptr<BtreeFile> file;
    std::string path;
    // Set when path lies in a private directory made by db_open_untitled.
    bool temporary = false;
    // The subjects of the records, made by the first complete search after the file
    // was opened and kept up to date by our own writes (see db_find_subject), and
    // how the file looked on disk when the index last matched it.
    std::unique_ptr<SubjectIndex> subjects;
    FileStamp subjects_stamp;
    // Whether the index kept in the file (db_index.cpp) matched the records when it was
    // last looked at, and how the file looked on disk then.
    bool index_known = false;
    bool index_current = false;
    FileStamp index_stamp;
    // Permission bits of the file: those of the CA file it belongs to.
    mode_t mode = 0600;
    // Why the last open or change failed; lines for the user about what was done.
    std::string problem;
    std::vector<std::string> warnings;
};

CertDatabase::State& db_state(CertDatabase& db);
const CertDatabase::State& db_state(const CertDatabase& db);

// The subject index around a write (db_subject_search.cpp).
//
// The index, if it still matches the file on disk; dropped when another program has
// written the file since this handle last did.
SubjectIndex* current_index(CertDatabase::State& s);
// Tells the index, when there is one, that serial now holds cert. Done before the
// write: a candidate for a record that then failed to be written is harmless, a
// record missing from the index is not.
void index_record(CertDatabase::State& s, int32_t serial, X509* cert);
// After this handle's own write has reached the file: the index still matches it.
void restamp(CertDatabase::State& s);

// The index kept in the file, around a change (db_index.cpp).
struct IndexChange {
    int32_t serial;
    std::optional<CertIndexEntry> entry;  // none: the record was removed
};
// Before a change: whether the index in the file matches its records now.
bool index_is_current(CertDatabase::State& s);
// Inside a change, after its records were written and before it is synced: brings the
// index in the file up to date with them, or, when it was not current before the
// change (was_current), makes it afresh from every record. False when the library
// failed (the change is then abandoned, records and all).
bool index_follow(CertDatabase::State& s, bool was_current,
                  const std::vector<IndexChange>& changes);
// After a change that was synced: the index matches the file as it is now, and says
// so beside it for the next reader.
void index_seal(CertDatabase::State& s);
// After a change that failed, or one that left the index behind.
void index_forget(CertDatabase::State& s);

// Removes a private temporary database file and the directory made for it
// (db_untitled.cpp).
void remove_temporary(const std::string& path);
