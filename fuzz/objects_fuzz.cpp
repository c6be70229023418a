// The object store's decoders on arbitrary values: hex_decode, key_decode (on the
// value as stored text, and on the value as a key's DER under a valid encryption)
// and cert_get (on the value as stored text, and on the value as DER).
#include <openssl/evp.h>

#include <vector>

#include "fuzz/fuzz_util.h"
#include "store/objects.h"
#include "store/ossl.h"

namespace {

constexpr const char* kPassword = "fixture-pass";
constexpr const char* kCipher = "des3";

// The stored text of a key whose DER is plain: encrypted as key_encode does it.
std::string key_text_of(std::string_view der) {
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(kCipher);
    SecureBytes key(EVP_MAX_KEY_LENGTH), iv(EVP_MAX_IV_LENGTH);
    FUZZ_CHECK(password_derive(cipher, kPassword, key.data(), iv.data()));
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    std::vector<unsigned char> out(der.size() + EVP_MAX_BLOCK_LENGTH);
    int n1 = 0, n2 = 0;
    FUZZ_CHECK(ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()));
    FUZZ_CHECK(EVP_EncryptUpdate(ctx.get(), out.data(), &n1,
                                 reinterpret_cast<const unsigned char*>(der.data()),
                                 static_cast<int>(der.size())));
    FUZZ_CHECK(EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2));
    return hex_encode(out.data(), static_cast<size_t>(n1 + n2));
}

ossl::X509Ptr cert_stored_as(const std::string& value) {
    ConfigPtr conf = CONF_new();
    FUZZ_CHECK(PUT_STRING(conf.get(), "certs", "fuzz", value.c_str()) == 0);
    return cert_get(conf.get(), "fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::c_text(data, size);

    // hex_decode: exactly the room it needs, one byte short, and none.
    std::vector<unsigned char> out(text.size() / 2 + 1);
    long n = hex_decode(text, out.data(), text.size() / 2);
    FUZZ_CHECK(n == (text.size() % 2 ? -1 : static_cast<long>(text.size() / 2)));
    if (n > 0) {
        FUZZ_CHECK(hex_decode(text, out.data(), text.size() / 2 - 1) == -1);
        // Upper-case hexadecimal reads back to the same bytes.
        std::string hex = hex_encode(out.data(), static_cast<size_t>(n));
        std::vector<unsigned char> again(static_cast<size_t>(n));
        FUZZ_CHECK(hex_decode(hex, again.data(), again.size()) == n);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), out.begin()));
    }

    ossl::PKeyPtr key = key_decode(text.c_str(), kPassword, kCipher);
    std::string_view raw = fuzz::bytes(data, size);
    key = key_decode(key_text_of(raw).c_str(), kPassword, kCipher);
    if (key) {
        // A key that decodes encodes again and decodes to the same key.
        std::string stored = key_encode(key.get(), kPassword, kCipher);
        FUZZ_CHECK(!stored.empty());
        ossl::PKeyPtr back = key_decode(stored.c_str(), kPassword, kCipher);
        FUZZ_CHECK(back && EVP_PKEY_eq(key.get(), back.get()) == 1);
    }

    ossl::X509Ptr cert = cert_stored_as(text);
    cert = cert_stored_as(hex_encode(data, size));
    if (cert) {
        // A certificate that is read back is stored again as it was.
        ConfigPtr conf = CONF_new();
        FUZZ_CHECK(cert_put(conf.get(), "fuzz", cert.get()) == 1);
        ossl::X509Ptr back = cert_get(conf.get(), "fuzz");
        FUZZ_CHECK(back && X509_cmp(cert.get(), back.get()) == 0);
    }
    fuzz::end_input();
    return 0;
}
