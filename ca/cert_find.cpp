/*
 * Decides a certificate's status at a moment and whether a row or an index entry matches a search,
 * comparing text without regard to letter case: ASCII byte by byte, anything else by decoding
 * UTF-8 and folding each code point. A search is prepared once (cert_find_prepare), then asked of
 * the fields of each index entry (cert_find_fields, cert_find_accepts). cert_find_in_database
 * picks entries from the index this way, rebuilds each found row from its record, and reads every
 * record instead when the scan fails or any rebuilt row disagrees with its index entry, so both
 * paths give the same rows.
 */
#include "ca/cert_find.h"

#include <algorithm>
#include <string>
#include <utility>

#include "ca/cert_index.h"

namespace {

// Used to turn the seconds left into whole days, rounded up.
constexpr int64_t kSecondsPerDay = 86400;

// Only A-Z change; every other byte, including those of UTF-8 sequences, stays as it is.
char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The code point of the UTF-8 character at text[i] and its length; a byte that starts
// no well-formed character stands for itself, past the last code point, so it is
// equal to nothing but the same byte.
std::pair<char32_t, size_t> code_point_at(std::string_view text, size_t i) {
    // Reads text[i + k]; only called with k >= 1 after the length check below, so it never reads
    // past the end.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    // The lead byte gives the length; continuation bytes (0x80-0xbf), 0xc0, 0xc1 and 0xf5 up give
    // 0 and so are invalid.
    const size_t n = lead < 0x80                    ? 1
                     : lead >= 0xc2 && lead <= 0xdf ? 2
                     : lead >= 0xe0 && lead <= 0xef ? 3
                     : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                    : 0;
    // Above 0x10ffff and different for each byte value, so two bad bytes compare equal only when
    // they are the same byte; fold_code_point leaves it unchanged.
    const auto invalid = std::pair<char32_t, size_t>{0x110000 + lead, 1};
    if (n == 0 || i + n > text.size()) return invalid;
    // Keeps the lead's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for four. For
    // example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xe9.
    char32_t cp = n == 1 ? lead : lead & (0xff >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        if ((byte(k) & 0xc0) != 0x80) return invalid;
        cp = (cp << 6) | (byte(k) & 0x3f);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800) and surrogates.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return invalid;
    return {cp, n};
}

// The letter cases of the scripts that names here are written in: Latin (ASCII,
// Latin-1, Latin Extended-A: the Estonian, Finnish, German, Baltic and Slavic
// letters), Greek and Cyrillic. Other characters are their own fold.
char32_t fold_code_point(char32_t c) {
    if (c < 0x80) return static_cast<char32_t>(fold(static_cast<char>(c)));
    // Latin-1 capitals except the multiplication sign 0xd7: for example, 0xdc becomes 0xfc.
    if (c >= 0xc0 && c <= 0xde && c != 0xd7) return c + 0x20;
    if (c >= 0x100 && c <= 0x17f) {
        if (c == 0x130) return 'i';   // I with dot above
        if (c == 0x178) return 0xff;  // Y with diaeresis
        // Pairs start at an even code point, except from L with acute to N with caron
        // and from Z with acute to z with caron, where they start at an odd one.
        const bool odd_pairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e);
        // These have no case partner in the block and fold to themselves.
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17f) return c;
        // For example, 0x100 becomes 0x101 and 0x101 stays; in the odd ranges, 0x139 becomes
        // 0x13a.
        return odd_pairs ? (c % 2 ? c + 1 : c) : (c % 2 ? c : c + 1);
    }
    if (c == 0x386) return 0x3ac;  // Greek capitals with tonos
    if (c >= 0x388 && c <= 0x38a) return c + 0x25;
    if (c == 0x38c) return 0x3cc;
    if (c == 0x38e || c == 0x38f) return c + 0x3f;
    // 0x3a2 is skipped because it is not a letter.
    if (c >= 0x391 && c <= 0x3ab && c != 0x3a2) return c + 0x20;
    if (c >= 0x410 && c <= 0x42f) return c + 0x20;
    // 0x400-0x40f fold to 0x450-0x45f: for example, 0x401 becomes 0x451.
    if (c >= 0x400 && c <= 0x40f) return c + 0x50;
    return c;
}

