/*
 * Reads and writes a record's revocation and supersession marks in its first four reserved texts,
 * and decides whether a record still holds its subject. Times pass through marks_time_text and
 * marks_time_parse, a fixed 15-character UTC form computed by calendar arithmetic. Reasons map
 * through one table that the name, parse and list functions share. record_marks turns texts into
 * RecordMarks and record_set_marks does the reverse. record_marks_peek takes the same texts out of
 * a stored value by skipping its leading DER sequence, and record_live combines the marks with the
 * certificate's not-after.
 */
#include "ca/record_marks.h"

#include <strings.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ca/cert_list.h"

namespace {

// Which reserved text holds what (ca/database_format.h).
constexpr size_t kRevokedAtText = 0;
constexpr size_t kReasonText = 1;
constexpr size_t kSupersededAtText = 2;
constexpr size_t kSuccessorText = 3;

struct ReasonName {
    RevokeReason reason;
    const char* name;
};

// revoke_reasons returns the entries in this order, and both lookups scan the table from the
// start.
constexpr ReasonName kReasonNames[] = {
    {RevokeReason::kUnspecified, "unspecified"},
    {RevokeReason::kKeyCompromise, "keyCompromise"},
    {RevokeReason::kCaCompromise, "cACompromise"},
    {RevokeReason::kAffiliationChanged, "affiliationChanged"},
    {RevokeReason::kSuperseded, "superseded"},
    {RevokeReason::kCessationOfOperation, "cessationOfOperation"},
};

// Lengths are compared first, so strncasecmp never reads past the shorter view, which need not end
// in a zero byte.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Accepts an optional leading minus and at most 11 characters, so the running value stays well
// inside int64 and the range check alone decides. "-2147483648" parses, "2147483648" fails the
// range, and "-" or "+5" give none.
std::optional<int32_t> serial_text_parse(const std::string& text) {
    if (text.empty() || text.size() > 11) return std::nullopt;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    if (text[0] == '-') value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

}  // namespace

// Built once from kReasonNames on the first call; C++ runs a function-local static's initializer
// once, even across threads.
const std::vector<RevokeReason>& revoke_reasons() {
    static const std::vector<RevokeReason> reasons = [] {
        std::vector<RevokeReason> all;
        for (const ReasonName& r : kReasonNames) all.push_back(r.reason);
        return all;
    }();
    return reasons;
}

// A value missing from the table, such as a cast from an unknown code, prints as "unspecified".
const char* revoke_reason_name(RevokeReason reason) {
    for (const ReasonName& r : kReasonNames)
        if (r.reason == reason) return r.name;
    return "unspecified";
}

// Only case is ignored: "KEYCOMPROMISE" gives kKeyCompromise, but " keyCompromise" with a leading
// space gives none.
std::optional<RevokeReason> revoke_reason_parse(std::string_view name) {
    for (const ReasonName& r : kReasonNames)
        if (same_ignoring_case(name, r.name)) return r.reason;
    return std::nullopt;
}

std::string marks_time_text(int64_t seconds) {
    // Days and seconds of the day by hand: no time zone, and no 32-bit time_t.
    int64_t days = seconds / 86400;
    // / and % truncate toward zero, so a negative time borrows one day: seconds -1 gives days -1
    // and rest 86399, printed as 19691231235959Z.
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const int64_t z = days + 719468;
    // Floor division by the 146097 days of a 400-year Gregorian cycle, so days before 1970 fall in
    // the right era.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // Months are counted from March (mp 0), so February comes last; mp 10 and 11 are January and
    // February of the next civil year, which is why year adds one for month <= 2.
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2);
    // %04 pads but never cuts, so a year beyond 9999 prints wider than 15 characters. Seconds 0
    // gives "19700101000000Z".
    char text[96];
    std::snprintf(text, sizeof text,
                  "%04" PRId64 "%02" PRId64 "%02" PRId64 "%02" PRId64 "%02" PRId64 "%02" PRId64 "Z",
                  year, month, day, rest / 3600, rest / 60 % 60, rest % 60);
    return text;
}

