#include "store/secure_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "store/md5_chain.h"
#include "store/objects.h"
#include "store/ossl.h"

namespace {

long long g_write_limit = -1;  // test hook: fail writes past this many bytes

bool digest_supported(const char* digest) {
    // The chain needs the digest's running state; MD5 is the one the files use.
    const EVP_MD* md = digest ? EVP_get_digestbyname(digest) : nullptr;
    return md && EVP_MD_get_type(md) == NID_md5;
}

// Encrypts or decrypts in one CBC chain with PKCS #5 padding.
std::optional<std::string> crypt(const EVP_CIPHER* cipher, const char* password,
                                 std::string_view in, bool encrypt) {
    SecureBytes key(EVP_MAX_KEY_LENGTH), iv(EVP_MAX_IV_LENGTH);
    if (!password_derive(cipher, password, key.data(), iv.data())) return std::nullopt;
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt))
        return std::nullopt;
    std::string out(in.size() + EVP_CIPHER_get_block_size(cipher) + 8, '\0');
    int n1 = 0, n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (in.size() > static_cast<size_t>(INT32_MAX) ||
        !EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size())) ||
        !EVP_CipherFinal_ex(ctx.get(), o + n1, &n2)) {
        wipe_string(out);
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

void put_le32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string frame(std::string_view text, const unsigned char* nonce_in) {
    unsigned char nonce[kSecureDigestSize];
    if (nonce_in)
        std::memcpy(nonce, nonce_in, sizeof nonce);
    else
        RAND_bytes(nonce, sizeof nonce);
    Md5Chain md;
    md.set_words(nonce);
    unsigned char digest[kSecureDigestSize];
    md.update(kSecureCheckText.data(), kSecureCheckText.size());
    md.finish(digest);

    std::string out;
    size_t blocks = (text.size() + kSecureBlockSize - 1) / kSecureBlockSize;
    out.reserve(2 * kSecureDigestSize + text.size() + blocks * (4 + kSecureDigestSize));
    out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
    out.append(reinterpret_cast<const char*>(digest), sizeof digest);
    for (size_t pos = 0; pos < text.size(); pos += kSecureBlockSize) {
        std::string_view payload = text.substr(pos, kSecureBlockSize);
        put_le32(out, static_cast<uint32_t>(payload.size()));
        out.append(payload);
        md.update(payload.data(), payload.size());
        md.finish(digest);
        out.append(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    OPENSSL_cleanse(nonce, sizeof nonce);
    return out;
}

std::optional<std::string> unframe(std::string_view data) {
    constexpr size_t N = kSecureDigestSize;
    if (data.size() < 2 * N) return std::nullopt;
    Md5Chain md;
    md.set_words(reinterpret_cast<const unsigned char*>(data.data()));
    unsigned char digest[N];
    md.update(kSecureCheckText.data(), kSecureCheckText.size());
    md.finish(digest);
    if (CRYPTO_memcmp(digest, data.data() + N, N) != 0) return std::nullopt;

    std::string text;
    size_t pos = 2 * N;
    while (pos < data.size()) {
        // A cut length field, a block length outside 1..4096 or a cut block all
        // mean the file is not complete.
        if (data.size() - pos < 4) return std::nullopt;
        auto b = reinterpret_cast<const unsigned char*>(data.data() + pos);
        uint32_t len = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                       uint32_t(b[3]) << 24;
        pos += 4;
        if (len == 0 || len > kSecureBlockSize || data.size() - pos < len + N) {
            wipe_string(text);
            return std::nullopt;
        }
        md.update(data.data() + pos, len);
        md.finish(digest);
        if (CRYPTO_memcmp(digest, data.data() + pos + len, N) != 0) {
            wipe_string(text);
            return std::nullopt;
        }
        text.append(data.data() + pos, len);
        pos += len + N;
    }
    return text;
}

bool read_whole_file(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    ::close(fd);
    return true;
}

bool write_all(int fd, std::string_view bytes, long long& written) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t chunk = bytes.size() - pos;
        if (g_write_limit >= 0) {
            if (written >= g_write_limit) {
                errno = ENOSPC;
                return false;
            }
            chunk = std::min<size_t>(chunk, static_cast<size_t>(g_write_limit - written));
        }
        ssize_t n = ::write(fd, bytes.data() + pos, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pos += static_cast<size_t>(n);
        written += n;
    }
    return true;
}

void sync_directory_of(const std::string& path) {
    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    if (dir.empty()) dir = ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

void secure_file_set_write_limit(long long bytes) { g_write_limit = bytes; }

std::optional<std::string> secure_seal(std::string_view text, const char* password,
                                       const char* cipher_name, const char* digest,
                                       const unsigned char* nonce) {
    if (!digest_supported(digest)) return std::nullopt;
    std::string framed = frame(text, nonce);
    if (!password) return framed;
    const EVP_CIPHER* cipher = cipher_name ? EVP_get_cipherbyname(cipher_name) : nullptr;
    if (!cipher) {
        wipe_string(framed);
        return std::nullopt;
    }
    auto out = crypt(cipher, password, framed, true);
    wipe_string(framed);
    return out;
}

std::optional<std::string> secure_unseal(std::string_view file_bytes, const char* password,
                                         const char* cipher_name, const char* digest) {
    if (!digest_supported(digest)) return std::nullopt;
    if (!password) return unframe(file_bytes);
    const EVP_CIPHER* cipher = cipher_name ? EVP_get_cipherbyname(cipher_name) : nullptr;
    if (!cipher) return std::nullopt;
    auto plain = crypt(cipher, password, file_bytes, false);
    if (!plain) {
        // Bad padding (typically a wrong password) is a read failure, not a library error.
        ERR_clear_error();
        return std::nullopt;
    }
    auto text = unframe(*plain);
    wipe_string(*plain);
    return text;
}

namespace {

enum class ReplaceResult { ok, open_failed, write_failed, rename_failed };

ReplaceResult replace_file(const std::string& path, std::string_view bytes, unsigned mode) {
    const std::string tmp = path + ".tmp";
    const std::string old = path + ".old";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return ReplaceResult::open_failed;
    fchmod(fd, mode);
    long long written = 0;
    bool ok = write_all(fd, bytes, written) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(tmp.c_str());
        return ReplaceResult::write_failed;
    }
    // Keep the previous content as ".old" while the new one goes in place. A hard
    // link does that without ever leaving the name itself missing.
    ::unlink(old.c_str());
    bool have_old = ::link(path.c_str(), old.c_str()) == 0;
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        if (have_old) ::unlink(old.c_str());
        return ReplaceResult::rename_failed;
    }
    sync_directory_of(path);
    if (have_old) ::unlink(old.c_str());
    return ReplaceResult::ok;
}

// Reads and unwraps a file, reporting failures to errors.
std::optional<std::string> read_text(const std::string& path, const char* password,
                                     const char* cipher, const char* digest, ErrorSink* errors) {
    std::string bytes;
    if (!read_whole_file(path, bytes)) {
        sink_print(errors, "Unable to set filename\n");
        return std::nullopt;
    }
    if (password && !(cipher && EVP_get_cipherbyname(cipher))) {
        sink_print(errors, "Unsupported cipher %s\n", cipher ? cipher : "(null)");
        return std::nullopt;
    }
    if (!digest_supported(digest)) {
        sink_print(errors, "Unsupported digestname %s\n", digest ? digest : "(null)");
        return std::nullopt;
    }
    auto text = secure_unseal(bytes, password, cipher, digest);
    if (!text) sink_print(errors, "Unable to read secure config file %s\n", path.c_str());
    return text;
}

}  // namespace

bool replace_file_contents(const std::string& path, std::string_view bytes, unsigned mode) {
    return replace_file(path, bytes, mode) == ReplaceResult::ok;
}

ConfigPtr secure_config_read(const std::string& path, const char* password, const char* cipher,
                             const char* digest, ErrorSink* errors) {
    auto text = read_text(path, password, cipher, digest, errors);
    if (!text) return nullptr;
    auto conf = CONF_load(*text);
    wipe_string(*text);
    return conf;
}

bool secure_config_write(const Configuration& conf, const std::string& path,
                         const char* password, const char* cipher, const char* digest,
                         ErrorSink* errors) {
    // The names are checked before anything is created, so a bad name leaves no
    // empty temporary file behind.
    if (password && !(cipher && EVP_get_cipherbyname(cipher))) {
        sink_print(errors, "Unsupported cipher %s\n", cipher ? cipher : "(null)");
        return false;
    }
    if (!digest_supported(digest)) {
        sink_print(errors, "Unsupported digestname %s\n", digest ? digest : "(null)");
        return false;
    }
    std::string text = CONF_save(conf);
    auto bytes = secure_seal(text, password, cipher, digest);
    wipe_string(text);
    if (!bytes) {
        sink_print(errors, "Unable to write secure config file %s\n", (path + ".tmp").c_str());
        return false;
    }
    ReplaceResult r = replace_file(path, *bytes, 0600);
    wipe_string(*bytes);
    switch (r) {
        case ReplaceResult::ok: return true;
        case ReplaceResult::open_failed: sink_print(errors, "Unable to set filename\n"); break;
        case ReplaceResult::write_failed:
            sink_print(errors, "Unable to write secure config file %s\n", (path + ".tmp").c_str());
            break;
        case ReplaceResult::rename_failed:
            sink_print(errors, "Unable to write secure config file %s\n", path.c_str());
            break;
    }
    return false;
}

Configuration* secure_config_rw(Configuration* conf, int write, const std::string& path,
                                const char* password, const char* cipher, const char* digest,
                                ErrorSink* errors) {
    if (write) {
        if (!conf) return nullptr;
        return secure_config_write(*conf, path, password, cipher, digest, errors) ? conf
                                                                                   : nullptr;
    }
    auto text = read_text(path, password, cipher, digest, errors);
    if (!text) return nullptr;
    Configuration* result = nullptr;
    if (conf) {
        result = CONF_load(*conf, *text) ? conf : nullptr;
    } else {
        result = CONF_load(*text).release();
    }
    wipe_string(*text);
    return result;
}
