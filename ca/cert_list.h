// What the issued-certificate list shows, for every front: the rows in display order
// and the text of each cell. No GUI here.
#pragma once

#include <openssl/asn1.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ca/database.h"
#include "ca/record_marks.h"

inline constexpr int kCertListColumnCount = 4;
// Cell texts longer than this are cut.
inline constexpr size_t kCertListCellMax = 199;

struct CertListColumn {
    const char* title;
    int default_width;  // pixels
};

// "Serial", "Name", "Issued", "Expires", in column order.
extern const std::array<CertListColumn, kCertListColumnCount> kCertListColumns;

struct CertListRow {
    int32_t serial = 0;
    // Serial, subject, not-before, not-after. The serial cell is always filled; the
    // others are empty when the record is missing or unreadable.
    std::array<std::string, kCertListColumnCount> cells;
    // The certificate's validity in seconds since 1970 UTC, read with the cells so
    // that its status costs no second decoding (cert_find.h). None when the record is
    // missing or unreadable, or the stored text is not a time.
    std::optional<int64_t> not_before;
    std::optional<int64_t> not_after;
    // Revoked or superseded since it was issued (empty when unreadable).
    RecordMarks marks;
};

// The serials of every record in display order, top row first: the reverse of the
// database walk. Empty when the database is closed.
std::vector<int32_t> cert_list_serials(CertDatabase& db);

// The same serials a screenful at a time, for a list that shows its top rows before
// the whole database was walked: the next max of them in display order. Serials
// recorded after the walk began may or may not come (see db_walk_back).
using CertListWalk = DbBackWalk;
std::vector<int32_t> cert_list_serials_from_end(CertDatabase& db, CertListWalk& walk, size_t max);

// The cells of the row for serial, read from the database.
CertListRow cert_list_row(CertDatabase& db, int32_t serial);

// The row of serial for its record as read from the database (null: unreadable).
CertListRow cert_list_row_of(int32_t serial, const userdata* record);

// Every row, in display order.
std::vector<CertListRow> cert_list_rows(CertDatabase& db);

// A certificate time as the list shows it: "Mon dd hh:mm:ss yyyy", " GMT" appended
// when the time is marked universal, e.g. "Mar  5 09:07:00 2024 GMT". Seconds absent
// from the stored time print as 00; two-digit years below 70 are 20xx. Empty when the
// stored text is not a time.
std::string cert_list_time_text(const ASN1_TIME* time);

// The text cert_list_time_text gives a time of these seconds (as
// cert_list_time_seconds reads them), " GMT" appended when gmt. For a stored time
// whose day, hour, minute and second are in their ranges, the same text as
// cert_list_time_text of the stored time.
std::string cert_list_time_text_at(int64_t seconds, bool gmt);

// The same time as seconds since 1970-01-01 00:00:00 UTC, read the same way: a time
// not marked universal is taken as universal too. None when not a time.
std::optional<int64_t> cert_list_time_seconds(const ASN1_TIME* time);
