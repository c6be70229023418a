// Issuing certificates: the certificate construction, creating a user with the .telvo
// file, certifying a request, and the wizards' initial values and page checks.
#include "ca/issue.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ca/ca_document.h"
#include "ca/ca_document_fields.h"
#include "ca/cert_list.h"
#include "ca/certify.h"
#include "ca/clock.h"
#include "ca/database.h"
#include "ca/new_user.h"
#include "forms/error_detail.h"
#include "store/conf.h"
#include "store/objects.h"
#include "store/secure_file.h"
#include "store/sessions.h"
#include "test_util.h"
#include "x509/dn.h"

namespace fs = std::filesystem;
using testutil::TempDir;

namespace {

// Shared secrets and subject: make_ca encrypts the CA key with kCaPassword, user_request seals
// each user file with kUserPassword, and every later read or key decode must pass the same text
// back.
constexpr const char* kCaPassword = "ca-password";
constexpr const char* kUserPassword = "user-password";
constexpr const char* kCaSubject = "/C=EE/O=Test Firm/CN=Test CA";

// A named, saved CA with a 512-bit key, so the tests stay fast.
void make_ca(const TempDir& dir, CaDocument& doc) {
    // The CA gets a 512-bit key and 365 days; TimesComeFromTheClock expects exactly those 365 days
    // between the CA certificate's two times.
    ASSERT_EQ(1, ca_create(doc, kCaPassword, "512", kCaSubject, "365", nullptr))
        << sink_text(doc.errors());
    // Saving gives the document the path that the failure cases build their forbidden outputs from
    // (the file itself, ".db", ".tmp", ".lock"). It also clears the modified flag, so any later
    // set flag comes from an issue.
    ASSERT_EQ(1, ca_write_as(doc, dir.path("test.ca"))) << sink_text(doc.errors());
    ASSERT_FALSE(ca_is_modified(doc));
}

// Builds a request that passes every page check. The common name fills both the CN and the file
// name, so the default writes <dir>/Anna.telvo, which the failure tests look for by that name. No
// session place is filled, so nothing but key and certificate is copied unless a test sets
// r.sessions.
NewUserRequest user_request(const TempDir& dir, const std::string& common = "Anna") {
    NewUserRequest r;
    r.keyLength = "512";
    r.password = kUserPassword;
    r.passwordCheck = kUserPassword;
    r.subject = "/C=EE/O=Test Firm/CN=" + common;
    r.validity = "30";
    r.outputFile = dir.path(common + ".telvo");
    return r;
}

// Only name and root vary between calls. The root decides which root certificate, if any, the
// user's file must carry for that session.
void add_session(Configuration* conf, const std::string& name, const std::string& root) {
    SessionRecord s;
    s.name = name;
    s.port = "8080";
    s.server = "gw.example.org";
    s.serverport = "443";
    s.cert = "certificate";
    s.key = "key";
    s.root = root;
    s.multicall = 1;
    s.sslmode = 100;
    ASSERT_EQ(1, session_write(conf, s));
}

// Yields an empty pointer when the file cannot be opened or holds no PEM certificate, so callers
// check the result before using it.
ossl::X509Ptr read_pem_cert(const std::string& path) {
    ossl::BioPtr in(BIO_new_file(path.c_str(), "r"));
    return ossl::X509Ptr(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

void write_pem_cert(const std::string& path, X509* cert) {
    // "w" truncates, so a second call with the same path replaces the earlier certificate.
    ossl::BioPtr out(BIO_new_file(path.c_str(), "w"));
    ASSERT_TRUE(out);
    ASSERT_EQ(1, PEM_write_bio_X509(out.get(), cert));
}

// Names come back in the configuration's own section order; callers that do not care about order
// load them into a std::set.
std::vector<std::string> section_names(const Configuration& conf) {
    std::vector<std::string> names;
    for (const auto& s : conf.sections()) names.push_back(s.name);
    return names;
}

// An absent section gives an empty vector, which compares equal to "no entries".
std::vector<std::string> entry_names(const Configuration& conf, const char* section) {
    std::vector<std::string> names;
    if (const ConfEntryList* list = CONF_section(&conf, section))
        for (const auto& e : *list) names.push_back(e.name);
    return names;
}

std::string serialnr(const CaDocument& doc) {
    // "(absent)" cannot be mistaken for a stored number, so a before/after comparison also catches
    // the field being deleted or created.
    const char* v = CONF_value(doc.block().config.get(), "userdefaults", "serialnr");
    return v ? v : "(absent)";
}

long serial_of(X509* cert) {
    // ASN1_INTEGER_get returns a long; every serial used here (0, 1, -5, INT32_MAX) fits in one.
    return ASN1_INTEGER_get(X509_get0_serialNumber(cert));
}

// Seconds from not-before to not-after.
long long validity_seconds(X509* cert) {
    int days = 0, secs = 0;
    // If ASN1_TIME_diff fails, the EXPECT records it and the zero-initialised parts give 0.
    // Example: 30 days and 0 seconds gives 30 * 86400 = 2592000.
    EXPECT_EQ(1, ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)));
    return days * 86400LL + secs;
}

// What `openssl verify` says of cert against the CA certificate (MD5 and small keys
// allowed).
bool openssl_verifies(const TempDir& dir, X509* ca, X509* cert) {
    // Both files are rewritten on every call, so one directory serves repeated checks.
    write_pem_cert(dir.path("verify-ca.pem"), ca);
    write_pem_cert(dir.path("verify-cert.pem"), cert);
    // "-auth_level 0" lets the 512-bit keys and MD5 signatures through the security level. All
    // output is thrown away, so only the exit status, 0 on a successful verify, decides the
    // result.
    std::string cmd = "openssl verify -auth_level 0 -CAfile " + dir.path("verify-ca.pem") + " " +
                      dir.path("verify-cert.pem") + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The state a failed issue must leave unchanged.
struct CaState {
    // The "serialnr" text as returned by serialnr(), "(absent)" included.
    std::string serialnr;
    // Every serial db_walk reports, in the order it reports them, so a comparison catches added,
    // removed or reordered records.
    std::vector<int32_t> serials;
    // The document's modified flag as the block holds it.
    int modified;
};

CaState state_of(CaDocument& doc) {
    CaState s{serialnr(doc), {}, doc.block().modified};
    // The callback returns 0 after recording each serial.
    db_walk(doc.database(), [&s](int32_t serial) {
        s.serials.push_back(serial);
        return 0;
    });
    return s;
}

// text with every "<dir>" replaced by the directory's path.
std::string with_dir(std::string text, const TempDir& dir) {
    // 5 is the length of "<dir>". Every search restarts from the front, so every marker is
    // replaced: "<dir>/test.ca" becomes the temporary directory's path followed by "/test.ca".
    for (size_t at; (at = text.find("<dir>")) != std::string::npos;) text.replace(at, 5, dir.dir());
    return text;
}

// The names in a directory, sorted.
std::vector<std::string> dir_entries(const TempDir& dir) {
    std::vector<std::string> names;
    // Only the file name is kept, and sorting removes any dependence on the order the directory is
    // listed in.
    for (const auto& e : fs::directory_iterator(dir.dir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Certifies the fixture good.req for 10 days into <dir>/anna.crt, as the certify
// command does after its pages; values and request keep what was read.
void certify_good_request(const TempDir& dir, CaDocument& doc, CertifyRequest& values,
                          ossl::X509ReqPtr& request) {
    // certify_initial fills the name fields and the request text from the request file and hands
    // back the parsed request. The two fields set afterwards must be in place before
    // certify_check, which must return no refusal before user_certify is called with the parsed
    // request.
    ASSERT_EQ(1, certify_initial(doc, testutil::fixture("requests/good.req"), values, &request))
        << sink_text(doc.errors());
    values.validity = "10";
    values.outputFile = dir.path("anna.crt");
    ASSERT_FALSE(certify_check(values));
    ASSERT_EQ(1, user_certify(doc, request.get(), values)) << sink_text(doc.errors());
}

void expect_same_state(CaDocument& doc, const CaState& before) {
    // The three parts are compared separately so a failure names the one that changed.
    CaState after = state_of(doc);
    EXPECT_EQ(before.serialnr, after.serialnr);
    EXPECT_EQ(before.serials, after.serials);
    EXPECT_EQ(before.modified, after.modified);
}

}  // namespace

// ---------------------------------------------------------------------------
// cert_issue

TEST(Issue, CertificateFields) {
    // cert_issue is called directly with the CA's own key and name, and every field of the result
    // is checked against what was passed in.
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    ossl::PKeyPtr ca_key = issue_ca_key(doc);
    ossl::X509Ptr ca_cert = issue_ca_cert(doc);
    ASSERT_TRUE(ca_key && ca_cert);
    ossl::X509NamePtr subject = dn_parse("/C=EE/CN=Anna");

    struct Case {
        int32_t serial;
        long days;
    };
    // Serials as "serialnr" may hold them; validities either side of 2050, where
    // certificate times change their encoding.
    for (Case c : {Case{0, 1}, Case{1, 365}, Case{-5, 30}, Case{INT32_MAX, 30000}}) {
        SCOPED_TRACE(c.serial);
        // The same CA key is passed for both key arguments, and the issuer name is the CA
        // certificate's subject, so the result must verify against the CA certificate's public
        // key.
        ossl::X509Ptr cert = cert_issue(ca_key.get(), ca_key.get(), subject.get(),
                                        X509_get_subject_name(ca_cert.get()), c.days, c.serial);
        ASSERT_TRUE(cert);
        // X509_get_version counts from 0, so 0 is a version 1 certificate, which carries no
        // extensions.
        EXPECT_EQ(0, X509_get_version(cert.get()));  // version 1
        EXPECT_EQ(0, X509_get_ext_count(cert.get()));
        EXPECT_EQ(c.serial, serial_of(cert.get()));
        EXPECT_EQ(0, X509_NAME_cmp(X509_get_issuer_name(cert.get()),
                                   X509_get_subject_name(ca_cert.get())));
        EXPECT_EQ(0, X509_NAME_cmp(X509_get_subject_name(cert.get()), subject.get()));
        EXPECT_EQ(NID_md5WithRSAEncryption, X509_get_signature_nid(cert.get()));
        // The span must be exact to the second: 365 days must give 31536000 seconds and 30000 days
        // 2592000000, which needs the 64-bit product.
        EXPECT_EQ(c.days * 86400LL, validity_seconds(cert.get()));
        EXPECT_EQ(1, X509_verify(cert.get(), X509_get0_pubkey(ca_cert.get())));
    }
}

TEST(Issue, RefusesValiditiesOutOfRange) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    ossl::PKeyPtr key = issue_ca_key(doc);
    ossl::X509NamePtr name = dn_parse("/C=EE/CN=Anna");
    // Now until 9999-12-31 is under 3 million days.
    for (long days : {0L, -1L, 3000000L, LONG_MAX}) {
        // 0 and -1 fail at the low end; 3000000 and LONG_MAX pass the last day the comment names.
        // Each refusal comes back as an empty pointer.
        EXPECT_FALSE(cert_issue(key.get(), key.get(), name.get(), name.get(), days, 1)) << days;
    }
}

TEST(Issue, TimesComeFromTheClock) {
    ossl::X509NamePtr name = dn_parse("/C=EE/CN=Anna");

    // Either side of 2050, where the encoding changes.
    for (time_t at : {time_t{1000000000}, time_t{2524607999}, time_t{2524608000}}) {
        SCOPED_TRACE(at);
        // While this object lives, ca_clock_now returns `at`; make_ca runs inside its scope, so
        // the CA certificate is dated by it too.
        CaClockSetting clock(at);
        EXPECT_EQ(at, ca_clock_now());
        TempDir dir;
        CaDocument doc;
        make_ca(dir, doc);
        ossl::PKeyPtr key = issue_ca_key(doc);
        ossl::X509Ptr ca_cert = issue_ca_cert(doc);
        ASSERT_TRUE(key && ca_cert);
        ossl::X509Ptr issued = cert_issue(key.get(), key.get(), name.get(), name.get(), 10, 1);

        CertifyRequest values;
        ossl::X509ReqPtr request;
        // The certify path is run under the same clock, so all three ways of making a certificate
        // are covered.
        ASSERT_NO_FATAL_FAILURE(certify_good_request(dir, doc, values, request));
        ossl::X509Ptr certified = read_pem_cert(values.outputFile);

        struct Made {
            X509* cert;
            long days;
        };
        for (Made made :
             {Made{ca_cert.get(), 365}, Made{issued.get(), 10}, Made{certified.get(), 10}}) {
            ASSERT_TRUE(made.cert);
            // Each certificate must start exactly at the clock and end days * 86400 later: at
            // 1000000000 with 10 days, not-after must read 1000864000.
            EXPECT_EQ(at, cert_list_time_seconds(X509_get0_notBefore(made.cert)));
            EXPECT_EQ(at + made.days * 86400,
                      cert_list_time_seconds(X509_get0_notAfter(made.cert)));
        }
    }

    // A CA made under the real clock; only its key is used for the limit checks that follow.
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    ossl::PKeyPtr key = issue_ca_key(doc);
    ASSERT_TRUE(key);
    // The last day a certificate can name is counted from the clock too.
    {
        // With the clock 30 days before that limit value, 30 days reach it exactly and 31 go one
        // day past. validity_days_valid and cert_issue must agree on both.
        CaClockSetting clock(253402300799 - 30 * 86400);
        EXPECT_TRUE(validity_days_valid(30));
        EXPECT_FALSE(validity_days_valid(31));
        EXPECT_TRUE(cert_issue(key.get(), key.get(), name.get(), name.get(), 30, 1));
        EXPECT_FALSE(cert_issue(key.get(), key.get(), name.get(), name.get(), 31, 1));
        {
            // A nested setting is undone when it leaves scope, which the check after this block
            // shows by finding the outer value again.
            CaClockSetting inner(1000);
            EXPECT_EQ(1000, ca_clock_now());
        }
        EXPECT_EQ(253402300799 - 30 * 86400, ca_clock_now());  // put back when done
    }
    // Unset, the clock is the real one.
    const time_t real = std::time(nullptr);
    EXPECT_LE(real, ca_clock_now());
    EXPECT_GE(real + 1, ca_clock_now());
}

// ---------------------------------------------------------------------------
// create user

TEST(NewUser, InitialValuesComeFromTheDefaults) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    // PUT_STRING writes into the document's live configuration, which new_user_initial reads.
    PUT_STRING(doc.block().config.get(), "userdefaults", "organization", "Firm");
    PUT_STRING(doc.block().config.get(), "userdefaults", "ises3", "web");
    NewUserRequest r;
    r.password = "stale";
    r.outputFile = "stale";
    // Every field is overwritten, so the stale password and output file must come back empty. The
    // "ises3" default fills session place 3 and leaves place 0 empty.
    new_user_initial(*doc.block().config, r);
    EXPECT_EQ("1024", r.keyLength);
    EXPECT_EQ("EE", r.name.country);
    EXPECT_EQ("Firm", r.name.organization);
    EXPECT_EQ("", r.name.common);
    EXPECT_EQ("365", r.validity);
    EXPECT_EQ("web", r.sessions[3]);
    EXPECT_EQ("", r.sessions[0]);
    EXPECT_EQ("", r.password);
    EXPECT_EQ("", r.outputFile);
}

// The user's file holds exactly key, certificate, the roots the ticked sessions need
// and copies of those sessions; the certificate verifies against the CA's.
TEST(NewUser, WritesTheUsersFile) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    // The four sessions below cover each root case: a root the CA holds, a root it lacks, no root,
    // and a session nobody ticks.
    Configuration* ca = doc.block().config.get();
    ossl::X509Ptr partner = read_pem_cert(testutil::fixture("certs/root.pem"));
    ASSERT_TRUE(partner);
    ASSERT_EQ(1, root_put(ca, "partner", partner.get()));
    add_session(ca, "web", "partner");    // a root the CA holds
    add_session(ca, "mail", "nosuch");    // a root the CA does not hold
    add_session(ca, "ftp", "");           // no root at all
    add_session(ca, "spare", "partner");  // not ticked
    std::vector<int32_t> rows;
    // The observer records each serial it is told of; the second member is nullptr, so nothing is
    // called when the list is cleared.
    doc.add_observer({[&rows](int32_t serial) { rows.push_back(serial); }, nullptr});

    NewUserRequest r = user_request(dir);
    // Empty places and names that are not sessions of the CA are skipped, so only web, mail and
    // ftp are copied, in that order.
    r.sessions = {"", "web", "ghost", "mail", "ftp"};  // "ghost" is no session: skipped
    ASSERT_EQ(1, user_create(doc, r, nullptr)) << sink_text(doc.errors());
    EXPECT_EQ("", sink_text(doc.errors()));

    struct stat info;
    ASSERT_EQ(0, ::stat(r.outputFile.c_str(), &info));
    // Only the owner may read or write the file that holds the user's key.
    EXPECT_EQ(0600u, info.st_mode & 0777);
    ErrorSink errors;
    // A wrong password must fail to open the file, and the right one must succeed, with the same
    // cipher and digest names.
    EXPECT_FALSE(secure_config_read(r.outputFile, "wrong-password", "des3", "md5", &errors));
    ConfigPtr user = secure_config_read(r.outputFile, kUserPassword, "des3", "md5", &errors);
    ASSERT_TRUE(user) << sink_text(errors);

    std::set<std::string> sections;
    for (const std::string& s : section_names(*user)) sections.insert(s);
    // "spare" is absent because it was not ticked, and "ghost" because the CA has no such session.
    EXPECT_EQ((std::set<std::string>{"keys", "certs", "roots", "default", "web", "mail", "ftp"}),
              sections);
    EXPECT_EQ((std::vector<std::string>{"key"}), entry_names(*user, "keys"));
    EXPECT_EQ((std::vector<std::string>{"certificate"}), entry_names(*user, "certs"));
    EXPECT_EQ((std::vector<std::string>{"sessions"}), entry_names(*user, "default"));
    EXPECT_EQ((std::vector<std::string>{"web", "mail", "ftp"}), session_names(user.get()));

    // One "ca" root however many sessions need it, and the partner under its own name.
    std::set<std::string> roots;
    for (const std::string& n : entry_names(*user, "roots")) roots.insert(n);
    EXPECT_EQ((std::set<std::string>{"partner", "ca"}), roots);
    ossl::X509Ptr ca_cert = cert_get(ca, "ca");
    EXPECT_EQ(0, X509_cmp(root_get(user.get(), "ca").get(), ca_cert.get()));
    EXPECT_EQ(0, X509_cmp(root_get(user.get(), "partner").get(), partner.get()));
    EXPECT_EQ("partner", session_read(user.get(), "web")->root.value_or(""));
    EXPECT_EQ("ca", session_read(user.get(), "mail")->root.value_or(""));
    EXPECT_EQ("ca", session_read(user.get(), "ftp")->root.value_or(""));
    // The CA's own sessions are left as they were.
    EXPECT_EQ("nosuch", session_read(ca, "mail")->root.value_or(""));

    ossl::X509Ptr cert = cert_get(user.get(), "certificate");
    ASSERT_TRUE(cert);
    // The user's key is stored encrypted with the user's password and must match the certificate
    // and have the requested 512 bits.
    ossl::PKeyPtr key = key_decode(key_text(user.get(), "key"), kUserPassword, "des3");
    ASSERT_TRUE(key);
    EXPECT_EQ(1, X509_check_private_key(cert.get(), key.get()));
    EXPECT_EQ(512, EVP_PKEY_get_bits(key.get()));
    // The first certificate of a new CA takes serial 0, and "serialnr" then reads "1".
    EXPECT_EQ(0, serial_of(cert.get()));
    EXPECT_EQ(30 * 86400LL, validity_seconds(cert.get()));
    EXPECT_EQ(
        0, X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca_cert.get())));
    EXPECT_EQ("/C=EE/O=Test Firm/CN=Anna", dn_oneline(X509_get_subject_name(cert.get())));
    EXPECT_TRUE(openssl_verifies(dir, ca_cert.get(), cert.get()));

    // Recorded: serial advanced, record in the database, row added, document modified.
    EXPECT_EQ("1", serialnr(doc));
    // The database record under the issued serial holds the very certificate written to the file.
    std::optional<userdata> record = db_get(doc.database(), 0);
    ASSERT_TRUE(record);
    EXPECT_EQ(0, X509_cmp(record->certificate.get(), cert.get()));
    EXPECT_EQ((std::vector<int32_t>{0}), rows);
    EXPECT_TRUE(ca_is_modified(doc));
}

