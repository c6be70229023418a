// What a watcher of expiry needs from a record, read straight from its bytes without
// decoding the certificate: its validity, a hash of its subject and its marks. A pass
// over every record costs a tenth of decoding them. Whether the certificate decodes
// is not checked here: a caller that shows or counts a record reads it as every
// reader does first (db_get_without_key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ca/record_marks.h"

struct RecordPeek {
    std::optional<int64_t> not_before;  // as cert_list_time_seconds reads them
    std::optional<int64_t> not_after;
    std::optional<uint64_t> subject_hash;  // subject_hash_from_der, when the plain form
    RecordMarks marks;
};

// None when the value does not hold a DER certificate of the plain form (one-byte
// tags, definite lengths) followed by the record's fields.
std::optional<RecordPeek> record_peek(const unsigned char* value, size_t size);
