/*
 * Stores certificates and encrypted RSA private keys as hex text in named sections of a
 * Configuration, and converts between those values and library objects. Certificates pass through
 * DER and hex in both directions. Keys are DER encrypted under a key and IV derived from a
 * password by one MD5 round, then hex-encoded. Decoding a key tries a hand-parsed two-prime
 * RSAPrivateKey first and falls back to the library's decoder only when that declines. keys_rekey
 * re-encrypts every key in place, and the random seed is saved to and restored from the default
 * section.
 */
#include "store/objects.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

#include "store/der.h"

namespace {

constexpr const char* kKeys = "keys";
constexpr const char* kCerts = "certs";
constexpr const char* kRoots = "roots";

// A missing entry and a value that is not a certificate both give nullptr.
ossl::X509Ptr x509_get(const Configuration* conf, const char* section, const char* name) {
    const char* text = CONF_value(conf, section, name);
    if (!text) return nullptr;
    return cert_from_hex(text);
}

int x509_put(Configuration* conf, const char* section, const char* name, X509* cert) {
    if (!conf || !name || !cert) return 0;
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) return 0;
    std::string text = hex_encode(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    // PUT_STRING reports success as 0. This function returns 1 for success and 0 otherwise,
    // including for null inputs or a certificate that will not encode.
    return PUT_STRING(conf, section, name, text.c_str()) == 0 ? 1 : 0;
}

// The key of a two-prime RSAPrivateKey, built from its numbers: the library's decoders
// would be set up for it, which costs more than the signature it is read for. None for
// anything else (other versions, unusual encodings), which is left to the library.
ossl::PKeyPtr rsa_private_key(der::Bytes in) {
    std::optional<der::Bytes> sequence = der::take(in, 0x30);
    // The SEQUENCE must span the whole input; trailing bytes send the input to the library's path.
    if (!sequence || !in.empty()) return nullptr;
    std::optional<der::Bytes> version = der::take(*sequence, 0x02);
    // Only version 0, encoded as the single content byte 00, is accepted; any other version goes
    // to the library.
    if (!version || version->size() != 1 || version->front() != 0) return nullptr;
    // The eight INTEGERs must appear in this order, which is the field order of RSAPrivateKey
    // after the version.
    static const char* const kNames[] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
        OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // Owns the BIGNUMs so that every early return clears and frees those already made; slots not
    // yet filled stay null.
    struct Numbers {
        BIGNUM* n[std::size(kNames)] = {};
        ~Numbers() {
            for (BIGNUM* bn : n) BN_clear_free(bn);
        }
    } numbers;
    std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD_free>> build(OSSL_PARAM_BLD_new());
    if (!build) return nullptr;
    for (size_t i = 0; i < std::size(kNames); ++i) {
        std::optional<der::Bytes> value = der::take_positive(*sequence);
        // The bound exists because BN_bin2bn takes its length as an int.
        if (!value || value->size() > INT_MAX) return nullptr;
        numbers.n[i] = BN_secure_new();
        if (!numbers.n[i] ||
            !BN_bin2bn(value->data(), static_cast<int>(value->size()), numbers.n[i]) ||
            !OSSL_PARAM_BLD_push_BN(build.get(), kNames[i], numbers.n[i]))
            return nullptr;
    }
    // Anything after the eighth number leaves the key to the library.
    if (!sequence->empty()) return nullptr;
    // The numbers are secure ones, so the builder puts them where OSSL_PARAM_free wipes.
    std::unique_ptr<OSSL_PARAM, ossl::Deleter<OSSL_PARAM_free>> params(
        OSSL_PARAM_BLD_to_param(build.get()));
    ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_KEYPAIR builds a key with both its public and private parts from the eight numbers.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0)
        return nullptr;
    return ossl::PKeyPtr(key);
}

}  // namespace

// Only ASCII letters, digits and underscore pass, so an empty name passes too. The reserved words
// are compared case-sensitively, so Keys is accepted while keys is not.
int object_name_valid(std::string_view text) {
    for (unsigned char c : text) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return 0;
    }
    for (const char* reserved : {"default", kKeys, kCerts, kRoots})
        if (text == reserved) return 0;
    return 1;
}