TEST(NewUser, NoSessionGivesKeyAndCertificateOnly) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    // The CA offers a session, but the request ticks none.
    add_session(doc.block().config.get(), "web", "myself");
    NewUserRequest r = user_request(dir);
    ASSERT_EQ(1, user_create(doc, r, nullptr)) << sink_text(doc.errors());
    // The text itself, since reading always adds an empty "default".
    auto text = secure_unseal(testutil::read_file(r.outputFile), kUserPassword, "des3", "md5");
    ASSERT_TRUE(text);
    std::vector<std::string> headers;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind('[', 0) == 0) headers.push_back(line);
    EXPECT_EQ((std::vector<std::string>{"[ keys ]", "[ certs ]"}), headers);
}

TEST(NewUser, SerialsAndDuplicateSubjects) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    // The first two users take serials 0 and 1, leaving "serialnr" at "2".
    ASSERT_EQ(1, user_create(doc, user_request(dir, "Anna"), nullptr)) << sink_text(doc.errors());
    ASSERT_EQ(1, user_create(doc, user_request(dir, "Bert"), nullptr)) << sink_text(doc.errors());
    EXPECT_EQ("2", serialnr(doc));
    EXPECT_EQ(1, serial_of(db_get(doc.database(), 1)->certificate.get()));

    // The same subject again is refused, and nothing is written or recorded.
    CaState before = state_of(doc);
    NewUserRequest again = user_request(dir, "Anna");
    again.outputFile = dir.path("again.telvo");
    // The duplicate check compares the full subject and names the certificate already holding it.
    // It runs before anything is written, so no file appears and the state matches the snapshot.
    EXPECT_EQ(0, user_create(doc, again, nullptr));
    EXPECT_EQ("duplicate username. user \"/C=EE/O=Test Firm/CN=Anna\" already has certificate 0\n",
              sink_text(doc.errors()));
    EXPECT_FALSE(fs::exists(again.outputFile));
    expect_same_state(doc, before);
    // Clearing the sink makes a later error text start fresh.
    sink_reset(doc.errors());

    // Letter case counts: this is another user.
    NewUserRequest lower = user_request(dir, "anna");
    // Only "Anna" is taken; "anna" is accepted as a new subject, takes serial 2 and moves
    // "serialnr" to "3".
    ASSERT_EQ(1, user_create(doc, lower, nullptr)) << sink_text(doc.errors());
    EXPECT_EQ("3", serialnr(doc));
}

