// Finding certificates in the issued-certificate list: the status of each row at a
// given moment, and the filters that pick rows by text and by expiry. Every front
// uses these rules (the command line's list, the desktop list's filter field and its
// expiry marks). No GUI here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ca/cert_list.h"

// Title of the status column that fronts show beside the list's columns.
inline constexpr const char* kCertStatusTitle = "Status";

// A valid certificate that ends within this many days says so in its status.
inline constexpr int64_t kCertExpiringSoonDays = 30;

enum class CertState {
    kUnknown,      // record unreadable, or a validity time that is not a time
    kNotYetValid,  // now is before not-before
    kValid,        // not-before <= now <= not-after: both ends are inside
    kExpired,      // now is after not-after
    kRevoked,      // marked revoked, whatever its dates
    kSuperseded,   // renewed (and not revoked), whatever its dates
};

struct CertStatus {
    CertState state = CertState::kUnknown;
    // For kValid: the time left until not-after in whole days, rounded up, so a
    // certificate in its last 24 hours has 1 day left; never 0 while valid (its very
    // last second counts as 1 too). 0 in the other states.
    int64_t days_left = 0;
};

// The row's status at now, in seconds since 1970-01-01 00:00:00 UTC.
CertStatus cert_status(const CertListRow& row, int64_t now);
// The same from a row's validity and marks alone.
CertStatus cert_status_of(std::optional<int64_t> not_before, std::optional<int64_t> not_after,
                          const RecordMarks& marks, int64_t now);

// The status as the list shows it: "valid", "expires in N days" when at most
// kCertExpiringSoonDays are left ("expires in 1 day" for one), "expired",
// "not yet valid", "revoked", "superseded", and "" when unknown, like the other cells of an
// unreadable record.
std::string cert_status_text(const CertStatus& status);

// Whether the row's serial cell or subject cell contains text, without regard to the
// case of letters: A-Z, and the Latin, Greek and Cyrillic letters of UTF-8 names (so
// "jüri" finds "Jüri"). Other characters must be equal; a byte of a name that is not
// UTF-8 stays written as \xHH in the cell, which the text matches when it spells it
// out. An empty text is in every row.
bool cert_row_contains(const CertListRow& row, std::string_view text);

// text with its letters folded as cert_row_contains compares them, in UTF-8; none when
// text is not well-formed UTF-8 (its bytes are then compared as the row's are, and no
// folded form stands for them). For well-formed texts, cert_row_contains finds needle
// in a cell exactly when the folded needle is a part of the folded cell.
std::optional<std::string> cert_text_folded(std::string_view text);

// What cert_find_accepts looks at, without a row: the serial, the subject cell and
// its folded form (none when not well-formed), the validity and the marks.
struct CertFindFields {
    int32_t serial = 0;
    std::string_view subject;
    std::optional<std::string_view> folded_subject;
    std::optional<int64_t> not_before;
    std::optional<int64_t> not_after;
    const RecordMarks* marks = nullptr;
};

// What to look for. A row is found when it contains match (cert_row_contains) and,
// when any state is asked for, is in any of them: expired ones, valid ones with at
// most expiring_days left (days_left of cert_status, so exactly those whose status
// reads "expires in N days" with N <= expiring_days), revoked ones, valid ones.
struct CertFind {
    std::string match;
    bool expired = false;
    std::optional<int64_t> expiring_days;
    bool revoked = false;  // revoked ones
    bool valid = false;    // valid ones, expiring or not
};

bool cert_find_accepts(const CertFind& find, const CertListRow& row, int64_t now);

// The fields of a row of the records' index (ca/cert_index.h), valid while it is.
CertFindFields cert_find_fields(const struct CertIndexEntry& entry);

// The same decision from the fields alone, for many rows with one search: make the
// search once (cert_find_prepare), then ask it of each row. Decides exactly as
// cert_find_accepts does on the row those fields come from.
struct CertFindPrepared {
    CertFind find;
    std::optional<std::string> folded_match;  // none when the match is not well-formed
    bool serial_like = false;                 // only digits and '-': may be in a serial
};
CertFindPrepared cert_find_prepare(const CertFind& find);
bool cert_find_accepts(const CertFindPrepared& find, const CertFindFields& fields, int64_t now);

// The rows found, in the order given (the list's display order stays as it was).
std::vector<CertListRow> cert_find_rows(std::vector<CertListRow> rows, const CertFind& find,
                                        int64_t now);

// The rows of the database that find accepts, in display order, the same as
// cert_find_rows over cert_list_rows: picked through the records' index
// (db_index_scan), then each made from its record. Should a record not bear out what
// the index says of it, every record is read instead.
std::vector<CertListRow> cert_find_in_database(CertDatabase& db, const CertFind& find, int64_t now);
