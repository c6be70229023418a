#include "ca/database.h"

#include <climits>

#include <db_185.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "ca/database_format.h"
#include "ca/db_check.h"
#include "ca/db_journal.h"
#include "x509/dn.h"
#include "ca/subject_index.h"
#include "store/atomic_file.h"
#include "store/file_ops.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The Berkeley DB 1.85 leaf. Nothing outside this block touches the library.
// Data handed out by get and seq is only valid until the next call on the handle,
// so every read copies it out at once.
//
// Every change of the file is a transaction of the journal (ca/db_journal.h), from
// the library call to the completed sync: a crash or a failed write in between never
// leaves a torn tree behind. The library writes a split's pages in page order at the
// sync, so the upper pages, which then point at new pages, reach the file before the
// new pages that hold the moved records; stopped in between, the tree loses every
// record below the split page, and the next write fails on the torn pages.
namespace {

using Bytes = std::vector<unsigned char>;

class BtreeFile {
  public:
    // Opens path, or creates it with permission bits mode when it is missing and create
    // is set (with errno ENOENT otherwise). A hot journal that a crash left beside the
    // file is rolled back first, or moved aside when it was not written for this file
    // (a line in *notes). A file whose pages do not hold together is left alone and
    // sets *damaged. On failure *problem says why, naming the file, when there is more
    // to say than errno.
    //
    // Read-only (read_only): nothing is made, removed or rolled back, a file of another
    // user is read, and a hot journal sets *unrecovered instead.
    static std::unique_ptr<BtreeFile> open(const std::string& path, bool create, mode_t mode,
                                           bool* damaged, std::string* problem,
                                           std::vector<std::string>* notes,
                                           bool read_only = false, bool* unrecovered = nullptr) {
        dbjournal::install_hooks();
        struct stat st {};
        const bool exists = ::lstat(path.c_str(), &st) == 0;
        if (!exists && errno != ENOENT) {
            *problem = reason_line(path, errno);
            return nullptr;
        }
        if (!exists && (!create || read_only)) return nullptr;
        // Another user's file, a link or a FIFO in our place is never written.
        if (exists && !S_ISREG(st.st_mode)) {
            *problem = "certificate database " + path + " is not a regular file";
            errno = EPERM;
            return nullptr;
        }
        if (exists && !read_only && st.st_uid != ::geteuid() && st.st_uid != 0) {
            *problem = "certificate database " + path + " belongs to another user";
            errno = EPERM;
            return nullptr;
        }
        if (read_only) {
            if (dbjournal::is_hot(path)) {
                if (unrecovered) *unrecovered = true;
                return nullptr;
            }
        } else {
            if (!exists && !set_aside_journal(path, notes, problem)) return nullptr;
            dbjournal::Recovery recovery;
            if (dbjournal::recover(path, &recovery) != 0) {
                *problem = "certificate database " + path + ": " + recovery.problem;
                return nullptr;
            }
            note_set_aside(path, recovery.set_aside, notes);
        }
        // The library follows whatever its pages say, out of the page or round in
        // circles, and writes its own complaints about a foreign file to stderr: it
        // only gets a file whose every reachable page has been checked.
        if (exists) {
            switch (dbcheck::check_file(path)) {
                case dbcheck::Verdict::kSound:
                    break;
                case dbcheck::Verdict::kDamaged:
                    if (damaged) *damaged = true;
                    return nullptr;
                case dbcheck::Verdict::kForeign:
                    *problem = "certificate database " + path + " is not a database";
                    return nullptr;
                case dbcheck::Verdict::kUnreadable:
                    *problem = reason_line(path, errno != 0 ? errno : EIO);
                    return nullptr;
            }
            // Nobody else may write the records or read what this CA keeps private.
            if (!read_only && (st.st_mode & 07777 & ~mode) != 0)
                ::chmod(path.c_str(), st.st_mode & mode & 07777);
        }
        if (!exists) remove_unfinished_creation(path);
        // The journal is made with the file (or the first time a file without one is
        // opened) and stays, so a change need not make its name durable first.
        const bool journal_made = !read_only && make_journal(path);
        std::unique_ptr<BtreeFile> file(new BtreeFile(path));
        file->read_only_ = read_only;
        errno = 0;
        if (!file->attach(create, mode)) {
            *problem = reason_line(path, errno != 0 ? errno : EIO);
            return nullptr;
        }
        // A new file's name (and its journal's) must survive a crash as the records
        // written into it will.
        if (!exists || journal_made) (void)fileops::sync_directory(directory_of(path));
        return file;
    }

