// The decoding of one issued-certificate database value, as db_get does it, and the
// reading of its validity and marks straight from the bytes (record_peek), which must
// agree with the decoding whenever both read the value.
#include <openssl/err.h>

#include "ca/cert_list.h"
#include "ca/database.h"
#include "ca/database_format.h"
#include "ca/record_marks.h"
#include "ca/record_peek.h"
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
    const std::optional<RecordPeek> peek = record_peek(data, size);
    const std::optional<RecordMarks> marks = record_marks_peek(data, size);
    FUZZ_CHECK(!peek || marks);
    if (record && peek) {
        X509* cert = record->certificate.get();
        FUZZ_CHECK(peek->not_before == cert_list_time_seconds(X509_get0_notBefore(cert)));
        FUZZ_CHECK(peek->not_after == cert_list_time_seconds(X509_get0_notAfter(cert)));
    }
    if (record && marks) {
        const RecordMarks decoded = record_marks(*record);
        FUZZ_CHECK(marks->revoked_at == decoded.revoked_at && marks->reason == decoded.reason &&
                   marks->superseded_at == decoded.superseded_at &&
                   marks->successor == decoded.successor);
    }
    fuzz::end_input();
    return 0;
}
