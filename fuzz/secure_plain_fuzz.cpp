// The secure file reader without the encryption layer: the framing, the digest
// chain and the configuration text inside, read from a file as the program does.
#include "fuzz/fuzz_util.h"
#include "store/secure_file.h"

namespace {
constexpr const char* kCipher = "des3";
constexpr const char* kDigest = "md5";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = fuzz::InputFile::get().write(data, size);
    ErrorSink errors;
    ConfigPtr conf = secure_config_read(path, nullptr, kCipher, kDigest, &errors);

    // Whatever text a file carries must survive a new seal under the same nonce.
    if (auto text = secure_unseal(fuzz::bytes(data, size), nullptr, kCipher, kDigest)) {
        auto again = secure_seal(*text, nullptr, kCipher, kDigest, data);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(secure_unseal(*again, nullptr, kCipher, kDigest) == text);
    }
    fuzz::end_input();
    return 0;
}
