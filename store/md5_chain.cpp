#include "store/md5_chain.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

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

void Md5Chain::set_words(const unsigned char nonce[kSize]) {
    for (int i = 0; i < 4; ++i) h_[i] = load_le(nonce + 4 * i);
}

void Md5Chain::compress(const unsigned char block[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le(block + 4 * i);
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kK[i] + m[g], kS[i]);
        a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    OPENSSL_cleanse(m, sizeof m);
}

void Md5Chain::update(const void* data, size_t len) {
    auto p = static_cast<const unsigned char*>(data);
    count_ += len;
    if (buf_len_) {
        size_t take = 64 - buf_len_ < len ? 64 - buf_len_ : len;
        std::memcpy(buf_ + buf_len_, p, take);
        buf_len_ += take;
        p += take;
        len -= take;
        if (buf_len_ < 64) return;
        compress(buf_);
        buf_len_ = 0;
    }
    for (; len >= 64; p += 64, len -= 64) compress(p);
    std::memcpy(buf_, p, len);
    buf_len_ = len;
}

void Md5Chain::finish(unsigned char out[kSize]) {
    uint64_t bits = count_ * 8;
    unsigned char pad[72] = {0x80};
    size_t padlen = (buf_len_ < 56 ? 56 : 120) - buf_len_;
    unsigned char lenbytes[8];
    for (int i = 0; i < 8; ++i) lenbytes[i] = (bits >> (8 * i)) & 0xff;
    // The padding is not counted: restore the count after feeding it.
    uint64_t saved = count_;
    update(pad, padlen);
    update(lenbytes, 8);
    count_ = saved;
    for (int i = 0; i < 4; ++i) store_le(out + 4 * i, h_[i]);
    buf_len_ = 0;
}

void Md5Chain::wipe() {
    OPENSSL_cleanse(h_, sizeof h_);
    OPENSSL_cleanse(buf_, sizeof buf_);
    count_ = 0;
    buf_len_ = 0;
}
