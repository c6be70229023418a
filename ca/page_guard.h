// A check of each page of a database file as the library reads it, before the library
// sees it (the whole-file check of ca/db_check.h costs a read of every page, which
// opening no longer pays for).
//
// The library trusts every page it reads: it reads outside a page, or loops for ever
// on a cycle of pages. A page is refused when:
// - its page number field is not its own;
// - it is a tree page whose items do not fit (as the whole-file check judges a page);
// - it is an overflow page holding no bytes or more than a page;
// - it would let the library loop: a child whose level is not its parent's level minus
//   one (as far as the pages read so far tell), a leaf linked to itself, leaf links that
//   disagree (A.next is B but B.prev is not A) or whose keys do not increase across
//   the link, or a cycle of empty leaves. These are judged as soon as both pages of a
//   pair have been seen.
// Reads that are not one whole page are let through, except that a short read of a
// page that should be in the file is refused.
//
// What the library writes through the journal updates what the guard knows of a page
// (wrote), so its own changes never look like damage. In the middle of a change the
// pages on disk need not agree with those written (the library writes a page when it
// needs its buffer, and reads the next one it changes after): a page written is not
// held against the pages read until the change is committed (settle). forget() drops
// everything, for when the file changed behind the guard (a rollback).
//
// Nothing here needs the library's headers. Not thread-safe; one per open handle.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ca/db_pages.h"

namespace dbcheck {

class PageGuard {
  public:
    // Starts over for a file whose metadata page says meta (page_size 0 for a new,
    // empty file: the first metadata page read or written then tells).
    void start(const Meta& meta);

    // The library read got bytes at offset into data. False when they must not reach
    // it; the guard then counts the file as damaged.
    bool read(const unsigned char* data, size_t got, off_t offset);

    // The library wrote size bytes at offset.
    void wrote(const unsigned char* data, size_t size, off_t offset);

    // The pages written so far are the file's, all of them (a change was committed).
    void settle();

    // Forgets every page (the file changed behind the guard); keeps the damage mark.
    void forget();

    bool damaged() const { return damaged_; }
    void clear_damage() { damaged_ = false; }

  private:
    struct Page {
        uint8_t type = 0;
        uint8_t level = 0;
        uint32_t prev = 0;  // leaves only
        uint32_t next = 0;
        bool empty = false;
        bool settled = true;  // false while written in a change not yet committed
        bool keyed = false;   // first and last key known (a non-empty leaf without overflow keys)
        std::string first_key;
        std::string last_key;
        std::vector<uint32_t> children;  // an internal page's
    };

    bool page_read(const unsigned char* data, uint32_t pgno);
    // What data says of page pgno, without judging; false when it does not fit.
    bool describe(const unsigned char* data, Page* page);
    bool links_hold(uint32_t pgno, const Page& page) const;
    // The page pgno as far as it may be held against others; null when unknown.
    const Page* settled(uint32_t pgno) const;
    bool in_empty_cycle(uint32_t pgno, const Page& page) const;
    void remember(uint32_t pgno, Page page);
    void drop(uint32_t pgno);
    bool learn_meta(const unsigned char* data, size_t size);

    ByteOrder order_;
    uint32_t page_size_ = 0;
    bool damaged_ = false;
    std::unordered_map<uint32_t, Page> pages_;
    // The level each page must have, as its parent says, and which parent said so.
    struct Expected {
        uint32_t parent;
        uint8_t level;
    };
    std::unordered_map<uint32_t, Expected> expected_;
    // Of a page B: the leaf whose next is B, and the leaf whose prev is B.
    std::unordered_map<uint32_t, uint32_t> next_of_;
    std::unordered_map<uint32_t, uint32_t> prev_of_;
    std::vector<uint32_t> unsettled_;  // pages written since the last commit
    std::vector<uint32_t> children_;   // scratch
    std::vector<Span> spans_;          // scratch
};

}  // namespace dbcheck
