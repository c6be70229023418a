// Finding a record by its subject, with an index of subject hashes kept while the
// file does not change under this handle.
#include <sys/stat.h>

#include <memory>

#include "ca/database_format.h"
#include "ca/db_record.h"
#include "ca/db_state.h"
#include "ca/record_marks.h"
#include "x509/dn.h"

FileStamp FileStamp::of(const std::string& path) {
    FileStamp stamp;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return stamp;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
    return stamp;
}

SubjectIndex* current_index(CertDatabase::State& s) {
    if (s.subjects && !(FileStamp::of(s.path) == s.subjects_stamp)) s.subjects.reset();
    return s.subjects.get();
}

void index_record(CertDatabase::State& s, int32_t serial, X509* cert) {
    if (s.subjects && cert) s.subjects->add(subject_hash(X509_get_subject_name(cert)), serial);
}

void restamp(CertDatabase::State& s) {
    if (s.subjects) s.subjects_stamp = FileStamp::of(s.path);
}

namespace {

// The verdict is always that of a plain walk: the first record, in walk order, that
// reads as db_get reads it and whose subject is dn_equal to name. The first search
// after opening goes over every record once, comparing subject hashes taken straight
// from each record's bytes (a certificate is decoded only when its hash matches, or
// when its encoding is too unusual to read that way), and keeps the hashes it saw as
// the index. Later searches ask the index for candidates and confirm each by db_get.
// Records written through this handle enter the index as they are written. The index
// goes when the file is closed, and when the file's size, times or identity on disk
// differ from what they were after this handle's last write, so a file changed by
// another program is read afresh.

using RecordTest = bool (*)(const userdata& record, int64_t now);

bool any_record(const userdata&, int64_t) {
    return true;
}

// The first record in walk order whose subject equals name and that passes counts.
std::optional<int32_t> find_subject(CertDatabase& db, const X509_NAME* name, RecordTest counts,
                                    int64_t now) {
    auto& s = db_state(db);
    if (!name || !s.file) return std::nullopt;
    const uint64_t wanted = subject_hash(name);
    auto matches = [name, counts, now](const userdata& record) {
        return dn_equal(X509_get_subject_name(record.certificate.get()), name) &&
               counts(record, now);
    };
    // Another program may have written the file since the index last matched it
    // (the index knows only what this handle wrote); then it is made afresh.
    if (SubjectIndex* index = current_index(s)) {
        for (int32_t serial : index->candidates(wanted)) {
            auto record = db_get(db, serial);
            if (record && matches(*record)) return serial;
        }
        return std::nullopt;
    }

    auto index = std::make_unique<SubjectIndex>();
    const FileStamp stamp = FileStamp::of(s.path);
    // The index kept in the file has every readable record's subject hash: far less to
    // read than the records themselves.
    if (index_is_current(s)) {
        db_index_scan(
            db, [&] { index = std::make_unique<SubjectIndex>(); },
            [&](const CertIndexEntry& e) {
                if (e.readable) index->add(e.subject_hash, e.serial);
                return true;
            },
            false);
        if (FileStamp::of(s.path) == stamp) {
            s.subjects = std::move(index);
            s.subjects_stamp = stamp;
            return find_subject(db, name, counts, now);
        }
        index = std::make_unique<SubjectIndex>();
    }
    std::optional<int32_t> found;
    const bool complete = s.file->scan(
        [&](const unsigned char* k, size_t k_size, const unsigned char* v, size_t v_size) {
            if (k_size != db_format::kKeySize) return true;
            const int32_t serial = serial_of_key(k);
            uint64_t hash = 0;
            std::optional<userdata> record;
            if (!subject_hash_from_der(v, v_size, &hash)) {
                record = record_decode_in(v, v_size, nullptr);
                if (!record) return true;  // absent for every reader
                hash = subject_hash(X509_get_subject_name(record->certificate.get()));
            }
            index->add(hash, serial);
            if (hash != wanted) return true;
            // A likely match: it counts when the record reads whole, as db_get reads it,
            // and the names are equal.
            if (!record) record = record_decode_in(v, v_size, nullptr);
            if (!record || !matches(*record)) return true;
            found = serial;
            return false;
        });
    // Only a pass over every record makes an index, and only when the file did not
    // change on disk while it was read.
    if (complete && FileStamp::of(s.path) == stamp) {
        s.subjects = std::move(index);
        s.subjects_stamp = stamp;
    }
    return found;
}

}  // namespace

std::optional<int32_t> db_find_subject(CertDatabase& db, const X509_NAME* name) {
    return find_subject(db, name, any_record, 0);
}

std::optional<int32_t> db_find_live_subject(CertDatabase& db, const X509_NAME* name, int64_t now) {
    return find_subject(db, name, record_live, now);
}