std::optional<int64_t> marks_time_parse(std::string_view text) {
    if (text.size() != 15 || text[14] != 'Z') return std::nullopt;
    for (size_t i = 0; i < 14; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    auto number = [&](size_t at, size_t digits) {
        int value = 0;
        for (size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const int year = number(0, 4), month = number(4, 2), day = number(6, 2);
    const int hour = number(8, 2), minute = number(10, 2), second = number(12, 2);
    // Each field is checked only against its own range.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // Days from 1970-01-01 of the proleptic Gregorian calendar.
    const int64_t y = year - (month <= 2);
    // The same March-based era arithmetic, run backwards: 1970-01-01 gives y 1969, era 4, yoe 369
    // and doy 306, and days comes to 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

RecordMarks record_marks(const userdata& record) {
    RecordMarks marks;
    const std::string& revoked = record.texts[kRevokedAtText];
    // A mark counts once its text is present, not when it parses: an unreadable time still sets
    // revoked_at, to 0. The reason is read only for a revoked record.
    if (!revoked.empty()) {
        marks.revoked_at = marks_time_parse(revoked).value_or(0);
        marks.reason =
            revoke_reason_parse(record.texts[kReasonText]).value_or(RevokeReason::kUnspecified);
    }
    const std::string& superseded = record.texts[kSupersededAtText];
    if (!superseded.empty()) {
        marks.superseded_at = marks_time_parse(superseded).value_or(0);
        // An unreadable successor leaves successor empty, while the record still counts as
        // superseded.
        marks.successor = serial_text_parse(record.texts[kSuccessorText]);
    }
    return marks;
}

std::optional<RecordMarks> record_marks_peek(const unsigned char* value, size_t size) {
    // Skips the certificate by its DER length alone. The length is either one short-form byte or
    // 0x8N followed by 1 to 4 length bytes; 0x80 (indefinite length) and longer lengths give none.
    if (size < 2 || value[0] != 0x30) return std::nullopt;
    size_t length = value[1];
    size_t header = 2;
    if (length & 0x80) {
        const size_t digits = length & 0x7f;
        if (digits == 0 || digits > 4 || size < 2 + digits) return std::nullopt;
        length = 0;
        for (size_t i = 0; i < digits; ++i) length = (length << 8) | value[2 + i];
        header += digits;
    }
    // size - header cannot underflow, because the checks above ensure size >= header.
    if (length > size - header) return std::nullopt;
    userdata fields;
    const unsigned char* p = value + header + length;
    const unsigned char* end = value + size;
    // Each reserved text ends at a zero byte, and a text with no terminator gives none.
    for (std::string& text : fields.texts) {
        const void* zero = std::memchr(p, 0, static_cast<size_t>(end - p));
        if (!zero) return std::nullopt;
        const auto* z = static_cast<const unsigned char*>(zero);
        text.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(z - p));
        p = z + 1;
    }
    // At least 12 more bytes must follow the last text.
    if (static_cast<size_t>(end - p) < 12) return std::nullopt;
    return record_marks(fields);
}

void record_set_marks(userdata& record, const RecordMarks& marks) {
    // Only the places of the marks: a fifth text or numbers that another program
    // wrote stay as they were.
    for (size_t t : {kRevokedAtText, kReasonText, kSupersededAtText, kSuccessorText})
        record.texts[t].clear();
    // A revoked_at of 0, as record_marks gives for a damaged time, is still written, as
    // 19700101000000Z, so the mark survives a rewrite.
    if (marks.revoked_at) {
        record.texts[kRevokedAtText] = marks_time_text(*marks.revoked_at);
        record.texts[kReasonText] = revoke_reason_name(marks.reason);
    }
    if (marks.superseded_at) {
        record.texts[kSupersededAtText] = marks_time_text(*marks.superseded_at);
        // The successor is written only under a superseded time, as plain decimal that
        // serial_text_parse reads back.
        if (marks.successor) record.texts[kSuccessorText] = std::to_string(*marks.successor);
    }
}

std::optional<int64_t> record_not_after(const userdata& record) {
    if (!record.certificate) return std::nullopt;
    return cert_list_time_seconds(X509_get0_notAfter(record.certificate.get()));
}

bool record_live(const userdata& record, int64_t now) {
    // Any mark, even one with a damaged time, ends liveness whatever the dates say.
    if (!record_marks(record).empty()) return false;
    const std::optional<int64_t> not_after = record_not_after(record);
    // A time that cannot be read is not taken for an end: the name stays held.
    return !not_after || now <= *not_after;
}