    // "certificate database PATH: <reason>".
    static std::string reason_line(const std::string& path, int error) {
        std::string text = std::strerror(error);
        if (!text.empty())
            text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        return "certificate database " + path + ": " + text;
    }

    // Before a new file is made under path: a journal left beside a database that is
    // gone was not written for the new one.
    static bool set_aside_journal(const std::string& path, std::vector<std::string>* notes,
                                  std::string* problem) {
        std::string moved;
        if (dbjournal::set_aside(path, &moved) != 0) {
            *problem = "certificate database " + path + ": journal " +
                       dbjournal::journal_path(path) + " cannot be moved aside: " +
                       std::strerror(errno);
            return false;
        }
        note_set_aside(path, moved, notes);
        return true;
    }

    static void note_set_aside(const std::string& path, const std::string& moved,
                               std::vector<std::string>* notes) {
        if (moved.empty() || !notes) return;
        notes->push_back("certificate database " + path +
                         ": a journal that was not written for it was not applied; it is kept "
                         "as " + moved);
    }

    // The line of the last failed change, naming the file; empty when none failed.
    const std::string& problem() const { return problem_; }
    // A line about a change that stood although something after its commit failed.
    std::string take_warning() { return std::exchange(warning_, std::string()); }

    ~BtreeFile() { close(); }
    BtreeFile(const BtreeFile&) = delete;
    BtreeFile& operator=(const BtreeFile&) = delete;

    // Flushes and releases the handle; false when the library reported a failure.
    bool close() {
        if (!db_) return true;
        dbjournal::Journal::BindScope scope(*journal_);
        bool ok = db_->close(db_) == RET_SUCCESS;
        db_ = nullptr;
        // Closing writes nothing after a synced change, but should it, that is kept
        // only when it all reached the disk.
        if (journal_->in_transaction() && (!ok || journal_->commit() != 0)) {
            journal_->roll_back();
            ok = false;
        }
        return ok;
    }

    // Writes one record; with sync_now the file is synced and the change committed
    // before returning, otherwise it stays open for more (sync() ends it).
    bool put(const Bytes& key, const Bytes& value, bool sync_now = true) {
        DBT k{const_cast<unsigned char*>(key.data()), key.size()};
        DBT v{const_cast<unsigned char*>(value.data()), value.size()};
        return change([&] { return db_->put(db_, &k, &v, 0) == RET_SUCCESS; }, sync_now);
    }

    // Deletes the record of key and syncs; true also when there was none.
    bool remove(const Bytes& key) {
        DBT k{const_cast<unsigned char*>(key.data()), key.size()};
        return change([&] { return db_->del(db_, &k, 0) != RET_ERROR; }, true);
    }

    // Syncs the file and commits what was written since the last commit. After a
    // failure nothing of that is left in the file.
    bool sync() {
        if (read_only_) return false;
        if (!revive()) return false;
        dbjournal::Journal::BindScope scope(*journal_);
        journal_->begin();
        if (db_->sync(db_, 0) != RET_SUCCESS || journal_->commit() != 0) return abandon();
        warning_ = journal_->warning();
        return true;
    }

    std::optional<Bytes> get(const Bytes& key) {
        if (!revive()) return std::nullopt;
        DBT k{const_cast<unsigned char*>(key.data()), key.size()};
        DBT v{nullptr, 0};
        if (db_->get(db_, &k, &v, 0) != RET_SUCCESS) return std::nullopt;
        const auto* p = static_cast<const unsigned char*>(v.data);
        return Bytes(p, p + v.size);
    }

    // True when a record has this key.
    bool contains(const Bytes& key) {
        if (!revive()) return false;
        DBT k{const_cast<unsigned char*>(key.data()), key.size()};
        DBT v{nullptr, 0};
        return db_->get(db_, &k, &v, 0) == RET_SUCCESS;
    }