// A CA file that was not saved after issuing gives back a "serialnr" the database has
// used already; the record of the certificate in the field must stay.
TEST(NewUser, SerialSkipsRecordedCertificates) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    ASSERT_EQ(1, user_create(doc, user_request(dir, "Anna"), nullptr));
    ASSERT_EQ(1, user_create(doc, user_request(dir, "Bert"), nullptr));
    // With the field gone, the next issue must not land on serial 0 or 1, which the database
    // already holds.
    CONF_delete(doc.block().config.get(), "userdefaults", "serialnr");
    // The new certificate goes to serial 2, "serialnr" becomes "3", and serial 0 still holds its
    // first subject.
    ASSERT_EQ(1, user_create(doc, user_request(dir, "Cecil"), nullptr)) << sink_text(doc.errors());
    EXPECT_EQ("3", serialnr(doc));
    EXPECT_EQ("/C=EE/O=Test Firm/CN=Anna",
              dn_oneline(X509_get_subject_name(db_get(doc.database(), 0)->certificate.get())));
    EXPECT_EQ("/C=EE/O=Test Firm/CN=Cecil",
              dn_oneline(X509_get_subject_name(db_get(doc.database(), 2)->certificate.get())));
}

// Each failure leaves its lines, no user file, and the CA as it was.
TEST(NewUser, FailuresLeaveNothingBehind) {
    struct Case {
        const char* what;
        void (*change)(CaDocument&, NewUserRequest&);
        // An empty text means user_create adds no line of its own and only the library's reason is
        // expected.
        const char* lines;  // the exact error text, or a prefix when it ends in '*'
    };
    const Case cases[] = {
        {"invalid subject", [](CaDocument&, NewUserRequest& r) { r.subject = "/C=EE/CN="; },
         "invalid distinguished name \"/C=EE/CN=\"\n"},
        {"CA key not decodable",
         [](CaDocument& doc, NewUserRequest&) { ca_fields(doc).password[0] = 'X'; },
         "unable to read CA RSA key\n"},
        {"CA certificate missing",
         [](CaDocument& doc, NewUserRequest&) {
             CONF_delete(doc.block().config.get(), "certs", "ca");
         },
         "unable to read CA certificate\n"},
        {"validity beyond 9999", [](CaDocument&, NewUserRequest& r) { r.validity = "3000000"; },
         "invalid certificate validity\n"},
        {"directory missing",
         [](CaDocument&, NewUserRequest& r) { r.outputFile += ".d/user.telvo"; },
         "cannot create a file in <dir>/Anna.telvo.d: No such file or directory\n"
         "unable to save configuration file\n"},
        {"output is the CA file",
         [](CaDocument& doc, NewUserRequest& r) { r.outputFile = doc.path(); },
         "<dir>/test.ca is the CA file, its database, its lock or one of their temporary "
         "files\nunable to save configuration file\n"},
        {"output is the database",
         [](CaDocument& doc, NewUserRequest& r) { r.outputFile = doc.path() + ".db"; },
         "<dir>/test.ca.db is the CA file, its database, its lock or one of their temporary "
         "files\nunable to save configuration file\n"},
        {"output is a temporary file of the CA",
         [](CaDocument& doc, NewUserRequest& r) { r.outputFile = doc.path() + ".tmp"; },
         "<dir>/test.ca.tmp is the CA file, its database, its lock or one of their temporary "
         "files\nunable to save configuration file\n"},
        {"output exists",
         [](CaDocument&, NewUserRequest& r) { testutil::write_file(r.outputFile, "x"); },
         "<dir>/Anna.telvo already exists\nunable to save configuration file\n"},
        {"password too long",
         [](CaDocument&, NewUserRequest& r) { r.password = std::string(255, 'p'); },
         "password is too long\n"},
        {"key above the library's limit",
         [](CaDocument&, NewUserRequest& r) { r.keyLength = "100000"; },
         "key length 100000 is above the library's limit of 16384 bits\n"},
        {"key below the library's minimum",
         [](CaDocument&, NewUserRequest& r) { r.keyLength = "400"; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        CaDocument doc;
        make_ca(dir, doc);
        NewUserRequest r = user_request(dir);
        c.change(doc, r);
        // Byte snapshots of the CA file and its database; a failed create must leave both
        // untouched.
        std::string ca_bytes = testutil::read_file(doc.path());
        std::string db_bytes = testutil::read_file(doc.path() + ".db");
        CaState before = state_of(doc);
        // Emptying the queue first makes the check of the library's reason see only what this
        // attempt queued.
        ERR_clear_error();
        // True only for "output exists", whose change wrote the file; that file must then still be
        // listed.
        const bool existed = fs::exists(dir.path("Anna.telvo"));
        EXPECT_EQ(0, user_create(doc, r, nullptr));
        EXPECT_EQ(with_dir(c.lines, dir), sink_text(doc.errors()));
        if (*c.lines == '\0') {
            EXPECT_NE("", library_errors_take());  // the library's reason
        }
        expect_same_state(doc, before);
        EXPECT_EQ(ca_bytes, testutil::read_file(doc.path()));
        EXPECT_EQ(db_bytes, testutil::read_file(doc.path() + ".db"));
        // Exactly the files make_ca leaves behind; a leftover user file or temporary file would
        // show up here.
        std::vector<std::string> expected = {"test.ca", "test.ca.db", "test.ca.db.journal",
                                             "test.ca.lock"};
        // "Anna.telvo" sorts before the "test.ca" names because capital letters sort before lower
        // case in byte order.
        if (existed) expected.insert(expected.begin(), "Anna.telvo");
        EXPECT_EQ(expected, dir_entries(dir));
        ERR_clear_error();
    }
}

// When the certificate cannot be recorded, the user's file never appears: a file that
// was at the path before stays as it was.
TEST(NewUser, UnrecordedCertificateTakesTheFileBack) {
    for (bool file_before : {false, true}) {
        SCOPED_TRACE(file_before);
        TempDir dir;
        CaDocument doc;
        make_ca(dir, doc);
        NewUserRequest r = user_request(dir);
        if (file_before) testutil::write_file(r.outputFile, "the previous file");
        CaState before = state_of(doc);
        // The database goes away while the key is being generated, after the checks.
        bool closed = false;
        // The progress callback runs during key generation, after the checks have passed. It
        // closes the database only on its first call and always lets generation go on, so the
        // failure comes when the certificate is recorded.
        auto close_db = [&](int, int) {
            if (!closed) db_close(doc.database());
            closed = true;
            return true;
        };
        // Replacing is allowed so that the run with an existing file gets past the existence check
        // and reaches recording.
        OutputPolicy replace;
        replace.replace_existing = true;
        EXPECT_EQ(0, user_create(doc, r, close_db, replace));
        ASSERT_TRUE(closed);
        EXPECT_EQ("unable to record certificate in the database\n", sink_text(doc.errors()));
        EXPECT_EQ(before.serialnr, serialnr(doc));
        EXPECT_EQ(before.modified, doc.block().modified);
        if (file_before) {
            // A file that was there before keeps its old content; with none before, no file is
            // left behind.
            EXPECT_EQ("the previous file", testutil::read_file(r.outputFile));
        } else {
            EXPECT_FALSE(fs::exists(r.outputFile));
        }
        std::vector<std::string> expected = {"test.ca", "test.ca.db", "test.ca.db.journal",
                                             "test.ca.lock"};
        if (file_before) expected.insert(expected.begin(), "Anna.telvo");
        EXPECT_EQ(expected, dir_entries(dir));
    }
}

TEST(NewUser, ReplacesAnExistingFileOnSuccess) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    NewUserRequest r = user_request(dir);
    testutil::write_file(r.outputFile, "old");
    // The old file is readable by group and others (0644) before the replace.
    fs::permissions(r.outputFile, fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
    OutputPolicy replace;
    replace.replace_existing = true;
    ASSERT_EQ(1, user_create(doc, r, nullptr, replace)) << sink_text(doc.errors());
    ErrorSink errors;
    EXPECT_TRUE(secure_config_read(r.outputFile, kUserPassword, "des3", "md5", &errors));
    // It holds the user's key: private, whatever the file before allowed.
    EXPECT_EQ(fs::status(r.outputFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // After a successful record the database also leaves "test.ca.db.index-stamp", a name absent
    // from the failure listings.
    EXPECT_EQ(
        (std::vector<std::string>{"Anna.telvo", "test.ca", "test.ca.db", "test.ca.db.index-stamp",
                                  "test.ca.db.journal", "test.ca.lock"}),
        dir_entries(dir));
}

// A root name may not stand for two certificates in one user's file.
TEST(NewUser, ConflictingRootNamesAreRefused) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    Configuration* ca = doc.block().config.get();
    ossl::X509Ptr partner = read_pem_cert(testutil::fixture("certs/root.pem"));
    // A foreign certificate is stored under the name the CA's own certificate takes in a user's
    // file.
    ASSERT_EQ(1, root_put(ca, "ca", partner.get()));  // a foreign root named "ca"
    add_session(ca, "web", "ca");
    add_session(ca, "mail", "");  // needs the CA's own certificate as "ca"
    NewUserRequest r = user_request(dir);
    r.sessions = {"web", "mail"};
    EXPECT_EQ(0, user_create(doc, r, nullptr));
    // web needs the foreign root as "ca" while mail needs the CA's own certificate under the same
    // name; the create is refused and no file is written.
    EXPECT_EQ("unable to install CA certificate\n", sink_text(doc.errors()));
    EXPECT_FALSE(fs::exists(r.outputFile));
}

TEST(NewUser, PageChecks) {
    struct Case {
        const char* what;
        void (*change)(NewUserRequest&);
        // The id of the first page that refuses, or 0 when every page passes.
        int message_id;  // 0: every page passes
    };
    const Case cases[] = {
        {"all good", [](NewUserRequest&) {}, 0},
        {"key 511", [](NewUserRequest& r) { r.keyLength = "511"; }, 4010},
        {"key 512", [](NewUserRequest& r) { r.keyLength = "512"; }, 0},
        {"key digits then text", [](NewUserRequest& r) { r.keyLength = "1024bits"; }, 0},
        {"key without digits", [](NewUserRequest& r) { r.keyLength = "bits"; }, 4010},
        {"password of 7", [](NewUserRequest& r) { r.password = r.passwordCheck = "1234567"; },
         4006},
        {"password of 8", [](NewUserRequest& r) { r.password = r.passwordCheck = "12345678"; }, 0},
        {"passwords differ", [](NewUserRequest& r) { r.passwordCheck = "User-password"; }, 4007},
        {"country of 3", [](NewUserRequest& r) { r.name.country = "EST"; }, 4202},
        {"country empty", [](NewUserRequest& r) { r.name.country = ""; }, 4202},
        {"country lower case", [](NewUserRequest& r) { r.name.country = "ee"; }, 0},
        {"validity 0", [](NewUserRequest& r) { r.validity = "0"; }, 4201},
        {"validity 1", [](NewUserRequest& r) { r.validity = "1"; }, 0},
        {"no output file", [](NewUserRequest& r) { r.outputFile = ""; }, 20111},
    };
    // An empty configuration is enough for new_user_check here.
    ConfigPtr ca = CONF_new();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewUserRequest r;
        r.keyLength = "512";
        r.password = r.passwordCheck = kUserPassword;
        r.name.country = "EE";
        r.name.common = "Anna";
        r.validity = "30";
        r.outputFile = "anna.telvo";
        // Each case changes one field of a request that otherwise passes, so the id belongs to
        // that field's page. "1024bits" passes because its leading digits are read; "bits" has
        // none and fails like "511".
        c.change(r);
        std::optional<PageRefusal> refusal = new_user_check(*ca, r);
        EXPECT_EQ(c.message_id, refusal ? refusal->message_id : 0);
        if (c.message_id == 0) {
            // Passing every page composes the subject from country and common name, e.g.
            // "/C=EE/CN=Anna"; lower-case "ee" passes and is kept as typed.
            EXPECT_EQ("/C=" + r.name.country + "/CN=Anna", r.subject);
        }
        // A refused password page clears both password fields.
        if (c.message_id == 4006 || c.message_id == 4007) {
            EXPECT_EQ("", r.password);
            EXPECT_EQ("", r.passwordCheck);
        }
    }
}

TEST(NewUser, PageMessages) {
    std::string pw = "short", check = "short", subject;
    // Each check returns an empty optional when it passes, otherwise a refusal whose message is
    // the page's text.
    EXPECT_EQ("Key must be at least 512 bits long", keygen_check("12")->message);
    EXPECT_EQ("Password is too short", enterpass_check(pw, check)->message);
    pw = "long enough", check = "long enougH";
    EXPECT_EQ("Passwords do not match", enterpass_check(pw, check)->message);
    EXPECT_EQ(
        "Country code must conform to ISO 3166 standard.\r\nCountry codes consist of two "
        "capital letters.",
        dname_check(DnFields{}, subject)->message);
    EXPECT_EQ("Certificate validity must be positive integer", certvalidity_check("")->message);
    // A field the one-line name cannot carry: the first such field, worded for the
    // desktop's box as the catalogue words its texts.
    struct NameCase {
        DnFields name;
        const char* shown;
    };
    // Each name has a field the one-line name cannot carry. In the second, the unit is reported
    // rather than the common name, being the first such field; the mail holds a NUL, the locality
    // has 255 characters and the state is not UTF-8.
    const NameCase names[] = {
        {{.country = "EE", .organization = "A/B"}, "Organization cannot contain \"/\""},
        {{.country = "EE", .unit = "x\ty", .common = "a/b"},
         "Organizational unit cannot contain control characters"},
        {{.country = "EE", .mail = std::string("m\0x", 3)},
         "E-mail address cannot contain control characters"},
        {{.country = "EE", .locality = std::string(255, 'l')},
         "Locality cannot be longer than 254 characters"},
        {{.country = "EE", .state = "\xff"}, "State must be valid UTF-8 text"},
    };
    for (const NameCase& c : names) {
        const auto refusal = dname_check(c.name, subject);
        ASSERT_TRUE(refusal) << c.shown;
        // box_message gives the dialog text, while message keeps the command line's wording, which
        // starts with 't'; these refusals have message id 0.
        EXPECT_EQ(c.shown, refusal->box_message());
        EXPECT_EQ(0, refusal->message_id);
        EXPECT_EQ('t', refusal->message.front());  // the command line's "the ... (O) ..."
    }
    EXPECT_EQ("Output file name cannot be empty", saveas_check("")->message);
}

// The sessions page keeps the ticked sessions of the CA in its row order, front
// first, and drops names the CA does not offer.
TEST(NewUser, SessionsPageCheck) {
    ConfigPtr ca = CONF_new();
    for (const char* name : {"a", "b", "c"}) add_session(ca.get(), name, "");
    // Places may hold gaps and names the CA lacks.
    std::array<std::string, kSessionPlaces> places = {"", "c", "gone", "a"};
    seslist_check(*ca, places);
    // The result follows the CA's session order, a before c, packed to the front; "gone" is
    // dropped and the rest left empty.
    EXPECT_EQ((std::array<std::string, kSessionPlaces>{"a", "c"}), places);
}

// ---------------------------------------------------------------------------
// certify

TEST(Certify, InitialValues) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    // The defaults set here apply only where the request has no value of its own.
    PUT_STRING(doc.block().config.get(), "userdefaults", "organization", "Default Firm");
    PUT_STRING(doc.block().config.get(), "userdefaults", "common", "Default Name");
    PUT_STRING(doc.block().config.get(), "userdefaults", "validity", "90");

    CertifyRequest values;
    ossl::X509ReqPtr request;
    ASSERT_EQ(1, certify_initial(doc, testutil::fixture("requests/rsa512.req"), values, &request))
        << sink_text(doc.errors());
    ASSERT_TRUE(request);
    EXPECT_EQ("EE", values.name.country);
    EXPECT_EQ("Default Firm", values.name.organization);  // not in the request
    EXPECT_EQ("Small", values.name.common);               // the request's over the default
    EXPECT_EQ("", values.name.unit);
    EXPECT_EQ("90", values.validity);
    EXPECT_EQ("", values.subject);
    // The request's text starts with its subject line, and each of its lines ends in "\r\n".
    EXPECT_EQ(0u, values.requestText.rfind("Subject: /C=EE/CN=Small\r\n", 0));
    // The text starts with "Subject", so no '\n' can sit at index 0 and i - 1 stays in range.
    for (size_t i = 0; i < values.requestText.size(); ++i) {
        if (values.requestText[i] == '\n') {
            EXPECT_EQ('\r', values.requestText[i - 1]);
        }
    }

    // Every component of good.req replaces its default.
    ASSERT_EQ(1, certify_initial(doc, testutil::fixture("requests/good.req"), values));
    EXPECT_EQ("Fixture Firm", values.name.organization);
    EXPECT_EQ("Anna", values.name.common);
    EXPECT_EQ("anna@example.org", values.name.mail);
    EXPECT_EQ("Ops", values.name.unit);
}

TEST(Certify, UnreadableRequests) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    CertifyRequest values;
    // A request whose signature does not check gives the library's message, then the general line.
    EXPECT_EQ(0, certify_initial(doc, testutil::fixture("requests/badsig.req"), values));
    EXPECT_EQ(
        "Signature did not match the certificate request.\nproblems with certificate request\n",
        sink_text(doc.errors()));
    sink_reset(doc.errors());
    std::string missing = dir.path("missing.req");
    // The path form of user_certify reads the request itself, so a missing file fails with the
    // path in the text.
    EXPECT_EQ(0, user_certify(doc, missing, values));
    EXPECT_EQ(
        "Error reading certificate request in " + missing + "\nproblems with certificate request\n",
        sink_text(doc.errors()));
    ERR_clear_error();
}

