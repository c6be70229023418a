// Byte layout of the issued-certificate database, shared by its reader and writer.
//
// The file is a Berkeley DB 1.85-interface B-tree with default parameters.
//
//   key:   4 bytes   the certificate's serial number, 32-bit signed, little-endian
//   value: n bytes   the certificate, DER
//          5 texts   each zero-terminated (written empty: one zero byte each)
//          3 x 4     32-bit numbers, little-endian (written as 0)
//
// A record of a certificate as it was issued is the DER followed by 17 zero bytes.
//
// The texts carry what happened to the certificate since (ca/record_marks.h); the
// numbers stay 0. A text that is not used is empty, so a record without marks is still
// the DER and 17 zero bytes:
//
//   text 1   revoked at: "YYYYMMDDHHMMSSZ", UTC, four-digit year (empty: not revoked)
//   text 2   the revocation reason, its RFC 5280 name ("keyCompromise", ...)
//   text 3   superseded at, the same form (empty: not superseded)
//   text 4   the serial of the certificate that superseded it, decimal
//   text 5   empty
//
// A reader that knows nothing of marks still reads every record whole.
#pragma once

#include <cstddef>

namespace db_format {

inline constexpr size_t kKeySize = 4;
inline constexpr size_t kTextCount = 5;
inline constexpr size_t kNumberCount = 3;
inline constexpr size_t kNumberSize = 4;
// What follows the DER certificate in a record written by this program.
inline constexpr size_t kTailSize = kTextCount + kNumberCount * kNumberSize;
static_assert(kTailSize == 17);

}  // namespace db_format