    // Hands every record to visit(key, key size, value, value size) in the tree's
    // order, without copying; the bytes are valid only during the call, which must
    // not use the handle. visit returns false to stop.
    // Returns true when it went past the last record, false when it was stopped or
    // the library failed.
    template <class Visit>
    bool scan(Visit&& visit) {
        if (!revive()) return false;
        DBT k{nullptr, 0};
        DBT v{nullptr, 0};
        int rc = db_->seq(db_, &k, &v, R_FIRST);
        for (; rc == RET_SUCCESS; rc = db_->seq(db_, &k, &v, R_NEXT)) {
            if (!visit(static_cast<const unsigned char*>(k.data), k.size,
                       static_cast<const unsigned char*>(v.data), v.size))
                return false;
        }
        return rc == RET_SPECIAL;
    }

    // As scan, backwards: from the last record, or from the one before the key from
    // (that key itself gone or not), to the first.
    template <class Visit>
    bool scan_back(const Bytes* from, Visit&& visit) {
        if (!revive()) return false;
        DBT k{nullptr, 0};
        DBT v{nullptr, 0};
        int rc;
        if (!from) {
            rc = db_->seq(db_, &k, &v, R_LAST);
        } else {
            // R_CURSOR finds the smallest key not below from; the one before it is the
            // first below from. With none not below, that is the last.
            k = DBT{const_cast<unsigned char*>(from->data()), from->size()};
            rc = db_->seq(db_, &k, &v, R_CURSOR);
            if (rc == RET_SUCCESS)
                rc = db_->seq(db_, &k, &v, R_PREV);
            else if (rc == RET_SPECIAL)
                rc = db_->seq(db_, &k, &v, R_LAST);
        }
        for (; rc == RET_SUCCESS; rc = db_->seq(db_, &k, &v, R_PREV)) {
            if (!visit(static_cast<const unsigned char*>(k.data), k.size,
                       static_cast<const unsigned char*>(v.data), v.size))
                return false;
        }
        return rc == RET_SPECIAL;
    }

    // Every key in the tree's order; stops quietly at a library failure.
    std::vector<Bytes> keys() {
        std::vector<Bytes> out;
        scan([&](const unsigned char* k, size_t k_size, const unsigned char*, size_t) {
            out.emplace_back(k, k + k_size);
            return true;
        });
        return out;
    }

  private:
    explicit BtreeFile(const std::string& path)
        : path_(path), journal_(std::make_unique<dbjournal::Journal>(path)) {}

    bool attach(bool create, mode_t mode = 0600) {
        dbjournal::Journal::BindScope scope(*journal_);
        BTREEINFO info;
        std::memset(&info, 0, sizeof info);  // every parameter at the library's default
        const int flags = read_only_ ? O_RDONLY : O_RDWR | (create ? O_CREAT : 0);
        db_ = dbopen(path_.c_str(), flags, mode, DB_BTREE, &info);
        if (db_) dbjournal::quiet_library(db_->internal);
        return db_ != nullptr;
    }

    // Runs apply (one library call that changes the file) in a transaction.
    template <class Apply>
    bool change(Apply&& apply, bool commit_now) {
        if (read_only_) return false;
        if (!revive()) return false;
        dbjournal::Journal::BindScope scope(*journal_);
        journal_->begin();
        if (!apply() || journal_->failure() != 0) return abandon();
        if (!commit_now) return true;
        if (db_->sync(db_, 0) != RET_SUCCESS || journal_->commit() != 0) return abandon();
        warning_ = journal_->warning();
        return true;
    }

    // After a failed write (a full disk, a file size limit, an I/O error) nothing of
    // the transaction may stay in the file, and the library's cache still holds it:
    // the handle is dropped, the old pages are put back and the file is opened again,
    // so the next change works once the cause is gone. Always false.
    bool abandon() {
        const int error = errno != 0 ? errno : EIO;
        const int failure = journal_->failure();
        problem_ = journal_->problem().empty()
                       ? reason_line(path_, failure != 0 ? failure : error)
                       : "certificate database " + path_ + ": " + journal_->problem();
        {
            dbjournal::Journal::BindScope scope(*journal_);
            journal_->drop_changes();
            db_->close(db_);
            db_ = nullptr;
        }
        journal_->roll_back();  // when this fails, the journal stays for revive()
        revive();
        return false;
    }

