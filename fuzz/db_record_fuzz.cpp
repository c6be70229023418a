// The decoding of one issued-certificate database value, as db_get does it; the
// reading of its marks straight from the bytes, which must agree with the decoding;
// and the record's entry in the index, which must bring back the list's row of the
// record exactly once stored and read. The same bytes read as a stored chunk of the
// index must be refused or read, never crash.
#include <openssl/err.h>

#include "ca/cert_index.h"
#include "ca/cert_list.h"
#include "ca/database.h"
#include "ca/database_format.h"
#include "ca/record_marks.h"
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
    const std::optional<RecordMarks> marks = record_marks_peek(data, size);
    if (record) {
        const int32_t serial = static_cast<int32_t>(size * 2654435761u);
        const CertListRow row = cert_list_row_of(serial, &*record);
        const std::vector<CertIndexEntry> entries = {cert_index_entry(serial, &*record)};
        const std::vector<unsigned char> chunk = cert_index_chunk_encode(entries);
        int read = 0;
        FUZZ_CHECK(cert_index_chunk_decode(chunk.data(), chunk.size(), cert_index_chunk_of(serial),
                                           [&](const auto& e) {
                                               const CertListRow back = cert_index_row(e);
                                               FUZZ_CHECK(back.cells == row.cells);
                                               FUZZ_CHECK(back.not_before == row.not_before);
                                               FUZZ_CHECK(back.not_after == row.not_after);
                                               FUZZ_CHECK(back.marks == row.marks);
                                               ++read;
                                               return true;
                                           }));
        FUZZ_CHECK(read == 1);
    }
    cert_index_chunk_decode(data, size, size > 0 ? data[0] : 0,
                            [](const CertIndexEntry&) { return true; });
    if (record && marks) {
        const RecordMarks decoded = record_marks(*record);
        FUZZ_CHECK(marks->revoked_at == decoded.revoked_at && marks->reason == decoded.reason &&
                   marks->superseded_at == decoded.superseded_at &&
                   marks->successor == decoded.successor);
    }
    fuzz::end_input();
    return 0;
}
