// A check of the database file's pages, made before the library is let near them.
//
// Berkeley DB trusts every page it reads. In a damaged file it reads past a page (an
// index entry or an item length that points outside it), divides by zero (a page size
// of 0) or loops for ever (a cycle in the chain of leaves, an internal page without
// entries, a child that is its own parent). Opening judges the metadata page alone
// (check_meta in ca/db_pages.h), and each other page is judged as the library reads
// it (ca/page_guard.h); check_file reads the whole file once, in page order, before an
// open handle first changes the file or walks all of it, and accepts it only when
// every page the library can reach holds together the way the library lays out a
// B-tree of default parameters:
//
// - the metadata page: a page size the library allows, a file of exactly last_pgno + 1
//   pages, the root and the head of the free list inside it, no checksums,
//   encryption, partitions, duplicates or record numbers;
// - from the root down: internal pages with at least one entry, whose children are
//   pages of the level below; leaves at level 1; every page reached once; every item
//   inside its page, above the index and the free space, none overlapping another;
//   keys and values in pairs on the leaves; the keys of a page in ascending order, no
//   key twice (the library's default comparison: bytes as unsigned, a shorter key
//   before a longer one that starts with it);
// - the leaves' links run in the tree's order, from the first leaf to the last;
// - an overflow item is a chain of overflow pages whose lengths add up to its own;
// - the free list is a chain of free pages, each once.
//
// Pages nothing refers to are not looked at (the library never reads them). Keys are
// compared within a page only, not against the keys of the pages around it: a key out
// of order makes a lookup miss, or lists one serial twice, but crashes nothing.
//
// The layout is that of the library's page format, versions 8 and 9, in either byte
// order; nothing here needs the library's headers.
#pragma once

#include <string>

namespace dbcheck {

enum class Verdict {
    kSound,       // safe to hand to the library; an empty file (a new database) too
    kForeign,     // not a B-tree file of a version the library reads
    kDamaged,     // a B-tree file whose pages do not hold together
    kUnreadable,  // could not be opened or read; errno says why
};

// Reads the file at path (following links) and judges it. Writes nothing.
Verdict check_file(const std::string& path);

}  // namespace dbcheck
