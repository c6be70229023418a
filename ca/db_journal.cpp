// The rollback journal of one database file: what a transaction saves before it
// overwrites, its commit and its rollback.
#include "ca/db_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "ca/db_journal_format.h"
#include "store/byte_order.h"
#include "store/file_ops.h"
#include "store/posix_io.h"

namespace dbjournal {

using fileops::files;
using fileops::pread_all;
using fileops::pwrite_all;

std::string journal_path(const std::string& db_path) {
    return db_path + ".journal";
}

Journal::Journal(std::string db_path)
    : db_path_(std::move(db_path)), journal_path_(journal_path(db_path_)) {}

void Journal::begin() {
    if (active_) return;
    reset();
    warning_.clear();
    active_ = true;
}

void Journal::close_journal() {
    if (journal_fd_ >= 0) files().close(journal_fd_);  // also lets go of the lock
    journal_fd_ = -1;
}

void Journal::reset() {
    active_ = false;
    dropping_ = false;
    failure_ = 0;
    problem_.clear();
    journal_fd_ = -1;
    journal_size_ = 0;
    journal_synced_ = true;
    directory_synced_ = true;
    original_size_ = 0;
    page_size_ = 0;
    saved_pages_.clear();
    unsynced_ = false;
}

int Journal::fail(int error) {
    if (failure_ == 0) failure_ = error;
    errno = error;
    return -1;
}

ssize_t Journal::write(int fd, const void* data, size_t size, off_t offset) {
    if (dropping_) return static_cast<ssize_t>(size);
    if (failure_ != 0) return fail(failure_);
    begin();
    const off_t end = offset + static_cast<off_t>(size);
    if (int e = save_old_bytes(fd, offset, end)) return fail(e);
    if (!pwrite_all(fd, data, size, offset)) return fail(errno_or_io());
    unsynced_ = true;
    if (observer_) observer_->page_written(static_cast<const unsigned char*>(data), size, offset);
    return static_cast<ssize_t>(size);
}

ssize_t Journal::read(int fd, void* data, size_t size, off_t offset) {
    auto* p = static_cast<unsigned char*>(data);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = files().pread(fd, p + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (observer_ && !observer_->page_read(p, got, offset)) {
        // The library must not use what is in its buffer now.
        std::memset(p, 0, got);
        refused_at_ = offset;
        errno = EIO;
        return -1;
    }
    refused_at_ = -1;
    return static_cast<ssize_t>(got);
}

int Journal::sync(int fd) {
    if (dropping_) return 0;
    if (failure_ != 0) return fail(failure_);
    // The library syncs again when it closes the file; what it wrote is on disk already.
    if (!unsynced_) return 0;
    // The database's new pages on disk before the commit point: after it nothing could
    // bring the old ones back.
    if (files().fdatasync(fd) != 0) return fail(errno_or_io());
    unsynced_ = false;
    return 0;
}

int Journal::truncate(int fd, off_t size) {
    if (dropping_) return 0;
    if (failure_ != 0) return fail(failure_);
    begin();
    if (int e = save_old_bytes(fd, size, std::numeric_limits<off_t>::max())) return fail(e);
    if (files().ftruncate(fd, size) != 0) return fail(errno_or_io());
    unsynced_ = true;
    if (observer_) observer_->file_changed();
    return 0;
}

int Journal::open_journal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_or_io();
    original_size_ = st.st_size;
    page_size_ = page_size_of(fd, original_size_);
    Header h;
    h.page_size = page_size_;
    identify(fd, page_size_, &h);  // a file too short to have an id has none to keep
    h.original_size = static_cast<uint64_t>(original_size_);
    h.salt = salt_ = new_salt();

    // Never through a link, never someone else's file, not readable by others.
    bool created = true;
    journal_fd_ =
        files().open(journal_path_.c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (journal_fd_ < 0 && errno == EEXIST) {
        created = false;
        journal_fd_ = open_existing(journal_path_, db_path_, true, &problem_);
        if (journal_fd_ < 0) return errno_or_io();
    } else if (journal_fd_ < 0) {
        const int error = errno_or_io();
        problem_ = "journal " + journal_path_ + ": " + error_text(error);
        return error;
    }
    // A reader that finds the journal while this transaction runs waits until it ends.
    (void)lock_file(journal_fd_, LOCK_EX);
    Header old;
    if (!created && read_header(journal_fd_, &old)) {
        // Only what a crash left since the database was opened: never written over.
        close_journal();
        problem_ = "journal " + journal_path_ + " holds an unfinished change";
        return EEXIST;
    }
    journal_size_ = 0;
    journal_synced_ = false;
    // A journal that was there already has a durable name (an earlier transaction
    // synced it); a new one's name must be made durable before it is relied on.
    directory_synced_ = !created;
    const auto header = encode_header(h);
    return append(header.data(), header.size());
}

int Journal::append(const unsigned char* data, size_t size) {
    if (!pwrite_all(journal_fd_, data, size, journal_size_)) return errno_or_io();
    journal_size_ += static_cast<off_t>(size);
    journal_synced_ = false;
    return 0;
}

int Journal::save_old_bytes(int fd, off_t begin, off_t end) {
    if (journal_fd_ < 0) {
        if (int e = open_journal(fd)) return e;
    }
    const off_t page_size = page_size_;
    const off_t last = std::min(end, original_size_);
    std::vector<unsigned char> entry;
    for (off_t page = begin / page_size * page_size; page < last; page += page_size) {
        if (!saved_pages_.insert(page).second) continue;
        const auto size = static_cast<size_t>(std::min(page_size, original_size_ - page));
        entry.assign(kEntryHeadSize + size + 4, 0);
        put_le64(entry.data(), static_cast<uint64_t>(page));
        put_le32(entry.data() + 8, static_cast<uint32_t>(size));
        if (!pread_all(fd, entry.data() + kEntryHeadSize, size, page)) {
            saved_pages_.erase(page);
            return errno_or_io();
        }
        put_le32(entry.data() + kEntryHeadSize + size,
                 entry_crc(salt_, entry.data(), entry.data() + kEntryHeadSize, size));
        if (int e = append(entry.data(), entry.size())) {
            saved_pages_.erase(page);
            return e;
        }
    }
    // The old bytes on disk before the page they came from is overwritten: otherwise a
    // crash could leave a torn page and nothing to put back.
    if (!journal_synced_) {
        if (files().fdatasync(journal_fd_) != 0) return errno_or_io();
        journal_synced_ = true;
    }
    // The new journal's name on disk too, or the crash could leave its bytes nameless.
    if (!directory_synced_) {
        std::string dir = std::filesystem::path(journal_path_).parent_path().string();
        if (int e = fileops::sync_directory(dir.empty() ? "." : dir)) return e;
        directory_synced_ = true;
    }
    return 0;
}

int Journal::commit() {
    if (!active_) return 0;
    if (failure_ != 0) return fail(failure_);
    if (unsynced_ && !fds_.empty() && sync(fds_.front()) != 0) return -1;
    if (journal_fd_ >= 0) {
        int late = 0;
        bool torn = false;
        if (int e = mark_idle(journal_fd_, &late, &torn)) {
            // A write that failed before the header was gone leaves the transaction to
            // be rolled back; one that tore it has made the change stand.
            if (!torn) return fail(e);
            late = e;
        }
        if (late != 0) {
            warning_ = "the change was recorded, but its journal " + journal_path_ +
                       " could not be synced: " + error_text(late);
        }
        close_journal();
    }
    const std::string warning = warning_;
    reset();
    warning_ = warning;
    if (observer_) observer_->committed();
    return 0;
}

int Journal::roll_back() {
    if (!active_) return 0;
    if (observer_) observer_->file_changed();
    int error = 0;
    // Without a journal nothing was let through to the file.
    if (journal_fd_ >= 0) {
        Header h;
        if (read_header(journal_fd_, &h)) {
            int db = files().open(db_path_.c_str(), O_RDWR | O_CLOEXEC, 0);
            if (db < 0) {
                error = errno_or_io();
            } else {
                error = restore(journal_fd_, h, db);
                files().close(db);
            }
            int late = 0;
            if (error == 0) error = mark_idle(journal_fd_, &late);
            if (error == 0) error = late;
        }
        close_journal();  // also lets go of the lock, for recover()
    }
    const std::string problem = problem_;
    reset();
    problem_ = problem;
    errno = error;
    return error == 0 ? 0 : -1;
}

}  // namespace dbjournal
