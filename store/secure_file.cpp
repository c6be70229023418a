#include "store/secure_file.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "store/md5_chain.h"
#include "store/objects.h"
#include "store/ossl.h"
#include "store/posix_io.h"

namespace {

bool digest_supported(const char* digest) {
    // The chain needs the digest's running state; MD5 is the one the files use.
    const EVP_MD* md = digest ? EVP_get_digestbyname(digest) : nullptr;
    return md && EVP_MD_get_type(md) == NID_md5;
}

// The file's bytes pass through the layers in pieces: a whole copy of a large file in
// each layer would cost more than the digests do. kStage is the size of a piece.
constexpr size_t kStage = 64 * 1024;
constexpr size_t kFrameOverhead = 4 + kSecureDigestSize;  // length field and digest

// The CBC layer with PKCS #5 padding, over the pieces that pass through it. Without a
// cipher it passes them on unchanged.
class CipherLayer {
  public:
    // False when the key cannot be derived or the library refuses the cipher.
    bool init(const EVP_CIPHER* cipher, const char* password, bool encrypt) {
        if (!cipher) return true;
        SecureBytes key(EVP_MAX_KEY_LENGTH), iv(EVP_MAX_IV_LENGTH);
        if (!password_derive(cipher, password, key.data(), iv.data())) return false;
        ctx_.reset(EVP_CIPHER_CTX_new());
        return ctx_ && EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, key.data(), iv.data(),
                                         encrypt ? 1 : 0);
    }

    // Runs data through and hands what comes out to out.
    bool update(const unsigned char* data, size_t size, const ByteSink& out) {
        if (!ctx_) return out(data, size);
        while (size > 0) {
            const size_t piece = std::min(size, kStage);
            int n = 0;
            if (!EVP_CipherUpdate(ctx_.get(), buffer(piece), &n, data, static_cast<int>(piece)))
                return false;
            if (n > 0 && !out(buffer_.data(), static_cast<size_t>(n))) return false;
            data += piece;
            size -= piece;
        }
        return true;
    }

    // The padded last block when encrypting; the last bytes, padding removed, when
    // decrypting (false on bad padding).
    bool finish(const ByteSink& out) {
        if (!ctx_) return true;
        int n = 0;
        if (!EVP_CipherFinal_ex(ctx_.get(), buffer(0), &n)) return false;
        return n <= 0 || out(buffer_.data(), static_cast<size_t>(n));
    }

  private:
    // Room for a piece's output: the piece and up to two cipher blocks more.
    unsigned char* buffer(size_t piece) {
        const size_t need = piece + 2 * EVP_MAX_BLOCK_LENGTH;
        if (buffer_.size() < need) buffer_ = SecureBytes(std::max(need, kStage + 64));
        return buffer_.data();
    }

    ossl::CipherCtxPtr ctx_;
    SecureBytes buffer_;  // holds plaintext on the way in or out, so it is wiped
};

void put_le32(unsigned char* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}

// Frames text and runs the framing through the cipher layer into out, a piece at a
// time.
bool seal_to(std::string_view text, const EVP_CIPHER* cipher, const char* password,
             const unsigned char* nonce_in, const ByteSink& out) {
    CipherLayer layer;
    if (!layer.init(cipher, password, true)) return false;

    unsigned char nonce[kSecureDigestSize];
    if (nonce_in)
        std::memcpy(nonce, nonce_in, sizeof nonce);
    else if (RAND_bytes(nonce, sizeof nonce) != 1)
        return false;  // a predictable nonce would weaken every digest of the file
    Md5Chain md;
    md.set_words(nonce);
    unsigned char digest[kSecureDigestSize];
    md.update(kSecureCheckText.data(), kSecureCheckText.size());
    md.finish(digest);

    // Framed bytes are gathered into pieces of about kStage before they go on.
    SecureBytes stage(kStage + kSecureBlockSize + kFrameOverhead);
    size_t fill = 0;
    auto add = [&](const void* data, size_t size) {
        std::memcpy(stage.data() + fill, data, size);
        fill += size;
    };
    auto pass_on = [&]() {
        const bool ok = layer.update(stage.data(), fill, out);
        fill = 0;
        return ok;
    };
    add(nonce, sizeof nonce);
    add(digest, sizeof digest);
    OPENSSL_cleanse(nonce, sizeof nonce);
    for (size_t pos = 0; pos < text.size(); pos += kSecureBlockSize) {
        std::string_view payload = text.substr(pos, kSecureBlockSize);
        unsigned char length[4];
        put_le32(length, static_cast<uint32_t>(payload.size()));
        md.update(payload.data(), payload.size());
        md.finish(digest);
        add(length, sizeof length);
        add(payload.data(), payload.size());
        add(digest, sizeof digest);
        if (fill >= kStage && !pass_on()) return false;
    }
    return pass_on() && layer.finish(out);
}

