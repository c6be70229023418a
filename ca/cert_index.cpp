/*
 * Turns certificate-list rows into compact index entries and back, and packs a chunk of entries
 * into bytes and reads them again. cert_index_entry keeps what cert_list_row_of gives for a
 * record, storing the Issued and Expires cells only as a form when cert_list_time_text_at of the
 * seconds rebuilds them; cert_index_row and the issued/expires helpers turn an entry back into
 * that row. The encoder writes entries in order, coding times and texts against the readable entry
 * before, so the decoder must read them in the same order, carrying that state in one reused
 * entry. A trailing checksum covers everything before it.
 */
#include "ca/cert_index.h"

#include <openssl/x509.h>

#include <cstring>

#include "ca/cert_find.h"
#include "ca/subject_index.h"

namespace {

// Every chunk starts with these four bytes; decode refuses a chunk that does not.
constexpr unsigned char kChunkMagic[4] = {'K', 'I', 'C', '2'};

// Which fields an entry carries.
enum Flag : uint16_t {
    // Each bit says a field follows the serial and flags; an entry without kReadable carries
    // nothing more.
    kReadable = 1 << 0,
    kNotBefore = 1 << 1,
    kNotAfter = 1 << 2,
    kRevoked = 1 << 3,
    kSuperseded = 1 << 4,
    kSuccessor = 1 << 5,
    kFolded = 1 << 6,
    // How the Issued and Expires cells come back: from the seconds with " GMT", from
    // the seconds without it, or as stored text (also for an empty cell).
    kIssuedPlain = 1 << 7,
    kIssuedText = 1 << 8,
    kExpiresPlain = 1 << 9,
    kExpiresText = 1 << 10,
    // All bits from kReadable to kExpiresText; decode refuses an entry with any other bit set.
    kKnownFlags = (1 << 11) - 1,
};

// Low byte first, as with every fixed-size number here.
void put_u16(std::vector<unsigned char>& out, uint16_t v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}

void put_u32(std::vector<unsigned char>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void put_u64(std::vector<unsigned char>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Seven bits per byte, low group first, the high bit set on all but the last: 300 gives 0xAC 0x02,
// and anything below 128 takes one byte.
void put_number(std::vector<unsigned char>& out, size_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<unsigned char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<unsigned char>(v));
}

// A signed difference as a number: small ones of either sign take a byte or two.
void put_difference(std::vector<unsigned char>& out, int64_t value, int64_t from) {
    // The subtraction is unsigned so it wraps instead of overflowing; the shift and xor then map
    // 10 to 20 and -10 to 19, one byte each.
    const auto d = static_cast<uint64_t>(value) - static_cast<uint64_t>(from);
    uint64_t v = (d << 1) ^ (static_cast<uint64_t>(static_cast<int64_t>(d) >> 63));
    while (v >= 0x80) {
        out.push_back(static_cast<unsigned char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<unsigned char>(v));
}

void put_text(std::vector<unsigned char>& out, std::string_view text) {
    put_number(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// text as the length it shares with previous and the rest.
void put_shared(std::vector<unsigned char>& out, std::string_view previous, std::string_view text) {
    // For previous "CN=alice" and text "CN=bob", shared is 3, giving the bytes 3, 3, 'b', 'o',
    // 'b'.
    size_t shared = 0;
    const size_t most = std::min(previous.size(), text.size());
    while (shared < most && previous[shared] == text[shared]) ++shared;
    put_number(out, shared);
    put_text(out, text.substr(shared));
}

// Reads from p up to end. After the first failure ok() stays false, every later read returns 0 and
// no output is assigned.
class Reader {
  public:
    Reader(const unsigned char* p, const unsigned char* end) : p_(p), end_(end) {}
    bool ok() const { return ok_; }
    bool at_end() const { return p_ == end_; }

    template <int N>
    uint64_t bytes() {
        if (end_ - p_ < N) return fail();
        uint64_t v = 0;
        for (int i = 0; i < N; ++i) v |= uint64_t{p_[i]} << (8 * i);
        p_ += N;
        return v;
    }
    size_t number() {
        size_t v = 0;
        // At most five 7-bit groups; a fifth byte with its high bit set fails.
        for (int shift = 0; shift < 35; shift += 7) {
            if (p_ == end_) return fail();
            const unsigned char b = *p_++;
            v |= size_t{b & 0x7fu} << shift;
            if (!(b & 0x80)) return v;
        }
        return fail();
    }
    // What put_difference wrote against from.
    int64_t difference(int64_t from) {
        uint64_t v = 0;
        // Ten groups cover 64 bits. The xor undoes the mapping of put_difference: 19 becomes -10,
        // which is then added to from.
        for (int shift = 0; shift < 70; shift += 7) {
            if (p_ == end_) return static_cast<int64_t>(fail());
            const unsigned char b = *p_++;
            v |= uint64_t{b & 0x7fu} << shift;
            if (!(b & 0x80)) {
                const uint64_t d = (v >> 1) ^ (0 - (v & 1));
                return static_cast<int64_t>(static_cast<uint64_t>(from) + d);
            }
        }
        return static_cast<int64_t>(fail());
    }
    void text(std::string& out) {
        const size_t n = number();
        // The length must fit in the remaining bytes; otherwise out is left untouched.
        if (!ok_ || static_cast<size_t>(end_ - p_) < n) return void(fail());
        out.assign(reinterpret_cast<const char*>(p_), n);
        p_ += n;
    }
    void skip_text() {
        const size_t n = number();
        if (!ok_ || static_cast<size_t>(end_ - p_) < n) return void(fail());
        p_ += n;
    }
    void skip_shared() {
        number();
        skip_text();
    }
    // A text stored as the length shared with what out holds now and the rest.
    void shared(std::string& out) {
        // keep can exceed out only in damaged data, since put_shared never shares more than the
        // previous text. With out "CN=alice", keep 3 and rest "bob", out becomes "CN=bob".
        const size_t keep = number();
        if (!ok_ || keep > out.size()) return void(fail());
        const size_t n = number();
        if (!ok_ || static_cast<size_t>(end_ - p_) < n) return void(fail());
        out.resize(keep);
        out.append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
    }

  private:
    uint64_t fail() {
        ok_ = false;
        // Moving to the end makes every later read find no bytes.
        p_ = end_;
        return 0;
    }
    const unsigned char* p_;
    const unsigned char* end_;
    bool ok_ = true;
};

using TimeCell = CertIndexEntry::TimeCell;

// Which of the three ways brings the time cell text back.
TimeCell time_form(const std::string& text, const std::optional<int64_t>& seconds) {
    // A cell equal to the text of its seconds with " GMT" is kGmt, without it kPlain; an empty
    // cell, missing seconds or any other text is kText and is stored as it stands.
    if (seconds && !text.empty()) {
        if (text == cert_list_time_text_at(*seconds, true)) return TimeCell::kGmt;
        if (text == cert_list_time_text_at(*seconds, false)) return TimeCell::kPlain;
    }
    return TimeCell::kText;
}

std::string time_cell(TimeCell form, const std::optional<int64_t>& seconds,
                      const std::string& text) {
    if (form == TimeCell::kText) return text;
    // kGmt or kPlain without seconds gives an empty cell; time_form never chooses those forms
    // then, only decoded flags can.
    return seconds ? cert_list_time_text_at(*seconds, form == TimeCell::kGmt) : std::string();
}

// kGmt needs no bit: neither bit set means GMT.
uint16_t time_flags(TimeCell form, uint16_t plain, uint16_t text) {
    return form == TimeCell::kPlain ? plain : form == TimeCell::kText ? text : 0;
}

TimeCell time_form_of(uint16_t flags, uint16_t plain, uint16_t text) {
    // When both bits are set, the text form wins.
    return flags & text ? TimeCell::kText : flags & plain ? TimeCell::kPlain : TimeCell::kGmt;
}

}  // namespace

CertIndexEntry cert_index_entry(int32_t serial, const userdata* record) {
    CertIndexEntry entry;
    entry.serial = serial;
    // A null record leaves only the serial, with readable false and every other field at its
    // default.
    if (!record) return entry;
    const CertListRow row = cert_list_row_of(serial, record);
    entry.readable = true;
    entry.not_before = row.not_before;
    entry.not_after = row.not_after;
    entry.marks = row.marks;
    // cells[1] to [3] are the Name, Issued and Expires texts.
    entry.subject = row.cells[1];
    entry.folded = cert_text_folded(entry.subject);
    entry.issued_form = time_form(row.cells[2], row.not_before);
    entry.expires_form = time_form(row.cells[3], row.not_after);
    if (entry.issued_form == TimeCell::kText) entry.issued_text = row.cells[2];
    if (entry.expires_form == TimeCell::kText) entry.expires_text = row.cells[3];
    // Hashed from the certificate's subject name itself, not from the cut Name cell.
    entry.subject_hash = subject_hash(X509_get_subject_name(record->certificate.get()));
    return entry;
}

CertListRow cert_index_row(const CertIndexEntry& entry) {
    CertListRow row;
    row.serial = entry.serial;
    row.cells[0] = std::to_string(entry.serial);
    // An unreadable entry gives the serial cell only, as cert_list_row_of does for a null record.
    if (!entry.readable) return row;
    row.cells[1] = entry.subject;
    row.cells[2] = cert_index_issued(entry);
    row.cells[3] = cert_index_expires(entry);
    row.not_before = entry.not_before;
    row.not_after = entry.not_after;
    row.marks = entry.marks;
    return row;
}

std::string cert_index_issued(const CertIndexEntry& entry) {
    return entry.readable ? time_cell(entry.issued_form, entry.not_before, entry.issued_text)
                          : std::string();
}

std::string cert_index_expires(const CertIndexEntry& entry) {
    return entry.readable ? time_cell(entry.expires_form, entry.not_after, entry.expires_text)
                          : std::string();
}

uint64_t cert_index_checksum(const unsigned char* data, size_t size) {
    // Eight bytes at a time, each mixed in by a multiplication and a shift.
    uint64_t h = 0x6a09e667f3bcc908ULL ^ size;
    auto mix = [&h](uint64_t word) {
        h = (h ^ word) * 0x9e3779b97f4a7c15ULL;
        h ^= h >> 29;
    };
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        mix(word);
    }
    uint64_t last = 0;
    for (size_t k = 0; i + k < size; ++k) last |= uint64_t{data[i + k]} << (8 * k);
    // The tail word is mixed even when no bytes are left over.
    mix(last);
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    return h ^ (h >> 32);
}

std::vector<unsigned char> cert_index_chunk_encode(const std::vector<CertIndexEntry>& entries) {
    // Magic, count, the entries, then the checksum.
    std::vector<unsigned char> out(std::begin(kChunkMagic), std::end(kChunkMagic));
    put_u32(out, static_cast<uint32_t>(entries.size()));
    // Views into the previous entries of entries, alive for the whole loop; subject moves on at
    // each readable entry, folded only at entries that have a folded form.
    std::string_view subject, folded;  // the entry before's
    // The decoder starts from 0 too, so the first not-before is stored as its whole value.
    int64_t last_not_before = 0;
    for (const CertIndexEntry& e : entries) {
        uint16_t flags = 0;
        if (e.readable) {
            flags |= kReadable;
            if (e.not_before) flags |= kNotBefore;
            if (e.not_after) flags |= kNotAfter;
            if (e.marks.revoked()) flags |= kRevoked;
            if (e.marks.superseded()) flags |= kSuperseded;
            if (e.marks.successor) flags |= kSuccessor;
            if (e.folded) flags |= kFolded;
            flags |= time_flags(e.issued_form, kIssuedPlain, kIssuedText);
            flags |= time_flags(e.expires_form, kExpiresPlain, kExpiresText);
        }
        put_u32(out, static_cast<uint32_t>(e.serial));
        put_u16(out, flags);
        // Unreadable entries carry serial and flags only and change none of the state the next
        // entries are coded against.
        if (!e.readable) continue;
        // Times as differences: from the entry before's not-before (entries of a chunk
        // were mostly issued near each other), and not-after from not-before.
        if (e.not_before) {
            // A not-before of 1700000000 after 1699990000 is a difference of 10000, mapped to
            // 20000: three bytes instead of eight.
            put_difference(out, *e.not_before, last_not_before);
            last_not_before = *e.not_before;
        }
        // Without its own not-before, not-after is taken against the last one, exactly as decode
        // does.
        if (e.not_after) put_difference(out, *e.not_after, e.not_before.value_or(last_not_before));
        put_u64(out, e.subject_hash);
        if (e.marks.revoked()) {
            put_u64(out, static_cast<uint64_t>(*e.marks.revoked_at));
            out.push_back(static_cast<unsigned char>(e.marks.reason));
        }
        if (e.marks.superseded()) put_u64(out, static_cast<uint64_t>(*e.marks.superseded_at));
        if (e.marks.successor) put_u32(out, static_cast<uint32_t>(*e.marks.successor));
        put_shared(out, subject, e.subject);
        subject = e.subject;
        if (e.folded) {
            put_shared(out, folded, *e.folded);
            folded = *e.folded;
        }
        if (flags & kIssuedText) put_text(out, e.issued_text);
        if (flags & kExpiresText) put_text(out, e.expires_text);
    }
    // The checksum covers the magic, count and all entries.
    put_u64(out, cert_index_checksum(out.data(), out.size()));
    return out;
}

bool cert_index_chunk_decode(const unsigned char* data, size_t size, uint8_t id,
                             const std::function<bool(const CertIndexEntry&)>& visit, bool texts) {
    // Sixteen bytes at least: magic, count and checksum.
    if (size < sizeof kChunkMagic + 4 + 8 || std::memcmp(data, kChunkMagic, 4) != 0) return false;
    // The checksum is checked before any entry is parsed or visited.
    if (cert_index_checksum(data, size - 8) != Reader(data + size - 8, data + size).bytes<8>())
        return false;
    Reader in(data + 4, data + size - 8);
    const auto count = static_cast<uint32_t>(in.bytes<4>());
    // The entry is reused: its texts carry the shared parts from entry to entry (an
    // unreadable entry leaves them as they were; a name without a folded form keeps
    // the last folded text aside).
    CertIndexEntry e;
    std::string folded_aside;
    int64_t last_not_before = 0;
    for (uint32_t n = 0; n < count; ++n) {
        const auto serial = static_cast<int32_t>(in.bytes<4>());
        const auto flags = static_cast<uint16_t>(in.bytes<2>());
        // Each entry must carry only known flags and a serial whose chunk is id.
        if (!in.ok() || (flags & ~kKnownFlags) || cert_index_chunk_of(serial) != id) return false;
        // Each serial must come after the one before, as walk_order_less judges.
        if (n > 0 && !walk_order_less(e.serial, serial)) return false;
        e.serial = serial;
        e.readable = flags & kReadable;
        // Per-entry fields are reset, but the texts are not: shared decoding builds on them.
        // issued_text and expires_text may then hold an earlier entry's text while their form is
        // not kText, where time_cell ignores them.
        e.not_before.reset();
        e.not_after.reset();
        e.marks = {};
        e.subject_hash = 0;
        if (e.readable) {
            if (flags & kNotBefore) {
                // Read in the same order and against the same bases the encoder used.
                e.not_before = in.difference(last_not_before);
                last_not_before = *e.not_before;
            }
            if (flags & kNotAfter)
                e.not_after = in.difference(e.not_before.value_or(last_not_before));
            e.subject_hash = in.bytes<8>();
            if (flags & kRevoked) {
                e.marks.revoked_at = static_cast<int64_t>(in.bytes<8>());
                const auto reason = static_cast<int>(in.bytes<1>());
                // The byte is never negative, so only the upper bound needs checking.
                if (reason > static_cast<int>(RevokeReason::kCessationOfOperation)) return false;
                e.marks.reason = static_cast<RevokeReason>(reason);
            }
            if (flags & kSuperseded) e.marks.superseded_at = static_cast<int64_t>(in.bytes<8>());
            if (flags & kSuccessor) e.marks.successor = static_cast<int32_t>(in.bytes<4>());
            if (texts) {
                in.shared(e.subject);
                if (flags & kFolded) {
                    // The encoder shared each folded text with the last one written, even across
                    // entries without one; an entry with no folded form puts the last one aside
                    // here and the next folded entry takes it back.
                    if (!e.folded) e.folded = std::move(folded_aside);
                    in.shared(*e.folded);
                } else if (e.folded) {
                    folded_aside = std::move(*e.folded);
                    e.folded.reset();
                }
            } else {
                // The bytes are still consumed to keep the position; subject and folded are never
                // assigned, so they stay empty.
                in.skip_shared();
                if (flags & kFolded) in.skip_shared();
            }
            e.issued_form = time_form_of(flags, kIssuedPlain, kIssuedText);
            e.expires_form = time_form_of(flags, kExpiresPlain, kExpiresText);
            if (flags & kIssuedText) texts ? in.text(e.issued_text) : in.skip_text();
            if (flags & kExpiresText) texts ? in.text(e.expires_text) : in.skip_text();
            if (!in.ok()) return false;
        }
        // On an early stop the rest of the chunk is neither read nor checked.
        if (!visit(e)) return true;
    }
    // Bytes left before the checksum, for instance from a count too low, make the chunk damaged.
    return in.ok() && in.at_end();
}
