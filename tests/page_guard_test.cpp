// The page guard (ca/page_guard.h) on pages built by hand: each case reads a few pages
// in order, and the last one must be refused (or, for the library's own writes, not).
#include "ca/page_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

// Every page the cases build is this size, and it is also given to the guard as the meta page
// size.
constexpr uint32_t kPageSize = 512;
using Page = std::vector<unsigned char>;

// Little-endian 16-bit store, matching the layout page_of builds.
void put16(Page& p, size_t at, uint32_t v) {
    p[at] = static_cast<unsigned char>(v);
    p[at + 1] = static_cast<unsigned char>(v >> 8);
}
void put32(Page& p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// A page of the library's layout (little-endian) holding items, each of the given
// bytes, placed from the end of the page down.
Page page_of(uint32_t pgno, uint8_t type, uint8_t level, uint32_t prev, uint32_t next,
             const std::vector<Page>& items) {
    // The header fields are page number at 8, prev at 12, next at 16, item count at 20, lowest
    // item offset at 22, level at 24 and type at 25. The two-byte item offsets start at 26.
    Page p(kPageSize, 0);
    put32(p, 8, pgno);
    put32(p, 12, prev);
    put32(p, 16, next);
    put16(p, 20, static_cast<uint32_t>(items.size()));
    p[24] = level;
    p[25] = type;
    size_t end = kPageSize;
    for (size_t i = 0; i < items.size(); ++i) {
        // Each item is rounded up to a multiple of 4. A 4-byte leaf item lands at 508, the next at
        // 504; a 13-byte internal item takes 16 bytes, so the first lands at 496.
        end -= (items[i].size() + 3) & ~size_t{3};
        std::copy(items[i].begin(), items[i].end(), p.begin() + static_cast<long>(end));
        put16(p, 26 + 2 * i, static_cast<uint32_t>(end));
    }
    // Once every item is placed, offset 22 records where the lowest item starts.
    put16(p, 22, static_cast<uint32_t>(end));
    return p;
}

// A leaf of key/value pairs, one per key, each key one byte.
Page leaf(uint32_t pgno, uint32_t prev, uint32_t next, const std::string& keys) {
    std::vector<Page> items;
    for (char k : keys) {
        // Each key item and its value item hold the bytes 1, 0, 1 and then the key byte or 'v'.
        // Keys that are empty give a leaf with no items.
        items.push_back({1, 0, 1, static_cast<unsigned char>(k)});
        items.push_back({1, 0, 1, 'v'});
    }
    // Leaves are type 5 at level 1; internal pages in the cases use level 2 or 3 above them.
    return page_of(pgno, 5, 1, prev, next, items);
}

// An internal page of the given level whose children have keys 0, 1, 2 ...
Page internal(uint32_t pgno, uint8_t level, const std::vector<uint32_t>& children) {
    std::vector<Page> items;
    for (size_t i = 0; i < children.size(); ++i) {
        Page item(13, 0);
        put16(item, 0, 1);
        item[2] = 1;
        put32(item, 4, children[i]);
        // Child i gets key byte i, so the keys of an internal page rise 0, 1, 2 in the order its
        // children are listed.
        item[12] = static_cast<unsigned char>(i);
        items.push_back(item);
    }
    return page_of(pgno, 3, level, 0, 0, items);
}

Page overflow(uint32_t pgno, uint32_t length) {
    Page p = page_of(pgno, 7, 0, 0, 0, {});
    // The overflow length goes in offset 22, over the lowest-item field. The cases show that 0 and
    // kPageSize are refused while kPageSize - 26 is accepted.
    put16(p, 22, length);
    return p;
}

struct Step {
    bool write;  // the library wrote the page, instead of reading it
    Page page;
    uint32_t pgno;  // where the page lies
};
Step read(Page p) {
    // Only the low 16 bits of the header's page number are read, which is enough for the small
    // numbers used here. A page whose header lies about its number needs a Step built by hand.
    const uint32_t pgno = p[8] | p[9] << 8;
    return {false, std::move(p), pgno};
}
Step write(Page p) {
    const uint32_t pgno = p[8] | p[9] << 8;
    return {true, std::move(p), pgno};
}

// The change written so far was committed.
Step commit() {
    // An empty written page marks a commit, and the loop turns it into settle().
    return {true, {}, 0};
}

struct Case {
    const char* what;
    std::vector<Step> steps;
    bool last_refused;
};

TEST(PageGuard, RefusesWhatWouldLetTheLibraryLoopOrReadOutsideAPage) {
    Page wrong_number = leaf(2, 0, 0, "ab");
    put32(wrong_number, 8, 3);
    Page item_outside = leaf(2, 0, 0, "ab");
    put16(item_outside, 26, kPageSize - 2);
    // In the uncommitted case, leaf 3's prev of 2 is checked against the leaf 2 that was read,
    // which names 3 as next. After commit(), the written leaf 2 names 4 as next, so the same read
    // is refused.
    const std::vector<Case> cases = {
        {"a sound tree read from the top",
         {read(internal(1, 2, {2, 3})), read(leaf(2, 0, 3, "ab")), read(leaf(3, 2, 0, "cd"))},
         false},
        {"page number not its own", {{false, wrong_number, 2}}, true},
        {"an item outside the page", {read(item_outside)}, true},
        {"overflow page of no bytes", {read(overflow(4, 0))}, true},
        {"overflow page of more than a page", {read(overflow(4, kPageSize))}, true},
        {"overflow page of a page", {read(overflow(4, kPageSize - 26))}, false},
        {"child is its parent", {read(internal(1, 2, {2, 1}))}, true},
        {"child above its parent, parent first",
         {read(internal(1, 3, {2})), read(internal(2, 2, {1}))},
         true},
        {"child above its parent, child first",
         {read(internal(2, 2, {3})), read(internal(1, 2, {2}))},
         true},
        {"child of the wrong level", {read(internal(1, 3, {2})), read(leaf(2, 0, 0, "a"))}, true},
        {"leaf next is itself", {read(leaf(2, 0, 2, "a"))}, true},
        {"leaf prev is itself", {read(leaf(2, 2, 0, "a"))}, true},
        {"next leaf does not link back",
         {read(leaf(2, 0, 3, "a")), read(leaf(3, 4, 0, "b"))},
         true},
        {"previous leaf does not link on",
         {read(leaf(3, 2, 0, "b")), read(leaf(2, 0, 4, "a"))},
         true},
        {"a leaf's next is not a leaf", {read(leaf(2, 0, 3, "a")), read(overflow(3, 10))}, true},
        {"keys not increasing across the link",
         {read(leaf(2, 0, 3, "ab")), read(leaf(3, 2, 0, "bc"))},
         true},
        {"two leaves round in a cycle",
         {read(leaf(2, 3, 3, "ab")), read(leaf(3, 2, 2, "cd"))},
         true},
        {"two empty leaves round in a cycle",
         {read(leaf(2, 3, 3, "")), read(leaf(3, 2, 2, ""))},
         true},
        {"three empty leaves round in a cycle",
         {read(leaf(2, 4, 3, "")), read(leaf(3, 2, 4, "")), read(leaf(4, 3, 2, ""))},
         true},
        // What the library writes itself is taken as the truth once committed; until then
        // the pages it reads need not agree with it.
        {"a neighbour written before the page that follows it is read",
         {read(leaf(2, 0, 3, "a")), write(leaf(2, 0, 4, "a")), read(leaf(3, 2, 0, "c"))},
         false},
        {"a committed neighbour",
         {read(leaf(2, 0, 3, "a")), write(leaf(2, 0, 4, "a")), commit(), read(leaf(3, 2, 0, "c"))},
         true},
        {"a leaf the library split",
         {read(internal(1, 2, {2})), read(leaf(2, 0, 0, "ab")), write(internal(1, 2, {2, 3})),
          write(leaf(2, 0, 3, "a")), write(leaf(3, 2, 0, "b")), commit(), read(leaf(2, 0, 3, "a"))},
         false},
        {"a tree that grew a level",
         {read(internal(1, 2, {2, 3})), read(leaf(2, 0, 3, "a")), write(internal(1, 3, {4})),
          write(internal(4, 2, {2, 3})), commit(), read(internal(4, 2, {2, 3})),
          read(leaf(3, 2, 0, "b"))},
         false},
        {"a leaf freed and used again as an internal page",
         {read(internal(1, 2, {2, 3})), read(leaf(2, 0, 3, "a")), write(internal(1, 3, {2})),
          write(internal(2, 2, {3, 5})), commit(), read(leaf(3, 0, 5, "a")),
          read(internal(2, 2, {3, 5}))},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dbcheck::PageGuard guard;
        dbcheck::Meta meta;
        meta.page_size = kPageSize;
        guard.start(meta);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            // Each page lies at its number times the page size, which is where the guard is told
            // it was read or written.
            const off_t offset = off_t{step.pgno} * kPageSize;
            if (step.write && step.page.empty()) {
                guard.settle();
                continue;
            }
            if (step.write) {
                guard.wrote(step.page.data(), step.page.size(), offset);
                continue;
            }
            const bool last = i + 1 == c.steps.size();
            // Every read must pass except the last one of a case marked refused, and a refused
            // read must return false.
            EXPECT_EQ(last && c.last_refused, !guard.read(step.page.data(), kPageSize, offset))
                << "step " << i;
        }
        // A refusal leaves the guard marked damaged, and a case with no refusal must leave it
        // undamaged.
        EXPECT_EQ(c.last_refused, guard.damaged());
    }
}

TEST(PageGuard, RefusesAShortReadOfAPage) {
    dbcheck::PageGuard guard;
    dbcheck::Meta meta;
    meta.page_size = kPageSize;
    guard.start(meta);
    const Page p = leaf(2, 0, 0, "a");
    // Only 412 of the 512 bytes are handed over for page 2, and a short read is refused even
    // though the page itself is sound.
    EXPECT_FALSE(guard.read(p.data(), kPageSize - 100, 2 * kPageSize));
    EXPECT_TRUE(guard.damaged());
}

}  // namespace
