// The secure file reader with the encryption layer, under a fixed password: raw
// input as a whole file, and the input as the framing under a valid encryption.
#include <openssl/evp.h>

#include "fuzz/fuzz_util.h"
#include "store/objects.h"
#include "store/ossl.h"
#include "store/secure_file.h"

namespace {

constexpr const char* kPassword = "fixture-pass";  // that of the test fixtures
constexpr const char* kCipher = "des3";
constexpr const char* kDigest = "md5";

// Encrypts the input as a writer would, so that random framing gets past the
// padding check and reaches the unframing behind it.
std::string encrypt(std::string_view plain) {
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(kCipher);
    SecureBytes key(EVP_MAX_KEY_LENGTH), iv(EVP_MAX_IV_LENGTH);
    FUZZ_CHECK(password_derive(cipher, kPassword, key.data(), iv.data()));
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    std::string out(plain.size() + EVP_MAX_BLOCK_LENGTH, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int n1 = 0, n2 = 0;
    FUZZ_CHECK(ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()));
    FUZZ_CHECK(EVP_EncryptUpdate(ctx.get(), o, &n1,
                                 reinterpret_cast<const unsigned char*>(plain.data()),
                                 static_cast<int>(plain.size())));
    FUZZ_CHECK(EVP_EncryptFinal_ex(ctx.get(), o + n1, &n2));
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = fuzz::InputFile::get().write(data, size);
    ErrorSink errors;
    ConfigPtr conf = secure_config_read(path, kPassword, kCipher, kDigest, &errors);

    // The encryption layer must hand the framing through unchanged: the same text,
    // or the same refusal, as the plain reader gives.
    std::string_view framing = fuzz::bytes(data, size);
    auto plain = secure_unseal(framing, nullptr, kCipher, kDigest);
    auto sealed = secure_unseal(encrypt(framing), kPassword, kCipher, kDigest);
    FUZZ_CHECK(plain == sealed);
    fuzz::end_input();
    return 0;
}
