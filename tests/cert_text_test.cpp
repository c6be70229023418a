// The certificate text is the library's X509_print text of the certificate as its
// bytes read, for every kind of key and certificate the program meets.
#include "x509/cert_text.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "store/ossl.h"
#include "test_util.h"

namespace {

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

// The certificate as a reader of its file sees it (none when it cannot be written).
ossl::X509Ptr reread(X509* cert) {
    ossl::BioPtr pem(BIO_new(BIO_s_mem()));
    ossl::X509Ptr copy;
    if (PEM_write_bio_X509(pem.get(), cert) > 0)
        copy.reset(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return copy;
}

// A signed certificate for `key` (without one: an rsaEncryption key of the given bytes,
// well formed or not), as built, with a subject and a validity like the ones the CA
// issues; version 3 with a critical basic constraints extension when asked.
ossl::X509Ptr make_cert(EVP_PKEY* key, bool extension, const std::string& key_bytes = {}) {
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
    if (key) {
        X509_set_pubkey(cert.get(), key);
    } else {
        auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(key_bytes.size() + 1));
        std::copy(key_bytes.begin(), key_bytes.end(), copy);
        EXPECT_EQ(1, X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert.get()),
                                            OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr,
                                            copy, static_cast<int>(key_bytes.size())));
    }
    if (extension) {
        X509_set_version(cert.get(), 2);
        BASIC_CONSTRAINTS* constraints = BASIC_CONSTRAINTS_new();
        constraints->ca = 1;
        X509_add1_ext_i2d(cert.get(), NID_basic_constraints, constraints, 1, 0);
        BASIC_CONSTRAINTS_free(constraints);
    }
    static ossl::PKeyPtr signer(EVP_RSA_gen(512));
    EXPECT_GT(X509_sign(cert.get(), signer.get(), EVP_md5()), 0);
    return cert;
}

// An RSA key of the library's built-in method, as the issuing takes a request's key.
ossl::PKeyPtr builtin_rsa(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int n = i2d_PublicKey(key, &der);
    const unsigned char* p = der;
    ossl::PKeyPtr copy(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, n));
    OPENSSL_free(der);
    return copy;
}

