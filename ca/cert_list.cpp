#include "ca/cert_list.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "x509/dn.h"

const std::array<CertListColumn, kCertListColumnCount> kCertListColumns = {{
    {"Serial", 40},
    {"Name", 110},
    {"Issued", 80},
    {"Expires", 80},
}};

namespace {

std::string cut(std::string text) {
    if (text.size() <= kCertListCellMax) return text;
    // Not inside a character: back over the continuation bytes of the one cut.
    size_t size = kCertListCellMax;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xc0) == 0x80) --size;
    text.resize(size);
    return text;
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

int two_digits(const unsigned char* p) {
    return (p[0] - '0') * 10 + (p[1] - '0');
}

struct TimeFields {
    int year, month, day, hour, minute, second;
    bool gmt;
};

std::optional<TimeFields> time_fields(const ASN1_TIME* time) {
    if (!time) return std::nullopt;
    const unsigned char* v = ASN1_STRING_get0_data(time);
    const int length = ASN1_STRING_length(time);
    if (!v || length <= 0) return std::nullopt;

    // UTCTime carries a two-digit year, GeneralizedTime a four-digit one; the rest
    // is the same: MMDDHHMM, then optional seconds.
    const int year_digits = ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME ? 4 : 2;
    const int fixed = year_digits + 8;
    if (length < fixed) return std::nullopt;
    for (int i = 0; i < fixed; ++i) {
        if (!is_digit(v[i])) return std::nullopt;
    }
    TimeFields f{};
    if (year_digits == 4) {
        f.year = two_digits(v) * 100 + two_digits(v + 2);
    } else {
        f.year = two_digits(v);
        f.year += f.year < 70 ? 2000 : 1900;
    }
    const unsigned char* p = v + year_digits;
    f.month = two_digits(p);
    if (f.month < 1 || f.month > 12) return std::nullopt;
    f.day = two_digits(p + 2);
    f.hour = two_digits(p + 4);
    f.minute = two_digits(p + 6);
    if (length >= fixed + 2 && is_digit(v[fixed]) && is_digit(v[fixed + 1])) {
        f.second = two_digits(v + fixed);
    }
    f.gmt = v[length - 1] == 'Z';
    return f;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar. By hand
// rather than timegm: no time zone to consult, and it is called twice a row.
int64_t days_from_civil(int64_t year, int month, int day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

std::string time_text(const TimeFields& f) {
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d %d%s", kMonths[f.month - 1], f.day,
                  f.hour, f.minute, f.second, f.year, f.gmt ? " GMT" : "");
    return cut(text);
}

// The date of a day counted from 1970-01-01: the inverse of days_from_civil.
void civil_from_days(int64_t days, TimeFields& f) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t mp = (5 * day_of_year + 2) / 153;
    f.day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
    f.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    f.year = static_cast<int>(year_of_era + era * 400 + (f.month <= 2));
}

}  // namespace

std::string cert_list_time_text(const ASN1_TIME* time) {
    const std::optional<TimeFields> f = time_fields(time);
    if (!f) return {};
    return time_text(*f);
}

std::string cert_list_time_text_at(int64_t seconds, bool gmt) {
    TimeFields f{};
    const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const int64_t rest = seconds - days * 86400;
    civil_from_days(days, f);
    f.hour = static_cast<int>(rest / 3600);
    f.minute = static_cast<int>(rest / 60 % 60);
    f.second = static_cast<int>(rest % 60);
    f.gmt = gmt;
    return time_text(f);
}

std::optional<int64_t> cert_list_time_seconds(const ASN1_TIME* time) {
    const std::optional<TimeFields> f = time_fields(time);
    if (!f) return std::nullopt;
    return days_from_civil(f->year, f->month, f->day) * 86400 + f->hour * 3600 + f->minute * 60 +
           f->second;
}