// The names keep the order of the section's entries; a missing section gives an empty list.
NameList object_names(const Configuration* conf, const char* section) {
    NameList names;
    if (const ConfEntryList* entries = CONF_section(conf, section)) {
        names.reserve(entries->size());
        for (const auto& e : *entries) names.push_back(e.name);
    }
    return names;
}

int object_delete(Configuration* conf, const char* section, const char* name) {
    if (!conf || !section || !name) return 0;
    return CONF_delete(conf, section, name) == 0 ? 1 : 0;
}

const char* key_text(const Configuration* conf, const char* name) {
    return CONF_value(conf, kKeys, name);
}

ossl::X509Ptr cert_get(const Configuration* conf, const char* name) {
    return x509_get(conf, kCerts, name);
}

ossl::X509Ptr root_get(const Configuration* conf, const char* name) {
    return x509_get(conf, kRoots, name);
}

int cert_put(Configuration* conf, const char* name, X509* cert) {
    return x509_put(conf, kCerts, name, cert);
}

int root_put(Configuration* conf, const char* name, X509* cert) {
    return x509_put(conf, kRoots, name, cert);
}

ossl::X509Ptr cert_from_hex(std::string_view text) {
    // hex_decode gives -1 for an odd length and 0 for empty text; both return nullptr before
    // d2i_X509 is reached.
    std::vector<unsigned char> der(text.size() / 2);
    long n = hex_decode(text, der.data(), der.size());
    if (n <= 0) return nullptr;
    const unsigned char* p = der.data();
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, n));
    // A value that is not a certificate is simply not an object of this kind.
    if (!cert) ERR_clear_error();
    return cert;
}

bool password_derive(const EVP_CIPHER* cipher, const char* password, unsigned char* key,
                     unsigned char* iv) {
    if (!cipher || !password) return false;
    // No salt and one iteration, so the same password and cipher always give the same key and IV;
    // key_encode and key_decode depend on this to match.
    return EVP_BytesToKey(cipher, EVP_md5(), nullptr,
                          reinterpret_cast<const unsigned char*>(password),
                          static_cast<int>(std::strlen(password)), 1, key, iv) > 0;
}

ossl::PKeyPtr key_decode(const char* text, const char* password, const char* cipher_name) {
    if (!text || !password || !cipher_name) return nullptr;
    std::string_view hex(text);
    SecureBytes buf(hex.size() / 2 + EVP_MAX_BLOCK_LENGTH);
    // An odd-length text, an empty one or an unknown cipher name all end in nullptr.
    long n = hex_decode(hex, buf.data(), hex.size() / 2);
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(cipher_name);
    if (n <= 0 || !cipher) return nullptr;
    SecureBytes key(EVP_MAX_KEY_LENGTH), iv(EVP_MAX_IV_LENGTH);
    if (!password_derive(cipher, password, key.data(), iv.data())) return nullptr;
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n1 = 0, n2 = 0;
    // A decrypt update can write up to one block more than its input, hence the extra room.
    SecureBytes plain(static_cast<size_t>(n) + EVP_MAX_BLOCK_LENGTH);
    if (!ctx || !EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) ||
        !EVP_DecryptUpdate(ctx.get(), plain.data(), &n1, buf.data(), static_cast<int>(n)) ||
        !EVP_DecryptFinal_ex(ctx.get(), plain.data() + n1, &n2)) {
        // Bad padding: the wrong password, or not a key at all.
        ERR_clear_error();
        return nullptr;
    }
    // After padding is removed the plaintext is n1 + n2 bytes; the fast parser sees exactly those.
    ossl::PKeyPtr pkey = rsa_private_key(der::Bytes(plain.data(), static_cast<size_t>(n1 + n2)));
    if (pkey) return pkey;
    const unsigned char* p = plain.data();
    // This is the fallback for encodings the fast parser declines; on failure the queue is
    // cleared, so a bad key leaves no library errors behind.
    pkey.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n1 + n2));
    if (!pkey) ERR_clear_error();
    return pkey;
}

