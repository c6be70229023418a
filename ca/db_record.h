// The certificate database's records: the key of a serial and the value that holds a
// certificate (the layout is in ca/database_format.h). Internal to the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ca/database.h"

// The 4-byte key of serial (little-endian).
std::vector<unsigned char> serial_key(int32_t serial);
// The serial of a 4-byte key.
int32_t serial_of_key(const unsigned char* key);

// A library context with no algorithms at all. A certificate decoded in it has its
// public key left undecoded: the library decodes that key only opportunistically and
// never fails a certificate for it, so whether a record reads is the same as in the
// default context, at a tenth of the cost. Made once, kept for the process; null when
// it could not be made (then the default context is used).
OSSL_LIB_CTX* keyless_context();

// record_decode over size bytes at value, the certificate decoded in context (the
// default one when null).
std::optional<userdata> record_decode_in(const unsigned char* value, size_t size,
                                         OSSL_LIB_CTX* context);

// The value of a record for cert: its DER, then the reserved fields empty and zero.
// None when cert is null or does not encode.
std::optional<std::vector<unsigned char>> record_encode(X509* cert);

// The value of a whole record: its certificate's DER, its texts and its numbers. None
// when the certificate is null or does not encode, or a text holds a zero byte.
std::optional<std::vector<unsigned char>> record_encode(const userdata& record);
