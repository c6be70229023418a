/*
 * Implements MD5's compression, buffering and padding over a state that the caller can reseed and
 * that survives finishing. update feeds bytes through a 64-byte block buffer into compress, which
 * mixes each full block into the four chaining words. finish feeds padding and the bit length
 * through the same path, writes the words out and keeps them as the state for whatever is fed
 * next. reset, set_words and wipe set or clear that state, and wipe also runs from the destructor.
 */
#include "store/md5_chain.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// Per-step additive constants, indexed by step number 0 to 63.
constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Left-rotation counts per step: four per round, repeated across that round's 16 steps.
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// c is always one of the kS counts (4 to 23), so neither shift reaches 32, which would be
// undefined.
inline uint32_t rotl(uint32_t x, int c) {
    return (x << c) | (x >> (32 - c));
}

inline uint32_t load_le(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le(unsigned char* p, uint32_t v) {
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
    p[2] = (v >> 16) & 0xff;
    p[3] = (v >> 24) & 0xff;
}

}  // namespace

void Md5Chain::reset() {
    h_[0] = 0x67452301;
    h_[1] = 0xefcdab89;
    h_[2] = 0x98badcfe;
    h_[3] = 0x10325476;
    count_ = 0;
    buf_len_ = 0;
}

// Each word takes four nonce bytes, low byte first, so bytes 01 02 03 04 give 0x04030201.
void Md5Chain::set_words(const unsigned char nonce[kSize]) {
    for (int i = 0; i < 4; ++i) h_[i] = load_le(nonce + 4 * i);
}

namespace {

// Equals (x & y) | (~x & z): each bit comes from y where x has a 1 and from z elsewhere, with one
// operation fewer.
inline uint32_t f_round(uint32_t x, uint32_t y, uint32_t z) {
    return z ^ (x & (y ^ z));
}
// Equals (x & z) | (y & ~z): bits of x where z has a 1, bits of y elsewhere.
inline uint32_t g_round(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (z & (x ^ y));
}
inline uint32_t h_round(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t i_round(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

// One step of round F (and likewise G, H, I): a = b + ((a + F(b,c,d) + X[k] + T[i]) <<< s).
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t), int I, int K>
inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, const unsigned char* block) {
    a = b + rotl(a + F(b, c, d) + load_le(block + 4 * K) + kK[I], kS[I]);
}

}  // namespace

// The 64 steps written out, so that every message index and shift is a constant: the
// chain digests every byte of a file twice (write and read), so this is hot. The
// message words are read from the block in place; no copy of them is left behind.
void Md5Chain::compress(const unsigned char block[64]) {
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
    const unsigned char* x = block;

    step<f_round, 0, 0>(a, b, c, d, x);
    // The argument order rotates on each step (a, d, c, b are updated in turn), so the four
    // registers cycle without any moves.
    step<f_round, 1, 1>(d, a, b, c, x);
    step<f_round, 2, 2>(c, d, a, b, x);
    step<f_round, 3, 3>(b, c, d, a, x);
    step<f_round, 4, 4>(a, b, c, d, x);
    step<f_round, 5, 5>(d, a, b, c, x);
    step<f_round, 6, 6>(c, d, a, b, x);
    step<f_round, 7, 7>(b, c, d, a, x);
    step<f_round, 8, 8>(a, b, c, d, x);
    step<f_round, 9, 9>(d, a, b, c, x);
    step<f_round, 10, 10>(c, d, a, b, x);
    step<f_round, 11, 11>(b, c, d, a, x);
    step<f_round, 12, 12>(a, b, c, d, x);
    step<f_round, 13, 13>(d, a, b, c, x);
    step<f_round, 14, 14>(c, d, a, b, x);
    step<f_round, 15, 15>(b, c, d, a, x);

    step<g_round, 16, 1>(a, b, c, d, x);
    step<g_round, 17, 6>(d, a, b, c, x);
    step<g_round, 18, 11>(c, d, a, b, x);
    step<g_round, 19, 0>(b, c, d, a, x);
    step<g_round, 20, 5>(a, b, c, d, x);
    step<g_round, 21, 10>(d, a, b, c, x);
    step<g_round, 22, 15>(c, d, a, b, x);
    step<g_round, 23, 4>(b, c, d, a, x);
    step<g_round, 24, 9>(a, b, c, d, x);
    step<g_round, 25, 14>(d, a, b, c, x);
    step<g_round, 26, 3>(c, d, a, b, x);
    step<g_round, 27, 8>(b, c, d, a, x);
    step<g_round, 28, 13>(a, b, c, d, x);
    step<g_round, 29, 2>(d, a, b, c, x);
    step<g_round, 30, 7>(c, d, a, b, x);
    step<g_round, 31, 12>(b, c, d, a, x);

    step<h_round, 32, 5>(a, b, c, d, x);
    step<h_round, 33, 8>(d, a, b, c, x);
    step<h_round, 34, 11>(c, d, a, b, x);
    step<h_round, 35, 14>(b, c, d, a, x);
    step<h_round, 36, 1>(a, b, c, d, x);
    step<h_round, 37, 4>(d, a, b, c, x);
    step<h_round, 38, 7>(c, d, a, b, x);
    step<h_round, 39, 10>(b, c, d, a, x);
    step<h_round, 40, 13>(a, b, c, d, x);
    step<h_round, 41, 0>(d, a, b, c, x);
    step<h_round, 42, 3>(c, d, a, b, x);
    step<h_round, 43, 6>(b, c, d, a, x);
    step<h_round, 44, 9>(a, b, c, d, x);
    step<h_round, 45, 12>(d, a, b, c, x);
    step<h_round, 46, 15>(c, d, a, b, x);
    step<h_round, 47, 2>(b, c, d, a, x);

    step<i_round, 48, 0>(a, b, c, d, x);
    step<i_round, 49, 7>(d, a, b, c, x);
    step<i_round, 50, 14>(c, d, a, b, x);
    step<i_round, 51, 5>(b, c, d, a, x);
    step<i_round, 52, 12>(a, b, c, d, x);
    step<i_round, 53, 3>(d, a, b, c, x);
    step<i_round, 54, 10>(c, d, a, b, x);
    step<i_round, 55, 1>(b, c, d, a, x);
    step<i_round, 56, 8>(a, b, c, d, x);
    step<i_round, 57, 15>(d, a, b, c, x);
    step<i_round, 58, 6>(c, d, a, b, x);
    step<i_round, 59, 13>(b, c, d, a, x);
    step<i_round, 60, 4>(a, b, c, d, x);
    step<i_round, 61, 11>(d, a, b, c, x);
    step<i_round, 62, 2>(c, d, a, b, x);
    step<i_round, 63, 9>(b, c, d, a, x);

    // Adding the working values back into the chaining words is what carries each block into the
    // next.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
}

