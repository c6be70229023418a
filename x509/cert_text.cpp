#include "x509/cert_text.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include "store/ossl.h"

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
    // A certificate built in this process may hold its key in another form than a
    // reader of its bytes gets (the issuing puts a request's RSA key in through the
    // built-in method, which the library describes in other words). The text is that
    // of the certificate as read back, so the .crt file and every later view of the
    // certificate say the same. One that cannot be encoded is printed as it is; the
    // attempt leaves no errors queued for the library to print into the text.
    ERR_set_mark();
    unsigned char* der = nullptr;
    int length = i2d_X509(cert, &der);
    const unsigned char* p = der;
    ossl::X509Ptr read(length > 0 ? d2i_X509(nullptr, &p, length) : nullptr);
    OPENSSL_free(der);
    ERR_pop_to_mark();
    return X509_print(out, read ? read.get() : cert) > 0 ? 1 : 0;
}
