#include "x509/cert_text.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <string>

#include "store/der.h"
#include "store/ossl.h"

namespace {

using der::Bytes;

// The library indents the key's lines by 16 columns and the digits of a long number by 4
// more.
constexpr int kKeyIndent = 16;
constexpr size_t kDigitIndent = kKeyIndent + 4;
constexpr size_t kBytesPerLine = 15;

// A labelled number as the library's text encoder writes it: a number of up to 64 bits
// in decimal and hexadecimal on one line, a longer one as lines of 15 hex bytes, a 00
// first when the top bit is set.
void append_number(std::string& text, const char* label, Bytes magnitude) {
    if (magnitude.size() <= sizeof(uint64_t)) {
        uint64_t value = 0;
        for (unsigned char byte : magnitude) value = value << 8 | byte;
        char line[96];
        std::snprintf(line, sizeof line, "%*s%s: %" PRIu64 " (0x%" PRIx64 ")\n", kKeyIndent, "",
                      label, value, value);
        text += line;
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    text.append(kKeyIndent, ' ');
    text += label;
    text += ":\n";
    size_t count = 0;
    auto put = [&](unsigned char byte) {
        if (count % kBytesPerLine == 0) {
            if (count) text += ":\n";
            text.append(kDigitIndent, ' ');
        } else {
            text += ':';
        }
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
        ++count;
    };
    if (magnitude.front() & 0x80) put(0);
    for (unsigned char byte : magnitude) put(byte);
    text += '\n';
}

// The public key lines X509_print writes for an rsaEncryption key, made from the key's
// bytes: the library would set up its decoders and text encoders for them, which costs
// more than the rest of a certify. None for any key this does not print exactly like the
// library (another kind of key, an unusual encoding, a key larger than the library
// takes); the caller then leaves the key to the library.
std::optional<std::string> rsa_key_text(X509_PUBKEY* key) {
    std::optional<Bytes> bits = rsa_public_key_bits(key);
    if (!bits) return std::nullopt;
    Bytes in = *bits;
    std::optional<Bytes> sequence = der::take(in, 0x30);
    if (!sequence || !in.empty()) return std::nullopt;
    std::optional<Bytes> modulus = der::take_positive(*sequence);
    std::optional<Bytes> exponent = der::take_positive(*sequence);
    if (!modulus || !exponent || !sequence->empty()) return std::nullopt;
    constexpr size_t kLargestModulusBytes = 16384 / 8;
    if (modulus->size() > kLargestModulusBytes) return std::nullopt;

    int bits_count = static_cast<int>(modulus->size() - 1) * 8;
    for (unsigned top = modulus->front(); top; top >>= 1) ++bits_count;
    std::string text =
        "        Subject Public Key Info:\n"
        "            Public Key Algorithm: rsaEncryption\n";
    char line[64];
    std::snprintf(line, sizeof line, "%*sPublic-Key: (%d bit)\n", kKeyIndent, "", bits_count);
    text += line;
    append_number(text, "Modulus", *modulus);
    append_number(text, "Exponent", *exponent);
    return text;
}

// The library's whole text of the certificate as its bytes read. A certificate built in
// this process may hold its key in another form than a reader of its bytes gets (the
// issuing puts a request's RSA key in through the built-in method, which the library
// describes in other words), so the .crt file and every later view of the certificate
// say the same. One that cannot be encoded is printed as it is; the attempt leaves no
// errors queued for the library to print into the text.
int library_print(BIO* out, X509* cert) {
    ERR_set_mark();
    unsigned char* encoded = nullptr;
    int length = i2d_X509(cert, &encoded);
    const unsigned char* p = encoded;
    ossl::X509Ptr read(length > 0 ? d2i_X509(nullptr, &p, length) : nullptr);
    OPENSSL_free(encoded);
    ERR_pop_to_mark();
    return X509_print(out, read ? read.get() : cert) > 0 ? 1 : 0;
}

}  // namespace

std::optional<std::basic_string_view<unsigned char>> rsa_public_key_bits(X509_PUBKEY* key) {
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* bits = nullptr;
    int length = 0;
    if (!key || !X509_PUBKEY_get0_param(&algorithm, &bits, &length, nullptr, key) || !bits ||
        length < 0 || OBJ_obj2nid(algorithm) != NID_rsaEncryption)
        return std::nullopt;
    return std::basic_string_view<unsigned char>(bits, static_cast<size_t>(length));
}

int cert_print(BIO* out, X509* cert) {
    if (!out || !cert) return 0;
    std::optional<std::string> key = rsa_key_text(X509_get_X509_PUBKEY(cert));
    if (!key) return library_print(out, cert);
    // The library's text around the key: up to the subject, then from the unique ids on.
    constexpr unsigned long kBeforeKey = X509_FLAG_NO_PUBKEY | X509_FLAG_NO_IDS |
                                         X509_FLAG_NO_EXTENSIONS | X509_FLAG_NO_SIGDUMP |
                                         X509_FLAG_NO_AUX;
    constexpr unsigned long kAfterKey =
        X509_FLAG_NO_HEADER | X509_FLAG_NO_VERSION | X509_FLAG_NO_SERIAL | X509_FLAG_NO_SIGNAME |
        X509_FLAG_NO_ISSUER | X509_FLAG_NO_VALIDITY | X509_FLAG_NO_SUBJECT | X509_FLAG_NO_PUBKEY;
    if (key->size() > INT_MAX) return 0;
    const int length = static_cast<int>(key->size());
    return X509_print_ex(out, cert, XN_FLAG_COMPAT, kBeforeKey) > 0 &&
                   BIO_write(out, key->data(), length) == length &&
                   X509_print_ex(out, cert, XN_FLAG_COMPAT, kAfterKey) > 0
               ? 1
               : 0;
}
