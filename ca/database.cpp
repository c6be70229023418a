#include "ca/database.h"

#include <db_185.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "ca/database_format.h"
#include "ca/dn.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The Berkeley DB 1.85 leaf. Nothing outside this block touches the library.
// Data handed out by get and seq is only valid until the next call on the handle,
// so every read copies it out at once.
namespace {

using Bytes = std::vector<unsigned char>;

class BtreeFile {
  public:
    static std::unique_ptr<BtreeFile> open(const std::string& path) {
        // The library writes its own complaints about a foreign file to stderr;
        // refuse what is plainly not a B-tree before it gets to look.
        if (!looks_like_btree(path)) return nullptr;
        BTREEINFO info;
        std::memset(&info, 0, sizeof info);  // every parameter at the library's default
        DB* handle = dbopen(path.c_str(), O_RDWR | O_CREAT, 0644, DB_BTREE, &info);
        if (!handle) return nullptr;
        return std::unique_ptr<BtreeFile>(new BtreeFile(handle));
    }

    ~BtreeFile() { close(); }
    BtreeFile(const BtreeFile&) = delete;
    BtreeFile& operator=(const BtreeFile&) = delete;

    // Flushes and releases the handle; false when the library reported a failure.
    bool close() {
        if (!db_) return true;
        int rc = db_->close(db_);
        db_ = nullptr;
        return rc == RET_SUCCESS;
    }

    bool put(const Bytes& key, const Bytes& value) {
        DBT k{const_cast<unsigned char*>(key.data()), key.size()};
        DBT v{const_cast<unsigned char*>(value.data()), value.size()};
        if (db_->put(db_, &k, &v, 0) != RET_SUCCESS) return false;
        return db_->sync(db_, 0) == RET_SUCCESS;
    }

    std::optional<Bytes> get(const Bytes& key) const {
        DBT k{const_cast<unsigned char*>(key.data()), key.size()};
        DBT v{nullptr, 0};
        if (db_->get(db_, &k, &v, 0) != RET_SUCCESS) return std::nullopt;
        const auto* p = static_cast<const unsigned char*>(v.data);
        return Bytes(p, p + v.size);
    }

    // Every key in the tree's order; stops quietly at a library failure.
    std::vector<Bytes> keys() const {
        std::vector<Bytes> out;
        DBT k{nullptr, 0};
        DBT v{nullptr, 0};
        for (int rc = db_->seq(db_, &k, &v, R_FIRST); rc == RET_SUCCESS;
             rc = db_->seq(db_, &k, &v, R_NEXT)) {
            const auto* p = static_cast<const unsigned char*>(k.data);
            out.emplace_back(p, p + k.size);
        }
        return out;
    }

  private:
    explicit BtreeFile(DB* db) : db_(db) {}

    // A missing or empty file is fine (it becomes a new database); otherwise the
    // metadata page must carry the B-tree magic number at offset 12.
    static bool looks_like_btree(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT;
        unsigned char meta[16];
        ssize_t n = ::read(fd, meta, sizeof meta);
        ::close(fd);
        if (n == 0) return true;
        if (n < static_cast<ssize_t>(sizeof meta)) return false;
        constexpr uint32_t kBtreeMagic = 0x053162;
        uint32_t le = uint32_t(meta[12]) | uint32_t(meta[13]) << 8 | uint32_t(meta[14]) << 16 |
                      uint32_t(meta[15]) << 24;
        uint32_t be = uint32_t(meta[15]) | uint32_t(meta[14]) << 8 | uint32_t(meta[13]) << 16 |
                      uint32_t(meta[12]) << 24;
        return le == kBtreeMagic || be == kBtreeMagic;
    }
    DB* db_;
};

}  // namespace
// ---------------------------------------------------------------------------

