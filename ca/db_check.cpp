#include "ca/db_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ca/db_pages.h"
#include "store/file_ops.h"
#include "store/posix_io.h"

namespace dbcheck {

namespace {

// Marks a page whose own layout is broken, so that nothing may refer to it.
constexpr uint8_t kUnfit = 0xff;

// Item types, in an item's third byte; the top bit marks an item deleted under a cursor.
constexpr uint8_t kKeyDataItem = 1;
constexpr uint8_t kOverflowItem = 3;
constexpr uint8_t kDeletedBit = 0x80;
// A leaf item: length (2), type, the bytes.
constexpr uint32_t kLeafItemHead = 3;
// An overflow item: unused (2), type, unused, first page, total length.
constexpr uint32_t kOverflowItemSize = 12;
// An internal item: key length (2), type, unused, child page, record count, the key
// (an overflow item when the key is long).
constexpr uint32_t kInternalItemHead = 12;

uint32_t align4(uint32_t n) {
    return (n + 3) & ~3u;
}

// What the walks after the read need to know of one page.
struct PageSummary {
    uint8_t type = kUnfit;
    uint8_t level = 0;
    uint32_t prev = 0;
    uint32_t next = 0;
    uint32_t overflow_bytes = 0;  // an overflow page's share of its item
    uint32_t children_at = 0;     // an internal page's children, in Checker::children_
    uint32_t children = 0;
    uint32_t overflows_at = 0;  // a tree page's overflow items, in Checker::overflows_
    uint32_t overflows = 0;
};

using fileops::pread_all;

class Checker {
  public:
    Verdict run(int fd);

  private:
    bool read_pages(int fd);
    void summarize(const unsigned char* page, uint32_t pgno);
    bool walk_tree();
    bool enter(uint32_t pgno);
    bool follow_overflow(const OverflowRef& item);
    bool walk_free_list();

    ByteOrder order_;
    uint32_t page_size_ = 0;
    uint32_t last_ = 0;
    uint32_t root_ = 0;
    uint32_t free_ = 0;
    std::vector<PageSummary> pages_;
    std::vector<uint32_t> children_;
    std::vector<OverflowRef> overflows_;
    std::vector<bool> reached_;
    std::vector<Span> spans_;  // reused for each page
};

// The metadata page of the open file fd; an empty file is sound, with page_size 0.
Verdict meta_of(int fd, Meta* m) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Verdict::kUnreadable;
    if (!S_ISREG(st.st_mode)) return Verdict::kForeign;
    *m = Meta{};
    if (st.st_size == 0) return Verdict::kSound;  // the library makes a new database of it
    unsigned char meta[kMetaFields];
    const size_t got = static_cast<size_t>(std::min<off_t>(st.st_size, sizeof meta));
    if (!pread_all(fd, meta, got, 0)) return Verdict::kUnreadable;
    const auto file_size = static_cast<uint64_t>(st.st_size);
    return read_meta(meta, got, &file_size, m);
}

Verdict Checker::run(int fd) {
    Meta m;
    if (Verdict v = meta_of(fd, &m); v != Verdict::kSound || m.page_size == 0) return v;
    order_ = m.order;
    page_size_ = m.page_size;
    last_ = m.last;
    root_ = m.root;
    free_ = m.free;
    if (!read_pages(fd)) return Verdict::kUnreadable;
    return walk_tree() && walk_free_list() ? Verdict::kSound : Verdict::kDamaged;
}

// Reads pages 1 to last in file order, a few hundred KB at a time, and keeps a
// summary of each.
bool Checker::read_pages(int fd) {
    pages_.assign(size_t{last_} + 1, PageSummary{});
    pages_[0].type = kMetaPage;
    reached_.assign(size_t{last_} + 1, false);
    reached_[0] = true;
    const uint32_t per_read = std::max<uint32_t>(1, (256u << 10) / page_size_);
    std::vector<unsigned char> buffer(size_t{per_read} * page_size_);
    for (uint64_t first = 1; first <= last_;) {
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(per_read, last_ + 1 - first));
        if (!pread_all(fd, buffer.data(), size_t{count} * page_size_,
                       static_cast<off_t>(first * page_size_)))
            return false;
        for (uint32_t i = 0; i < count; ++i)
            summarize(buffer.data() + size_t{i} * page_size_, static_cast<uint32_t>(first + i));
        first += count;
    }
    return true;
}

