// The rollback journal and the library's file calls that feed it. This translation
// unit includes the library's native header only: it and the 1.85 interface header
// both define DB.
#include "ca/db_journal.h"

#include <db.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "store/file_ops.h"

namespace dbjournal {

namespace {

using fileops::files;
using fileops::pread_all;
using fileops::pwrite_all;

// ---------------------------------------------------------------------------
// Codecs.

void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_le64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get_le32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t get_le64(const unsigned char* p) {
    return uint64_t{get_le32(p)} | uint64_t{get_le32(p + 4)} << 32;
}

// CRC-32 (the common reflected polynomial), enough to tell a torn entry.
uint32_t crc32(uint32_t crc, const unsigned char* p, size_t n) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    while (n--) crc = table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

int errno_or_io() {
    return errno != 0 ? errno : EIO;
}

std::string reason(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// ---------------------------------------------------------------------------
// The journal's format.

constexpr unsigned char kMagic[8] = {'K', 'R', 'D', 'B', 'J', 'R', 'N', 'L'};
// What a committed transaction leaves: no longer a header, so never hot.
constexpr unsigned char kIdle[16] = {'K', 'R', 'D', 'B', 'I', 'D', 'L', 'E'};
constexpr uint32_t kVersion = 2;
constexpr size_t kFileIdSize = 20;
// magic, version, page size, size, file id, metadata checksum, salt, reserved, crc
constexpr size_t kHeaderSize = 72;
constexpr size_t kEntryHeadSize = 12;  // offset, length; the bytes and a crc follow
constexpr uint32_t kMinPageSize = 512;
constexpr uint32_t kMaxPageSize = 65536;
// Where the library keeps a file's id in its metadata page.
constexpr size_t kFileIdOffset = 52;

struct Header {
    uint32_t page_size = 0;
    uint64_t original_size = 0;
    std::array<unsigned char, kFileIdSize> file_id{};
    uint32_t meta_crc = 0;
    uint32_t salt = 0;
};

std::array<unsigned char, kHeaderSize> encode_header(const Header& h) {
    std::array<unsigned char, kHeaderSize> out{};
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    put_le32(&out[8], kVersion);
    put_le32(&out[12], h.page_size);
    put_le64(&out[16], h.original_size);
    std::memcpy(&out[24], h.file_id.data(), kFileIdSize);
    put_le32(&out[44], h.meta_crc);
    put_le32(&out[48], h.salt);
    put_le32(&out[68], crc32(0, out.data(), 68));
    return out;
}

bool decode_header(const unsigned char* p, Header* h) {
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0 || get_le32(p + 8) != kVersion ||
        get_le32(p + 68) != crc32(0, p, 68))
        return false;
    h->page_size = get_le32(p + 12);
    h->original_size = get_le64(p + 16);
    std::memcpy(h->file_id.data(), p + 24, kFileIdSize);
    h->meta_crc = get_le32(p + 44);
    h->salt = get_le32(p + 48);
    return h->page_size >= kMinPageSize && h->page_size <= kMaxPageSize &&
           h->original_size <= static_cast<uint64_t>(std::numeric_limits<off_t>::max());
}

// The header of the journal jfd, when it has a valid one (the journal is hot).
bool read_header(int jfd, Header* h) {
    unsigned char raw[kHeaderSize];
    return pread_all(jfd, raw, sizeof raw, 0) && decode_header(raw, h);
}

uint32_t entry_crc(uint32_t salt, const unsigned char* head, const unsigned char* bytes,
                   size_t size) {
    unsigned char s[4];
    put_le32(s, salt);
    return crc32(crc32(crc32(0, s, 4), head, kEntryHeadSize), bytes, size);
}

// The database's page size from its metadata page (the library's B-tree magic at
// offset 12 tells the byte order of the size at offset 20); 4096 when it is not there.
uint32_t page_size_of(int fd, off_t file_size) {
    unsigned char meta[24];
    if (file_size < static_cast<off_t>(sizeof meta) || !pread_all(fd, meta, sizeof meta, 0))
        return 4096;
    constexpr uint32_t kBtreeMagic = 0x053162;
    uint32_t size = 0;
    if (get_le32(meta + 12) == kBtreeMagic) {
        size = get_le32(meta + 20);
    } else if (__builtin_bswap32(get_le32(meta + 12)) == kBtreeMagic) {
        size = __builtin_bswap32(get_le32(meta + 20));
    }
    return size >= kMinPageSize && size <= kMaxPageSize ? size : 4096;
}

// Who the database file is and the state it is in, as far as a header records it: its
// id, its size and the checksum of its metadata page. False when the file cannot be
// read or is too short to be a database.
bool identify(int fd, uint32_t page_size, Header* h) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    h->original_size = static_cast<uint64_t>(st.st_size);
    if (st.st_size < static_cast<off_t>(kFileIdOffset + kFileIdSize)) return false;
    const size_t meta_size = static_cast<size_t>(std::min<off_t>(page_size, st.st_size));
    std::vector<unsigned char> meta(meta_size);
    if (!pread_all(fd, meta.data(), meta.size(), 0)) return false;
    std::memcpy(h->file_id.data(), meta.data() + kFileIdOffset, kFileIdSize);
    h->meta_crc = crc32(0, meta.data(), meta.size());
    return true;
}

uint32_t new_salt() {
    static uint32_t counter = 0;
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec) * 2654435761u ^
           static_cast<uint32_t>(::getpid()) << 16 ^ ++counter * 40503u;
}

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

