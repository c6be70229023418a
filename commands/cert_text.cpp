#include "commands/cert_text.h"

#include <openssl/bn.h>
#include <openssl/objects.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>

#include "store/ossl.h"

namespace {

// The parts of the text, as X509_print_ex flags: everything up to the subject, and
// everything after the public key.
constexpr unsigned long kHeadFlags = X509_FLAG_NO_PUBKEY | X509_FLAG_NO_IDS |
                                     X509_FLAG_NO_EXTENSIONS | X509_FLAG_NO_SIGDUMP |
                                     X509_FLAG_NO_AUX;
constexpr unsigned long kTailFlags = X509_FLAG_NO_HEADER | X509_FLAG_NO_VERSION |
                                     X509_FLAG_NO_SERIAL | X509_FLAG_NO_SIGNAME |
                                     X509_FLAG_NO_ISSUER | X509_FLAG_NO_VALIDITY |
                                     X509_FLAG_NO_SUBJECT | X509_FLAG_NO_PUBKEY;

// Reads one DER element with tag `tag` at p (definite, minimally encoded length);
// on success p points past it and the content is [content, content + length).
bool der_element(const unsigned char*& p, const unsigned char* end, unsigned char tag,
                 const unsigned char*& content, size_t& length) {
    if (end - p < 2 || p[0] != tag) return false;
    size_t n = p[1];
    const unsigned char* q = p + 2;
    if (n & 0x80) {
        size_t count = n & 0x7f;
        if (count == 0 || count > 4 || static_cast<size_t>(end - q) < count || q[0] == 0)
            return false;
        n = 0;
        for (size_t i = 0; i < count; ++i) n = n << 8 | q[i];
        if (n < 0x80) return false;
        q += count;
    }
    if (static_cast<size_t>(end - q) < n) return false;
    content = q;
    length = n;
    p = q + n;
    return true;
}

// A positive, minimally encoded DER INTEGER as a number.
ossl::BnPtr der_positive_integer(const unsigned char*& p, const unsigned char* end) {
    const unsigned char* content = nullptr;
    size_t length = 0;
    if (!der_element(p, end, V_ASN1_INTEGER, content, length) || length == 0) return {};
    if (content[0] & 0x80) return {};                                     // negative
    if (length > 1 && content[0] == 0 && !(content[1] & 0x80)) return {};  // padded
    return ossl::BnPtr(BN_bin2bn(content, static_cast<int>(length), nullptr));
}

struct RsaNumbers {
    ossl::BnPtr modulus;
    ossl::BnPtr exponent;
};

// The modulus and exponent of an rsaEncryption key: the key's bit string must be
// exactly SEQUENCE { INTEGER, INTEGER } in plain DER. Anything unusual is left to
// the library, which knows how to describe it.
std::optional<RsaNumbers> rsa_numbers(X509* cert) {
    const ASN1_BIT_STRING* issuer_uid = nullptr;
    const ASN1_BIT_STRING* subject_uid = nullptr;
    X509_get0_uids(cert, &issuer_uid, &subject_uid);
    if (issuer_uid || subject_uid) return std::nullopt;

    auto bits = rsa_public_key_bits(X509_get_X509_PUBKEY(cert));
    if (!bits) return std::nullopt;
    const unsigned char* p = bits->data();
    const unsigned char* end = p + bits->size();
    const unsigned char* sequence = nullptr;
    size_t sequence_length = 0;
    if (!der_element(p, end, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, sequence, sequence_length) ||
        p != end)
        return std::nullopt;
    p = sequence;
    end = sequence + sequence_length;
    RsaNumbers numbers;
    numbers.modulus = der_positive_integer(p, end);
    if (!numbers.modulus) return std::nullopt;
    numbers.exponent = der_positive_integer(p, end);
    if (!numbers.exponent || p != end) return std::nullopt;
    return numbers;
}

// One number with its label, laid out as the library lays out a key's numbers: in
// decimal and hex when it fits a machine word, else as rows of 15 hex bytes.
bool append_number(std::string& text, const char* label, const BIGNUM* bn) {
    char line[128];
    if (BN_is_zero(bn)) {
        text.append(label).append(" 0\n");
        return true;
    }
    if (BN_num_bytes(bn) <= 8) {
        unsigned char bytes[8] = {};
        if (BN_bn2binpad(bn, bytes, sizeof bytes) != 8) return false;
        unsigned long long word = 0;
        for (unsigned char b : bytes) word = word << 8 | b;
        std::snprintf(line, sizeof line, "%s %llu (0x%llx)\n", label, word, word);
        text.append(line);
        return true;
    }
    char* hex = BN_bn2hex(bn);
    if (!hex) return false;
    text.append(label).append("\n    ");
    const char* p = hex;
    int bytes = 0;
    bool separator = false;
    if (*p >= '8') {  // a leading zero byte shows the number is positive
        text.append("00");
        ++bytes;
        separator = true;
    }
    for (; p[0] && p[1]; p += 2) {
        if (bytes % 15 == 0 && bytes > 0) {
            text.append(":\n    ");
            separator = false;
        }
        if (separator) text.push_back(':');
        text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(p[0]))));
        text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(p[1]))));
        ++bytes;
        separator = true;
    }
    text.push_back('\n');
    OPENSSL_free(hex);
    return true;
}

// The "Subject Public Key Info" lines of an RSA key.
bool append_rsa_key(std::string& text, const RsaNumbers& numbers) {
    std::string body;
    char line[64];
    std::snprintf(line, sizeof line, "Public-Key: (%d bit)\n", BN_num_bits(numbers.modulus.get()));
    body.append(line);
    if (!append_number(body, "Modulus:", numbers.modulus.get()) ||
        !append_number(body, "Exponent:", numbers.exponent.get()))
        return false;
    text.append("        Subject Public Key Info:\n");
    text.append("            Public Key Algorithm: rsaEncryption\n");
    // The key's lines are indented by 16 columns.
    size_t start = 0;
    while (start < body.size()) {
        size_t stop = body.find('\n', start);
        text.append(16, ' ').append(body, start, stop - start + 1);
        start = stop + 1;
    }
    return true;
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
    std::optional<RsaNumbers> numbers = rsa_numbers(cert);
    if (!numbers) return X509_print(out, cert) > 0 ? 1 : 0;
    std::string key;
    if (!append_rsa_key(key, *numbers)) return 0;
    if (X509_print_ex(out, cert, XN_FLAG_COMPAT, kHeadFlags) <= 0) return 0;
    if (BIO_write(out, key.data(), static_cast<int>(key.size())) != static_cast<int>(key.size()))
        return 0;
    return X509_print_ex(out, cert, XN_FLAG_COMPAT, kTailFlags) > 0 ? 1 : 0;
}