// Checks the framing of the bytes fed to it and appends each verified payload to the
// text. A mismatch, a block length outside 1..4096, or (at the end) a stream cut
// inside the header or a block is a failure.
class Unframer {
  public:
    explicit Unframer(std::string& text) : text_(text), pending_(kBlockMax) {}

    bool feed(const unsigned char* data, size_t size) {
        while (size > 0) {
            if (failed_) return false;
            const size_t want = wanted();
            // A whole unit in the input and nothing held back: check it in place.
            if (held_ == 0 && size >= want) {
                if (!take(data)) return fail();
                data += want;
                size -= want;
                continue;
            }
            const size_t piece = std::min(size, want - held_);
            std::memcpy(pending_.data() + held_, data, piece);
            held_ += piece;
            data += piece;
            size -= piece;
            if (held_ == want) {
                held_ = 0;
                if (!take(pending_.data())) return fail();
            }
        }
        return !failed_;
    }

    // True when the stream ended after the header and a whole number of blocks.
    bool finish() { return !failed_ && held_ == 0 && state_ == State::kLength; }

  private:
    static constexpr size_t kBlockMax = 4 + kSecureBlockSize + kSecureDigestSize;
    enum class State { kHeader, kLength, kBlock };

    // The bytes of the next unit: the header, a length field, or a payload and digest.
    size_t wanted() const {
        switch (state_) {
            case State::kHeader:
                return 2 * kSecureDigestSize;
            case State::kLength:
                return 4;
            case State::kBlock:
                return length_ + kSecureDigestSize;
        }
        return 0;
    }

    // Checks one whole unit.
    bool take(const unsigned char* unit) {
        unsigned char digest[kSecureDigestSize];
        switch (state_) {
            case State::kHeader:
                md_.set_words(unit);
                md_.update(kSecureCheckText.data(), kSecureCheckText.size());
                md_.finish(digest);
                if (CRYPTO_memcmp(digest, unit + kSecureDigestSize, kSecureDigestSize) != 0)
                    return false;
                state_ = State::kLength;
                return true;
            case State::kLength:
                length_ = uint32_t(unit[0]) | uint32_t(unit[1]) << 8 | uint32_t(unit[2]) << 16 |
                          uint32_t(unit[3]) << 24;
                if (length_ == 0 || length_ > kSecureBlockSize) return false;
                state_ = State::kBlock;
                return true;
            case State::kBlock:
                md_.update(unit, length_);
                md_.finish(digest);
                if (CRYPTO_memcmp(digest, unit + length_, kSecureDigestSize) != 0) return false;
                text_.append(reinterpret_cast<const char*>(unit), length_);
                state_ = State::kLength;
                return true;
        }
        return false;
    }

    bool fail() {
        failed_ = true;
        return false;
    }

    std::string& text_;
    Md5Chain md_;
    SecureBytes pending_;  // a unit that arrived in pieces
    size_t held_ = 0;
    State state_ = State::kHeader;
    uint32_t length_ = 0;
    bool failed_ = false;
};

// Decrypts (with a cipher) and verifies a whole file's bytes; the text, or none.
std::optional<std::string> unseal_bytes(std::string_view bytes, const EVP_CIPHER* cipher,
                                        const char* password) {
    std::string text;
    // The payloads are a little smaller than the file.
    text.reserve(bytes.size());
    Unframer unframer(text);
    CipherLayer layer;
    if (!layer.init(cipher, password, false)) return std::nullopt;
    const ByteSink to_unframer = [&](const unsigned char* data, size_t size) {
        return unframer.feed(data, size);
    };
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    bool ok = layer.update(data, bytes.size(), to_unframer);
    if (ok && !layer.finish(to_unframer)) {
        // Bad padding (typically a wrong password) is a read failure, not a library error.
        ERR_clear_error();
        ok = false;
    }
    if (!ok || !unframer.finish()) {
        wipe_string(text);
        return std::nullopt;
    }
    return text;
}