// Puts the old pages of the journal jfd back into the database file db, cuts the file
// to its old size and syncs it. 0, or the errno of the step that failed.
int restore(int jfd, const Header& h, int db) {
    int error = 0;
    each_entry(jfd, h, [&](uint64_t offset, const unsigned char* bytes, uint32_t size) {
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

// Marks the journal jfd idle: the commit point of a transaction, or the end of a
// rollback. 0 once the mark was written (a failure after it is in *late, the change
// standing all the same); otherwise the errno of the write, with the journal as hot as
// it was unless the write tore the header (then *torn is set: the journal no longer
// says anything, which is the same as idle).
int mark_idle(int jfd, int* late, bool* torn = nullptr) {
    *late = 0;
    if (!pwrite_all(jfd, kIdle, sizeof kIdle, 0)) {
        const int error = errno_or_io();
        Header h;
        if (torn) *torn = !read_header(jfd, &h);
        return error;
    }
    // The old entries go too, so the file stays small; they could not be read as hot
    // without a header anyway.
    if (files().ftruncate(jfd, sizeof kIdle) != 0) {
        *late = errno_or_io();
    } else if (files().fsync(jfd) != 0) {
        // The commit point made durable: without this a crash could bring the header
        // back, and with it the rollback of a change already reported done.
        *late = errno_or_io();
    }
    return 0;
}

void lock_file(int fd, int how) {
    while (::flock(fd, how) != 0 && errno == EINTR) {
    }
}

// Opens an existing journal for recovery or inspection. Nothing is trusted that is not
// a regular file of the user (or of root); a reader that cannot change anything also
// accepts one of the database's owner. -1 with errno (ENOENT: none) and *problem.
int open_existing(const std::string& path, const std::string& db_path, bool writable,
                  std::string* problem) {
    int fd = files().open(path.c_str(),
                          (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          0);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) {
            *problem = "journal " + path + " is a symbolic link";
            errno = EPERM;
        } else if (error != ENOENT) {
            *problem = "journal " + path + ": " + reason(error);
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

// ---------------------------------------------------------------------------
// The library's file calls.

std::mutex g_bound_mutex;
std::unordered_map<int, Journal*> g_bound;
thread_local Journal* t_binding = nullptr;

Journal* bound(int fd) {
    std::lock_guard<std::mutex> lock(g_bound_mutex);
    auto it = g_bound.find(fd);
    return it == g_bound.end() ? nullptr : it->second;
}

int hook_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    int fd = files().open(path, flags, mode);
    if (fd >= 0 && t_binding && t_binding->db_path() == path) t_binding->bind(fd);
    return fd;
}

int hook_close(int fd) {
    if (Journal* j = bound(fd)) j->release(fd);
    return files().close(fd);
}

// The library takes a short count for a failure, so a plain write is completed.
ssize_t hook_pwrite(int fd, const void* data, size_t size, off_t offset) {
    if (Journal* j = bound(fd)) return j->write(fd, data, size, offset);
    return pwrite_all(fd, data, size, offset) ? static_cast<ssize_t>(size) : -1;
}

// With a write function set the library always seeks and writes (a failed pwrite
// would otherwise be retried with the system's own write, past the journal).
ssize_t hook_write(int fd, const void* data, size_t size) {
    Journal* j = bound(fd);
    off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0) return -1;
    ssize_t n = j ? j->write(fd, data, size, offset)
                  : (pwrite_all(fd, data, size, offset) ? static_cast<ssize_t>(size) : -1);
    if (n > 0 && ::lseek(fd, offset + n, SEEK_SET) < 0) return -1;
    return n;
}

// The library's own choice without a hook is fdatasync.
int hook_fsync(int fd) {
    if (Journal* j = bound(fd)) return j->sync(fd);
    return files().fdatasync(fd);
}

int hook_ftruncate(int fd, off_t size) {
    if (Journal* j = bound(fd)) return j->truncate(fd, size);
    return files().ftruncate(fd, size);
}

// A new database file is made under a temporary name and renamed into place.
int hook_rename(const char* from, const char* to) {
    return files().rename(from, to, 0);
}

int hook_unlink(const char* path) {
    return files().unlink(path);
}

void ignore_library_line(const DB_ENV*, const char*, const char*) {}
void ignore_library_message(const DB_ENV*, const char*) {}

}  // namespace

// ---------------------------------------------------------------------------

std::string journal_path(const std::string& db_path) {
    return db_path + ".journal";
}

void install_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        db_env_set_func_open(hook_open);
        db_env_set_func_close(hook_close);
        db_env_set_func_pwrite(hook_pwrite);
        db_env_set_func_write(hook_write);
        db_env_set_func_fsync(hook_fsync);
        db_env_set_func_ftruncate(hook_ftruncate);
        db_env_set_func_rename(hook_rename);
        db_env_set_func_unlink(hook_unlink);
    });
}

