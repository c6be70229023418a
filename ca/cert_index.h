// The compact index of the issued certificates: for every record, what the list and
// the finders need without decoding its certificate (the serial, the Name cell and its
// folded form for search, the validity, the marks, a hash of the subject, the texts of
// the Issued and Expires cells). It is kept inside the database file (ca/db_index.cpp)
// and rebuilt from the records whenever it is missing, stale or damaged: it is a copy,
// never the truth.
//
// Stored form: the entries are grouped into chunks by the first byte of their record's
// key (the serial's low byte), so that a change of one record rewrites one small chunk,
// and every chunk lists its entries in the database's walk order. A chunk:
//
//   "KIC2", the number of entries (4 bytes), the entries, a checksum (8 bytes)
//
// An entry: the serial (4 bytes, little-endian), flags (2 bytes), then what the flags
// say is there: not-before and not-after (seconds since 1970, each as its signed
// difference from the not-before of the entry before, and from its own not-before,
// folded to a number of 7-bit groups), the subject hash (8), the revocation time (8) and reason
// (1), the superseded time (8), the successor's serial (4); the Name cell and its folded form, each
// as the length it shares with the entry before (a number of 7-bit groups) and the rest (its length
// the same way, then its bytes); the Issued and Expires cells when they are not what
// their seconds give (a length and the bytes). Every number is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ca/cert_list.h"
#include "ca/database.h"
#include "ca/record_marks.h"

struct CertIndexEntry {
    int32_t serial = 0;
    // False for a record that does not read (it shows its serial only); the fields
    // below mean something only when it reads.
    bool readable = false;
    std::optional<int64_t> not_before;
    std::optional<int64_t> not_after;
    uint64_t subject_hash = 0;  // subject_hash of the certificate's subject
    RecordMarks marks;
    std::string subject;                // the Name cell
    std::optional<std::string> folded;  // cert_text_folded(subject)
    // The Issued and Expires cells: made from the seconds with " GMT" or without it
    // (cert_list_time_text_at), or kept as text when the seconds do not give them.
    enum class TimeCell : uint8_t { kGmt, kPlain, kText };
    TimeCell issued_form = TimeCell::kText;
    TimeCell expires_form = TimeCell::kText;
    std::string issued_text;  // for kText
    std::string expires_text;
};

// The Issued and Expires cells of an entry.
std::string cert_index_issued(const CertIndexEntry& entry);
std::string cert_index_expires(const CertIndexEntry& entry);

// What is known of the record of serial (null: it does not read), as cert_list_row
// reads it.
CertIndexEntry cert_index_entry(int32_t serial, const userdata* record);

// The row the list shows for the entry: the same as cert_list_row of its record.
CertListRow cert_index_row(const CertIndexEntry& entry);

// The chunk a serial's entry belongs to.
inline uint8_t cert_index_chunk_of(int32_t serial) {
    return static_cast<uint8_t>(static_cast<uint32_t>(serial) & 0xff);
}

// The stored form of one chunk's entries, which must be in walk order.
std::vector<unsigned char> cert_index_chunk_encode(const std::vector<CertIndexEntry>& entries);

// Reads a chunk, handing each entry to visit in turn (the entry is reused: copy what
// is kept). False when the chunk is damaged: wrong magic or checksum, a field running
// past its end, entries out of walk order or of another chunk than id, or a different
// count; what was visited before that must then be thrown away. visit returns false
// to stop early (the result is then true).
// Without texts, the entry's subject, folded form and time texts are left empty (for
// readers of dates, marks and hashes only, at less cost).
bool cert_index_chunk_decode(const unsigned char* data, size_t size, uint8_t id,
                             const std::function<bool(const CertIndexEntry&)>& visit,
                             bool texts = true);

// A checksum of bytes, quick enough for megabytes: what the chunks and the header
// carry against changes made by hand.
uint64_t cert_index_checksum(const unsigned char* data, size_t size);
