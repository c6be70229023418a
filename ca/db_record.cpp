/*
 * Converts between a certificate record and the bytes stored under its serial key. A value is the
 * certificate's DER, then each text ending in a NUL byte, then each number as four little-endian
 * bytes. Bytes left after the last number are ignored. Encoding from a bare certificate appends a
 * zeroed tail in place of the fields.
 */
#include "ca/db_record.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstring>

#include "ca/database_format.h"
#include "store/byte_order.h"

// A negative serial is stored by its two's-complement bits: 1 becomes 01 00 00 00.
std::vector<unsigned char> serial_key(int32_t serial) {
    std::vector<unsigned char> key(db_format::kKeySize);
    put_le32(key.data(), static_cast<uint32_t>(serial));
    return key;
}

int32_t serial_of_key(const unsigned char* key) {
    return static_cast<int32_t>(get_le32(key));
}

// Built once. When the context or the provider fails, nullptr is kept and returned on every call,
// and record_decode_in then falls back to d2i_X509.
OSSL_LIB_CTX* keyless_context() {
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        // With a provider loaded explicitly, the default one is never loaded into it.
        if (ctx && !OSSL_PROVIDER_load(ctx, "null")) {
            OSSL_LIB_CTX_free(ctx);
            ctx = nullptr;
        }
        return ctx;
    }();
    return context;
}

// Parsing advances p past the DER, so the fields are read from where the certificate ends. A
// missing NUL or a short number makes the whole record absent.
std::optional<userdata> record_decode_in(const unsigned char* value, size_t size,
                                         OSSL_LIB_CTX* context) {
    if (size == 0) return std::nullopt;
    const unsigned char* p = value;
    const unsigned char* end = p + size;
    userdata record;
    // A record that does not decode is simply absent; its reason must not linger on
    // the library's queue and surface in some later, unrelated error dialog.
    ERR_set_mark();
    if (context) {
        record.certificate.reset(reinterpret_cast<X509*>(ASN1_item_d2i_ex(
            nullptr, &p, static_cast<long>(size), ASN1_ITEM_rptr(X509), context, nullptr)));
    } else {
        record.certificate.reset(d2i_X509(nullptr, &p, static_cast<long>(size)));
    }
    ERR_pop_to_mark();
    if (!record.certificate) return std::nullopt;
    for (auto& text : record.texts) {
        const void* zero = std::memchr(p, 0, static_cast<size_t>(end - p));
        if (!zero) return std::nullopt;
        const auto* z = static_cast<const unsigned char*>(zero);
        text.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(z - p));
        p = z + 1;
    }
    for (auto& number : record.numbers) {
        if (static_cast<size_t>(end - p) < db_format::kNumberSize) return std::nullopt;
        number = static_cast<int32_t>(get_le32(p));
        p += db_format::kNumberSize;
    }
    return record;
}

std::optional<userdata> record_decode(const std::vector<unsigned char>& value) {
    return record_decode_in(value.data(), value.size(), nullptr);
}

std::optional<std::vector<unsigned char>> record_encode(X509* cert) {
    if (!cert) return std::nullopt;
    int der_size = i2d_X509(cert, nullptr);
    if (der_size <= 0) return std::nullopt;
    // The tail of texts and numbers is all zero bytes: the vector starts zeroed.
    std::vector<unsigned char> value(static_cast<size_t>(der_size) + db_format::kTailSize, 0);
    unsigned char* p = value.data();
    if (i2d_X509(cert, &p) != der_size) return std::nullopt;
    return value;
}

// A text holding a NUL is refused, because record_decode_in would end it there and misread every
// field after it.
std::optional<std::vector<unsigned char>> record_encode(const userdata& record) {
    std::optional<std::vector<unsigned char>> value = record_encode(record.certificate.get());
    if (!value) return std::nullopt;
    // Back to the DER alone, then the fields as they are.
    value->resize(value->size() - db_format::kTailSize);
    for (const std::string& text : record.texts) {
        if (text.find('\0') != std::string::npos) return std::nullopt;
        value->insert(value->end(), text.begin(), text.end());
        value->push_back(0);
    }
    for (int32_t number : record.numbers) {
        unsigned char bytes[db_format::kNumberSize];
        put_le32(bytes, static_cast<uint32_t>(number));
        value->insert(value->end(), bytes, bytes + db_format::kNumberSize);
    }
    return value;
}
