// Finding certificates: each row's status at a given moment, the text match, and the
// expiry filters over certificates issued with validity periods of the test's choosing.
#include "ca/cert_find.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ca/clock.h"
#include "ca/database.h"
#include "ca/issue.h"
#include "test_util.h"
#include "x509/dn.h"

namespace {

using testutil::TempDir;

// Validity lengths and the rounding of days left are counted in whole multiples of these seconds.
constexpr int64_t kDay = 86400;
// 2030-06-15 12:00:00 UTC: "now" for the tables below.
constexpr int64_t kNow = 1907755200;

// Builds a row that carries only the two validity bounds, which is all the status cases below set;
// serial and cells keep their defaults.
CertListRow row_valid(std::optional<int64_t> not_before, std::optional<int64_t> not_after) {
    CertListRow row;
    row.not_before = not_before;
    row.not_after = not_after;
    return row;
}

// Fields go in the order match, expired, expiring days; with the defaults the search is by text
// alone.
CertFind finding(std::string match, bool expired = false,
                 std::optional<int64_t> expiring_days = std::nullopt) {
    return CertFind{std::move(match), expired, expiring_days};
}

// Keeps the rows' order, so comparing the result with an expected vector checks the order as well
// as the members.
std::vector<int32_t> serials_of(const std::vector<CertListRow>& rows) {
    std::vector<int32_t> serials;
    for (const CertListRow& row : rows) serials.push_back(row.serial);
    return serials;
}

}  // namespace

// Worked case: an end at kNow + 30 days + 1 second is 30 days and a second away, rounds up to 31
// days, and 31 is past the 30-day window, so the text is plain "valid".
TEST(CertStatus, DaysLeftAreRoundedUpAndBothEndsAreValid) {
    struct Case {
        std::optional<int64_t> not_before, not_after;
        const char* text;
        const char* why;
    };
    // The start lies 100 days back, so every case with it has begun and only the end decides the
    // text.
    const int64_t start = kNow - 100 * kDay;
    const Case cases[] = {
        {start, kNow + 31 * kDay, "valid", "31 days left"},
        {start, kNow + 30 * kDay + 1, "valid", "a second over 30 days rounds up to 31"},
        {start, kNow + 30 * kDay, "expires in 30 days", "exactly 30 days"},
        {start, kNow + 29 * kDay + 1, "expires in 30 days", "a second over 29 days"},
        {start, kNow + kDay + 1, "expires in 2 days", "a second over one day"},
        {start, kNow + kDay, "expires in 1 day", "exactly one day"},
        {start, kNow + 1, "expires in 1 day", "one second"},
        {start, kNow, "expires in 1 day", "its last second is still valid"},
        {start, kNow - 1, "expired", "a second after the end"},
        {kNow, kNow + 365 * kDay, "valid", "its first second"},
        {kNow + 1, kNow + 365 * kDay, "not yet valid", "starts in a second"},
        {std::nullopt, std::nullopt, "", "unreadable record"},
        {start, std::nullopt, "", "an end that is not a time"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, cert_status_text(cert_status(row_valid(c.not_before, c.not_after), kNow)))
            << c.why;
    }
    // An end five days less an hour away rounds up to 5 days left, and the state stays kValid
    // while the days are counted.
    const CertStatus soon = cert_status(row_valid(start, kNow + 5 * kDay - 3600), kNow);
    EXPECT_EQ(CertState::kValid, soon.state);
    EXPECT_EQ(5, soon.days_left);
    // An expired row reports no days left.
    EXPECT_EQ(0, cert_status(row_valid(start, kNow - 1), kNow).days_left);
}

TEST(CertFind, MatchIsOnSerialOrSubjectInAnyCaseOfAsciiLetters) {
    CertListRow row;
    row.serial = 256;
    // The subject cell holds non-ASCII bytes spelt as backslash-x text, and the last two cells are
    // dates, which the match skips.
    row.cells = {"256", "/C=EE/O=Firm/CN=Anna M\\xC3\\xA4gi", "Jan  1 00:00:00 2030 GMT",
                 "Jan  1 00:00:00 2031 GMT"};
    struct Case {
        const char* text;
        bool found;
        const char* why;
    };
    const Case cases[] = {
        {"", true, "empty text"},
        {"anna", true, "lower case"},
        {"ANNA M", true, "upper case"},
        {"cn=aNNa", true, "mixed case across the attribute name"},
        {"/C=EE/O=Firm/CN=Anna M\\xC3\\xA4gi", true, "the whole subject"},
        {"\\xc3\\xa4", true, "an escaped byte spelt in lower case"},
        {"M\xC3\xA4gi", false, "the UTF-8 letter itself: the subject holds it escaped"},
        {"25", true, "part of the serial"},
        {"256", true, "the serial"},
        {"2030", false, "the dates are not searched"},
        {"Bert", false, "another name"},
        {"/C=EE/O=Firm/CN=Anna M\\xC3\\xA4gi!", false, "longer than the subject"},
    };
    // Each text is searched in the one row; the reason is printed when a case fails.
    for (const Case& c : cases) EXPECT_EQ(c.found, cert_row_contains(row, c.text)) << c.why;
}