    // Opens the file again after abandon() could not; false while that still fails.
    bool revive() {
        if (db_) return true;
        if (read_only_) return attach(false);
        dbjournal::Recovery recovery;
        if (dbjournal::recover(path_, &recovery) != 0) {
            problem_ = "certificate database " + path_ + ": " + recovery.problem;
            return false;
        }
        return attach(false);
    }

    // Creates an empty journal beside path when there is none; true when it did.
    static bool make_journal(const std::string& path) {
        const std::string journal = dbjournal::journal_path(path);
        int fd = fileops::files().open(
            journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
            0600);
        if (fd < 0) return false;
        fileops::files().close(fd);
        return true;
    }

    // The library makes a new file as "__db.<name>" beside it and renames it into
    // place when it is complete; one left by a crash makes every later creation fail.
    static void remove_unfinished_creation(const std::string& path) {
        const fs::path file(path);
        const fs::path temporary = file.parent_path() / ("__db." + file.filename().string());
        struct stat st {};
        if (::lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid())
            ::unlink(temporary.c_str());
    }

    std::string path_;
    std::unique_ptr<dbjournal::Journal> journal_;
    DB* db_ = nullptr;
    std::string problem_;
    std::string warning_;
    bool read_only_ = false;
};

}  // namespace
// ---------------------------------------------------------------------------

namespace {

// What changes on disk whenever anybody writes the file or puts another in its place.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    struct timespec modified {};
    struct timespec changed {};

    static FileStamp of(const std::string& path) {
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
    bool operator==(const FileStamp& o) const {
        return size >= 0 && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

}  // namespace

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
    // Permission bits of the file: those of the CA file it belongs to.
    mode_t mode = 0600;
    // Why the last open or change failed; lines for the user about what was done.
    std::string problem;
    std::vector<std::string> warnings;
};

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

Bytes serial_key(int32_t serial) {
    auto u = static_cast<uint32_t>(serial);
    return {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
            static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
}

int32_t read_le32(const unsigned char* p) {
    uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return static_cast<int32_t>(u);
}

}  // namespace

namespace {

// A library context with no algorithms at all. A certificate decoded in it has its
// public key left undecoded: the library decodes that key only opportunistically and
// never fails a certificate for it, so whether a record reads is the same as in the
// default context, at a tenth of the cost. Made once, kept for the process.
OSSL_LIB_CTX* keyless_context() {
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        // With a provider loaded explicitly, the default one is never loaded into it.
        if (ctx && !OSSL_PROVIDER_load(ctx, "null")) {
            OSSL_LIB_CTX_free(ctx);
            ctx = nullptr;
        }
        return ctx;
    }();
    return context;
}

std::optional<userdata> record_decode_in(const unsigned char* value, size_t size,
                                         OSSL_LIB_CTX* context) {
    if (size == 0) return std::nullopt;
    const unsigned char* p = value;
    const unsigned char* end = p + size;
    userdata record;
    // A record that does not decode is simply absent; its reason must not linger on
    // the library's queue and surface in some later, unrelated error dialog.
    ERR_set_mark();
    if (context) {
        record.certificate.reset(reinterpret_cast<X509*>(ASN1_item_d2i_ex(
            nullptr, &p, static_cast<long>(size), ASN1_ITEM_rptr(X509), context, nullptr)));
    } else {
        record.certificate.reset(d2i_X509(nullptr, &p, static_cast<long>(size)));
    }
    ERR_pop_to_mark();
    if (!record.certificate) return std::nullopt;
    for (auto& text : record.texts) {
        const void* zero = std::memchr(p, 0, static_cast<size_t>(end - p));
        if (!zero) return std::nullopt;
        const auto* z = static_cast<const unsigned char*>(zero);
        text.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(z - p));
        p = z + 1;
    }
    for (auto& number : record.numbers) {
        if (static_cast<size_t>(end - p) < db_format::kNumberSize) return std::nullopt;
        number = read_le32(p);
        p += db_format::kNumberSize;
    }
    return record;
}

}  // namespace