std::vector<int32_t> cert_list_serials(CertDatabase& db) {
    std::vector<int32_t> serials;
    db_walk(db, [&](int32_t serial) {
        serials.push_back(serial);
        return 0;
    });
    // Every row goes in at the top, so the list shows the walk backwards.
    std::reverse(serials.begin(), serials.end());
    return serials;
}

std::vector<int32_t> cert_list_serials_from_end(CertDatabase& db, CertListWalk& walk, size_t max) {
    return db_walk_back(db, walk, max);
}

namespace {

// The texts of columns 1 to 3 of a readable record.
std::array<std::string, 3> record_cells(const userdata& record) {
    X509* cert = record.certificate.get();
    // Shown with its UTF-8 names as characters; what the filter looks in too.
    return {cut(utf8_unescaped(dn_oneline(X509_get_subject_name(cert)))),
            cert_list_time_text(X509_get0_notBefore(cert)),
            cert_list_time_text(X509_get0_notAfter(cert))};
}

struct Validity {
    std::optional<int64_t> not_before;
    std::optional<int64_t> not_after;
};

Validity record_validity(const userdata& record) {
    X509* cert = record.certificate.get();
    return {cert_list_time_seconds(X509_get0_notBefore(cert)),
            cert_list_time_seconds(X509_get0_notAfter(cert))};
}

CertListRow make_row(int32_t serial, const userdata* record) {
    CertListRow row;
    row.serial = serial;
    row.cells[0] = cut(std::to_string(serial));
    if (!record) return row;
    std::array<std::string, 3> cells = record_cells(*record);
    for (size_t i = 0; i < cells.size(); ++i) row.cells[i + 1] = std::move(cells[i]);
    const Validity validity = record_validity(*record);
    row.not_before = validity.not_before;
    row.not_after = validity.not_after;
    row.marks = record_marks(*record);
    return row;
}

}  // namespace

CertListRow cert_list_row(CertDatabase& db, int32_t serial) {
    // Names and dates only: the key is left undecoded, which is most of the cost.
    const std::optional<userdata> record = db_get_without_key(db, serial);
    return make_row(serial, record ? &*record : nullptr);
}

CertListRow cert_list_row_of(int32_t serial, const userdata* record) {
    return make_row(serial, record);
}

std::vector<CertListRow> cert_list_rows(CertDatabase& db) {
    // One pass over the file in walk order; the rows are then made in the reverse of
    // it, as for the serials. The texts are gathered into one buffer during the pass
    // and turned into rows only after it: rows made between the library's many
    // short-lived allocations for each certificate would leave the heap full of small
    // holes, and every allocation got slower the more rows there were.
    struct Gathered {
        int32_t serial;
        bool readable;
        size_t offset;
        std::array<size_t, 3> length;
        Validity validity;
        RecordMarks marks;
    };
    std::vector<Gathered> gathered;
    std::string texts;
    db_walk_without_key(db, [&](int32_t serial, const std::optional<userdata>& record) {
        Gathered g{serial, record.has_value(), texts.size(), {}, {}, {}};
        if (record) {
            g.validity = record_validity(*record);
            g.marks = record_marks(*record);
            const std::array<std::string, 3> cells = record_cells(*record);
            for (size_t i = 0; i < cells.size(); ++i) {
                g.length[i] = cells[i].size();
                texts += cells[i];
            }
        }
        gathered.push_back(g);
        return 0;
    });
    std::vector<CertListRow> rows;
    rows.reserve(gathered.size());
    for (auto it = gathered.rbegin(); it != gathered.rend(); ++it) {
        CertListRow& row = rows.emplace_back();
        row.serial = it->serial;
        row.cells[0] = cut(std::to_string(it->serial));
        if (!it->readable) continue;
        row.not_before = it->validity.not_before;
        row.not_after = it->validity.not_after;
        row.marks = it->marks;
        size_t pos = it->offset;
        for (size_t i = 0; i < it->length.size(); ++i) {
            row.cells[i + 1].assign(texts, pos, it->length[i]);
            pos += it->length[i];
        }
    }
    return rows;
}
