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
    if (text.size() > kCertListCellMax) text.resize(kCertListCellMax);
    return text;
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

int two_digits(const unsigned char* p) {
    return (p[0] - '0') * 10 + (p[1] - '0');
}

}  // namespace

std::string cert_list_time_text(const ASN1_TIME* time) {
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!time) return {};
    const unsigned char* v = ASN1_STRING_get0_data(time);
    const int length = ASN1_STRING_length(time);
    if (!v || length <= 0) return {};

    // UTCTime carries a two-digit year, GeneralizedTime a four-digit one; the rest
    // is the same: MMDDHHMM, then optional seconds.
    const int year_digits = ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME ? 4 : 2;
    const int fixed = year_digits + 8;
    if (length < fixed) return {};
    for (int i = 0; i < fixed; ++i) {
        if (!is_digit(v[i])) return {};
    }
    int year;
    if (year_digits == 4) {
        year = two_digits(v) * 100 + two_digits(v + 2);
    } else {
        year = two_digits(v);
        year += year < 70 ? 2000 : 1900;
    }
    const unsigned char* p = v + year_digits;
    const int month = two_digits(p);
    if (month < 1 || month > 12) return {};
    const int day = two_digits(p + 2);
    const int hour = two_digits(p + 4);
    const int minute = two_digits(p + 6);
    int second = 0;
    if (length >= fixed + 2 && is_digit(v[fixed]) && is_digit(v[fixed + 1])) {
        second = two_digits(v + fixed);
    }
    const bool gmt = v[length - 1] == 'Z';

    char text[64];
    std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d %d%s", kMonths[month - 1], day, hour,
                  minute, second, year, gmt ? " GMT" : "");
    return cut(text);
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

namespace {

// The texts of columns 1 to 3 of a readable record.
std::array<std::string, 3> record_cells(const userdata& record) {
    X509* cert = record.certificate.get();
    return {cut(dn_oneline(X509_get_subject_name(cert))),
            cert_list_time_text(X509_get0_notBefore(cert)),
            cert_list_time_text(X509_get0_notAfter(cert))};
}

CertListRow make_row(int32_t serial, const std::optional<userdata>& record) {
    CertListRow row;
    row.serial = serial;
    row.cells[0] = cut(std::to_string(serial));
    if (!record) return row;
    std::array<std::string, 3> cells = record_cells(*record);
    for (size_t i = 0; i < cells.size(); ++i) row.cells[i + 1] = std::move(cells[i]);
    return row;
}

}  // namespace

CertListRow cert_list_row(CertDatabase& db, int32_t serial) {
    // Names and dates only: the key is left undecoded, which is most of the cost.
    return make_row(serial, db_get_without_key(db, serial));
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
    };
    std::vector<Gathered> gathered;
    std::string texts;
    db_walk_without_key(db, [&](int32_t serial, const std::optional<userdata>& record) {
        Gathered g{serial, record.has_value(), texts.size(), {}};
        if (record) {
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
        size_t pos = it->offset;
        for (size_t i = 0; i < it->length.size(); ++i) {
            row.cells[i + 1].assign(texts, pos, it->length[i]);
            pos += it->length[i];
        }
    }
    return rows;
}