std::string key_encode(EVP_PKEY* pkey, const char* password, const char* cipher_name) {
    // Only RSA keys are encoded. An empty string signals every failure, which is how keys_rekey
    // tests for it.
    if (!pkey || !password || !cipher_name || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return {};
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(cipher_name);
    if (!cipher) return {};
    // The first call, with a null output, only measures the DER length; the second writes the DER
    // into secure memory.
    int len = i2d_PrivateKey(pkey, nullptr);
    if (len <= 0) return {};
    SecureBytes der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    if (i2d_PrivateKey(pkey, &p) != len) return {};
    SecureBytes key(EVP_MAX_KEY_LENGTH), iv(EVP_MAX_IV_LENGTH);
    if (!password_derive(cipher, password, key.data(), iv.data())) return {};
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    SecureBytes out(static_cast<size_t>(len) + EVP_MAX_BLOCK_LENGTH);
    int n1 = 0, n2 = 0;
    if (!ctx || !EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) ||
        !EVP_EncryptUpdate(ctx.get(), out.data(), &n1, der.data(), len) ||
        !EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2))
        return {};
    return hex_encode(out.data(), static_cast<size_t>(n1 + n2));
}

int keys_rekey(Configuration* conf, const char* old_password, const char* old_cipher,
               const char* new_password, const char* new_cipher) {
    if (!conf) return 0;
    // Stops at the first key that fails to decrypt or re-encode and returns 0; keys earlier in the
    // list already hold their new encoding.
    for (const std::string& name : object_names(conf, kKeys)) {
        ossl::PKeyPtr key = key_decode(key_text(conf, name.c_str()), old_password, old_cipher);
        if (!key) return 0;
        std::string text = key_encode(key.get(), new_password, new_cipher);
        if (text.empty() || PUT_STRING(conf, kKeys, name.c_str(), text.c_str()) != 0) return 0;
    }
    return 1;
}

int randseed_restore(const Configuration* conf) {
    const char* text = CONF_value(conf, "default", "randseed");
    if (!text) return 0;
    std::string_view hex(text);
    SecureBytes seed(hex.size() / 2);
    long n = hex_decode(hex, seed.data(), seed.size());
    if (n <= 0) return 0;
    // Returns the number of seed bytes fed, e.g. 1024 for a value written by randseed_save.
    RAND_seed(seed.data(), static_cast<int>(n));
    return static_cast<int>(n);
}

void randseed_save(Configuration* conf) {
    // 1024 random bytes become 2048 hex digits, and the hex copy is wiped after storing; if
    // RAND_bytes fails, nothing is stored.
    SecureBytes seed(1024);
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return;
    std::string text = hex_encode(seed.data(), seed.size());
    PUT_STRING(conf, "default", "randseed", text.c_str());
    wipe_string(text);
}

std::string hex_encode(const unsigned char* bytes, size_t count) {
    // Upper-case digits, two per byte, high nibble first: the byte 0x3F gives "3F".
    static const char digits[] = "0123456789ABCDEF";
    std::string out(2 * count, '\0');
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

long hex_decode(std::string_view text, unsigned char* out, size_t room) {
    // room must hold half the text's length, and an odd length also fails with -1.
    if (text.size() % 2 != 0 || 2 * room < text.size()) return -1;
    auto value = [](unsigned char c) -> unsigned {
        if (c >= '0' && c <= '9') return c - '0';
        // Letters map by subtracting 55 and keeping the low four bits, so 'A' (65) gives 10 and
        // 'a' (97) gives 42 & 15 = 10: both cases decode alike.
        return static_cast<unsigned>(c - 55) & 15;
    };
    for (size_t i = 0; i < text.size() / 2; ++i)
        out[i] = static_cast<unsigned char>(value(text[2 * i]) << 4 | value(text[2 * i + 1]));
    return static_cast<long>(text.size() / 2);
}
