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

// A signed certificate for `key`, as built, with a subject and a validity like the
// ones the CA issues; version 3 with a critical basic constraints extension when asked.
ossl::X509Ptr make_cert(EVP_PKEY* key, bool extension) {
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
    X509_set_pubkey(cert.get(), key);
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

TEST(CertText, NothingToPrintIsAFailure) {
    ossl::X509Ptr cert(X509_new());
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(0, cert_print(nullptr, cert.get()));
    EXPECT_EQ(0, cert_print(bio.get(), nullptr));
    EXPECT_EQ("", bio_text(bio.get()));
}

}  // namespace
