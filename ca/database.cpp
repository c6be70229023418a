#include "ca/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "ca/btree_file.h"
#include "ca/cert_index.h"
#include "ca/database_format.h"
#include "ca/db_record.h"
#include "ca/db_state.h"
#include "ca/record_marks.h"
#include "store/atomic_file.h"
#include "store/posix_io.h"

namespace fs = std::filesystem;

CertDatabase::State& db_state(CertDatabase& db) {
    return *db.state_;
}
const CertDatabase::State& db_state(const CertDatabase& db) {
    return *db.state_;
}

CertDatabase::CertDatabase() : state_(std::make_unique<State>()) {}
CertDatabase::~CertDatabase() {
    db_close(*this);
}
bool CertDatabase::is_open() const {
    return state_->file != nullptr;
}
const std::string& CertDatabase::path() const {
    return state_->path;
}
bool CertDatabase::is_temporary() const {
    return state_->temporary;
}

namespace {

// Lets go of the handle, keeping path and the temporary mark.
void detach(CertDatabase::State& s) {
    if (s.file) s.file->close();
    s.file.reset();
    s.subjects.reset();
    index_forget(s);
}

// Reopens the file a failed move started from. Should even that fail, the database
// is left closed, but a private temporary file is kept: it still holds the records.
void reopen_old(CertDatabase::State& s) {
    std::string problem;
    s.file = BtreeFile::open(s.path, true, s.mode, nullptr, &problem, &s.warnings);
    if (!s.file) {
        s.path.clear();
        s.temporary = false;
    }
}

// Copies from to to so that to is either untouched or the complete copy (a
// PendingFile beside it, synced and renamed over it), with permission bits mode less
// the umask.
bool copy_file_replacing(const std::string& from, const std::string& to, mode_t mode) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    return replace_file_with(to, mode & file_mode_for_new(), [&in](PendingFile& out) {
        unsigned char buffer[65536];
        for (;;) {
            const ssize_t n = retry_eintr([&] { return ::read(in.get(), buffer, sizeof buffer); });
            if (n < 0) return false;
            if (n == 0) return true;
            if (!out.write(buffer, static_cast<size_t>(n))) return false;
        }
    });
}

}  // namespace

void db_close(CertDatabase& db) {
    auto& s = db_state(db);
    detach(s);
    if (s.temporary && !s.path.empty()) remove_temporary(s.path);
    s.temporary = false;
    s.path.clear();
}

int db_open(CertDatabase& db, const std::string& path, bool create, mode_t mode, bool read_only) {
    db_close(db);
    auto& s = db_state(db);
    bool damaged = false;
    bool unrecovered = false;
    s.problem.clear();
    s.mode = mode & 0644;
    s.file = BtreeFile::open(path, create, s.mode, &damaged, &s.problem, &s.warnings, read_only,
                             &unrecovered);
    if (!s.file) {
        if (damaged) s.problem = "certificate database " + path + " is damaged";
        if (unrecovered)
            s.problem = "certificate database " + path +
                        " was left unfinished by a crash and needs recovery by the CA's owner";
        return damaged ? kDbDamaged : unrecovered ? kDbNeedsRecovery : -1;
    }
    s.path = path;
    return 0;
}

const std::string& db_problem(const CertDatabase& db) {
    const auto& s = db_state(db);
    return db_damaged(db) ? s.file->problem() : s.problem;
}

bool db_damaged(const CertDatabase& db) {
    const auto& s = db_state(db);
    return s.file && s.file->damaged();
}

std::vector<std::string> db_take_warnings(CertDatabase& db) {
    return std::exchange(db_state(db).warnings, {});
}