void quiet_library(void* native) {
    auto* db = static_cast<::DB*>(native);
    if (!db) return;
    db->set_errcall(db, ignore_library_line);
    db->set_msgcall(db, ignore_library_message);
}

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
    lock_file(fd, LOCK_EX);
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
        lock_file(jfd, read_only ? LOCK_SH : LOCK_EX);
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
            r.problem = "database " + db_path + ": " + reason(error);
            errno = error;
            return -1;
        }
        if (db < 0 || !belongs(jfd, h, db)) {
            // Never rolled into a file it was not written for: kept for inspection.
            if (db >= 0) files().close(db);
            const int error = move_aside(path, &r.set_aside);
            files().close(jfd);
            if (error != 0) {
                r.problem = "journal " + path + " does not belong to the database and cannot "
                            "be moved aside: " + reason(error);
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
            r.problem = "the unfinished change could not be rolled back: " + reason(error);
            errno = error;
            return -1;
        }
        r.rolled_back = true;
        return 0;
    }
    errno = EAGAIN;
    return -1;
}

Journal::Journal(std::string db_path)
    : db_path_(std::move(db_path)), journal_path_(journal_path(db_path_)) {}

Journal::~Journal() {
    std::lock_guard<std::mutex> lock(g_bound_mutex);
    for (int fd : fds_) g_bound.erase(fd);
    // A transaction still open stays hot on disk, for recover().
    if (journal_fd_ >= 0) files().close(journal_fd_);
}

Journal::BindScope::BindScope(Journal& journal) : previous_(t_binding) {
    t_binding = &journal;
}
Journal::BindScope::~BindScope() {
    t_binding = previous_;
}

void Journal::bind(int fd) {
    std::lock_guard<std::mutex> lock(g_bound_mutex);
    g_bound[fd] = this;
    fds_.push_back(fd);
}

void Journal::release(int fd) {
    // What the library wrote through this descriptor must be on disk before commit.
    if (unsynced_ && !dropping_ && failure_ == 0) sync(fd);
    std::lock_guard<std::mutex> lock(g_bound_mutex);
    g_bound.erase(fd);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
}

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
    return static_cast<ssize_t>(size);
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
    journal_fd_ = files().open(journal_path_.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                               0600);
    if (journal_fd_ < 0 && errno == EEXIST) {
        created = false;
        journal_fd_ = open_existing(journal_path_, db_path_, true, &problem_);
        if (journal_fd_ < 0) return errno_or_io();
    } else if (journal_fd_ < 0) {
        const int error = errno_or_io();
        problem_ = "journal " + journal_path_ + ": " + reason(error);
        return error;
    }
    // A reader that finds the journal while this transaction runs waits until it ends.
    lock_file(journal_fd_, LOCK_EX);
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
                       " could not be synced: " + reason(late);
        }
        close_journal();
    }
    const std::string warning = warning_;
    reset();
    warning_ = warning;
    return 0;
}

int Journal::roll_back() {
    if (!active_) return 0;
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