ossl::X509Ptr fixture_cert(const char* name) {
    ossl::BioPtr in(BIO_new_file(testutil::fixture(name).c_str(), "r"));
    return ossl::X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

TEST(CertText, IsTheLibrarysText) {
    ossl::PKeyPtr rsa(EVP_RSA_gen(1024));
    ossl::PKeyPtr ec(EVP_EC_gen("P-256"));
    ossl::PKeyPtr builtin = builtin_rsa(rsa.get());
    ASSERT_TRUE(rsa && ec && builtin);
    struct Case {
        const char* what;
        ossl::X509Ptr cert;
        const char* line;  // a line the text must hold
    };
    std::vector<Case> cases;
    const char* rsa_line = "\n                Public-Key: (1024 bit)\n";
    cases.push_back({"RSA key", make_cert(rsa.get(), false), rsa_line});
    // The library calls this key "RSA Public-Key" until the certificate is read back.
    cases.push_back({"built-in RSA key", make_cert(builtin.get(), false), rsa_line});
    cases.push_back({"extensions after the key", make_cert(rsa.get(), true),
                     "X509v3 Basic Constraints: critical"});
    cases.push_back({"EC key", make_cert(ec.get(), false), "ASN1 OID: prime256v1"});
    cases.push_back({"fixture root", fixture_cert("certs/root.pem"), "Fixture Root"});
    cases.push_back({"nothing set", ossl::X509Ptr(X509_new()), "Certificate:"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.cert);
        const std::string text = our_text(c.cert.get());
        ossl::X509Ptr read = reread(c.cert.get());
        EXPECT_EQ(library_text(read ? read.get() : c.cert.get()), text);
        EXPECT_NE(std::string::npos, text.find(c.line)) << text;
    }
}

// DER of one element: tag, shortest definite length, content.
std::string der(unsigned char tag, const std::string& content) {
    std::string length;
    for (size_t n = content.size(); n >= 0x80 || (length.empty() && n); n >>= 8)
        length.insert(length.begin(), static_cast<char>(n & 0xff));
    if (content.size() >= 0x80)
        length.insert(length.begin(), static_cast<char>(0x80 | length.size()));
    if (length.empty()) length.push_back('\0');
    return static_cast<char>(tag) + length + content;
}

// A positive INTEGER of the given magnitude bytes.
std::string integer(std::string magnitude) {
    if (!magnitude.empty() && (static_cast<unsigned char>(magnitude[0]) & 0x80))
        magnitude.insert(magnitude.begin(), '\0');
    return der(0x02, magnitude);
}

// A number of `bytes` bytes whose first byte is `top`, the others made up.
std::string number(size_t bytes, unsigned char top) {
    std::string n(bytes, '\0');
    n[0] = static_cast<char>(top);
    for (size_t i = 1; i < bytes; ++i) n[i] = static_cast<char>(i * 37 + 11);
    return n;
}

std::string rsa_key(const std::string& modulus, const std::string& exponent) {
    return der(0x30, integer(modulus) + integer(exponent));
}

// Every RSA key, whatever its size, exponent or encoding, reads the same as the library
// writes it: the numbers' line breaks and leading zero, the short form of small numbers,
// and the keys left to the library.
TEST(CertText, RsaKeysOfEverySizeAreTheLibrarysText) {
    const std::string e65537("\x01\x00\x01", 3);
    struct Case {
        const char* what;
        std::string key;
    };
    const Case cases[] = {
        {"1024 bits, top bit set", rsa_key(number(128, 0xc6), e65537)},
        {"1023 bits", rsa_key(number(128, 0x7f), e65537)},
        {"1025 bits", rsa_key(number(129, 0x01), e65537)},
        {"512 bits, exponent 3", rsa_key(number(64, 0xb1), "\x03")},
        {"2048 bits", rsa_key(number(256, 0xe0), e65537)},
        {"4096 bits", rsa_key(number(512, 0x80), e65537)},
        {"16384 bits, the largest", rsa_key(number(2048, 0x91), e65537)},
        {"larger than the library takes", rsa_key(number(2049, 0x91), e65537)},
        {"15 bytes: one full line", rsa_key(number(15, 0x35), e65537)},
        {"30 bytes: two full lines", rsa_key(number(30, 0x35), e65537)},
        {"9 bytes", rsa_key(number(9, 0x12), e65537)},
        {"8 bytes: one line of decimal", rsa_key(number(8, 0xf2), e65537)},
        {"1 byte", rsa_key(number(1, 0x05), e65537)},
        {"exponent of 64 bits", rsa_key(number(128, 0xc6), number(8, 0xff))},
        {"exponent of 65 bits", rsa_key(number(128, 0xc6), number(9, 0x01))},
        {"exponent of 17 bytes", rsa_key(number(128, 0xc6), number(17, 0x9a))},
        // Encodings this program does not print itself.
        {"negative modulus", der(0x30, der(0x02, number(128, 0xc6)) + integer(e65537))},
        {"padded modulus",
         der(0x30, der(0x02, std::string(1, '\0') + number(128, 0x46)) + integer(e65537))},
        {"zero modulus", rsa_key(std::string(1, '\0'), e65537)},
        {"empty modulus", der(0x30, der(0x02, "") + integer(e65537))},
        {"long length form for a short length",
         der(0x30, std::string("\x02\x81\x08", 3) + number(8, 0x42) + integer(e65537))},
        {"bytes after the key", rsa_key(number(128, 0xc6), e65537) + "x"},
        {"a third number",
         der(0x30, integer(number(128, 0xc6)) + integer(e65537) + integer(e65537))},
        {"truncated", rsa_key(number(128, 0xc6), e65537).substr(0, 100)},
        {"no key bytes", ""},
        {"not a sequence", integer(number(128, 0xc6))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ossl::X509Ptr cert = make_cert(nullptr, false, c.key);
        ERR_clear_error();
        const std::string text = our_text(cert.get());
        ossl::X509Ptr read = reread(cert.get());
        ASSERT_TRUE(read);
        EXPECT_EQ(library_text(read.get()), text);
    }
}

TEST(CertText, NothingToPrintIsAFailure) {
    ossl::X509Ptr cert(X509_new());
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(0, cert_print(nullptr, cert.get()));
    EXPECT_EQ(0, cert_print(bio.get(), nullptr));
    EXPECT_EQ("", bio_text(bio.get()));
}

}  // namespace