// One element per code point, or per byte that starts no well-formed character.
std::u32string folded(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto [cp, n] = code_point_at(text, i);
        out += fold_code_point(cp);
        i += n;
    }
    return out;
}

// An empty needle is found in any haystack on both paths: std::search returns begin, and find
// returns 0.
bool contains_folded(std::string_view haystack, std::string_view needle) {
    // Most names and searches are ASCII: compared byte by byte, without decoding.
    if (is_ascii(needle) && is_ascii(haystack)) {
        if (needle.size() > haystack.size()) return false;
        auto same = [](char a, char b) { return fold(a) == fold(b); };
        return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), same) !=
               haystack.end();
    }
    return folded(haystack).find(folded(needle)) != std::u32string::npos;
}

}  // namespace

CertStatus cert_status(const CertListRow& row, int64_t now) {
    return cert_status_of(row.not_before, row.not_after, row.marks, now);
}

CertStatus cert_status_of(std::optional<int64_t> not_before, std::optional<int64_t> not_after,
                          const RecordMarks& marks, int64_t now) {
    // A missing validity time gives kUnknown before the marks are looked at; revoked wins over
    // superseded, and both win over the dates.
    if (!not_before || !not_after) return {};
    if (marks.revoked()) return {CertState::kRevoked, 0};
    if (marks.superseded()) return {CertState::kSuperseded, 0};
    if (now < *not_before) return {CertState::kNotYetValid, 0};
    if (now > *not_after) return {CertState::kExpired, 0};
    const int64_t left = *not_after - now;
    // Rounded up, at least 1: 1 second left gives (1 + 86399) / 86400 = 1; at now == not_after 0
    // seconds are left, which max raises to 1; 86401 seconds give 2.
    return {CertState::kValid, std::max<int64_t>(1, (left + kSecondsPerDay - 1) / kSecondsPerDay)};
}

std::string cert_status_text(const CertStatus& status) {
    switch (status.state) {
        case CertState::kUnknown:
            return {};
        case CertState::kNotYetValid:
            return "not yet valid";
        case CertState::kExpired:
            return "expired";
        case CertState::kRevoked:
            return "revoked";
        case CertState::kSuperseded:
            return "superseded";
        case CertState::kValid:
            break;
    }
    // 31 or more days read "valid"; exactly 30 reads "expires in 30 days".
    if (status.days_left > kCertExpiringSoonDays) return "valid";
    if (status.days_left == 1) return "expires in 1 day";
    return "expires in " + std::to_string(status.days_left) + " days";
}

bool cert_row_contains(const CertListRow& row, std::string_view text) {
    // Only the row's first two cells are searched.
    return contains_folded(row.cells[0], text) || contains_folded(row.cells[1], text);
}

