#include "ca/btree_file.h"

#include <db_185.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ca/db_check.h"
#include "ca/db_hooks.h"
#include "ca/db_journal.h"
#include "ca/db_pages.h"
#include "store/atomic_file.h"
#include "store/file_ops.h"
#include "store/posix_io.h"

namespace fs = std::filesystem;

std::unique_ptr<BtreeFile> BtreeFile::open(const std::string& path, bool create, mode_t mode,
                                           bool* damaged, std::string* problem,
                                           std::vector<std::string>* notes, bool read_only,
                                           bool* unrecovered) {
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
    // only gets a file whose metadata has been checked, and pages that are checked
    // as it reads them.
    dbcheck::Meta meta;
    if (exists) {
        switch (dbcheck::check_meta(path, &meta)) {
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
    file->guard_.start(meta);
    errno = 0;
    if (!file->attach(create, mode)) {
        if (file->guard_.damaged()) {
            if (damaged) *damaged = true;
            return nullptr;
        }
        *problem = reason_line(path, errno != 0 ? errno : EIO);
        return nullptr;
    }
    // A new file's name (and its journal's) must survive a crash as the records
    // written into it will.
    if (!exists || journal_made) (void)fileops::sync_directory(directory_of(path));
    return file;
}

std::string BtreeFile::reason_line(const std::string& path, int error) {
    return "certificate database " + path + ": " + error_text(error);
}

bool BtreeFile::set_aside_journal(const std::string& path, std::vector<std::string>* notes,
                                  std::string* problem) {
    std::string moved;
    if (dbjournal::set_aside(path, &moved) != 0) {
        *problem = "certificate database " + path + ": journal " + dbjournal::journal_path(path) +
                   " cannot be moved aside: " + std::strerror(errno);
        return false;
    }
    note_set_aside(path, moved, notes);
    return true;
}

void BtreeFile::note_set_aside(const std::string& path, const std::string& moved,
                               std::vector<std::string>* notes) {
    if (moved.empty() || !notes) return;
    notes->push_back("certificate database " + path +
                     ": a journal that was not written for it was not applied; it is kept "
                     "as " +
                     moved);
}

class BtreeFile::Watch : public dbjournal::PageObserver {
  public:
    explicit Watch(dbcheck::PageGuard& guard) : guard_(guard) {}
    bool page_read(const unsigned char* data, size_t got, off_t offset) override {
        return guard_.read(data, got, offset);
    }
    void page_written(const unsigned char* data, size_t size, off_t offset) override {
        guard_.wrote(data, size, offset);
    }
    void file_changed() override { guard_.forget(); }
    void committed() override { guard_.settle(); }

  private:
    dbcheck::PageGuard& guard_;
};

BtreeFile::BtreeFile(const std::string& path)
    : path_(path),
      journal_(std::make_unique<dbjournal::Journal>(path)),
      watch_(std::make_unique<Watch>(guard_)) {
    journal_->set_observer(watch_.get());
}

void BtreeFile::mark_damaged() {
    damaged_ = true;
    problem_ = "certificate database " + path_ + " is damaged";
}

bool BtreeFile::whole_file_sound() {
    if (damaged_ || guard_.damaged()) {
        mark_damaged();
        return false;
    }
    if (whole_checked_) return true;
    switch (dbcheck::check_file(path_)) {
        case dbcheck::Verdict::kSound:
            whole_checked_ = true;
            return true;
        case dbcheck::Verdict::kUnreadable:
            problem_ = reason_line(path_, errno != 0 ? errno : EIO);
            return false;
        default:
            mark_damaged();
            return false;
    }
}

BtreeFile::~BtreeFile() {
    close();
    journal_->set_observer(nullptr);
}

bool BtreeFile::close() {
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

bool BtreeFile::put(const Bytes& key, const Bytes& value, bool sync_now) {
    DBT k{const_cast<unsigned char*>(key.data()), key.size()};
    DBT v{const_cast<unsigned char*>(value.data()), value.size()};
    return change([&] { return db_->put(db_, &k, &v, 0) == RET_SUCCESS; }, sync_now);
}

bool BtreeFile::remove(const Bytes& key, bool sync_now) {
    DBT k{const_cast<unsigned char*>(key.data()), key.size()};
    return change(
        [&] {
            if (db_->del(db_, &k, 0) == RET_ERROR) return false;
            // The library only marks an item deleted where its own cursor (the one the
            // walks move) rests, and takes it off the page once the cursor moves on,
            // during a later read. Moved now, that write is part of this change.
            DBT at{const_cast<unsigned char*>(key.data()), key.size()};
            DBT value{nullptr, 0};
            return db_->seq(db_, &at, &value, R_FIRST) != RET_ERROR;
        },
        sync_now);
}

bool BtreeFile::sync() {
    if (read_only_) return false;
    if (!revive() || !whole_file_sound()) return false;
    dbjournal::Journal::BindScope scope(*journal_);
    journal_->begin();
    if (db_->sync(db_, 0) != RET_SUCCESS || journal_->commit() != 0) return abandon();
    warning_ = journal_->warning();
    return true;
}

bool BtreeFile::cancel() {
    if (!db_ || !journal_->in_transaction()) return false;
    return abandon();
}

std::optional<Bytes> BtreeFile::get(const Bytes& key) {
    if (damaged_ || !revive()) return std::nullopt;
    DBT k{const_cast<unsigned char*>(key.data()), key.size()};
    DBT v{nullptr, 0};
    if (!read_done(db_->get(db_, &k, &v, 0))) return std::nullopt;
    const auto* p = static_cast<const unsigned char*>(v.data);
    return Bytes(p, p + v.size);
}

bool BtreeFile::get_with(const Bytes& key,
                         const std::function<bool(const unsigned char*, size_t)>& visit) {
    if (damaged_ || !revive()) return false;
    DBT k{const_cast<unsigned char*>(key.data()), key.size()};
    DBT v{nullptr, 0};
    if (!read_done(db_->get(db_, &k, &v, 0))) return false;
    return visit(static_cast<const unsigned char*>(v.data), v.size);
}

bool BtreeFile::contains(const Bytes& key) {
    if (damaged_ || !revive()) return false;
    DBT k{const_cast<unsigned char*>(key.data()), key.size()};
    DBT v{nullptr, 0};
    return read_done(db_->get(db_, &k, &v, 0));
}

bool BtreeFile::read_done(int rc) {
    // Whatever the library made of a refused page, its answer does not count.
    if (guard_.damaged()) {
        mark_damaged();
        return false;
    }
    return rc == RET_SUCCESS;
}

namespace {

// The keys a scan has passed must run one way: round a cycle of leaves they come again.
class KeyOrder {
  public:
    explicit KeyOrder(bool forward) : forward_(forward) {}
    bool follows(const DBT& key) {
        const auto* p = static_cast<const unsigned char*>(key.data);
        const bool ok =
            !started_ || (forward_ ? less(last_, p, key.size) : less(p, key.size, last_));
        started_ = true;
        last_.assign(p, p + key.size);
        return ok;
    }

  private:
    static bool less(const Bytes& a, const unsigned char* b, size_t b_size) {
        return std::lexicographical_compare(a.begin(), a.end(), b, b + b_size);
    }
    static bool less(const unsigned char* a, size_t a_size, const Bytes& b) {
        return std::lexicographical_compare(a, a + a_size, b.begin(), b.end());
    }
    bool forward_;
    bool started_ = false;
    Bytes last_;
};

}  // namespace

bool BtreeFile::scan(const Visit& visit) {
    // A walk over everything reads every page anyway, and what the pages say of each
    // other beyond the leaves' links (a child that is a free page) is judged only by
    // the whole-file check.
    if (!revive() || !whole_file_sound()) return false;
    DBT k{nullptr, 0};
    DBT v{nullptr, 0};
    KeyOrder order(true);
    int rc = db_->seq(db_, &k, &v, R_FIRST);
    for (; rc == RET_SUCCESS; rc = db_->seq(db_, &k, &v, R_NEXT)) {
        if (!order.follows(k) || guard_.damaged()) {
            mark_damaged();
            return false;
        }
        if (!visit(static_cast<const unsigned char*>(k.data), k.size,
                   static_cast<const unsigned char*>(v.data), v.size))
            return false;
    }
    return read_done(rc == RET_SPECIAL ? RET_SUCCESS : rc);
}

bool BtreeFile::scan_back(const Bytes* from, const Visit& visit) {
    if (damaged_ || !revive()) return false;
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
    KeyOrder order(false);
    for (; rc == RET_SUCCESS; rc = db_->seq(db_, &k, &v, R_PREV)) {
        if (!order.follows(k) || guard_.damaged()) {
            mark_damaged();
            return false;
        }
        if (!visit(static_cast<const unsigned char*>(k.data), k.size,
                   static_cast<const unsigned char*>(v.data), v.size))
            return false;
    }
    return read_done(rc == RET_SPECIAL ? RET_SUCCESS : rc);
}

std::vector<Bytes> BtreeFile::keys() {
    std::vector<Bytes> out;
    scan([&](const unsigned char* k, size_t k_size, const unsigned char*, size_t) {
        out.emplace_back(k, k + k_size);
        return true;
    });
    return out;
}

bool BtreeFile::attach(bool create, mode_t mode) {
    dbjournal::Journal::BindScope scope(*journal_);
    BTREEINFO info;
    std::memset(&info, 0, sizeof info);  // every parameter at the library's default
    const int flags = read_only_ ? O_RDONLY : O_RDWR | (create ? O_CREAT : 0);
    db_ = dbopen(path_.c_str(), flags, mode, DB_BTREE, &info);
    if (db_) dbjournal::quiet_library(db_->internal);
    return db_ != nullptr;
}

bool BtreeFile::change(const std::function<bool()>& apply, bool commit_now) {
    if (read_only_) return false;
    // A writer follows the free list, and must never write into a damaged file.
    if (!revive() || !whole_file_sound()) return false;
    dbjournal::Journal::BindScope scope(*journal_);
    journal_->begin();
    if (!apply() || journal_->failure() != 0) return abandon();
    if (!commit_now) return true;
    if (db_->sync(db_, 0) != RET_SUCCESS || journal_->commit() != 0) return abandon();
    warning_ = journal_->warning();
    return true;
}

bool BtreeFile::abandon() {
    const int error = errno != 0 ? errno : EIO;
    const int failure = journal_->failure();
    problem_ = journal_->problem().empty()
                   ? reason_line(path_, failure != 0 ? failure : error)
                   : "certificate database " + path_ + ": " + journal_->problem();
    if (guard_.damaged()) mark_damaged();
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

bool BtreeFile::revive() {
    if (db_) return true;
    // The file was put back behind the library: judged afresh before the next change.
    whole_checked_ = false;
    guard_.forget();
    if (read_only_) return attach(false);
    dbjournal::Recovery recovery;
    if (dbjournal::recover(path_, &recovery) != 0) {
        problem_ = "certificate database " + path_ + ": " + recovery.problem;
        return false;
    }
    return attach(false);
}

bool BtreeFile::make_journal(const std::string& path) {
    const std::string journal = dbjournal::journal_path(path);
    int fd = fileops::files().open(
        journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    fileops::files().close(fd);
    return true;
}

void BtreeFile::remove_unfinished_creation(const std::string& path) {
    const fs::path file(path);
    const fs::path temporary = file.parent_path() / ("__db." + file.filename().string());
    struct stat st {};
    if (::lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
        ::unlink(temporary.c_str());
}