void Checker::summarize(const unsigned char* page, uint32_t pgno) {
    PageSummary& s = pages_[pgno];
    if (order_.u32(page + 8) != pgno) return;  // a page elsewhere, or one never written
    s.prev = order_.u32(page + 12);
    s.next = order_.u32(page + 16);
    s.level = page[24];
    const uint8_t type = page[25];
    switch (type) {
        case kFreePage:
            s.type = type;
            break;
        case kOverflowPage:
            // The bytes an overflow page holds are counted where the free space
            // offset would be.
            s.overflow_bytes = order_.u16(page + 22);
            if (s.overflow_bytes <= page_size_ - kHeaderSize) s.type = type;
            break;
        case kInternalPage:
        case kLeafPage: {
            s.type = type;
            s.children_at = static_cast<uint32_t>(children_.size());
            s.overflows_at = static_cast<uint32_t>(overflows_.size());
            TreePageParts parts{&children_, &overflows_, &spans_, {}, {}};
            if (!tree_page_fits(order_, page_size_, page, parts)) {
                s.type = kUnfit;
                break;
            }
            s.children = static_cast<uint32_t>(children_.size()) - s.children_at;
            s.overflows = static_cast<uint32_t>(overflows_.size()) - s.overflows_at;
            break;
        }
        default:
            break;
    }
}

// Marks pgno reached; false when it is outside the file, unfit or reached before.
bool Checker::enter(uint32_t pgno) {
    if (pgno == 0 || pgno > last_ || reached_[pgno] || pages_[pgno].type == kUnfit) return false;
    reached_[pgno] = true;
    return true;
}

// From the root down, depth first, children in order, so the leaves come in key
// order: each must be linked to the one before it.
bool Checker::walk_tree() {
    if (!enter(root_)) return false;
    const PageSummary& root = pages_[root_];
    if (root.type != kLeafPage && root.type != kInternalPage) return false;
    uint32_t previous_leaf = 0;
    auto leaf_follows = [&](uint32_t pgno) {
        const PageSummary& leaf = pages_[pgno];
        if (leaf.prev != previous_leaf) return false;
        if (previous_leaf != 0 && pages_[previous_leaf].next != pgno) return false;
        previous_leaf = pgno;
        return true;
    };
    auto overflows_fit = [&](const PageSummary& page) {
        for (uint32_t i = 0; i < page.overflows; ++i)
            if (!follow_overflow(overflows_[page.overflows_at + i])) return false;
        return true;
    };
    if (!overflows_fit(root)) return false;
    if (root.type == kLeafPage) return leaf_follows(root_) && root.next == 0;

    struct Frame {
        uint32_t pgno;
        uint32_t child;  // the next child to visit
    };
    std::vector<Frame> stack{{root_, 0}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const PageSummary& parent = pages_[frame.pgno];
        if (frame.child == parent.children) {
            stack.pop_back();
            continue;
        }
        const uint32_t pgno = children_[parent.children_at + frame.child++];
        if (!enter(pgno)) return false;
        const PageSummary& child = pages_[pgno];
        if (child.level + 1 != parent.level) return false;
        if (!overflows_fit(child)) return false;
        if (child.type == kLeafPage) {
            if (!leaf_follows(pgno)) return false;
        } else if (child.type == kInternalPage) {
            stack.push_back({pgno, 0});  // frame is not used after this
        } else {
            return false;
        }
    }
    return previous_leaf != 0 && pages_[previous_leaf].next == 0;
}

bool Checker::follow_overflow(const OverflowRef& item) {
    uint64_t bytes = 0;
    uint32_t previous = 0;
    for (uint32_t pgno = item.first; pgno != 0; pgno = pages_[pgno].next) {
        if (!enter(pgno)) return false;
        const PageSummary& page = pages_[pgno];
        if (page.type != kOverflowPage || page.prev != previous) return false;
        bytes += page.overflow_bytes;
        previous = pgno;
    }
    return previous != 0 && bytes == item.length;
}

bool Checker::walk_free_list() {
    for (uint32_t pgno = free_; pgno != 0; pgno = pages_[pgno].next) {
        if (!enter(pgno) || pages_[pgno].type != kFreePage) return false;
    }
    return true;
}

}  // namespace

Verdict read_meta(const unsigned char* meta, size_t size, const uint64_t* file_size, Meta* out) {
    if (size < 20) return Verdict::kForeign;
    ByteOrder little, big{true}, order;
    if (little.u32(meta + 12) == kBtreeMagic) {
        order = little;
    } else if (big.u32(meta + 12) == kBtreeMagic) {
        order = big;
    } else {
        return Verdict::kForeign;
    }
    const uint32_t version = order.u32(meta + 16);
    if (version != 8 && version != 9) return Verdict::kForeign;
    if (size < kMetaFields) return Verdict::kDamaged;

    Meta m;
    m.order = order;
    m.page_size = order.u32(meta + 20);
    m.last = order.u32(meta + 32);
    m.free = order.u32(meta + 28);
    m.root = order.u32(meta + 88);
    const uint32_t minkey = order.u32(meta + 76);
    const bool sized = m.page_size >= kMinPageSize && m.page_size <= kMaxPageSize &&
                       (m.page_size & (m.page_size - 1)) == 0 &&
                       (!file_size || (*file_size % m.page_size == 0 &&
                                       *file_size / m.page_size == m.last + 1ull));
    // The library divides by minkey for the largest item it keeps on a page, which
    // must leave room for some bytes.
    const bool items_fit =
        minkey >= 2 && sized && (m.page_size - kHeaderSize) / (2 * uint64_t{minkey}) > 10;
    const bool plain = order.u32(meta + 8) == 0 && meta[24] == 0 /* encryption */ &&
                       meta[25] == kMetaPage && meta[26] == 0 /* checksums, partitions */ &&
                       order.u32(meta + 36) == 0 /* partitions */ &&
                       order.u32(meta + 48) == 0 /* duplicates, record numbers, ... */;
    if (!sized || !items_fit || !plain || m.root == 0 || m.root > m.last || m.free > m.last)
        return Verdict::kDamaged;
    *out = m;
    return Verdict::kSound;
}

