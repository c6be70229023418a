// The certificate text: byte for byte what X509_print writes, for real keys of many
// shapes and for hand-made key bytes at every layout boundary and oddity.
#include "commands/cert_text.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "store/ossl.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string library_text(X509* cert) {
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    X509_print(bio.get(), cert);
    return bio_text(bio.get());
}

std::string our_text(X509* cert) {
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(1, cert_print(bio.get(), cert));
    return bio_text(bio.get());
}

// The certificate as a reader of its file sees it.
ossl::X509Ptr reread(X509* cert) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    const unsigned char* p = der;
    ossl::X509Ptr copy(d2i_X509(nullptr, &p, n));
    OPENSSL_free(der);
    return copy;
}

ossl::PKeyPtr rsa_key(int bits, const char* exponent_hex = "010001") {
    BIGNUM* e = nullptr;
    BN_hex2bn(&e, exponent_hex);
    ossl::BnPtr exponent(e);
    ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &key) <= 0)
        return {};
    return ossl::PKeyPtr(key);
}

const ossl::PKeyPtr& signer() {
    static ossl::PKeyPtr key = rsa_key(512);
    return key;
}

// A signed version 1 certificate for `key` (when given), with a subject and a
// validity like the ones the CA issues.
ossl::X509Ptr make_cert(EVP_PKEY* key) {
    ossl::X509Ptr cert(X509_new());
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4660);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("EE"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Text Test"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    if (key) X509_set_pubkey(cert.get(), key);
    return cert;
}

// A certificate whose key is rsaEncryption with exactly these bit-string bytes.
ossl::X509Ptr cert_with_key_bytes(const Bytes& bits) {
    ossl::X509Ptr cert = make_cert(nullptr);
    auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(bits.data(), bits.size()));
    EXPECT_EQ(1, X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert.get()),
                                        OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr,
                                        copy, static_cast<int>(bits.size())));
    EXPECT_GT(X509_sign(cert.get(), signer().get(), EVP_sha256()), 0);
    return reread(cert.get());
}

Bytes der(unsigned char tag, const Bytes& content) {
    Bytes out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8),
                               static_cast<unsigned char>(n & 0xff)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes integer(Bytes magnitude) {
    if (magnitude.empty() || magnitude[0] & 0x80) magnitude.insert(magnitude.begin(), 0);
    return der(0x02, magnitude);
}

Bytes seq(const std::vector<Bytes>& parts) {
    Bytes content;
    for (const Bytes& part : parts) content.insert(content.end(), part.begin(), part.end());
    return der(0x30, content);
}

// A magnitude of n bytes, top byte `top`, the rest counting up.
Bytes magnitude(size_t n, unsigned char top) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 37 + 11);
    if (n) out[0] = top;
    return out;
}

TEST(CertText, RealKeysMatchTheLibrary) {
    struct Case {
        int bits;
        const char* exponent;
    };
    const Case cases[] = {
        {512, "010001"},   {512, "03"},  {1023, "010001"}, {1024, "010001"},
        {1025, "010001"},  {2048, "010001"},
        {768, "FFFFFFFFFFFFFFFF"},    // exponent of 8 bytes with the top bit set
        {768, "010000000000000001"},  // 9 bytes: written in hex rows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, exponent " + c.exponent);
        ossl::PKeyPtr key = rsa_key(c.bits, c.exponent);
        ASSERT_TRUE(key);
        ossl::X509Ptr cert = make_cert(key.get());
        ASSERT_GT(X509_sign(cert.get(), signer().get(), EVP_md5()), 0);
        EXPECT_EQ(library_text(cert.get()), our_text(cert.get()));  // as built
        ossl::X509Ptr read = reread(cert.get());
        EXPECT_EQ(library_text(read.get()), our_text(read.get()));  // as read from a file
    }
}