std::optional<userdata> record_decode(const std::vector<unsigned char>& value) {
    return record_decode_in(value.data(), value.size(), nullptr);
}

namespace {

// Removes a private temporary database file and the directory made for it.
void remove_temporary(const std::string& path) {
    std::error_code ec;
    fs::path file(path);
    fs::remove(file, ec);
    fs::remove(dbjournal::journal_path(path), ec);  // one a failed rollback left
    fs::remove(file.parent_path(), ec);  // only succeeds when it is empty
}

// Lets go of the handle, keeping path and the temporary mark.
void detach(CertDatabase::State& s) {
    if (s.file) s.file->close();
    s.file.reset();
    s.subjects.reset();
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
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const bool ok = replace_file_with(to, mode & file_mode_for_new(), [in](PendingFile& out) {
        unsigned char buffer[65536];
        for (;;) {
            ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            if (!out.write(buffer, static_cast<size_t>(n))) return false;
        }
    });
    ::close(in);
    return ok;
}

// A private directory of an untitled database is named for the process that made it,
// so that one left by a process that is gone (killed before it could remove it) can be
// told apart and removed by the next one.
constexpr const char* kUntitledPrefix = "krandle-";

void remove_abandoned_untitled(const fs::path& base) {
    std::error_code ec;
    const uid_t me = ::geteuid();
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kUntitledPrefix, 0) != 0) continue;
        // krandle-<pid>-XXXXXX
        const char* digits = name.c_str() + std::strlen(kUntitledPrefix);
        char* end = nullptr;
        long pid = std::strtol(digits, &end, 10);
        if (end == digits || *end != '-' || pid <= 0) continue;
        struct stat info;
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != me)
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        fs::remove(entry.path() / "tmp.db", ec);
        fs::remove(entry.path() / "tmp.db.journal", ec);
        fs::remove(entry.path(), ec);  // only when nothing else is in it
    }
}

}  // namespace

void db_close(CertDatabase& db) {
    auto& s = db_state(db);
    detach(s);
    if (s.temporary && !s.path.empty()) remove_temporary(s.path);
    s.temporary = false;
    s.path.clear();
}

int db_open(CertDatabase& db, const std::string& path, bool create, mode_t mode,
            bool read_only) {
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
    return db_state(db).problem;
}

std::vector<std::string> db_take_warnings(CertDatabase& db) {
    return std::exchange(db_state(db).warnings, {});
}

