/*
 * Loads a PEM certificate request from a file with a size cap, checks that it carries a public key
 * and that its signature verifies, and prints its subject and key as text. req_read goes from the
 * file to a memory BIO, then through the PEM parse, the check for key bits, the key unpack and the
 * signature check. req_print builds the whole text in a string with appendf and append_rsa before
 * a single BIO_write.
 */
#include "ca/request.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <climits>
#include <cstdio>
#include <vector>

#include "x509/dn.h"

namespace {

// A request is never encrypted; refusing here keeps the library from prompting on a
// terminal nobody watches.
int no_password(char*, int, int, void*) {
    // A negative return tells the PEM reader that no password is available.
    return -1;
}

// Reads the whole file at `path` into `data`, refusing files over the size limit.
bool read_bounded(const std::string& path, std::vector<char>* data) {
    ossl::BioPtr file(BIO_new_file(path.c_str(), "rb"));
    if (!file) return false;
    char chunk[8192];
    for (;;) {
        const int n = BIO_read(file.get(), chunk, sizeof chunk);
        // BIO_read gives 0 at end of file and a negative value on error. The cap is checked before
        // each chunk is kept, so a file even one byte over the limit fails.
        if (n == 0) return true;
        if (n < 0) return false;
        if (data->size() + static_cast<size_t>(n) > kMaxRequestFileBytes) return false;
        data->insert(data->end(), chunk, chunk + n);
    }
}

template <class... Args>
void appendf(std::string* out, const char* format, Args... args) {
    char buffer[256];
    // snprintf returns the length it needed, so output beyond 255 characters is cut to what fits,
    // and a negative result appends nothing.
    const int n = std::snprintf(buffer, sizeof buffer, format, args...);
    if (n > 0) out->append(buffer, static_cast<size_t>(n) < sizeof buffer ? n : sizeof buffer - 1);
}

void append_rsa(std::string* out, const BIGNUM* n, const BIGNUM* e) {
    // "%2s" with an empty string produces two spaces of indent, and "%4s" and "%6s" work the same
    // way.
    appendf(out, "%2sPublic Key: (%d bit)\n", "", BN_num_bits(n));
    appendf(out, "%4sModulus:%s", "", BN_is_negative(n) ? " (Negative)" : "");
    std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, bytes.data());
    // A leading zero byte keeps the printed value from reading as negative.
    if (!bytes.empty() && (bytes[0] & 0x80)) bytes.insert(bytes.begin(), 0);
    // Prints fifteen bytes per line as two hex digits each, with a colon after every byte except
    // the last. A 2048-bit modulus with its top bit set prints 257 bytes over 18 lines.
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 15 == 0) appendf(out, "\n%6s", "");
        appendf(out, "%02x%s", bytes[i], i + 1 < bytes.size() ? ":" : "");
    }
    out->append("\n");

    std::vector<unsigned char> ebytes(static_cast<size_t>(BN_num_bytes(e)));
    BN_bn2bin(e, ebytes.data());
    unsigned long low = 0;  // the lowest 32-bit word
    const size_t from = ebytes.size() > 4 ? ebytes.size() - 4 : 0;
    // Only the last four bytes are kept: e = 65537 gives bytes 01 00 01 and prints "Exponent:
    // 65537 (0x10001)".
    for (size_t i = from; i < ebytes.size(); ++i) low = (low << 8) | ebytes[i];
    const char* sign = BN_is_negative(e) ? "-" : "";
    appendf(out, "%4sExponent: %s%lu (%s0x%lx)\n", "", sign, low, sign, low);
}

}  // namespace

ossl::X509ReqPtr req_read(const std::string& path, ErrorSink* sink) {
    std::vector<char> data;
    // An empty file is reported the same way as an unreadable one.
    if (!read_bounded(path, &data) || data.empty()) {
        sink_print(sink, "Error reading certificate request in %s\n", path.c_str());
        return nullptr;
    }
    ossl::BioPtr mem(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    ossl::X509ReqPtr req;
    if (mem) req.reset(PEM_read_bio_X509_REQ(mem.get(), nullptr, no_password, nullptr));
    if (!req) {
        sink_print(sink, "Error reading certificate request in %s\n", path.c_str());
        return nullptr;
    }

    const unsigned char* key_bits = nullptr;
    int key_len = 0;
    X509_PUBKEY* info = X509_REQ_get_X509_PUBKEY(req.get());
    // The raw key bits must be present and non-empty before any attempt is made to unpack them.
    if (!info || !X509_PUBKEY_get0_param(nullptr, &key_bits, &key_len, nullptr, info) ||
        !key_bits || key_len <= 0) {
        sink_print(sink, "The certificate request appears to corrupted\n");
        sink_print(sink, "It does not contain a public key\n");
        return nullptr;
    }

    ossl::PKeyPtr key(X509_REQ_get_pubkey(req.get()));
    if (!key) {
        sink_print(sink, "error unpacking public key\n");
        return nullptr;
    }

    // X509_REQ_verify returns 1 for a good signature, 0 for a mismatch and a negative value for
    // other errors.
    const int verified = X509_REQ_verify(req.get(), key.get());
    if (verified < 0) {
        sink_print(sink, "Signature verification problems.\n");
        return nullptr;
    }
    if (verified == 0) {
        sink_print(sink, "Signature did not match the certificate request.\n");
        return nullptr;
    }
    return req;
}

int req_print(BIO* out, X509_REQ* req) {
    if (!out || !req) return 0;
    std::string text = "Subject: ";
    text += dn_oneline(X509_REQ_get_subject_name(req));
    text += "\nSubject Public Key Info:\n";

    ASN1_OBJECT* algorithm = nullptr;
    X509_PUBKEY* info = X509_REQ_get_X509_PUBKEY(req);
    // Every failure returns 0 before anything is written to out.
    if (!info || !X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, info)) return 0;
    const int nid = OBJ_obj2nid(algorithm);
    const char* algorithm_name = nid == NID_undef ? nullptr : OBJ_nid2ln(nid);
    appendf(&text, "%2sPublic Key Algorithm: %s\n", "",
            algorithm_name ? algorithm_name : "UNKNOWN");

    EVP_PKEY* key = X509_REQ_get0_pubkey(req);
    if (!key) return 0;
    // RSA and RSA-PSS keys print their modulus and exponent; any other key prints only its size in
    // bits.
    if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS")) {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        const bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) &&
                        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
        // Ownership is taken after both calls, so either BIGNUM is freed even when the second call
        // fails.
        ossl::BnPtr n_owned(n), e_owned(e);
        if (!ok) return 0;
        append_rsa(&text, n, e);
    } else {
        appendf(&text, "%2sPublic Key: (%d bit)\n", "", EVP_PKEY_get_bits(key));
    }
    text += "\n";

    // BIO_write takes an int length, so text longer than INT_MAX is refused.
    if (text.size() > INT_MAX) return 0;
    const int len = static_cast<int>(text.size());
    return BIO_write(out, text.data(), len) == len ? 1 : 0;
}