TEST(CertText, ExtensionsFollowTheKey) {
    ossl::PKeyPtr key = rsa_key(512);
    ossl::X509Ptr cert = make_cert(key.get());
    X509_set_version(cert.get(), 2);
    BASIC_CONSTRAINTS* constraints = BASIC_CONSTRAINTS_new();
    constraints->ca = 1;
    ASSERT_EQ(1, X509_add1_ext_i2d(cert.get(), NID_basic_constraints, constraints, 1, 0));
    BASIC_CONSTRAINTS_free(constraints);
    ASSERT_GT(X509_sign(cert.get(), signer().get(), EVP_sha256()), 0);
    ossl::X509Ptr read = reread(cert.get());
    std::string text = our_text(read.get());
    EXPECT_NE(std::string::npos, text.find("X509v3 Basic Constraints: critical"));
    EXPECT_EQ(library_text(read.get()), text);
}

TEST(CertText, FixtureCertificatesMatchTheLibrary) {
    for (const char* name : {"certs/root.pem"}) {
        SCOPED_TRACE(name);
        ossl::BioPtr in(BIO_new_file(testutil::fixture(name).c_str(), "r"));
        ossl::X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(cert);
        EXPECT_EQ(library_text(cert.get()), our_text(cert.get()));
    }
}

// Key bytes at the layout's boundaries, and oddities that the library describes in
// its own way (they must come out exactly as it writes them).
TEST(CertText, HandMadeKeyBytesMatchTheLibrary) {
    const Bytes e3 = integer({0x03});
    Bytes trailing = seq({integer(magnitude(64, 0xc1)), e3});
    trailing.push_back(0);
    Bytes long_form_small{0x30, 0x81, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03};
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"small modulus in a machine word", seq({integer({0x30, 0x39}), e3})},
        {"eight-byte modulus, top bit set", seq({integer(magnitude(8, 0x80)), e3})},
        {"nine-byte modulus", seq({integer(magnitude(9, 0x01)), e3})},
        {"fifteen bytes: one full row", seq({integer(magnitude(15, 0x7f)), e3})},
        {"fifteen bytes with a leading zero", seq({integer(magnitude(15, 0x80)), e3})},
        {"sixteen bytes", seq({integer(magnitude(16, 0x12)), e3})},
        {"thirty bytes", seq({integer(magnitude(30, 0x45)), e3})},
        {"29 bytes and a zero byte in front", seq({integer(magnitude(29, 0xff)), e3})},
        {"300 bytes: long form lengths", seq({integer(magnitude(300, 0xab)), e3})},
        {"zero modulus", seq({der(0x02, {0x00}), e3})},
        {"zero exponent", seq({integer(magnitude(64, 0xc1)), der(0x02, {0x00})})},
        {"large exponent", seq({integer(magnitude(64, 0xc1)), integer(magnitude(20, 0x9a))})},
        {"negative modulus", seq({der(0x02, {0x80, 0x01}), e3})},
        {"padded modulus", seq({der(0x02, {0x00, 0x01, 0x02}), e3})},
        {"empty integer", seq({der(0x02, {}), e3})},
        {"bytes after the sequence", trailing},
        {"a third number", seq({integer(magnitude(64, 0xc1)), e3, e3})},
        {"one number only", seq({integer(magnitude(64, 0xc1))})},
        {"long form for a short length", long_form_small},
        {"not a sequence", integer(magnitude(64, 0xc1))},
        {"empty", {}},
        {"cut short", {0x30, 0x10, 0x02, 0x01}},
    };
    for (const auto& [what, bits] : cases) {
        SCOPED_TRACE(what);
        ossl::X509Ptr cert = cert_with_key_bytes(bits);
        ASSERT_TRUE(cert);
        EXPECT_EQ(library_text(cert.get()), our_text(cert.get()));
    }
}

TEST(CertText, OtherKeysGoToTheLibrary) {
    ossl::PKeyPtr ec(EVP_EC_gen("P-256"));
    ASSERT_TRUE(ec);
    ossl::X509Ptr cert = make_cert(ec.get());
    ASSERT_GT(X509_sign(cert.get(), signer().get(), EVP_sha256()), 0);
    EXPECT_EQ(library_text(cert.get()), our_text(cert.get()));

    ossl::X509Ptr empty(X509_new());  // nothing set at all
    EXPECT_EQ(library_text(empty.get()), our_text(empty.get()));
    EXPECT_EQ(0, cert_print(nullptr, empty.get()));
}

}  // namespace