int db_open_untitled(CertDatabase& db) {
    db_close(db);
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    remove_abandoned_untitled(base);
    std::string pattern =
        (base / (kUntitledPrefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp makes the directory with mode 0700, so nobody else can reach the file.
    if (!::mkdtemp(pattern.data())) return -1;
    std::string path = (fs::path(pattern) / "tmp.db").string();
    if (db_open(db, path, true, 0600) != 0) {
        remove_temporary(path);
        return -1;
    }
    db_state(db).temporary = true;
    return 0;
}

int db_move(CertDatabase& db, const std::string& new_path) {
    auto& s = db_state(db);
    if (!s.file) return -1;
    const std::string old_path = s.path;
    const bool old_temporary = s.temporary;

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
    if (old_temporary && !same_file) remove_temporary(old_path);
    return 0;
}

namespace {

// The index, if it still matches the file on disk; dropped when another program has
// written the file since this handle last did.
SubjectIndex* current_index(CertDatabase::State& s) {
    if (s.subjects && !(FileStamp::of(s.path) == s.subjects_stamp)) s.subjects.reset();
    return s.subjects.get();
}

// Tells the index, when there is one, that serial now holds cert. Done before the
// write: a candidate for a record that then failed to be written is harmless, a
// record missing from the index is not.
void index_record(CertDatabase::State& s, int32_t serial, X509* cert) {
    if (s.subjects && cert) s.subjects->add(subject_hash(X509_get_subject_name(cert)), serial);
}

// What a change leaves for the caller to tell: why it failed, or that it stood with a
// warning.
void note_outcome(CertDatabase::State& s, bool done) {
    s.problem = done ? std::string() : s.file->problem();
    std::string warning = s.file->take_warning();
    if (!warning.empty()) s.warnings.push_back("certificate database " + s.path + ": " + warning);
}

// After this handle's own write has reached the file: the index still matches it.
void restamp(CertDatabase::State& s) {
    if (s.subjects) s.subjects_stamp = FileStamp::of(s.path);
}

// The value of a record for cert: its DER, then the reserved fields empty and zero.
std::optional<Bytes> record_encode(X509* cert) {
    if (!cert) return std::nullopt;
    int der_size = i2d_X509(cert, nullptr);
    if (der_size <= 0) return std::nullopt;
    // The tail of texts and numbers is all zero bytes: the vector starts zeroed.
    Bytes value(static_cast<size_t>(der_size) + db_format::kTailSize, 0);
    unsigned char* p = value.data();
    if (i2d_X509(cert, &p) != der_size) return std::nullopt;
    return value;
}

}  // namespace

int db_put(CertDatabase& db, int32_t serial, X509* cert) {
    auto& s = db_state(db);
    if (!s.file) return -1;
    std::optional<Bytes> value = record_encode(cert);
    if (!value) return -1;
    current_index(s);
    index_record(s, serial, cert);
    const bool written = s.file->put(serial_key(serial), *value);
    restamp(s);
    note_outcome(s, written);
    return written ? 0 : -1;
}

int db_put_many(CertDatabase& db, const std::vector<std::pair<int32_t, X509*>>& records) {
    auto& s = db_state(db);
    if (!s.file) return -1;
    current_index(s);
    int result = 0;
    for (const auto& [serial, cert] : records) {
        std::optional<Bytes> value = record_encode(cert);
        if (value) index_record(s, serial, cert);
        if (!value || !s.file->put(serial_key(serial), *value, false)) {
            result = -1;
            break;
        }
    }
    // What was written is made durable even when a record failed.
    if (!s.file->sync()) result = -1;
    restamp(s);
    note_outcome(s, result == 0);
    return result;
}

int db_remove(CertDatabase& db, int32_t serial) {
    auto& s = db_state(db);
    if (!s.file) return -1;
    // The index may still name the serial: it only proposes candidates, which are
    // confirmed by reading the record.
    const bool removed = s.file->remove(serial_key(serial));
    restamp(s);
    note_outcome(s, removed);
    return removed ? 0 : -1;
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
    s.file->scan([&](const unsigned char* k, size_t k_size, const unsigned char* v,
                     size_t v_size) {
        if (k_size != db_format::kKeySize) return true;
        result = visitor(read_le32(k), record_decode_in(v, v_size, context));
        return result == 0;
    });
    return result;
}

int db_walk(CertDatabase& db, const DbVisitor& visitor) {
    auto& s = db_state(db);
    if (!s.file) return -1;
    for (const Bytes& key : s.file->keys()) {
        if (key.size() != db_format::kKeySize) continue;
        if (int rc = visitor(read_le32(key.data())); rc != 0) return rc;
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
    const bool passed_first = s.file->scan_back(
        walk.started ? &walk.after : nullptr,
        [&](const unsigned char* k, size_t k_size, const unsigned char*, size_t) {
            if (k_size != db_format::kKeySize) return true;
            serials.push_back(read_le32(k));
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
    if (serial > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(serial);
}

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
std::optional<int32_t> db_find_subject(CertDatabase& db, const X509_NAME* name) {
    auto& s = db_state(db);
    if (!name || !s.file) return std::nullopt;
    const uint64_t wanted = subject_hash(name);
    auto matches = [name](const userdata& record) {
        return dn_equal(X509_get_subject_name(record.certificate.get()), name);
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
    std::optional<int32_t> found;
    const bool complete = s.file->scan(
        [&](const unsigned char* k, size_t k_size, const unsigned char* v, size_t v_size) {
            if (k_size != db_format::kKeySize) return true;
            const int32_t serial = read_le32(k);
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