int db_move(CertDatabase& db, const std::string& new_path) {
    auto& s = db_state(db);
    if (!s.file) return -1;
    const std::string old_path = s.path;
    const bool old_temporary = s.temporary;
    // The copy is the same file byte for byte: an index that matched it still does.
    const bool index_current = index_is_current(s);

    detach(s);
    std::error_code ec;
    bool same_file = fs::equivalent(old_path, new_path, ec);
    if (!same_file && !copy_file_replacing(old_path, new_path, s.mode)) {
        reopen_old(s);  // later certificates are still recorded where we were
        return -1;
    }

    // The file there now is the copy: whatever journal lay beside the name was written
    // for another file.
    std::string problem;
    if (!same_file && !BtreeFile::set_aside_journal(new_path, &s.warnings, &problem)) {
        s.problem = problem;
        reopen_old(s);
        return -1;
    }
    s.file = BtreeFile::open(new_path, true, s.mode, nullptr, &problem, &s.warnings);
    if (!s.file) {
        s.problem = problem;
        reopen_old(s);
        return -1;
    }
    s.path = new_path;
    s.temporary = same_file && old_temporary;
    if (index_current) index_seal(s);
    if (old_temporary && !same_file) remove_temporary(old_path);
    return 0;
}

namespace {

// What a change leaves for the caller to tell: why it failed, or that it stood with a
// warning.
void note_outcome(CertDatabase::State& s, bool done) {
    s.problem = done ? std::string() : s.file->problem();
    std::string warning = s.file->take_warning();
    if (!warning.empty()) s.warnings.push_back("certificate database " + s.path + ": " + warning);
}

}  // namespace

namespace {

// Ends a change whose records were written (written false when one failed, which
// abandoned the change): the index follows them in the same change, then it is synced.
bool finish_change(CertDatabase::State& s, bool written, bool index_was_current,
                   const std::vector<IndexChange>& changes) {
    if (written) written = index_follow(s, index_was_current, changes);
    if (written && !s.file->sync()) written = false;
    if (written)
        index_seal(s);
    else
        index_forget(s);
    restamp(s);
    note_outcome(s, written);
    return written;
}

// The entry of a certificate recorded without marks.
CertIndexEntry entry_of(int32_t serial, X509* cert) {
    userdata record;
    X509_up_ref(cert);
    record.certificate.reset(cert);
    return cert_index_entry(serial, &record);
}

}  // namespace

int db_put(CertDatabase& db, int32_t serial, X509* cert) {
    auto& s = db_state(db);
    if (!s.file) return -1;
    std::optional<Bytes> value = record_encode(cert);
    if (!value) return -1;
    current_index(s);
    index_record(s, serial, cert);
    const bool index_current = index_is_current(s);
    const bool written = s.file->put(serial_key(serial), *value, false);
    return finish_change(s, written, index_current, {{serial, entry_of(serial, cert)}}) ? 0 : -1;
}

int db_put_many(CertDatabase& db, const std::vector<std::pair<int32_t, X509*>>& records) {
    auto& s = db_state(db);
    if (!s.file) return -1;
    current_index(s);
    const bool index_current = index_is_current(s);
    std::vector<IndexChange> changes;
    bool all_encoded = true;
    bool written = true;
    for (const auto& [serial, cert] : records) {
        std::optional<Bytes> value = record_encode(cert);
        if (!value) {
            all_encoded = false;
            break;
        }
        index_record(s, serial, cert);
        if (!s.file->put(serial_key(serial), *value, false)) {
            written = false;
            break;
        }
        changes.push_back({serial, entry_of(serial, cert)});
    }
    // What was written is made durable even when a record did not encode.
    return finish_change(s, written, index_current, changes) && all_encoded ? 0 : -1;
}

int db_put_records(CertDatabase& db,
                   const std::vector<std::pair<int32_t, const userdata*>>& records) {
    auto& s = db_state(db);
    if (!s.file) return -1;
    // Every value is made before the first is written, so a record that does not
    // encode leaves the file untouched.
    std::vector<Bytes> values;
    values.reserve(records.size());
    for (const auto& [serial, record] : records) {
        std::optional<Bytes> value = record ? record_encode(*record) : std::nullopt;
        if (!value) return -1;
        values.push_back(std::move(*value));
    }
    current_index(s);
    const bool index_current = index_is_current(s);
    std::vector<IndexChange> changes;
    bool written = true;
    for (size_t i = 0; i < records.size() && written; ++i) {
        const auto& [serial, record] = records[i];
        index_record(s, serial, record->certificate.get());
        written = s.file->put(serial_key(serial), values[i], false);
        changes.push_back({serial, cert_index_entry(serial, record)});
    }
    return finish_change(s, written, index_current, changes) ? 0 : -1;
}

