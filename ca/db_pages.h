// What the whole-file check (ca/db_check.cpp) and the page guard (ca/page_guard.cpp)
// both know of the library's page format. Internal to those two; no library headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ca/db_check.h"

namespace dbcheck {

// Offsets in bytes.
constexpr uint32_t kBtreeMagic = 0x053162;
constexpr size_t kMetaFields = 512;   // the part of the metadata page that holds fields
constexpr uint32_t kHeaderSize = 26;  // every page's header; the index of its items follows
constexpr uint32_t kMinPageSize = 512;
// The library allows 64 KB, but the 16-bit offsets in a page then wrap; by default it
// never takes more than 16 KB.
constexpr uint32_t kMaxPageSize = 32768;
constexpr uint32_t kLeafLevel = 1;

// Page types.
constexpr uint8_t kFreePage = 0;
constexpr uint8_t kInternalPage = 3;
constexpr uint8_t kLeafPage = 5;
constexpr uint8_t kOverflowPage = 7;
constexpr uint8_t kMetaPage = 9;

// Header fields.
constexpr size_t kPgnoField = 8;
constexpr size_t kPrevField = 12;
constexpr size_t kNextField = 16;
constexpr size_t kEntriesField = 20;
constexpr size_t kFreeOffsetField = 22;  // an overflow page's length of its bytes there
constexpr size_t kLevelField = 24;
constexpr size_t kTypeField = 25;

// Fields in the file's byte order: the library writes the host's, and swaps a file
// written on a host of the other order as it reads it.
struct ByteOrder {
    bool big = false;
    uint16_t u16(const unsigned char* p) const {
        return big ? static_cast<uint16_t>(p[0] << 8 | p[1])
                   : static_cast<uint16_t>(p[1] << 8 | p[0]);
    }
    uint32_t u32(const unsigned char* p) const {
        return big ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
                   : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
    }
};

// What the metadata page says of the file.
struct Meta {
    ByteOrder order;
    uint32_t page_size = 0;
    uint32_t last = 0;  // the last page's number
    uint32_t root = 0;
    uint32_t free = 0;  // the head of the free list
};

// Judges the first size bytes of a metadata page. With file_size set, the file must
// be exactly last + 1 pages long. kSound fills *meta.
Verdict read_meta(const unsigned char* page, size_t size, const uint64_t* file_size, Meta* meta);

// Reads the metadata page of the file at path (following links) and judges it alone,
// the file's size included: what opening needs before the library reads anything.
// An empty file is sound, with meta->page_size 0. Writes nothing.
Verdict check_meta(const std::string& path, Meta* meta);

struct OverflowRef {
    uint32_t first;
    uint32_t length;
};

struct Span {
    uint32_t begin;
    uint32_t end;
};

// A key on a page: its bytes, or none when it lies in an overflow chain.
struct KeyRef {
    const unsigned char* bytes = nullptr;
    uint32_t length = 0;
};

// What tree_page_fits gathers of a page; the vectors are appended to.
struct TreePageParts {
    std::vector<uint32_t>* children = nullptr;      // an internal page's, in order
    std::vector<OverflowRef>* overflows = nullptr;  // either kind's overflow items
    std::vector<Span>* spans = nullptr;             // scratch, cleared
    KeyRef first_key;                               // a leaf's first and last key
    KeyRef last_key;
};

// Whether every item of a tree page (type and level as in its header) lies inside it,
// above its index and free space, without overlapping another, with items of the
// page's kind, keys and values in pairs on a leaf, and the keys on the page in
// ascending order.
bool tree_page_fits(const ByteOrder& order, uint32_t page_size, const unsigned char* page,
                    TreePageParts& parts);

// The library's default order of keys: bytes compared as unsigned, and a key that
// another one starts with comes before it. Equal keys are not in order.
bool key_before(const unsigned char* a, uint32_t a_length, const unsigned char* b,
                uint32_t b_length);

}  // namespace dbcheck
