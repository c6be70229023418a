#include "ca/cert_list.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "ca/dn.h"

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

CertListRow make_row(int32_t serial, const std::optional<userdata>& record) {
    CertListRow row;
    row.serial = serial;
    row.cells[0] = cut(std::to_string(serial));
    if (!record) return row;
    X509* cert = record->certificate.get();
    row.cells[1] = cut(dn_oneline(X509_get_subject_name(cert)));
    row.cells[2] = cert_list_time_text(X509_get0_notBefore(cert));
    row.cells[3] = cert_list_time_text(X509_get0_notAfter(cert));
    return row;
}

}  // namespace

CertListRow cert_list_row(CertDatabase& db, int32_t serial) {
    // Names and dates only: the key is left undecoded, which is most of the cost.
    return make_row(serial, db_get_without_key(db, serial));
}

std::vector<CertListRow> cert_list_rows(CertDatabase& db) {
    // One pass over the file in walk order, then the walk backwards, as for the serials.
    std::vector<CertListRow> rows;
    db_walk_without_key(db, [&rows](int32_t serial, const std::optional<userdata>& record) {
        rows.push_back(make_row(serial, record));
        return 0;
    });
    std::reverse(rows.begin(), rows.end());
    return rows;
}