int db_remove(CertDatabase& db, int32_t serial) {
    auto& s = db_state(db);
    if (!s.file) return -1;
    // The subject index may still name the serial: it only proposes candidates, which
    // are confirmed by reading the record.
    const bool index_current = index_is_current(s);
    const bool removed = s.file->remove(serial_key(serial), false);
    return finish_change(s, removed, index_current, {{serial, std::nullopt}}) ? 0 : -1;
}

std::optional<userdata> db_get(CertDatabase& db, int32_t serial) {
    auto& s = db_state(db);
    if (!s.file) return std::nullopt;
    auto value = s.file->get(serial_key(serial));
    if (!value) return std::nullopt;
    return record_decode(*value);
}

std::optional<userdata> db_get_without_key(CertDatabase& db, int32_t serial) {
    auto& s = db_state(db);
    if (!s.file) return std::nullopt;
    auto value = s.file->get(serial_key(serial));
    if (!value) return std::nullopt;
    return record_decode_in(value->data(), value->size(), keyless_context());
}

int db_walk_without_key(CertDatabase& db, const DbRecordVisitor& visitor) {
    auto& s = db_state(db);
    if (!s.file) return -1;
    OSSL_LIB_CTX* context = keyless_context();
    int result = 0;
    s.file->scan([&](const unsigned char* k, size_t k_size, const unsigned char* v, size_t v_size) {
        if (k_size != db_format::kKeySize) return true;
        result = visitor(serial_of_key(k), record_decode_in(v, v_size, context));
        return result == 0;
    });
    return result;
}

int db_walk_marks(CertDatabase& db, const DbMarksVisitor& visitor) {
    return db_walk_raw(db, [&](int32_t serial, const unsigned char* value, size_t size) {
        return visitor(serial, record_marks_peek(value, size));
    });
}

int db_walk_raw(CertDatabase& db, const DbRawVisitor& visitor) {
    auto& s = db_state(db);
    if (!s.file) return -1;
    int result = 0;
    s.file->scan([&](const unsigned char* k, size_t k_size, const unsigned char* v, size_t v_size) {
        if (k_size != db_format::kKeySize) return true;
        result = visitor(serial_of_key(k), v, v_size);
        return result == 0;
    });
    return result;
}

int db_walk(CertDatabase& db, const DbVisitor& visitor) {
    auto& s = db_state(db);
    if (!s.file) return -1;
    for (const Bytes& key : s.file->keys()) {
        if (key.size() != db_format::kKeySize) continue;
        if (int rc = visitor(serial_of_key(key.data())); rc != 0) return rc;
    }
    return 0;
}

std::vector<int32_t> db_walk_back(CertDatabase& db, DbBackWalk& walk, size_t max) {
    std::vector<int32_t> serials;
    auto& s = db_state(db);
    if (!s.file) {
        walk.finished = true;
        return serials;
    }
    if (walk.finished || max == 0) return serials;
    const bool passed_first =
        s.file->scan_back(walk.started ? &walk.after : nullptr,
                          [&](const unsigned char* k, size_t k_size, const unsigned char*, size_t) {
                              if (k_size != db_format::kKeySize) return true;
                              serials.push_back(serial_of_key(k));
                              if (serials.size() < max) return true;
                              walk.after.assign(k, k + k_size);
                              return false;
                          });
    walk.started = true;
    // A library failure ends the walk as the end of the records would.
    if (serials.size() < max || passed_first) walk.finished = true;
    return serials;
}

bool db_contains(CertDatabase& db, int32_t serial) {
    auto& s = db_state(db);
    return s.file && s.file->contains(serial_key(serial));
}

std::optional<int32_t> db_first_free(CertDatabase& db, int64_t from) {
    int64_t serial = std::max<int64_t>(from, INT32_MIN);
    while (serial <= INT32_MAX && db_contains(db, static_cast<int32_t>(serial))) ++serial;
    // A lookup that failed on a damaged page found nothing, not a free serial.
    if (serial > INT32_MAX || db_damaged(db)) return std::nullopt;
    return static_cast<int32_t>(serial);
}