bool read_whole_file(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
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

}  // namespace

std::optional<std::string> secure_seal(std::string_view text, const char* password,
                                       const char* cipher_name, const char* digest,
                                       const unsigned char* nonce) {
    if (!digest_supported(digest)) return std::nullopt;
    const EVP_CIPHER* cipher = nullptr;
    if (password) {
        cipher = cipher_name ? EVP_get_cipherbyname(cipher_name) : nullptr;
        if (!cipher) return std::nullopt;
    }
    std::string out;
    const size_t blocks = (text.size() + kSecureBlockSize - 1) / kSecureBlockSize;
    out.reserve(2 * kSecureDigestSize + text.size() + blocks * kFrameOverhead +
                EVP_MAX_BLOCK_LENGTH);
    const bool ok =
        seal_to(text, cipher, password, nonce, [&out](const unsigned char* data, size_t size) {
            out.append(reinterpret_cast<const char*>(data), size);
            return true;
        });
    if (!ok) {
        wipe_string(out);
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> secure_unseal(std::string_view file_bytes, const char* password,
                                         const char* cipher_name, const char* digest) {
    if (!digest_supported(digest)) return std::nullopt;
    const EVP_CIPHER* cipher = nullptr;
    if (password) {
        cipher = cipher_name ? EVP_get_cipherbyname(cipher_name) : nullptr;
        if (!cipher) return std::nullopt;
    }
    return unseal_bytes(file_bytes, cipher, password);
}

namespace {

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

ConfigPtr secure_config_read(const std::string& path, const char* password, const char* cipher,
                             const char* digest, ErrorSink* errors) {
    auto text = read_text(path, password, cipher, digest, errors);
    if (!text) return nullptr;
    auto conf = CONF_load(*text);
    wipe_string(*text);
    return conf;
}

namespace {

// The names are checked before anything is created, so a bad name leaves no empty
// temporary file behind.
bool names_supported(const char* password, const char* cipher, const char* digest,
                     ErrorSink* errors) {
    if (password && !(cipher && EVP_get_cipherbyname(cipher))) {
        sink_print(errors, "Unsupported cipher %s\n", cipher ? cipher : "(null)");
        return false;
    }
    if (!digest_supported(digest)) {
        sink_print(errors, "Unsupported digestname %s\n", digest ? digest : "(null)");
        return false;
    }
    return true;
}

// Framed and encrypted a piece at a time on the way to out; names already checked.
bool seal_config(const Configuration& conf, const char* password, const char* cipher,
                 const ByteSink& out) {
    std::string text = CONF_save(conf);
    const EVP_CIPHER* cipher_type = password ? EVP_get_cipherbyname(cipher) : nullptr;
    const bool ok = seal_to(text, cipher_type, password, nullptr, out);
    wipe_string(text);
    return ok;
}

}  // namespace

bool secure_config_seal_to(const Configuration& conf, const char* password, const char* cipher,
                           const char* digest, const ByteSink& out) {
    return names_supported(password, cipher, digest, nullptr) &&
           seal_config(conf, password, cipher, out);
}

bool secure_config_write(const Configuration& conf, const std::string& path, const char* password,
                         const char* cipher, const char* digest, ErrorSink* errors) {
    if (!names_supported(password, cipher, digest, errors)) return false;
    PendingFile file;
    if (!file.create(path, 0600)) {
        sink_print(errors, "%s\n", file.describe_error().c_str());
        sink_print(errors, "Unable to set filename\n");
        return false;
    }
    const ByteSink to_file = [&file](const unsigned char* data, size_t size) {
        return file.write(data, size);
    };
    if (!seal_config(conf, password, cipher, to_file) || !file.finish()) {
        if (file.error()) sink_print(errors, "%s\n", file.describe_error().c_str());
        sink_print(errors, "Unable to write secure config file %s\n", file.temp_path().c_str());
        return false;
    }
    if (!file.commit()) {
        sink_print(errors, "%s\n", file.describe_error().c_str());
        sink_print(errors, "Unable to write secure config file %s\n", path.c_str());
        return false;
    }
    return true;
}

Configuration* secure_config_rw(Configuration* conf, int write, const std::string& path,
                                const char* password, const char* cipher, const char* digest,
                                ErrorSink* errors) {
    if (write) {
        if (!conf) return nullptr;
        return secure_config_write(*conf, path, password, cipher, digest, errors) ? conf : nullptr;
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