bool key_before(const unsigned char* a, uint32_t a_length, const unsigned char* b,
                uint32_t b_length) {
    const int order = std::memcmp(a, b, std::min(a_length, b_length));
    return order < 0 || (order == 0 && a_length < b_length);
}

bool tree_page_fits(const ByteOrder& order, uint32_t page_size, const unsigned char* page,
                    TreePageParts& parts) {
    const uint32_t entries = order.u16(page + kEntriesField);
    const uint32_t items_from = order.u16(page + kFreeOffsetField);  // where free space ends
    const uint8_t level = page[kLevelField];
    const bool leaf = page[kTypeField] == kLeafPage;
    if (kHeaderSize + 2 * entries > items_from || items_from > page_size) return false;
    if (leaf ? level != kLeafLevel || entries % 2 != 0 : level <= kLeafLevel || entries == 0)
        return false;
    std::vector<Span>& spans = *parts.spans;
    spans.clear();
    parts.first_key = parts.last_key = KeyRef{};
    // The keys on the page, in index order: a leaf's every other item, an internal
    // page's from its second item on (the first one's key is never compared). Keys in
    // overflow chains are skipped; the order of those on the page still holds.
    const unsigned char* previous_key = nullptr;
    uint32_t previous_length = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t at = order.u16(page + kHeaderSize + 2 * i);
        const uint32_t head = leaf ? kLeafItemHead : kInternalItemHead;
        if (at < items_from || at + head > page_size) return false;
        const unsigned char* item = page + at;
        const uint32_t length = order.u16(item);
        const uint8_t type = item[2] & ~kDeletedBit;
        uint32_t size = 0;
        const unsigned char* overflow = nullptr;
        const unsigned char* key = nullptr;  // of `length` bytes
        if (leaf) {
            if (type == kKeyDataItem) {
                size = align4(kLeafItemHead + length);
                if (i % 2 == 0) key = item + kLeafItemHead;
            } else if (type == kOverflowItem) {
                size = kOverflowItemSize;
                overflow = item;
            } else {
                return false;
            }
        } else {
            if (type == kOverflowItem) {
                if (length != kOverflowItemSize) return false;
                overflow = item + kInternalItemHead;
            } else if (type != kKeyDataItem) {
                return false;
            }
            size = align4(kInternalItemHead + length);
            if (type == kKeyDataItem && i > 0) key = item + kInternalItemHead;
            if (parts.children) parts.children->push_back(order.u32(item + 4));
        }
        if (at + size > page_size) return false;
        if (key) {
            if (previous_key && !key_before(previous_key, previous_length, key, length))
                return false;
            previous_key = key;
            previous_length = length;
        }
        if (leaf && i % 2 == 0) {
            // A key in an overflow chain is not compared across pages.
            const KeyRef ref = key ? KeyRef{key, length} : KeyRef{};
            if (i == 0) parts.first_key = ref;
            parts.last_key = ref;
        }
        if (overflow && parts.overflows)
            parts.overflows->push_back({order.u32(overflow + 4), order.u32(overflow + 8)});
        spans.push_back({at, at + size});
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].begin < spans[i - 1].end) return false;
    return true;
}

namespace {

// Runs judge on path opened for reading. Non-blocking, so that a FIFO put in the
// file's place cannot stall the open.
template <typename Judge>
Verdict judge_file(const std::string& path, Judge judge) {
    UniqueFd fd(fileops::files().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0),
                fileops::close_file);
    if (!fd) return Verdict::kUnreadable;
    Verdict verdict = judge(fd.get());
    const int error = errno;
    fd.reset();
    errno = error;
    return verdict;
}

}  // namespace

Verdict check_file(const std::string& path) {
    return judge_file(path, [](int fd) { return Checker().run(fd); });
}

Verdict check_meta(const std::string& path, Meta* meta) {
    return judge_file(path, [meta](int fd) { return meta_of(fd, meta); });
}

}  // namespace dbcheck
