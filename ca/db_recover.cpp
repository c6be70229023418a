// Recovery of a journal a crash left hot, and setting aside one that was not written
// for the file beside it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "ca/db_journal.h"
#include "ca/db_journal_format.h"
#include "store/byte_order.h"
#include "store/file_ops.h"
#include "store/posix_io.h"

namespace dbjournal {

using fileops::files;
using fileops::pread_all;
using fileops::pwrite_all;

namespace {

// The entries of a hot journal, in order, up to the first that is cut short or does
// not match: that one was being appended when the writer stopped, and its page was
// never overwritten. visit(offset, bytes, size) returns false to stop with a failure.
template <class Visit>
bool each_entry(int jfd, const Header& h, Visit&& visit) {
    std::vector<unsigned char> bytes(h.page_size + 4);
    off_t at = kHeaderSize;
    for (;;) {
        unsigned char head[kEntryHeadSize];
        if (!pread_all(jfd, head, sizeof head, at)) return true;
        const uint64_t offset = get_le64(head);
        const uint32_t size = get_le32(head + 8);
        if (size == 0 || size > h.page_size || offset > h.original_size ||
            size > h.original_size - offset)
            return true;
        if (!pread_all(jfd, bytes.data(), size + 4, at + static_cast<off_t>(sizeof head)))
            return true;
        if (get_le32(bytes.data() + size) != entry_crc(h.salt, head, bytes.data(), size))
            return true;
        if (!visit(offset, bytes.data(), size)) return false;
        at += static_cast<off_t>(sizeof head + size + 4);
    }
}

// Whether the database file db is the file, and in the state, that the hot journal
// jfd (header h) was written for: the same file id, not shorter than it was (a
// transaction only ever adds pages), and the metadata page as it was, unless the
// transaction saved it (then the saved bytes must be those the header describes).
bool belongs(int jfd, const Header& h, int db) {
    Header now;
    now.page_size = h.page_size;
    if (!identify(db, h.page_size, &now)) return false;
    if (now.file_id != h.file_id || now.original_size < h.original_size) return false;
    bool meta_saved = false;
    bool meta_matches = true;
    each_entry(jfd, h, [&](uint64_t offset, const unsigned char* bytes, uint32_t size) {
        if (offset != 0) return true;
        meta_saved = true;
        meta_matches = crc32(0, bytes, size) == h.meta_crc;
        return false;
    });
    return meta_saved ? meta_matches : now.meta_crc == h.meta_crc;
}

}  // namespace

int restore(int jfd, const Header& h, int db) {
    int error = 0;
    std::vector<unsigned char> now;
    each_entry(jfd, h, [&](uint64_t offset, const unsigned char* bytes, uint32_t size) {
        // A page whose overwrite failed is as it was; it needs no write, which would
        // fail again for the same reason (a page past a file size limit).
        now.resize(size);
        if (pread_all(db, now.data(), size, static_cast<off_t>(offset)) &&
            std::memcmp(now.data(), bytes, size) == 0)
            return true;
        if (pwrite_all(db, bytes, size, static_cast<off_t>(offset))) return true;
        error = errno_or_io();
        return false;
    });
    if (error != 0) return error;
    if (files().ftruncate(db, static_cast<off_t>(h.original_size)) != 0) return errno_or_io();
    // The restored pages must be on disk before the journal that holds them goes idle.
    if (files().fdatasync(db) != 0) return errno_or_io();
    return 0;
}

int open_existing(const std::string& path, const std::string& db_path, bool writable,
                  std::string* problem) {
    int fd = files().open(path.c_str(),
                          (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) {
            *problem = "journal " + path + " is a symbolic link";
            errno = EPERM;
        } else if (error != ENOENT) {
            *problem = "journal " + path + ": " + error_text(error);
            errno = error;
        }
        return -1;
    }
    struct stat js {};
    struct stat db {};
    const bool db_known = ::stat(db_path.c_str(), &db) == 0;
    if (::fstat(fd, &js) != 0 || !S_ISREG(js.st_mode)) {
        *problem = "journal " + path + " is not a regular file";
    } else if (js.st_uid != ::geteuid() && js.st_uid != 0 &&
               !(!writable && db_known && js.st_uid == db.st_uid)) {
        *problem = "journal " + path + " belongs to another user";
    } else {
        return fd;
    }
    files().close(fd);
    errno = EPERM;
    return -1;
}

namespace {

std::string timestamp() {
    char text[32];
    const time_t now = ::time(nullptr);
    struct tm tm {};
    ::localtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
}

// Moves the journal at path aside, under a name that says it was not applied. 0 with
// *to, or the errno of the rename.
int move_aside(const std::string& path, std::string* to) {
    const std::string base = path + ".not-applied-" + timestamp();
    for (int n = 0; n < 100; ++n) {
        std::string name = n == 0 ? base : base + "-" + std::to_string(n);
        int rc = files().rename(path.c_str(), name.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a hard link never replaces either.
            rc = files().link(path.c_str(), name.c_str());
            if (rc == 0) files().unlink(path.c_str());
        }
        if (rc == 0) {
            *to = name;
            (void)fileops::sync_directory(std::filesystem::path(path).parent_path().string());
            return 0;
        }
        if (errno != EEXIST) return errno_or_io();
    }
    return EEXIST;
}

}  // namespace

bool is_hot(const std::string& db_path) {
    std::string problem;
    int fd = open_existing(journal_path(db_path), db_path, false, &problem);
    if (fd < 0) return false;
    Header h;
    const bool hot = read_header(fd, &h);
    files().close(fd);
    return hot;
}

int set_aside(const std::string& db_path, std::string* moved_to) {
    moved_to->clear();
    const std::string path = journal_path(db_path);
    std::string problem;
    int fd = open_existing(path, db_path, true, &problem);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    (void)lock_file(fd, LOCK_EX);
    Header h;
    const bool hot = read_header(fd, &h);
    files().close(fd);
    if (!hot) return files().unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
    if (int e = move_aside(path, moved_to)) {
        errno = e;
        return -1;
    }
    return 0;
}

int recover(const std::string& db_path, Recovery* out, bool read_only) {
    Recovery ignored;
    Recovery& r = out ? *out : ignored;
    const std::string path = journal_path(db_path);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int jfd = open_existing(path, db_path, !read_only, &r.problem);
        if (jfd < 0) {
            if (errno == ENOENT) return 0;
            if (read_only && errno == EACCES) return 0;  // not ours to look at: not hot for us
            return -1;
        }
        // Another reader may be rolling the same journal back: wait for it, then look
        // again at what is left.
        (void)lock_file(jfd, read_only ? LOCK_SH : LOCK_EX);
        struct stat js {};
        struct stat now {};
        ::fstat(jfd, &js);
        if (::lstat(path.c_str(), &now) != 0 || now.st_dev != js.st_dev ||
            now.st_ino != js.st_ino) {
            files().close(jfd);
            continue;  // removed or replaced while we waited
        }
        Header h;
        if (!read_header(jfd, &h)) {
            files().close(jfd);
            return 0;  // idle, empty or torn before anything it covers was overwritten
        }
        if (read_only) {
            files().close(jfd);
            r.problem = "journal " + path +
                        " holds an unfinished change: the database needs recovery by the "
                        "owner of the CA";
            errno = EROFS;
            return -1;
        }
        int db = files().open(db_path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        struct stat ds {};
        if (db >= 0 && (::fstat(db, &ds) != 0 || !S_ISREG(ds.st_mode))) {
            files().close(db);
            files().close(jfd);
            r.problem = "database " + db_path + " is not a regular file";
            errno = EPERM;
            return -1;
        }
        if (db < 0 && errno != ENOENT) {
            const int error = errno;
            files().close(jfd);
            r.problem = "database " + db_path + ": " + error_text(error);
            errno = error;
            return -1;
        }
        if (db < 0 || !belongs(jfd, h, db)) {
            // Never rolled into a file it was not written for: kept for inspection.
            if (db >= 0) files().close(db);
            const int error = move_aside(path, &r.set_aside);
            files().close(jfd);
            if (error != 0) {
                r.problem = "journal " + path +
                            " does not belong to the database and cannot "
                            "be moved aside: " +
                            error_text(error);
                errno = error;
                return -1;
            }
            return 0;
        }
        int error = restore(jfd, h, db);
        int late = 0;
        if (error == 0) error = mark_idle(jfd, &late);
        if (error == 0) error = late;
        files().close(db);
        files().close(jfd);
        if (error != 0) {
            r.problem = "the unfinished change could not be rolled back: " + error_text(error);
            errno = error;
            return -1;
        }
        r.rolled_back = true;
        return 0;
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace dbjournal
