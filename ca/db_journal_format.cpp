/*
 * Builds and checks the journal file's pieces: a 72-byte header sealed by a CRC-32 over its first
 * 68 bytes, entry checksums seeded with the journal's salt, and the idle mark. identify and
 * page_size_of read the database's metadata page to record which file, and which state of it, a
 * journal belongs to. encode_header writes that record into the header, and read_header or
 * decode_header hands it back for comparison. mark_idle is the one write that commits.
 */
#include "ca/db_journal_format.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include "store/byte_order.h"
#include "store/file_ops.h"
#include "store/posix_io.h"

namespace dbjournal {

using fileops::files;
using fileops::pread_all;
using fileops::pwrite_all;

// The table is built once, on the first call. The incoming and outgoing crc are uncomplemented, so
// chained calls over consecutive pieces, as in entry_crc, equal one call over their concatenation.
uint32_t crc32(uint32_t crc, const unsigned char* p, size_t n) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    while (n--) crc = table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Bytes 52 to 67 stay zero from the value-initialised array. The checksum at 68 covers them too.
std::array<unsigned char, kHeaderSize> encode_header(const Header& h) {
    std::array<unsigned char, kHeaderSize> out{};
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    put_le32(&out[8], kVersion);
    put_le32(&out[12], h.page_size);
    put_le64(&out[16], h.original_size);
    std::memcpy(&out[24], h.file_id.data(), kFileIdSize);
    put_le32(&out[44], h.meta_crc);
    put_le32(&out[48], h.salt);
    put_le32(&out[68], crc32(0, out.data(), 68));
    return out;
}

// Magic, version and checksum are checked before any field is read. Even then the page size must
// lie within kMinPageSize..kMaxPageSize, and the original size must fit in off_t.
bool decode_header(const unsigned char* p, Header* h) {
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0 || get_le32(p + 8) != kVersion ||
        get_le32(p + 68) != crc32(0, p, 68))
        return false;
    h->page_size = get_le32(p + 12);
    h->original_size = get_le64(p + 16);
    std::memcpy(h->file_id.data(), p + 24, kFileIdSize);
    h->meta_crc = get_le32(p + 44);
    h->salt = get_le32(p + 48);
    return h->page_size >= kMinPageSize && h->page_size <= kMaxPageSize &&
           h->original_size <= static_cast<uint64_t>(std::numeric_limits<off_t>::max());
}

bool read_header(int jfd, Header* h) {
    unsigned char raw[kHeaderSize];
    return pread_all(jfd, raw, sizeof raw, 0) && decode_header(raw, h);
}

// The salt is summed first, so an intact entry left by an earlier journal with another salt still
// fails the check.
uint32_t entry_crc(uint32_t salt, const unsigned char* head, const unsigned char* bytes,
                   size_t size) {
    unsigned char s[4];
    put_le32(s, salt);
    return crc32(crc32(crc32(0, s, 4), head, kEntryHeadSize), bytes, size);
}

// A file shorter than 24 bytes, a failed read, a magic in neither byte order, or a size out of
// range all give 4096. A magic that matches only after swapping means the size must be swapped
// too.
uint32_t page_size_of(int fd, off_t file_size) {
    unsigned char meta[24];
    if (file_size < static_cast<off_t>(sizeof meta) || !pread_all(fd, meta, sizeof meta, 0))
        return 4096;
    constexpr uint32_t kBtreeMagic = 0x053162;
    uint32_t size = 0;
    if (get_le32(meta + 12) == kBtreeMagic) {
        size = get_le32(meta + 20);
    } else if (__builtin_bswap32(get_le32(meta + 12)) == kBtreeMagic) {
        size = __builtin_bswap32(get_le32(meta + 20));
    }
    return size >= kMinPageSize && size <= kMaxPageSize ? size : 4096;
}

// original_size is set even when false is returned. The checksum covers the first page, or the
// whole file when it is shorter: a 1000-byte file with page size 4096 is summed over its 1000
// bytes.
bool identify(int fd, uint32_t page_size, Header* h) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    h->original_size = static_cast<uint64_t>(st.st_size);
    if (st.st_size < static_cast<off_t>(kFileIdOffset + kFileIdSize)) return false;
    const size_t meta_size = static_cast<size_t>(std::min<off_t>(page_size, st.st_size));
    std::vector<unsigned char> meta(meta_size);
    if (!pread_all(fd, meta.data(), meta.size(), 0)) return false;
    std::memcpy(h->file_id.data(), meta.data() + kFileIdOffset, kFileIdSize);
    h->meta_crc = crc32(0, meta.data(), meta.size());
    return true;
}

uint32_t new_salt() {
    static uint32_t counter = 0;
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec) * 2654435761u ^
           static_cast<uint32_t>(::getpid()) << 16 ^ ++counter * 40503u;
}

// When the mark's write fails, rereading the header tells the caller whether it tore. Errors after
// the mark only reach *late, and 0 is still returned.
int mark_idle(int jfd, int* late, bool* torn) {
    *late = 0;
    if (!pwrite_all(jfd, kIdle, sizeof kIdle, 0)) {
        const int error = errno_or_io();
        Header h;
        if (torn) *torn = !read_header(jfd, &h);
        return error;
    }
    // The old entries go too, so the file stays small; they could not be read as hot
    // without a header anyway.
    if (files().ftruncate(jfd, sizeof kIdle) != 0) {
        *late = errno_or_io();
    } else if (files().fsync(jfd) != 0) {
        // The commit point made durable: without this a crash could bring the header
        // back, and with it the rollback of a change already reported done.
        *late = errno_or_io();
    }
    return 0;
}

}  // namespace dbjournal
