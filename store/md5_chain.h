// MD5 with its running state exposed, for the digest chain of secure files:
// the chaining words are set from a nonce, and finalising does not reinitialise,
// so every digest depends on all input fed before it.
#pragma once

#include <cstddef>
#include <cstdint>

class Md5Chain {
  public:
    static constexpr size_t kSize = 16;

    Md5Chain() { reset(); }
    ~Md5Chain() { wipe(); }
    Md5Chain(const Md5Chain&) = delete;
    Md5Chain& operator=(const Md5Chain&) = delete;

    // The standard initial state.
    void reset();
    // Replaces the chaining words by 16 bytes (A, B, C, D, each least significant
    // byte first); the count stays as it is.
    void set_words(const unsigned char nonce[kSize]);
    void update(const void* data, size_t len);
    // Pads and outputs the digest; the chaining words keep the output and the
    // count keeps counting, only the partial input block is emptied.
    void finish(unsigned char out[kSize]);
    void wipe();

  private:
    void compress(const unsigned char block[64]);

    uint32_t h_[4];
    uint64_t count_;  // bytes fed since the start
    unsigned char buf_[64];
    size_t buf_len_;
};
