// What happens to an issued certificate after it was issued: it may be revoked (when,
// and why, in the terms of RFC 5280) and, when it was renewed, superseded (when, and
// by which serial). The marks live in the record's reserved texts (the layout is in
// ca/database_format.h); a record without marks keeps them empty, byte for byte as
// every record was written before marks existed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ca/database.h"

// The reasons of RFC 5280's CRLReason that an administrator gives; the values are
// the codes a revocation list carries.
enum class RevokeReason : int {
    kUnspecified = 0,
    kKeyCompromise = 1,
    kCaCompromise = 2,
    kAffiliationChanged = 3,
    kSuperseded = 4,
    kCessationOfOperation = 5,
};

// Every reason, in code order.
const std::vector<RevokeReason>& revoke_reasons();
// The RFC 5280 name: "unspecified", "keyCompromise", "cACompromise",
// "affiliationChanged", "superseded", "cessationOfOperation".
const char* revoke_reason_name(RevokeReason reason);
// A name as revoke_reason_name gives it, in any case; none for anything else.
std::optional<RevokeReason> revoke_reason_parse(std::string_view name);

struct RecordMarks {
    // Revoked when set: the time in seconds since 1970 UTC (0 when the stored time is
    // damaged: the mark itself still counts).
    std::optional<int64_t> revoked_at;
    RevokeReason reason = RevokeReason::kUnspecified;
    // Superseded when set: the time it was renewed, and the serial it was renewed as.
    std::optional<int64_t> superseded_at;
    std::optional<int32_t> successor;

    bool revoked() const { return revoked_at.has_value(); }
    bool superseded() const { return superseded_at.has_value(); }
    bool empty() const { return !revoked() && !superseded(); }
    bool operator==(const RecordMarks&) const = default;
};

// The marks of a record read from the database. Texts that are not what
// record_set_marks writes are read leniently: any text in the revocation place makes
// the record revoked, an unknown reason is unspecified.
RecordMarks record_marks(const userdata& record);

// The marks of a record value as stored, read without decoding its certificate (only
// the length of its DER is read). None when the value is too short for its fields or
// does not start with a DER sequence; whether the certificate itself decodes is not
// checked.
std::optional<RecordMarks> record_marks_peek(const unsigned char* value, size_t size);

// Writes marks into the record's first four texts (the fifth text and the numbers are
// left as they are), so that db_put_records stores them.
void record_set_marks(userdata& record, const RecordMarks& marks);

// A time as the marks store it: "YYYYMMDDHHMMSSZ" (UTC, four-digit year, so every
// year to 9999 fits), and back; none when the text is not exactly that form.
std::string marks_time_text(int64_t seconds);
std::optional<int64_t> marks_time_parse(std::string_view text);

// The certificate's not-after in seconds since 1970 UTC; none when unreadable.
std::optional<int64_t> record_not_after(const userdata& record);

// Whether the record's certificate is live at now: neither revoked nor superseded, and
// not past its not-after (one that has not started yet is live: it will be). Only a
// live certificate holds its subject against a new one.
bool record_live(const userdata& record, int64_t now);
