// Ownership helpers for OpenSSL objects and for buffers that hold secrets.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/crypto.h>

#include <memory>
#include <string>
#include <vector>

namespace ossl {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p) Free(p);
    }
};

using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Asn1IntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;

}  // namespace ossl

// A byte buffer that is wiped before its memory goes back.
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(size_t n) : data_(n) {}
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;
    SecureBytes(SecureBytes&& o) noexcept : data_(std::move(o.data_)) {}
    SecureBytes& operator=(SecureBytes&& o) noexcept {
        wipe();
        data_ = std::move(o.data_);
        return *this;
    }
    ~SecureBytes() { wipe(); }

    unsigned char* data() { return data_.data(); }
    const unsigned char* data() const { return data_.data(); }
    size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    // Shrinks without reallocating, wiping the cut-off tail.
    void truncate(size_t n) {
        if (n < data_.size()) {
            OPENSSL_cleanse(data_.data() + n, data_.size() - n);
            data_.resize(n);
        }
    }
    void wipe() {
        if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
    }

private:
    std::vector<unsigned char> data_;
};

// Wipes a std::string's bytes (for passwords and decrypted texts kept in strings).
inline void wipe_string(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}