void Md5Chain::update(const void* data, size_t len) {
    auto p = static_cast<const unsigned char*>(data);
    // The count includes every byte fed, even those still waiting in the buffer; finish takes the
    // length from it.
    count_ += len;
    if (buf_len_) {
        // A partial block is topped up first. With 60 bytes buffered and 10 fed, 4 complete the
        // block, which is compressed, and the other 6 start the next one.
        size_t take = 64 - buf_len_ < len ? 64 - buf_len_ : len;
        std::memcpy(buf_ + buf_len_, p, take);
        buf_len_ += take;
        p += take;
        len -= take;
        // Still short of 64 bytes, so everything fed has been buffered and nothing is compressed.
        if (buf_len_ < 64) return;
        compress(buf_);
        buf_len_ = 0;
    }
    // Whole blocks are compressed straight from the caller's memory without copying.
    for (; len >= 64; p += 64, len -= 64) compress(p);
    std::memcpy(buf_, p, len);
    buf_len_ = len;
}

void Md5Chain::finish(unsigned char out[kSize]) {
    uint64_t bits = count_ * 8;
    unsigned char pad[72] = {0x80};
    // Padding brings the buffered length to 56 mod 64 so that the 8 length bytes complete a block.
    // With 10 bytes buffered, 46 pad bytes reach 56. With 60 buffered, 56 is already past, so 60
    // pad bytes reach 120 and the length ends a second block. padlen is at most 64, within pad's
    // 72 bytes.
    size_t padlen = (buf_len_ < 56 ? 56 : 120) - buf_len_;
    unsigned char lenbytes[8];
    // The bit count is stored least significant byte first; count_ * 8 wraps modulo 2^64.
    for (int i = 0; i < 8; ++i) lenbytes[i] = (bits >> (8 * i)) & 0xff;
    // The padding is not counted: restore the count after feeding it.
    uint64_t saved = count_;
    update(pad, padlen);
    update(lenbytes, 8);
    count_ = saved;
    for (int i = 0; i < 4; ++i) store_le(out + 4 * i, h_[i]);
    // The buffer is already empty after the final block; it is set again so a later update starts
    // from zero.
    buf_len_ = 0;
}

void Md5Chain::wipe() {
    // OPENSSL_cleanse is used so that the clearing is not dropped as a dead store just before
    // destruction.
    OPENSSL_cleanse(h_, sizeof h_);
    OPENSSL_cleanse(buf_, sizeof buf_);
    count_ = 0;
    buf_len_ = 0;
}