// Certificates issued with the clock set back or forward, so that at kNow they are
TEST(CertFind, MatchFoldsTheCaseOfNonAsciiLetters) {
    CertListRow row;
    row.serial = 7;
    // The subject holds real UTF-8 letters here, not escaped bytes, so case folding must work on
    // whole characters.
    row.cells = {"7", "/C=EE/O=Õun/CN=Jüri Šmidt/L=Αθήνα/OU=Москва", "", ""};
    struct Case {
        const char* text;
        bool found;
        const char* why;
    };
    const Case cases[] = {
        {"jüri", true, "Latin-1 letter, lower case"},
        {"JÜRI ŠMIDT", true, "Latin-1 and Latin Extended-A, upper case"},
        {"õun", true, "Estonian O with tilde"},
        {"ΑΘΉΝΑ", true, "Greek"},
        {"МОСКВА", true, "Cyrillic"},
        {"juri", false, "a letter without its diacritic is another letter"},
        {"Jüri X", false, "more than the name"},
        {"J\\xC3\\xBCri", false, "the escaped spelling of a name shown as UTF-8"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.found, cert_row_contains(row, c.text)) << c.why;
    // A byte that is not UTF-8 matches only the same byte.
    row.cells[1] = "/CN=J\\xFCrgen \xFC";
    EXPECT_TRUE(cert_row_contains(row, "\xFC"));
    EXPECT_TRUE(cert_row_contains(row, "\\xfc"));
    // A stray byte is compared as it is, so its Latin-1 upper-case form does not match it.
    EXPECT_FALSE(cert_row_contains(row, "\xDC"));
    EXPECT_FALSE(cert_row_contains(row, "ü"));
}

// expired, about to expire, valid or not yet valid.
class CertFindIssued : public ::testing::Test {
  protected:
    // One certificate to issue: start sets notBefore relative to kNow, days is the validity
    // length, and status is the expected text at kNow.
    struct Issued {
        int32_t serial;
        const char* subject;
        int64_t start;  // seconds from kNow
        long days;
        const char* status;  // at kNow
    };
    // Worked ends: serial 2 starts 360 days and an hour back and runs 365 days, so it ends 5 days
    // less an hour after kNow and rounds to 5; serial 5 ends exactly at kNow, its last valid
    // second; serial 6 ends one second earlier and is expired; serial 4 has 31 days left and so is
    // plain valid.
    static constexpr Issued kIssued[] = {
        {1, "/C=EE/O=Firm/CN=Anna Tamm", -400 * kDay, 365, "expired"},
        {2, "/C=EE/O=Firm/CN=Bert Kask", -360 * kDay - 3600, 365, "expires in 5 days"},
        {3, "/C=EE/O=Other/CN=Carl Saar", -335 * kDay, 365, "expires in 30 days"},
        {4, "/C=EE/O=Firm/CN=Dora Mets", -334 * kDay, 365, "valid"},
        {5, "/C=EE/O=Other/CN=Eva Puu", -365 * kDay, 365, "expires in 1 day"},
        {6, "/C=EE/O=Firm/CN=Ferdi Org", -365 * kDay - 1, 365, "expired"},
        {7, "/C=EE/O=Firm/CN=Gert Tulev", 10 * kDay, 30, "not yet valid"},
        {256, "/C=EE/O=Other/CN=anna lepp", -10 * kDay, 20, "expires in 10 days"},
    };

    // Each certificate is issued while a CaClockSetting holds the clock at kNow plus its start,
    // which is how notBefore lands where the tests expect it.
    void SetUp() override {
        // One key both signs and is certified; the tests only read names, serials and times.
        ossl::PKeyPtr key(EVP_RSA_gen(512));
        ASSERT_TRUE(key);
        ossl::X509NamePtr issuer = dn_parse("/C=EE/O=Firm/CN=Test CA");
        // The database is filled once per test, and rows are listed only after every certificate
        // is stored.
        ASSERT_EQ(0, db_open(db, dir.path("ca.db")));
        for (const Issued& i : kIssued) {
            CaClockSetting clock(kNow + i.start);
            ossl::X509NamePtr subject = dn_parse(i.subject);
            ossl::X509Ptr cert =
                cert_issue(key.get(), key.get(), subject.get(), issuer.get(), i.days, i.serial);
            ASSERT_TRUE(cert) << i.subject;
            ASSERT_EQ(0, db_put(db, i.serial, cert.get()));
        }
        rows = cert_list_rows(db);
    }

    TempDir dir;
    CertDatabase db;
    std::vector<CertListRow> rows;
};

TEST_F(CertFindIssued, RowsCarryTheirValidityAndStatus) {
    // The list's order: the reverse of the walk, where 256 comes before 1.
    ASSERT_EQ((std::vector<int32_t>{7, 6, 5, 4, 3, 2, 1, 256}), serials_of(rows));
    // Each issued certificate is looked up by serial in the listed rows, so a missing row fails
    // before its fields are read.
    for (const Issued& i : kIssued) {
        SCOPED_TRACE(i.subject);
        const CertListRow* row = nullptr;
        for (const CertListRow& r : rows)
            if (r.serial == i.serial) row = &r;
        ASSERT_TRUE(row);
        EXPECT_EQ(i.subject, row->cells[1]);
        EXPECT_EQ(kNow + i.start, row->not_before);
        EXPECT_EQ(kNow + i.start + i.days * kDay, row->not_after);
        EXPECT_EQ(i.status, cert_status_text(cert_status(*row, kNow)));
    }
}

// The list filter and the single-row predicate must agree on every row, and the filtered list
// keeps the list order.
TEST_F(CertFindIssued, FiltersKeepTheListOrder) {
    struct Case {
        CertFind find;
        std::vector<int32_t> serials;
        const char* why;
    };
    // The expired and expiring filters combine as either one, as in {6, 5, 2, 1}; a text and a
    // filter must both hold, so "anna" within 30 days drops serial 1, which is expired.
    const Case cases[] = {
        {finding(""), {7, 6, 5, 4, 3, 2, 1, 256}, "nothing asked: every row"},
        {finding("anna"), {1, 256}, "a name in either case"},
        {finding("O=OTHER"), {5, 3, 256}, "an organization"},
        {finding("25"), {256}, "part of a serial"},
        {finding("nobody"), {}, "no such text"},
        {finding("", true), {6, 1}, "expired"},
        {finding("", false, 30), {5, 3, 2, 256}, "valid and ending within 30 days"},
        {finding("", false, 5), {5, 2}, "within 5 days: 5 days less an hour is 5"},
        {finding("", false, 1), {5}, "within a day: ends this very second"},
        {finding("", false, 365), {5, 4, 3, 2, 256}, "a year: never the expired or not yet valid"},
        {finding("", true, 5), {6, 5, 2, 1}, "expired or ending within 5 days"},
        {finding("firm", true), {6, 1}, "a text and expired"},
        {finding("other", false, 30), {5, 3, 256}, "a text and expiring"},
        {finding("anna", false, 30), {256}, "a text and expiring, one of two"},
    };
    // Checks the filtered list first, then that cert_find_accepts gives the same answer for every
    // row, listed or not.
    for (const Case& c : cases) {
        EXPECT_EQ(c.serials, serials_of(cert_find_rows(rows, c.find, kNow))) << c.why;
        for (const CertListRow& row : rows) {
            const bool listed =
                std::find(c.serials.begin(), c.serials.end(), row.serial) != c.serials.end();
            EXPECT_EQ(listed, cert_find_accepts(c.find, row, kNow)) << c.why << " " << row.serial;
        }
    }
}

// Both encodings convert to signed seconds since the epoch, so "19691231235959Z" gives -1, and a
// bad month or a short value gives no result.
TEST(CertListTimeSeconds, ReadsBothEncodings) {
    struct Case {
        int type;
        const char* stored;
        std::optional<int64_t> seconds;
    };
    const Case cases[] = {
        {V_ASN1_UTCTIME, "700101000000Z", 0},
        {V_ASN1_UTCTIME, "240305090700Z", 1709629620},
        {V_ASN1_UTCTIME, "2403050907Z", 1709629620},   // no seconds
        {V_ASN1_UTCTIME, "000229120000Z", 951825600},  // a leap day
        {V_ASN1_UTCTIME, "491231235959Z", 2524607999},
        {V_ASN1_UTCTIME, "691111111111Z", 3151393871},  // below 70: 20xx, as shown
        {V_ASN1_GENERALIZEDTIME, "20510101000000Z", 2556144000},
        {V_ASN1_GENERALIZEDTIME, "19691231235959Z", -1},
        {V_ASN1_GENERALIZEDTIME, "99991231235959Z", 253402300799},
        {V_ASN1_UTCTIME, "241305090700Z", std::nullopt},  // month 13
        {V_ASN1_UTCTIME, "24030509Z", std::nullopt},      // too short
    };
    for (const Case& c : cases) {
        // The time is built as a bare string of the chosen type and its bytes are set directly,
        // with -1 taking the length from the terminating zero, so the malformed values reach the
        // reader unchecked.
        std::unique_ptr<ASN1_TIME, ossl::Deleter<ASN1_TIME_free>> time(
            ASN1_STRING_type_new(c.type));
        ASSERT_TRUE(time);
        ASSERT_EQ(1, ASN1_STRING_set(time.get(), c.stored, -1));
        EXPECT_EQ(c.seconds, cert_list_time_seconds(time.get())) << c.stored;
    }
}
