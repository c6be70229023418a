// The decoding of one issued-certificate database value, as db_get does it.
#include <openssl/err.h>

#include "ca/database.h"
#include "ca/database_format.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> value(data, data + size);
    auto record = record_decode(value);
    // Nothing of a refused record may linger on the error queue.
    FUZZ_CHECK(ERR_peek_error() == 0);
    if (record) {
        FUZZ_CHECK(record->certificate != nullptr);
        // Five terminated texts and three numbers must follow the certificate.
        const unsigned char* p = data;
        ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
        FUZZ_CHECK(cert && X509_cmp(cert.get(), record->certificate.get()) == 0);
        FUZZ_CHECK(size - static_cast<size_t>(p - data) >= db_format::kTailSize);
    }
    fuzz::end_input();
    return 0;
}