struct CertDatabase::State {
    std::unique_ptr<BtreeFile> file;
    std::string path;
    // Set when path lies in a private directory made by db_open_untitled.
    bool temporary = false;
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

std::optional<userdata> record_decode(const std::vector<unsigned char>& value) {
    if (value.empty()) return std::nullopt;
    const unsigned char* p = value.data();
    const unsigned char* end = p + value.size();
    userdata record;
    // A record that does not decode is simply absent; its reason must not linger on
    // the library's queue and surface in some later, unrelated error dialog.
    ERR_set_mark();
    record.certificate.reset(d2i_X509(nullptr, &p, static_cast<long>(value.size())));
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

namespace {

// Removes a private temporary database file and the directory made for it.
void remove_temporary(const std::string& path) {
    std::error_code ec;
    fs::path file(path);
    fs::remove(file, ec);
    fs::remove(file.parent_path(), ec);  // only succeeds when it is empty
}

// Lets go of the handle, keeping path and the temporary mark.
void detach(CertDatabase::State& s) {
    if (s.file) s.file->close();
    s.file.reset();
}

// Reopens the file a failed move started from. Should even that fail, the database
// is left closed, but a private temporary file is kept: it still holds the records.
void reopen_old(CertDatabase::State& s) {
    s.file = BtreeFile::open(s.path);
    if (!s.file) {
        s.path.clear();
        s.temporary = false;
    }
}

bool write_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Makes the directory entry of a renamed file durable; failures are not fatal, the
// data itself is already synced.
void sync_directory(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Copies from to to so that to is either untouched or the complete copy: the bytes
// go to a new file beside to, which is synced and then renamed over it.
bool copy_file_replacing(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY);
    if (in < 0) return false;

    std::random_device rd;
    std::string temp;
    int out = -1;
    for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
        temp = to + suffix;
        out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (out < 0 && errno != EEXIST) break;
    }
    if (out < 0) {
        ::close(in);
        return false;
    }

    bool ok = true;
    unsigned char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!write_all(out, buffer, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    if (ok && ::fsync(out) != 0) ok = false;
    if (::close(out) != 0) ok = false;
    if (ok && std::rename(temp.c_str(), to.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    sync_directory(fs::path(to).parent_path());
    return true;
}

}  // namespace

void db_close(CertDatabase& db) {
    auto& s = db_state(db);
    detach(s);
    if (s.temporary && !s.path.empty()) remove_temporary(s.path);
    s.temporary = false;
    s.path.clear();
}

int db_open(CertDatabase& db, const std::string& path) {
    db_close(db);
    auto& s = db_state(db);
    s.file = BtreeFile::open(path);
    if (!s.file) return -1;
    s.path = path;
    return 0;
}

int db_open_untitled(CertDatabase& db) {
    db_close(db);
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "krandle-XXXXXX").string();
    // mkdtemp makes the directory with mode 0700, so nobody else can reach the file.
    if (!::mkdtemp(pattern.data())) return -1;
    std::string path = (fs::path(pattern) / "tmp.db").string();
    if (db_open(db, path) != 0) {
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
    if (!same_file && !copy_file_replacing(old_path, new_path)) {
        reopen_old(s);  // later certificates are still recorded where we were
        return -1;
    }

    s.file = BtreeFile::open(new_path);
    if (!s.file) {
        reopen_old(s);
        return -1;
    }
    s.path = new_path;
    s.temporary = same_file && old_temporary;
    if (old_temporary && !same_file) remove_temporary(old_path);
    return 0;
}

int db_put(CertDatabase& db, int32_t serial, X509* cert) {
    auto& s = db_state(db);
    if (!s.file || !cert) return -1;
    int der_size = i2d_X509(cert, nullptr);
    if (der_size <= 0) return -1;
    // The tail of texts and numbers is all zero bytes: the vector starts zeroed.
    Bytes value(static_cast<size_t>(der_size) + db_format::kTailSize, 0);
    unsigned char* p = value.data();
    if (i2d_X509(cert, &p) != der_size) return -1;
    return s.file->put(serial_key(serial), value) ? 0 : -1;
}

std::optional<userdata> db_get(CertDatabase& db, int32_t serial) {
    auto& s = db_state(db);
    if (!s.file) return std::nullopt;
    auto value = s.file->get(serial_key(serial));
    if (!value) return std::nullopt;
    return record_decode(*value);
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

std::optional<int32_t> db_find_subject(CertDatabase& db, const X509_NAME* name) {
    if (!name) return std::nullopt;
    std::optional<int32_t> found;
    db_walk(db, [&](int32_t serial) {
        auto record = db_get(db, serial);
        if (!record) return 0;
        if (!dn_equal(X509_get_subject_name(record->certificate.get()), name)) return 0;
        found = serial;
        return 1;
    });
    return found;
}