// Re-encodes each folded code point as UTF-8: for example, C3 9C (0xdc) folds to 0xfc and comes
// out as C3 BC. Any byte that starts no well-formed character makes the whole result none.
std::optional<std::string> cert_text_folded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto [cp, n] = code_point_at(text, i);
        if (cp > 0x10ffff) return std::nullopt;
        const char32_t f = fold_code_point(cp);
        if (f < 0x80) {
            out += static_cast<char>(f);
        } else if (f < 0x800) {
            out += static_cast<char>(0xc0 | (f >> 6));
            out += static_cast<char>(0x80 | (f & 0x3f));
        } else if (f < 0x10000) {
            out += static_cast<char>(0xe0 | (f >> 12));
            out += static_cast<char>(0x80 | ((f >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (f & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (f >> 18));
            out += static_cast<char>(0x80 | ((f >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((f >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (f & 0x3f));
        }
        i += n;
    }
    return out;
}

namespace {

// Any one asked-for state is enough. A superseded or not-yet-valid certificate matches none of
// these flags, and a kUnknown one matches none of them either.
bool state_accepts(const CertFind& find, const CertStatus& status) {
    if (find.expired && status.state == CertState::kExpired) return true;
    if (find.revoked && status.state == CertState::kRevoked) return true;
    if (find.valid && status.state == CertState::kValid) return true;
    return find.expiring_days && status.state == CertState::kValid &&
           status.days_left <= *find.expiring_days;
}

bool asks_state(const CertFind& find) {
    return find.expired || find.expiring_days || find.revoked || find.valid;
}

}  // namespace

CertFindPrepared cert_find_prepare(const CertFind& find) {
    // An empty match also counts as serial-like, but an empty match is never tested.
    const bool serial_like = find.match.find_first_not_of("-0123456789") == std::string::npos;
    return {find, cert_text_folded(find.match), serial_like};
}

bool cert_find_accepts(const CertFindPrepared& prepared, const CertFindFields& fields,
                       int64_t now) {
    const CertFind& find = prepared.find;
    if (!find.match.empty()) {
        // Folded texts are compared as bytes: UTF-8 finds a character only where one
        // starts. A text that is not well-formed is compared as the row's cells are.
        const bool found =
            prepared.folded_match && fields.folded_subject
                ? fields.folded_subject->find(*prepared.folded_match) != std::string_view::npos
                : contains_folded(fields.subject, find.match);
        // Only digits and a minus sign can be part of a serial's text.
        if (!found && (!prepared.serial_like ||
                       std::to_string(fields.serial).find(find.match) == std::string::npos))
            return false;
    }
    if (!asks_state(find)) return true;
    // Used for an unreadable entry, whose validity is then absent, so its status is kUnknown
    // anyway.
    static const RecordMarks kNoMarks;
    return state_accepts(find, cert_status_of(fields.not_before, fields.not_after,
                                              fields.marks ? *fields.marks : kNoMarks, now));
}

bool cert_find_accepts(const CertFind& find, const CertListRow& row, int64_t now) {
    if (!cert_row_contains(row, find.match)) return false;
    if (!asks_state(find)) return true;
    return state_accepts(find, cert_status(row, now));
}

std::vector<CertListRow> cert_find_rows(std::vector<CertListRow> rows, const CertFind& find,
                                        int64_t now) {
    // erase_if keeps the order of the remaining rows.
    std::erase_if(rows, [&](const CertListRow& row) { return !cert_find_accepts(find, row, now); });
    return rows;
}

CertFindFields cert_find_fields(const CertIndexEntry& e) {
    // An unreadable entry carries only its serial: its subject is empty, so it is found only
    // through its serial, and only when no state is asked for.
    CertFindFields fields;
    fields.serial = e.serial;
    if (e.readable) {
        fields.subject = e.subject;
        if (e.folded) fields.folded_subject = *e.folded;
        fields.not_before = e.not_before;
        fields.not_after = e.not_after;
        fields.marks = &e.marks;
    }
    return fields;
}

std::vector<CertListRow> cert_find_in_database(CertDatabase& db, const CertFind& find,
                                               int64_t now) {
    const CertFindPrepared prepared = cert_find_prepare(find);
    std::vector<CertIndexEntry> found;
    // The first callback empties found, so entries gathered before db_index_scan calls it are
    // dropped; the second returns true to go on scanning.
    const int rc = db_index_scan(
        db, [&] { found.clear(); },
        [&](const CertIndexEntry& e) {
            if (cert_find_accepts(prepared, cert_find_fields(e), now)) found.push_back(e);
            return true;
        });
    std::vector<CertListRow> rows;
    if (rc == 0) {
        rows.reserve(found.size());
        // Walked backwards, so the rows come out in display order, the index's order reversed.
        for (auto it = found.rbegin(); it != found.rend(); ++it) {
            CertListRow row = cert_list_row(db, it->serial);
            const CertListRow indexed = cert_index_row(*it);
            // Any difference between the record and its index entry means the index cannot be
            // relied on, so every record is read and filtered instead.
            if (row.cells != indexed.cells || row.not_before != indexed.not_before ||
                row.not_after != indexed.not_after || !(row.marks == indexed.marks))
                return cert_find_rows(cert_list_rows(db), find, now);
            rows.push_back(std::move(row));
        }
        return rows;
    }
    // The scan failed: the answer comes from the records alone.
    return cert_find_rows(cert_list_rows(db), find, now);
}
