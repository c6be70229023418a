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
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace dbjournal {

namespace {

// ---------------------------------------------------------------------------
// Faults for tests.

long g_fault_countdown = 0;
int g_fault_error = 0;
bool g_fault_reached = false;

// Called before every change to a database file, its journal or their directory.
// 0 to go ahead; otherwise the error to fail with. At the fault, partial() first
// makes what the interrupted change would leave behind.
template <class Partial>
int fault_point(Partial&& partial) {
    if (g_fault_countdown <= 0 || --g_fault_countdown > 0) return 0;
    g_fault_countdown = 0;
    g_fault_reached = true;
    partial();
    if (g_fault_error == 0) ::_exit(kFaultExitCode);
    return g_fault_error;
}
int fault_point() {
    return fault_point([] {});
}

// ---------------------------------------------------------------------------
// Plain file helpers.

bool pwrite_all(int fd, const void* data, size_t size, off_t offset) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Reads exactly size bytes; false at an error or when the file ends first.
bool pread_all(int fd, void* data, size_t size, off_t offset) {
    auto* p = static_cast<unsigned char*>(data);
    while (size > 0) {
        ssize_t n = ::pread(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

int errno_or_io() {
    return errno != 0 ? errno : EIO;
}

// A change guarded by a fault point: the call's errno-style result, 0 on success.
template <class Change>
int change(Change&& make) {
    if (int e = fault_point()) return e;
    errno = 0;
    return make() ? 0 : errno_or_io();
}

int sync_file(int fd) {
    return change([fd] { return ::fdatasync(fd) == 0; });
}

int sync_directory_of(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (dir.empty()) dir = ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_or_io();
    int e = change([fd] { return ::fsync(fd) == 0; });
    ::close(fd);
    return e;
}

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

// ---------------------------------------------------------------------------
// The journal's format.

constexpr unsigned char kMagic[8] = {'K', 'R', 'D', 'B', 'J', 'R', 'N', 'L'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 40;     // magic, version, page size, size, file, salt, crc
constexpr size_t kEntryHeadSize = 12;  // offset, length; the bytes and a crc follow
constexpr uint32_t kMinPageSize = 512;
constexpr uint32_t kMaxPageSize = 65536;

struct Header {
    uint32_t page_size = 0;
    uint64_t original_size = 0;
    // The database file's inode: a journal is only ever rolled into the file it was
    // written for, not into one that has since replaced it (Save As onto its name).
    uint64_t file = 0;
    uint32_t salt = 0;
};

std::array<unsigned char, kHeaderSize> encode_header(const Header& h) {
    std::array<unsigned char, kHeaderSize> out{};
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    put_le32(&out[8], kVersion);
    put_le32(&out[12], h.page_size);
    put_le64(&out[16], h.original_size);
    put_le64(&out[24], h.file);
    put_le32(&out[32], h.salt);
    put_le32(&out[36], crc32(0, out.data(), 36));
    return out;
}

bool decode_header(const unsigned char* p, Header* h) {
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0 || get_le32(p + 8) != kVersion ||
        get_le32(p + 36) != crc32(0, p, 36))
        return false;
    h->page_size = get_le32(p + 12);
    h->original_size = get_le64(p + 16);
    h->file = get_le64(p + 24);
    h->salt = get_le32(p + 32);
    return h->page_size >= kMinPageSize && h->page_size <= kMaxPageSize &&
           h->original_size <= static_cast<uint64_t>(std::numeric_limits<off_t>::max());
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

uint32_t new_salt() {
    static uint32_t counter = 0;
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec) * 2654435761u ^
           static_cast<uint32_t>(::getpid()) << 16 ^ ++counter * 40503u;
}

// Puts the old pages of the journal jfd back into the database file db, cuts the file
// to its old size and syncs it. 1 when done; 0 when there is nothing to put back: the
// journal has no valid header (nothing it covers ever reached the file) or was written
// for another file; -1 with errno at a failure.
int restore(int jfd, int db) {
    unsigned char raw[kHeaderSize];
    Header h;
    struct stat st {};
    if (!pread_all(jfd, raw, sizeof raw, 0) || !decode_header(raw, &h)) return 0;
    if (::fstat(db, &st) != 0) return -1;
    if (static_cast<uint64_t>(st.st_ino) != h.file) return 0;
    std::vector<unsigned char> bytes(h.page_size + 4);
    off_t at = kHeaderSize;
    for (;;) {
        unsigned char head[kEntryHeadSize];
        if (!pread_all(jfd, head, sizeof head, at)) break;
        const uint64_t offset = get_le64(head);
        const uint32_t size = get_le32(head + 8);
        // The first entry that is cut short or does not match was being appended
        // when the writer stopped: its page was never overwritten.
        if (size == 0 || size > h.page_size || offset > h.original_size ||
            size > h.original_size - offset)
            break;
        if (!pread_all(jfd, bytes.data(), size + 4, at + static_cast<off_t>(sizeof head))) break;
        if (get_le32(bytes.data() + size) != entry_crc(h.salt, head, bytes.data(), size)) break;
        if (int e = change([&] {
                return pwrite_all(db, bytes.data(), size, static_cast<off_t>(offset));
            })) {
            errno = e;
            return -1;
        }
        at += static_cast<off_t>(sizeof head + size + 4);
    }
    const auto size = static_cast<off_t>(h.original_size);
    int e = change([&] { return ::ftruncate(db, size) == 0; });
    if (e == 0) e = sync_file(db);
    if (e != 0) {
        errno = e;
        return -1;
    }
    return 1;
}

// Empties, syncs and removes a journal whose work is done. Once it is empty it is no
// longer hot, so a failure to remove it is harmless.
int retire(int jfd, const std::string& path) {
    int e = change([jfd] { return ::ftruncate(jfd, 0) == 0; });
    if (e == 0) e = change([jfd] { return ::fsync(jfd) == 0; });
    if (e != 0) {
        errno = e;
        return -1;
    }
    change([&] { return ::unlink(path.c_str()) == 0; });
    return 0;
}

void lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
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
    int fd = ::open(path, flags, mode);
    if (fd >= 0 && t_binding && t_binding->db_path() == path) t_binding->bind(fd);
    return fd;
}

int hook_close(int fd) {
    if (Journal* j = bound(fd)) j->release(fd);
    return ::close(fd);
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
    return ::fdatasync(fd);
}

int hook_ftruncate(int fd, off_t size) {
    if (Journal* j = bound(fd)) return j->truncate(fd, size);
    return ::ftruncate(fd, size);
}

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
    });
}

void set_fault(long nth, int error) {
    g_fault_countdown = nth;
    g_fault_error = error;
    g_fault_reached = false;
}

bool fault_reached() {
    return g_fault_reached;
}

int recover(const std::string& db_path) {
    const std::string path = journal_path(db_path);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int jfd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (jfd < 0) {
            // None, a link, or one we may not read: nothing we would trust.
            if (errno == ENOENT || errno == ELOOP || errno == EACCES) return 0;
            return -1;
        }
        // Another reader may be rolling the same journal back: wait for it, then look
        // again at what is left.
        lock_exclusive(jfd);
        struct stat js {};
        struct stat now {};
        struct stat db {};
        ::fstat(jfd, &js);
        if (::lstat(path.c_str(), &now) != 0 || now.st_dev != js.st_dev ||
            now.st_ino != js.st_ino) {
            ::close(jfd);
            continue;  // removed or replaced while we waited
        }
        if (!S_ISREG(js.st_mode) || ::stat(db_path.c_str(), &db) != 0 ||
            db.st_uid != js.st_uid) {
            ::close(jfd);
            return 0;
        }
        // An empty journal is not hot: a finished transaction's that was not removed,
        // which the next transaction removes.
        int result = 0;
        if (js.st_size > 0) {
            int dbfd = ::open(db_path.c_str(), O_RDWR | O_CLOEXEC);
            if (dbfd < 0 || restore(jfd, dbfd) < 0 || retire(jfd, path) != 0) result = -1;
            int e = errno;
            if (dbfd >= 0) ::close(dbfd);
            errno = e;
        }
        int e = errno;
        ::close(jfd);
        errno = e;
        return result;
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
    if (journal_fd_ >= 0) ::close(journal_fd_);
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
    active_ = true;
}

void Journal::reset() {
    active_ = false;
    dropping_ = false;
    failure_ = 0;
    journal_fd_ = -1;
    journal_size_ = 0;
    journal_synced_ = true;
    directory_synced_ = true;
    original_size_ = 0;
    file_ = 0;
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
    if (int e = change([&] { return pwrite_all(fd, data, size, offset); })) return fail(e);
    unsynced_ = true;
    return static_cast<ssize_t>(size);
}

int Journal::sync(int fd) {
    if (dropping_) return 0;
    if (failure_ != 0) return fail(failure_);
    if (int e = sync_file(fd)) return fail(e);
    unsynced_ = false;
    return 0;
}

int Journal::truncate(int fd, off_t size) {
    if (dropping_) return 0;
    if (failure_ != 0) return fail(failure_);
    begin();
    if (int e = save_old_bytes(fd, size, std::numeric_limits<off_t>::max())) return fail(e);
    if (int e = change([&] { return ::ftruncate(fd, size) == 0; })) return fail(e);
    unsynced_ = true;
    return 0;
}

int Journal::create_journal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_or_io();
    original_size_ = st.st_size;
    file_ = static_cast<uint64_t>(st.st_ino);
    page_size_ = page_size_of(fd, original_size_);
    salt_ = new_salt();
    for (int attempt = 0; attempt < 2 && journal_fd_ < 0; ++attempt) {
        if (int e = fault_point()) return e;
        // Never through a link, never someone else's file, not readable by others.
        journal_fd_ =
            ::open(journal_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (journal_fd_ >= 0) break;
        if (errno != EEXIST) return errno_or_io();
        // An empty journal of ours is what a commit whose removal failed leaves.
        struct stat old {};
        if (attempt > 0 || ::lstat(journal_path_.c_str(), &old) != 0 || !S_ISREG(old.st_mode) ||
            old.st_uid != ::geteuid() || old.st_size != 0 || ::unlink(journal_path_.c_str()) != 0)
            return EEXIST;
    }
    // A reader that finds the journal while this transaction runs waits until it ends.
    lock_exclusive(journal_fd_);
    journal_synced_ = false;
    directory_synced_ = false;
    Header h;
    h.page_size = page_size_;
    h.original_size = static_cast<uint64_t>(original_size_);
    h.file = file_;
    h.salt = salt_;
    const auto header = encode_header(h);
    return append(header.data(), header.size());
}

int Journal::append(const unsigned char* data, size_t size) {
    // A failing or interrupted append leaves part of its bytes behind, as a full disk
    // or a crash would.
    if (int e = fault_point([&] { pwrite_all(journal_fd_, data, size / 2, journal_size_); }))
        return e;
    if (!pwrite_all(journal_fd_, data, size, journal_size_)) return errno_or_io();
    journal_size_ += static_cast<off_t>(size);
    journal_synced_ = false;
    return 0;
}

int Journal::save_old_bytes(int fd, off_t begin, off_t end) {
    if (journal_fd_ < 0) {
        if (int e = create_journal(fd)) return e;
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
    // The old bytes must be on disk before the page they came from is overwritten.
    if (!journal_synced_) {
        if (int e = change([this] { return ::fsync(journal_fd_) == 0; })) return e;
        journal_synced_ = true;
    }
    if (!directory_synced_) {
        if (int e = sync_directory_of(journal_path_)) return e;
        directory_synced_ = true;
    }
    return 0;
}

int Journal::commit() {
    if (!active_) return 0;
    if (failure_ != 0) return fail(failure_);
    if (unsynced_ && !fds_.empty() && sync(fds_.front()) != 0) return -1;
    if (journal_fd_ >= 0) {
        if (retire(journal_fd_, journal_path_) != 0) return fail(errno_or_io());
        ::close(journal_fd_);
    }
    reset();
    return 0;
}

int Journal::roll_back() {
    if (!active_) return 0;
    int result = 0;
    int error = 0;
    // Without a journal nothing was let through to the file.
    if (journal_fd_ >= 0) {
        int db = ::open(db_path_.c_str(), O_RDWR | O_CLOEXEC);
        if (db < 0 || restore(journal_fd_, db) < 0 || retire(journal_fd_, journal_path_) != 0) {
            result = -1;
            error = errno_or_io();
        }
        if (db >= 0) ::close(db);
        ::close(journal_fd_);  // also lets go of the lock, for recover()
    }
    reset();
    errno = error;
    return result;
}

}  // namespace dbjournal
