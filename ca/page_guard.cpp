#include "ca/page_guard.h"

namespace dbcheck {

namespace {

const unsigned char* bytes_of(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Whether key a comes before key b in the library's order.
bool before(const std::string& a, const std::string& b) {
    return key_before(bytes_of(a), static_cast<uint32_t>(a.size()), bytes_of(b),
                      static_cast<uint32_t>(b.size()));
}

}  // namespace

void PageGuard::start(const Meta& meta) {
    order_ = meta.order;
    page_size_ = meta.page_size;
    damaged_ = false;
    forget();
}

void PageGuard::settle() {
    for (uint32_t pgno : unsettled_)
        if (auto it = pages_.find(pgno); it != pages_.end()) it->second.settled = true;
    unsettled_.clear();
}

const PageGuard::Page* PageGuard::settled(uint32_t pgno) const {
    auto it = pages_.find(pgno);
    return it != pages_.end() && it->second.settled ? &it->second : nullptr;
}

void PageGuard::forget() {
    unsettled_.clear();
    pages_.clear();
    expected_.clear();
    next_of_.clear();
    prev_of_.clear();
}

bool PageGuard::learn_meta(const unsigned char* data, size_t size) {
    Meta meta;
    if (read_meta(data, size, nullptr, &meta) != Verdict::kSound) return false;
    if (page_size_ != 0 && (meta.page_size != page_size_ || meta.order.big != order_.big))
        return false;
    order_ = meta.order;
    page_size_ = meta.page_size;
    return true;
}

bool PageGuard::read(const unsigned char* data, size_t got, off_t offset) {
    if (offset == 0) {
        // The metadata, read whole or as its fields alone; an empty file has none.
        if (got < kMetaFields) return true;
        if (learn_meta(data, got)) return true;
        damaged_ = true;
        return false;
    }
    if (page_size_ == 0 || offset % page_size_ != 0) return true;
    if (got != page_size_) {
        // Nothing the library reads lies past the end of a sound file.
        damaged_ = true;
        return false;
    }
    const auto pgno = static_cast<uint32_t>(offset / page_size_);
    if (page_read(data, pgno)) return true;
    damaged_ = true;
    return false;
}

bool PageGuard::describe(const unsigned char* data, Page* page) {
    page->type = data[kTypeField];
    page->level = 0;
    switch (page->type) {
        case kFreePage:
            return true;
        case kOverflowPage: {
            const uint32_t length = order_.u16(data + kFreeOffsetField);
            return length != 0 && length <= page_size_ - kHeaderSize;
        }
        case kInternalPage:
        case kLeafPage: {
            children_.clear();
            TreePageParts parts{&children_, nullptr, &spans_, {}, {}};
            if (!tree_page_fits(order_, page_size_, data, parts)) return false;
            page->level = data[kLevelField];
            if (page->type == kInternalPage) {
                page->children = children_;
                return true;
            }
            page->prev = order_.u32(data + kPrevField);
            page->next = order_.u32(data + kNextField);
            page->empty = order_.u16(data + kEntriesField) == 0;
            page->keyed = !page->empty && parts.first_key.bytes && parts.last_key.bytes;
            if (page->keyed) {
                page->first_key.assign(reinterpret_cast<const char*>(parts.first_key.bytes),
                                       parts.first_key.length);
                page->last_key.assign(reinterpret_cast<const char*>(parts.last_key.bytes),
                                      parts.last_key.length);
            }
            return true;
        }
        default:
            return false;
    }
}

bool PageGuard::page_read(const unsigned char* data, uint32_t pgno) {
    if (order_.u32(data + kPgnoField) != pgno) return false;
    Page page;
    if (!describe(data, &page)) return false;
    // A page written in the change still running is the library's own: it is held
    // against the others once the change is committed.
    if (auto it = pages_.find(pgno); it != pages_.end() && !it->second.settled) {
        for (uint32_t child : page.children)
            if (child == 0 || child == pgno) return false;
        if (page.type == kLeafPage && (page.next == pgno || page.prev == pgno)) return false;
        page.settled = false;
        remember(pgno, std::move(page));
        return true;
    }
    // A level that the page's parent does not expect: a child that is its own
    // ancestor, or a page of another kind reached as a child.
    if (auto it = expected_.find(pgno);
        it != expected_.end() && it->second.level != page.level && settled(it->second.parent))
        return false;
    for (uint32_t child : page.children) {
        if (child == 0 || child == pgno) return false;
        const Page* known = settled(child);
        if (known && known->level + 1 != page.level) return false;
    }
    if (!links_hold(pgno, page) || in_empty_cycle(pgno, page)) return false;
    remember(pgno, std::move(page));
    return true;
}

// The links between this page and the leaves seen before: each one answered by the
// other side, the keys increasing across it.
bool PageGuard::links_hold(uint32_t pgno, const Page& page) const {
    const bool leaf = page.type == kLeafPage;
    // A leaf seen before that names this page as its neighbour.
    if (auto it = next_of_.find(pgno);
        it != next_of_.end() && settled(it->second) && (!leaf || page.prev != it->second))
        return false;
    if (auto it = prev_of_.find(pgno);
        it != prev_of_.end() && settled(it->second) && (!leaf || page.next != it->second))
        return false;
    if (!leaf) return true;
    if (page.next == pgno || page.prev == pgno) return false;
    if (const Page* next = page.next != 0 ? settled(page.next) : nullptr) {
        if (next->type != kLeafPage || next->prev != pgno) return false;
        if (page.keyed && next->keyed && !before(page.last_key, next->first_key)) return false;
    }
    if (const Page* prev = page.prev != 0 ? settled(page.prev) : nullptr) {
        if (prev->type != kLeafPage || prev->next != pgno) return false;
        if (page.keyed && prev->keyed && !before(prev->last_key, page.first_key)) return false;
    }
    return true;
}

// A cursor passes empty leaves without stopping: round a cycle of them it never ends.
bool PageGuard::in_empty_cycle(uint32_t pgno, const Page& page) const {
    if (page.type != kLeafPage || !page.empty) return false;
    for (bool forward : {true, false}) {
        uint32_t at = forward ? page.next : page.prev;
        for (size_t steps = 0; at != 0 && steps <= pages_.size(); ++steps) {
            if (at == pgno) return true;
            const Page* known = settled(at);
            if (!known || known->type != kLeafPage || !known->empty) break;
            at = forward ? known->next : known->prev;
        }
    }
    return false;
}

void PageGuard::remember(uint32_t pgno, Page page) {
    drop(pgno);
    for (uint32_t child : page.children)
        expected_[child] = {pgno, static_cast<uint8_t>(page.level - 1)};
    if (page.type == kLeafPage) {
        if (page.next != 0) next_of_[page.next] = pgno;
        if (page.prev != 0) prev_of_[page.prev] = pgno;
    }
    pages_[pgno] = std::move(page);
}

// Forgets what page pgno said of other pages.
void PageGuard::drop(uint32_t pgno) {
    auto it = pages_.find(pgno);
    if (it == pages_.end()) return;
    const Page& old = it->second;
    for (uint32_t child : old.children) {
        auto e = expected_.find(child);
        if (e != expected_.end() && e->second.parent == pgno) expected_.erase(e);
    }
    if (auto n = next_of_.find(old.next); n != next_of_.end() && n->second == pgno)
        next_of_.erase(n);
    if (auto p = prev_of_.find(old.prev); p != prev_of_.end() && p->second == pgno)
        prev_of_.erase(p);
    pages_.erase(it);
}

void PageGuard::wrote(const unsigned char* data, size_t size, off_t offset) {
    if (offset == 0 && size >= kMetaFields) learn_meta(data, size);
    if (page_size_ == 0 || offset % page_size_ != 0) {
        forget();  // not whole pages: nothing known may still hold
        return;
    }
    for (size_t at = 0; at + page_size_ <= size; at += page_size_) {
        const auto pgno = static_cast<uint32_t>((offset + static_cast<off_t>(at)) / page_size_);
        if (pgno == 0) continue;
        drop(pgno);
        // The library's own pages are taken as they are, without judging them
        // against the others: in the middle of a change they need not agree yet.
        Page page;
        if (order_.u32(data + at + kPgnoField) == pgno && describe(data + at, &page)) {
            // A page put to another use: its parent's word on it is out of date.
            auto e = expected_.find(pgno);
            if (e != expected_.end() && e->second.level != page.level) expected_.erase(e);
            page.settled = false;
            unsettled_.push_back(pgno);
            remember(pgno, std::move(page));
        }
    }
}

}  // namespace dbcheck
