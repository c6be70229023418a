// The one set of helpers that wipe secrets (passwords, keys, decrypted texts) before
// their memory is given back or reused.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Overwrites size bytes at data in a way the compiler does not drop.
inline void wipe_bytes(void* data, size_t size) {
    if (data && size > 0) OPENSSL_cleanse(data, size);
}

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
    wipe_bytes(s.data(), s.size());
    s.clear();
}