TEST(Certify, WritesTheCertificateFile) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    std::vector<int32_t> rows;
    doc.add_observer({[&rows](int32_t serial) { rows.push_back(serial); }, nullptr});
    const std::string req_path = testutil::fixture("requests/good.req");

    CertifyRequest values;
    ossl::X509ReqPtr request;
    ASSERT_NO_FATAL_FAILURE(certify_good_request(dir, doc, values, request));

    std::string text = testutil::read_file(values.outputFile);
    // The file is the printed description followed by the PEM block, and ends with the END line
    // and its newline.
    EXPECT_EQ(0u, text.rfind("Certificate:\n", 0));  // the description comes first
    size_t pem = text.find("-----BEGIN CERTIFICATE-----\n");
    ASSERT_NE(std::string::npos, pem);
    EXPECT_GT(pem, 0u);
    const std::string end = "-----END CERTIFICATE-----\n";
    EXPECT_EQ(text.size() - end.size(), text.rfind(end));
    ossl::X509Ptr cert = read_pem_cert(values.outputFile);
    ASSERT_TRUE(cert);

    // The description is the library's own text of the certificate read back.
    ossl::BioPtr printed(BIO_new(BIO_s_mem()));
    ASSERT_EQ(1, X509_print(printed.get(), cert.get()));
    char* data = nullptr;
    long size = BIO_get_mem_data(printed.get(), &data);
    // The text before the PEM block must equal X509_print of the certificate read back from the
    // file.
    EXPECT_EQ(std::string(data, static_cast<size_t>(size)), text.substr(0, pem));

    ossl::X509Ptr ca_cert = cert_get(doc.block().config.get(), "ca");
    EXPECT_EQ(1, EVP_PKEY_eq(X509_get0_pubkey(cert.get()), X509_REQ_get0_pubkey(request.get())));
    // The key's bytes are carried over exactly as the request has them.
    auto spki = [](X509_PUBKEY* key) {
        unsigned char* der = nullptr;
        int n = i2d_X509_PUBKEY(key, &der);
        std::string bytes(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
        OPENSSL_free(der);
        return bytes;
    };
    EXPECT_EQ(spki(X509_REQ_get_X509_PUBKEY(request.get())),
              spki(X509_get_X509_PUBKEY(cert.get())));
    EXPECT_EQ(
        0, X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca_cert.get())));
    EXPECT_EQ("/C=EE/ST=Harju/L=Tallinn/O=Fixture Firm/OU=Ops/CN=Anna/Email=anna@example.org",
              dn_oneline(X509_get_subject_name(cert.get())));
    // Like cert_issue, certify makes a version 1 certificate without extensions, signed by the CA
    // key, dated by the requested 10 days.
    EXPECT_EQ(0, X509_get_version(cert.get()));
    EXPECT_EQ(0, X509_get_ext_count(cert.get()));
    EXPECT_EQ(10 * 86400LL, validity_seconds(cert.get()));
    EXPECT_TRUE(openssl_verifies(dir, ca_cert.get(), cert.get()));
    EXPECT_EQ(0, serial_of(cert.get()));
    EXPECT_EQ("1", serialnr(doc));
    EXPECT_EQ(0, X509_cmp(db_get(doc.database(), 0)->certificate.get(), cert.get()));
    EXPECT_EQ((std::vector<int32_t>{0}), rows);
    EXPECT_TRUE(ca_is_modified(doc));

    // Twice is refused, and nothing is written.
    CaState before = state_of(doc);
    values.outputFile = dir.path("again.crt");
    // Certifying the same request again repeats its subject, so it is refused with the serial
    // already holding it, and no second file appears.
    EXPECT_EQ(0, user_certify(doc, req_path, values));
    EXPECT_EQ("duplicate username. user \"" + values.subject + "\" already has certificate 0\n",
              sink_text(doc.errors()));
    EXPECT_FALSE(fs::exists(values.outputFile));
    expect_same_state(doc, before);
}

// The administrator's name page wins over the request's subject.
TEST(Certify, SubjectComesFromTheNamePage) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    CertifyRequest values;
    ASSERT_EQ(1, certify_initial(doc, testutil::fixture("requests/good.req"), values));
    // The common name is cleared and the organization changed on the name page; the certificate
    // must carry no CN and the new organization, with the request's other components.
    values.name.common.clear();
    values.name.organization = "Other Firm";
    values.outputFile = dir.path("anna.crt");
    ASSERT_FALSE(certify_check(values));
    ASSERT_EQ(1, user_certify(doc, testutil::fixture("requests/good.req"), values))
        << sink_text(doc.errors());
    ossl::X509Ptr cert = read_pem_cert(values.outputFile);
    EXPECT_EQ("/C=EE/ST=Harju/L=Tallinn/O=Other Firm/OU=Ops/Email=anna@example.org",
              dn_oneline(X509_get_subject_name(cert.get())));
}

TEST(Certify, FailuresLeaveNothingBehind) {
    struct Case {
        const char* what;
        void (*change)(CaDocument&, CertifyRequest&);
        const char* lines;
    };
    const Case cases[] = {
        {"invalid subject", [](CaDocument&, CertifyRequest& v) { v.subject = "CN=x"; },
         "invalid distinguished name \"CN=x\"\n"},
        {"CA key not decodable",
         [](CaDocument& doc, CertifyRequest&) { ca_fields(doc).password[0] = 'X'; },
         "unable to read CA RSA key\n"},
        {"validity beyond 9999", [](CaDocument&, CertifyRequest& v) { v.validity = "3000000"; },
         "invalid certificate validity\n"},
        {"directory missing", [](CaDocument&, CertifyRequest& v) { v.outputFile += ".d/anna.crt"; },
         "cannot create a file in <dir>/anna.crt.d: No such file or directory\n"
         "unable to write certificate\n"},
        {"output is the CA file",
         [](CaDocument& doc, CertifyRequest& v) { v.outputFile = doc.path(); },
         "<dir>/test.ca is the CA file, its database, its lock or one of their temporary "
         "files\nunable to write certificate\n"},
        {"output is the lock",
         [](CaDocument& doc, CertifyRequest& v) { v.outputFile = doc.path() + ".lock"; },
         "<dir>/test.ca.lock is the CA file, its database, its lock or one of their temporary "
         "files\nunable to write certificate\n"},
        {"database closed", [](CaDocument& doc, CertifyRequest&) { db_close(doc.database()); },
         "no certificate database is open\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        CaDocument doc;
        make_ca(dir, doc);
        CertifyRequest values;
        ossl::X509ReqPtr request;
        // Each change is made after certify_check has passed, so the case reaches user_certify's
        // own checks.
        ASSERT_EQ(1,
                  certify_initial(doc, testutil::fixture("requests/good.req"), values, &request));
        values.outputFile = dir.path("anna.crt");
        ASSERT_FALSE(certify_check(values));
        std::string ca_bytes = testutil::read_file(doc.path());
        CaState before = state_of(doc);
        c.change(doc, values);
        EXPECT_EQ(0, user_certify(doc, request.get(), values));
        EXPECT_EQ(with_dir(c.lines, dir), sink_text(doc.errors()));
        EXPECT_EQ(before.serialnr, serialnr(doc));
        // The document was saved by make_ca, so the flag must still be clear after a failure.
        EXPECT_FALSE(doc.block().modified);
        EXPECT_EQ(ca_bytes, testutil::read_file(doc.path()));
        // Every case aims at a path other than anna.crt, so that file must never appear.
        EXPECT_FALSE(fs::exists(dir.path("anna.crt")));
        ERR_clear_error();
    }
}

TEST(Certify, PageChecks) {
    CertifyRequest v;
    v.name.country = "EE";
    v.name.common = "Anna";
    v.validity = "";
    v.outputFile = "a.crt";
    // Validity and output are checked before the country here: an empty validity gives 4201 while
    // the output file is set.
    EXPECT_EQ(4201, certify_check(v)->message_id);  // an empty validity default stops here
    v.validity = "5";
    v.outputFile = "";
    EXPECT_EQ(20111, certify_check(v)->message_id);
    v.name.country = "E";
    // With the country and the output both bad, the country id comes back, so the country is
    // checked before the output file.
    EXPECT_EQ(4202, certify_check(v)->message_id);
}

// Key generation may run on another thread: its progress callback can stop it, and the
// library's reasons of a failure there reach the error dialog's text through the sink.
TEST(NewUser, KeyGenerationOffTheWindowsThread) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    CaState before = state_of(doc);

    NewUserRequest r = user_request(dir);
    int calls = 0;
    int created = -1;
    std::thread worker([&] {
        // The callback returns true on its first two calls and false on the third, stopping
        // generation, so it is called exactly 3 times.
        created = user_create(doc, r, [&](int, int) { return ++calls < 3; });
        // The library's error queue belongs to each thread, so the worker must move its own queued
        // reasons into the sink before it ends.
        sink_take_library_errors(&doc.errors());
    });
    worker.join();
    EXPECT_EQ(0, created);
    EXPECT_EQ(3, calls);
    EXPECT_EQ("key generation was stopped\n", sink_text(doc.errors()));
    expect_same_state(doc, before);
    EXPECT_FALSE(fs::exists(r.outputFile));
    sink_reset(doc.errors());

    // A key the library refuses: its reason, queued on the worker, is in the detail.
    r = user_request(dir);
    // 400 bits is refused by the library on the worker thread.
    r.keyLength = "400";
    long worker_id = 0;
    worker = std::thread([&] {
        created = user_create(doc, r, nullptr);
        // Read on the worker, this id is the thread id the library puts at the start of each
        // queued error line.
        worker_id = error_thread_id();
        sink_take_library_errors(&doc.errors());
    });
    worker.join();
    EXPECT_EQ(0, created);
    ERR_clear_error();  // nothing of the worker's is on this thread's queue anyway
    const std::string detail = error_detail_take(doc.errors());
    // The detail must start with the worker's id followed by ":error:", proving it came from the
    // worker's queue; it holds "\r\n" line breaks.
    EXPECT_EQ(0u, detail.find(std::to_string(worker_id) + ":error:")) << detail;
    EXPECT_NE(std::string::npos, detail.find("\r\n")) << detail;
    expect_same_state(doc, before);
}

// Every observer is told of a new row, in the order added, once the document shows
// itself modified.
TEST(NewUser, ObserversAreToldAfterTheDocumentChanged) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    std::vector<std::string> told;
    // This observer records, while it is being told, whether the document already shows itself
    // modified.
    doc.add_observer({[&](int32_t serial) {
                          told.push_back("list " + std::to_string(serial) +
                                         (ca_is_modified(doc) ? " modified" : " unmodified"));
                      },
                      nullptr});
    // This one also has a clear callback, which ca_discard triggers; the first observer's is
    // nullptr and adds nothing.
    doc.add_observer({[&](int32_t serial) { told.push_back("status " + std::to_string(serial)); },
                      [&] { told.push_back("status cleared"); }});
    NewUserRequest r = user_request(dir);
    ASSERT_EQ(1, user_create(doc, r, nullptr)) << sink_text(doc.errors());
    ca_discard(doc);
    // The first observer is told before the second, and by then the document already reads as
    // modified.
    EXPECT_EQ((std::vector<std::string>{"list 0 modified", "status 0", "status cleared"}), told);
}
