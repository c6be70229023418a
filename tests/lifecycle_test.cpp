// A certificate's life after it was issued: the marks in its record, the name rule
// that frees a subject once its certificate is no longer live, revoking, renewing,
// the revocation list and the signing digest of a CA.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "ca/cert_find.h"
#include "ca/cert_list.h"
#include "ca/certify.h"
#include "ca/clock.h"
#include "ca/crl.h"
#include "ca/database.h"
#include "ca/database_format.h"
#include "ca/expiry_check.h"
#include "ca/issue.h"
#include "ca/new_user.h"
#include "ca/record_marks.h"
#include "ca/renew.h"
#include "ca/revoke.h"
#include "ca/sign_digest.h"
#include "raw_db.h"
#include "store/objects.h"
#include "store/secure_file.h"
#include "test_util.h"

using testutil::TempDir;

namespace {

// Runs a certificate authority through its lifecycle in a fresh temporary directory for each test.
// Users are created under that CA, then their certificates are revoked, renewed, put on revocation
// lists and checked for expiry, all through one CaDocument. The helpers share that document's
// error sink. A helper that tolerates a refusal resets the sink, so later assertions only see
// messages from their own calls. Record bytes are also read straight from disk through
// testutil::RawDb, so the on-disk layout is checked apart from the document's decoding.
// CaClockSetting scopes move the CA's notion of now, so certificates can be made in the past or
// the future.
constexpr const char* kCaPassword = "ca-password";
constexpr const char* kUserPassword = "user-password";
// Clock shifts are whole days counted in seconds. For example, 40 * kDay is 3456000 seconds.
constexpr time_t kDay = 86400;

// Makes a 512-bit CA valid for 3650 days, signed with the given digest, and writes it as test.ca.
// The ASSERTs here return only from this helper, so a failed creation does not stop the calling
// test by itself.
void make_ca(const TempDir& dir, CaDocument& doc, SignDigest digest = SignDigest::kMd5) {
    ASSERT_EQ(1, ca_create(doc, kCaPassword, "512", "/C=EE/O=Test Firm/CN=Test CA", "3650", nullptr,
                           digest))
        << sink_text(doc.errors());
    ASSERT_EQ(1, ca_write_as(doc, dir.path("test.ca"))) << sink_text(doc.errors());
}

// Creates the user common with a certificate of days; its serial.
int32_t create_user(CaDocument& doc, const TempDir& dir, const std::string& common,
                    const std::string& days = "30") {
    // The key length and validity are passed as text, the same way a form would hand them over.
    // The password is given twice, because user_create is given a separate check copy.
    NewUserRequest r;
    r.keyLength = "512";
    r.password = kUserPassword;
    r.passwordCheck = kUserPassword;
    r.subject = "/C=EE/O=Test Firm/CN=" + common;
    r.validity = days;
    r.outputFile = dir.path(common + ".telvo");
    OutputPolicy policy;
    // Lets a name created a second time, such as Revoked in the name-rule test, overwrite the
    // earlier user file.
    policy.replace_existing = true;
    // On failure, the message is reported and then cleared, so it does not show up in the next
    // call's checks. Returning -1 stands for "no serial".
    if (user_create(doc, r, nullptr, policy) != 1) {
        ADD_FAILURE() << sink_text(doc.errors());
        sink_reset(doc.errors());
        return -1;
    }
    // The serial is taken from the certificate actually stored in the encrypted user file, read
    // back with the user's password and des3/md5. A null at any step yields -1.
    ConfigPtr user = secure_config_read(r.outputFile, kUserPassword, "des3", "md5", nullptr);
    ossl::X509Ptr cert = user ? cert_get(user.get(), "certificate") : nullptr;
    return cert ? static_cast<int32_t>(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get()))) : -1;
}

// A subject counts as free when issue_subject accepts it. A refusal leaves a message in the sink,
// which is cleared here so it cannot leak into later assertions.
bool subject_free(CaDocument& doc, const std::string& common) {
    const bool free = issue_subject(doc, "/C=EE/O=Test Firm/CN=" + common) != nullptr;
    sink_reset(doc.errors());
    return free;
}

// Writes the CA certificate, taken from the "ca" entry of the CA config, as PEM. The openssl
// command line needs it in that form. EXPECT is used so a failed write is reported without ending
// the test here.
std::string ca_pem(const TempDir& dir, CaDocument& doc) {
    const std::string path = dir.path("ca.pem");
    ossl::X509Ptr ca = cert_get(doc.block().config.get(), "ca");
    ossl::BioPtr out(BIO_new_file(path.c_str(), "w"));
    EXPECT_EQ(1, PEM_write_bio_X509(out.get(), ca.get()));
    return path;
}

// Output is discarded; only the exit status matters. std::system returns a wait status. A shell
// that did not exit normally (for example, one killed by a signal) gives -1.
int shell(const std::string& command) {
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The stored bytes of serial's record, read as another program would.
std::vector<unsigned char> raw_value(CaDocument& doc, int32_t serial) {
    // Opens the database file directly, apart from the document's own reading of it.
    testutil::RawDb raw(doc.database().path());
    // The key is the serial as four bytes, least significant first. For example, serial 99 becomes
    // 0x63, 0, 0, 0.
    std::vector<unsigned char> key(4);
    for (int i = 0; i < 4; ++i)
        key[i] = static_cast<unsigned char>(static_cast<uint32_t>(serial) >> (8 * i));
    auto all = raw.all();
    auto it = all.find(key);
    // A serial with no record gives an empty vector, which never equals a stored record.
    return it == all.end() ? std::vector<unsigned char>() : it->second;
}

}  // namespace

TEST(RecordMarks, TimesAndReasonsRoundTrip) {
    struct Case {
        int64_t seconds;
        const char* text;
    };
    // Times are 15-character UTC texts, digits followed by Z. Values around 2^31 show the seconds
    // are held in 64 bits, beyond the 32-bit limit.
    const Case cases[] = {
        {0, "19700101000000Z"},
        {2147483647, "20380119031407Z"},  // the last second of a 32-bit time
        {2147483648, "20380119031408Z"},  // and the first one after it
        {4102444800, "21000101000000Z"},
        {253402300799, "99991231235959Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, marks_time_text(c.seconds));
        EXPECT_EQ(c.seconds, marks_time_parse(c.text));
    }
    // Refused texts: an empty one, one digit short, month 13, a letter among the digits, no
    // trailing Z, and a trailing space.
    for (const char* bad : {"", "2038011903140Z", "20381319031408Z", "2038011903140xZ",
                            "20380119031408", "20380119031408Z "})
        EXPECT_FALSE(marks_time_parse(bad)) << bad;
    // Every reason that revoke_reasons lists must come back unchanged after being turned into its
    // name and parsed again.
    for (RevokeReason reason : revoke_reasons())
        EXPECT_EQ(reason, revoke_reason_parse(revoke_reason_name(reason)));
    // Parsing accepts a name that differs only in letter case.
    EXPECT_EQ(RevokeReason::kKeyCompromise, revoke_reason_parse("KEYCOMPROMISE"));
    // A reason name outside the accepted set gives no value.
    EXPECT_FALSE(revoke_reason_parse("removeFromCRL"));
}

// An unmarked record is the DER and 17 zero bytes, as always; a marked one carries its
// marks in the texts and still reads whole for a reader of the plain layout.
TEST(RecordMarks, StoredInTheReservedTexts) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    const int32_t anna = create_user(doc, dir, "Anna");
    const int32_t bert = create_user(doc, dir, "Bert");
    // Bert is never marked, so his record is the plain layout: the DER followed by a tail of
    // kTailSize zero bytes.
    std::vector<unsigned char> plain = raw_value(doc, bert);
    ASSERT_GT(plain.size(), db_format::kTailSize);
    EXPECT_EQ(std::vector<unsigned char>(db_format::kTailSize, 0),
              std::vector<unsigned char>(plain.end() - db_format::kTailSize, plain.end()));

    // With the clock just past 2^31 seconds, the revocation time can only be stored correctly if
    // 64-bit seconds work.
    CaClockSetting clock(2147483648);  // after 2038
    ASSERT_EQ(1, cert_revoke(doc, {anna}, RevokeReason::kCessationOfOperation))
        << sink_text(doc.errors());
    // Revoking Anna must not change a single byte of another record.
    EXPECT_EQ(plain, raw_value(doc, bert));
    const std::vector<unsigned char> value = raw_value(doc, anna);
    std::optional<userdata> record = record_decode(value);
    ASSERT_TRUE(record);
    // The first reserved text holds the revocation time and the second holds the reason's name.
    // The three numbers stay zero.
    EXPECT_EQ("20380119031408Z", record->texts[0]);
    EXPECT_EQ("cessationOfOperation", record->texts[1]);
    EXPECT_EQ((std::array<int32_t, 3>{0, 0, 0}), record->numbers);
    const RecordMarks marks = record_marks(*record);
    EXPECT_EQ(2147483648, marks.revoked_at);
    // record_marks_peek reads the marks from the raw bytes without going through record_decode,
    // and it must agree with the decoded result.
    EXPECT_EQ(marks.revoked_at, record_marks_peek(value.data(), value.size())->revoked_at);
    EXPECT_FALSE(marks.superseded());
}

// A subject is held only while a certificate for it is live.
TEST(NameRule, OnlyALiveCertificateHoldsItsSubject) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    const time_t now = std::time(nullptr);
    {
        // Issued 40 days ago with 30 days of validity, so it expired 10 days ago.
        CaClockSetting past(now - 40 * kDay);
        create_user(doc, dir, "Expired", "30");
    }
    {
        // Its validity starts 10 days from now. It is not yet usable, but it still counts as live
        // for the name rule.
        CaClockSetting future(now + 10 * kDay);
        create_user(doc, dir, "Later", "30");  // not yet valid today
    }
    create_user(doc, dir, "Live");
    const int32_t revoked = create_user(doc, dir, "Revoked");
    ASSERT_EQ(1, cert_revoke(doc, {revoked}, RevokeReason::kUnspecified));
    const int32_t renewed = create_user(doc, dir, "Renewed");
    // The renewal marks the old record superseded, and its successor carries the same subject.
    ASSERT_EQ(1, cert_renew(doc, renewed, "30", dir.path("renewed.crt")))
        << sink_text(doc.errors());

    EXPECT_TRUE(subject_free(doc, "Expired"));
    EXPECT_TRUE(subject_free(doc, "Revoked"));
    EXPECT_FALSE(subject_free(doc, "Later"));
    EXPECT_FALSE(subject_free(doc, "Live"));
    // Its successor is live and holds the name now.
    EXPECT_FALSE(subject_free(doc, "Renewed"));

    // The message of a refusal is the one it always was.
    issue_subject(doc, "/C=EE/O=Test Firm/CN=Live");
    // Clients may match on the prefix of this refusal message.
    EXPECT_NE(std::string(sink_text(doc.errors())).find("duplicate username. user "),
              std::string::npos);
    sink_reset(doc.errors());
    // Revoked, then created again: issued.
    EXPECT_GE(create_user(doc, dir, "Revoked"), 0);
}

// One serial that does not exist (99) fails the whole batch. The record of the valid serial a must
// come back unchanged.
TEST(Revoke, AllOrNothing) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    const int32_t a = create_user(doc, dir, "A");
    const int32_t b = create_user(doc, dir, "B");
    const std::vector<unsigned char> before = raw_value(doc, a);
    EXPECT_EQ(0, cert_revoke(doc, {a, 99}, RevokeReason::kKeyCompromise));
    EXPECT_NE(std::string(sink_text(doc.errors())).find("no certificate with serial 99"),
              std::string::npos);
    sink_reset(doc.errors());
    EXPECT_EQ(before, raw_value(doc, a));
    std::vector<int32_t> changed;
    // The third callback of the observer receives each serial whose record changed.
    doc.add_observer({nullptr, nullptr, [&](int32_t serial) { changed.push_back(serial); }});
    ASSERT_EQ(1, cert_revoke(doc, {a, b, a}, RevokeReason::kKeyCompromise));
    // a appears twice in the batch but is reported once, in first-seen order.
    EXPECT_EQ((std::vector<int32_t>{a, b}), changed);
    // Revoking an already revoked certificate is refused with a message naming it.
    EXPECT_EQ(0, cert_revoke(doc, {b}, RevokeReason::kUnspecified));
    EXPECT_NE(std::string(sink_text(doc.errors()))
                  .find("certificate " + std::to_string(b) + " is already revoked"),
              std::string::npos);
    const CertListRow row = cert_list_row(doc.database(), a);
    // The status is worked out from the listed row at a given time, here the present.
    EXPECT_EQ("revoked", cert_status_text(cert_status(row, std::time(nullptr))));
}

TEST(Renew, SameSubjectAndKeyUnderANewSerial) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    const int32_t old = create_user(doc, dir, "Anna");
    // A copy is taken before renewing, so it can be compared against the new certificate
    // afterwards.
    ossl::X509Ptr before(X509_dup(db_get(doc.database(), old)->certificate.get()));
    const std::string out = dir.path("anna.crt");
    ASSERT_EQ(1, cert_renew(doc, old, "60", out)) << sink_text(doc.errors());
    ossl::BioPtr in(BIO_new_file(out.c_str(), "r"));
    ossl::X509Ptr renewed(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(renewed);
    const int32_t serial =
        static_cast<int32_t>(ASN1_INTEGER_get(X509_get0_serialNumber(renewed.get())));
    EXPECT_NE(old, serial);
    EXPECT_EQ(0, X509_NAME_cmp(X509_get_subject_name(before.get()),
                               X509_get_subject_name(renewed.get())));
    // EVP_PKEY_eq returns 1 when both certificates hold the same public key. A renewal keeps the
    // key.
    EXPECT_EQ(1, EVP_PKEY_eq(X509_get0_pubkey(before.get()), X509_get0_pubkey(renewed.get())));
    EXPECT_EQ(0, X509_cmp(renewed.get(), db_get(doc.database(), serial)->certificate.get()));
    // auth_level 0 lets openssl accept the 512-bit keys and MD5 signatures these tests use.
    EXPECT_EQ(0, shell("openssl verify -auth_level 0 -CAfile " + ca_pem(dir, doc) + " " + out));

    // The old record names its successor, and its listed status becomes superseded instead of
    // live.
    const RecordMarks marks = record_marks(*db_get(doc.database(), old));
    EXPECT_TRUE(marks.superseded());
    EXPECT_EQ(serial, marks.successor);
    EXPECT_EQ("superseded", cert_status_text(cert_status(cert_list_row(doc.database(), old),
                                                         std::time(nullptr))));

    // Once renewed, never again; a revoked one not at all; and a refused renewal
    // changes nothing.
    EXPECT_EQ(0, cert_renew(doc, old, "60", dir.path("again.crt")));
    EXPECT_NE(std::string(sink_text(doc.errors()))
                  .find("was already renewed as " + std::to_string(serial)),
              std::string::npos);
    sink_reset(doc.errors());
    ASSERT_EQ(1, cert_revoke(doc, {serial}, RevokeReason::kKeyCompromise));
    // The bytes are kept so the test can show that the refused renewal below changed nothing.
    const std::vector<unsigned char> revoked = raw_value(doc, serial);
    EXPECT_EQ(0, cert_renew(doc, serial, "60", dir.path("again.crt")));
    EXPECT_EQ(revoked, raw_value(doc, serial));
    // A refused renewal writes no output file.
    EXPECT_FALSE(std::filesystem::exists(dir.path("again.crt")));
}

// A renewal whose file cannot be written leaves both records as they were.
TEST(Renew, FailedDeliveryTakesBothRecordsBack) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    const int32_t old = create_user(doc, dir, "Anna");
    const std::vector<unsigned char> before = raw_value(doc, old);
    // serialnr is the CA's serial counter. It must not move when a renewal is refused.
    const std::string serialnr = CONF_value(doc.block().config.get(), "userdefaults", "serialnr");
    // A file that is there and may not be replaced: refused before anything is signed.
    testutil::write_file(dir.path("taken.crt"), "x");
    // The target already exists and renew has no replace option, so the call is refused.
    EXPECT_EQ(0, cert_renew(doc, old, "30", dir.path("taken.crt")));
    EXPECT_EQ(before, raw_value(doc, old));
    EXPECT_EQ(serialnr, CONF_value(doc.block().config.get(), "userdefaults", "serialnr"));
    // The next serial would be old + 1, as the digest test reads it after a renewal. No record may
    // exist there.
    EXPECT_FALSE(db_contains(doc.database(), old + 1));
}

TEST(Renew, UsersFileKeepsItsPasswordAndSessions) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    const int32_t old = create_user(doc, dir, "Anna");
    const std::string path = dir.path("Anna.telvo");
    ConfigPtr before = secure_config_read(path, kUserPassword, "des3", "md5", nullptr);
    ASSERT_TRUE(before);
    // The first pass keeps the key. The second pass makes a new 512-bit key.
    for (bool new_key : {false, true}) {
        TelvoRenewal renewal;
        renewal.path = path;
        renewal.password = kUserPassword;
        renewal.validity = "90";
        if (new_key) renewal.new_key_bits = 512;
        ASSERT_EQ(1, telvo_renew(doc, renewal)) << sink_text(doc.errors());
        ConfigPtr after = secure_config_read(path, kUserPassword, "des3", "md5", nullptr);
        ASSERT_TRUE(after);
        ossl::X509Ptr cert = cert_get(after.get(), "certificate");
        const int32_t serial =
            static_cast<int32_t>(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())));
        // Each renewal takes a higher serial than the original certificate.
        EXPECT_GT(serial, old);
        EXPECT_EQ(0, X509_cmp(cert.get(), db_get(doc.database(), serial)->certificate.get()));
        ossl::PKeyPtr key = key_decode(key_text(after.get(), "key"), kUserPassword, "des3");
        ASSERT_TRUE(key);
        EXPECT_EQ(1, X509_check_private_key(cert.get(), key.get()));
        // The stored key text changes only in the pass that asked for a new key.
        EXPECT_EQ(new_key,
                  key_text(after.get(), "key") != std::string(key_text(before.get(), "key")));
        // Everything but the certificate and the key is as it was.
        for (const char* section : {"roots", "sessions"}) {
            const char* a = CONF_value(before.get(), section, "ca");
            const char* b = CONF_value(after.get(), section, "ca");
            EXPECT_EQ(a ? std::string(a) : "", b ? std::string(b) : "") << section;
        }
    }
    // The file now holds the second renewal; the first is superseded.
    TelvoRenewal wrong;
    wrong.path = path;
    wrong.password = "not-the-password";
    wrong.validity = "90";
    // The file cannot be opened with the wrong password, so the renewal is refused.
    EXPECT_EQ(0, telvo_renew(doc, wrong));
}

// What a front checks before it makes a key: the serial the file holds, or why not.
TEST(Renew, SerialHeldInAUsersFile) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    const int32_t serial = create_user(doc, dir, "Anna");
    const std::string path = dir.path("Anna.telvo");
    ErrorSink errors;
    // The same sink is used for both calls. It must still be empty after the good read, and it
    // collects the message from the failed one.
    EXPECT_EQ(telvo_held_serial(path, kUserPassword, &errors), serial);
    EXPECT_EQ(sink_text(errors), "");
    EXPECT_EQ(telvo_held_serial(path, "not-the-password", &errors), std::nullopt);
    EXPECT_NE(sink_text(errors).find("unable to read configuration file"), std::string::npos)
        << sink_text(errors);
}

// A key made ahead (as the desktop program makes it on a worker) is the one the file gets.
TEST(Renew, UsersFileTakesAKeyMadeAhead) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    create_user(doc, dir, "Anna");
    const std::string path = dir.path("Anna.telvo");
    TelvoRenewal renewal;
    renewal.path = path;
    renewal.password = kUserPassword;
    renewal.validity = "90";
    // Because new_key_text is set, the 1024-bit request is ignored. The file receives exactly the
    // prepared key text.
    renewal.new_key_bits = 1024;  // not made: the key ahead wins
    renewal.new_key_text = user_key_make(512, kUserPassword, nullptr);
    ASSERT_FALSE(renewal.new_key_text.empty());
    ASSERT_EQ(1, telvo_renew(doc, renewal)) << sink_text(doc.errors());
    ConfigPtr after = secure_config_read(path, kUserPassword, "des3", "md5", nullptr);
    ASSERT_TRUE(after);
    EXPECT_EQ(renewal.new_key_text, key_text(after.get(), "key"));
    ossl::PKeyPtr key = key_decode(key_text(after.get(), "key"), kUserPassword, "des3");
    ossl::X509Ptr cert = cert_get(after.get(), "certificate");
    ASSERT_TRUE(key && cert);
    // The key must match the certificate issued for it.
    EXPECT_EQ(1, X509_check_private_key(cert.get(), key.get()));
}

// The list verifies with the CA certificate and keeps out exactly the revoked ones.
TEST(Crl, VerifiesAndRevokes) {
    TempDir dir;
    CaDocument doc;
    // A SHA-256 CA, so openssl verifies the list with a modern digest.
    make_ca(dir, doc, SignDigest::kSha256);
    const int32_t live = create_user(doc, dir, "Live");
    const int32_t gone = create_user(doc, dir, "Gone");
    ASSERT_EQ(1, cert_revoke(doc, {gone}, RevokeReason::kKeyCompromise));
    for (const auto& [serial, name] : {std::pair{live, "live"}, std::pair{gone, "gone"}}) {
        ossl::BioPtr out(BIO_new_file(dir.path(std::string(name) + ".pem").c_str(), "w"));
        ASSERT_EQ(1,
                  PEM_write_bio_X509(out.get(), db_get(doc.database(), serial)->certificate.get()));
    }
    X509CrlPtr crl = crl_make(doc, 30, SignDigest::kSha256);
    ASSERT_TRUE(crl) << sink_text(doc.errors());
    // X509_CRL_get_version returns 1 for a version 2 list.
    EXPECT_EQ(1, X509_CRL_get_version(crl.get()));  // version 2
    // Only Gone is on the list. Live must not appear.
    ASSERT_EQ(1, sk_X509_REVOKED_num(X509_CRL_get_REVOKED(crl.get())));
    std::string pem;
    // The list is encoded as PEM text, as written to crl.pem.
    ASSERT_TRUE(crl_encode(crl.get(), true, pem));
    testutil::write_file(dir.path("crl.pem"), pem);
    const std::string ca = ca_pem(dir, doc);
    // openssl crl with -CAfile checks the list's signature against the CA certificate.
    EXPECT_EQ(0, shell("openssl crl -noout -CAfile " + ca + " -in " + dir.path("crl.pem")));
    const std::string verify = "openssl verify -auth_level 0 -crl_check -CAfile " + ca +
                               " -CRLfile " + dir.path("crl.pem") + " ";
    EXPECT_EQ(0, shell(verify + dir.path("live.pem")));
    // With the list checked, the revoked certificate must fail verification.
    EXPECT_NE(0, shell(verify + dir.path("gone.pem")));
    // Each list takes the next number, kept in the CA file.
    EXPECT_STREQ("2", CONF_value(doc.block().config.get(), "userdefaults", "crlnumber"));
    // The digest is chosen per list, so an MD5 list can come from a SHA-256 CA.
    X509CrlPtr second = crl_make(doc, 30, SignDigest::kMd5);
    ASSERT_TRUE(second);
    EXPECT_STREQ("3", CONF_value(doc.block().config.get(), "userdefaults", "crlnumber"));
    EXPECT_EQ(NID_md5WithRSAEncryption, X509_CRL_get_signature_nid(second.get()));
}

TEST(SignDigest, PerCa) {
    for (SignDigest digest : {SignDigest::kMd5, SignDigest::kSha256}) {
        TempDir dir;
        CaDocument doc;
        make_ca(dir, doc, digest);
        const int nid =
            digest == SignDigest::kMd5 ? NID_md5WithRSAEncryption : NID_sha256WithRSAEncryption;
        ossl::X509Ptr ca = cert_get(doc.block().config.get(), "ca");
        EXPECT_EQ(nid, X509_get_signature_nid(ca.get()));
        const int32_t user = create_user(doc, dir, "Anna");
        EXPECT_EQ(nid, X509_get_signature_nid(db_get(doc.database(), user)->certificate.get()));
        ASSERT_EQ(1, cert_renew(doc, user, "30", dir.path("anna.crt")));
        // user + 1 is the renewed certificate's serial. It is signed with the CA's digest, like
        // the original.
        EXPECT_EQ(nid, X509_get_signature_nid(db_get(doc.database(), user + 1)->certificate.get()));
        // A CA of the default kind holds no entry for it.
        EXPECT_EQ(digest == SignDigest::kMd5,
                  CONF_value(doc.block().config.get(), "userdefaults", "digest") == nullptr);
    }
}

// The check's pass over the raw records reports exactly what the check over every
// decoded row reports, whatever the mix of states, names issued again and records
// that do not read.
TEST(ExpiryCheck, DatabasePassAgreesWithTheRows) {
    TempDir dir;
    CaDocument doc;
    make_ca(dir, doc);
    const time_t now = std::time(nullptr);
    struct User {
        const char* common;
        const char* days;
        time_t days_ago;
    };
    // days_ago shifts the issue time back; a negative value puts it in the future. Again is issued
    // twice: once long expired, and once recent with a full year.
    const User users[] = {{"Far", "365", 0},   {"Soon", "20", 0},   {"Sooner", "3", 0},
                          {"Gone", "10", 30},  {"Again", "10", 30}, {"Again", "365", 1},
                          {"Later", "30", -5}, {"Revoked", "5", 0}, {"Renewed", "4", 0}};
    int i = 0;
    for (const User& u : users) {
        CaClockSetting clock(now - u.days_ago * kDay);
        // Two files for the name issued again.
        create_user(doc, dir, u.common, u.days);
        // After the fifth user, the first Again, its file is renamed. The second Again then gets a
        // file of its own instead of replacing it.
        if (i++ == 4) std::filesystem::rename(dir.path("Again.telvo"), dir.path("Again-1.telvo"));
    }
    sink_reset(doc.errors());
    EXPECT_EQ(1, cert_revoke(doc, {7}, RevokeReason::kUnspecified));
    EXPECT_EQ(1, cert_renew(doc, 8, "400", dir.path("renewed.crt")));
    auto agree = [&](const char* when) {
        // The critical limit is half the warning, by integer division. For example, a warning of 5
        // gives 2, and 0 gives 0.
        for (int64_t warning : {0, 5, 30, 400}) {
            const ExpiryCheckReport rows =
                expiry_check(cert_list_rows(doc.database()), now, warning, warning / 2);
            const ExpiryCheckReport pass =
                expiry_check_database(doc.database(), now, warning, warning / 2);
            EXPECT_EQ(rows.summary, pass.summary) << when << " " << warning;
            EXPECT_EQ(rows.lines, pass.lines) << when << " " << warning;
        }
    };
    agree("every record plain");
    // The database is closed while another handle writes to it, then reopened.
    db_close(doc.database());
    {
        // A record too short to be a certificate: read whole, it is absent.
        testutil::RawDb raw(dir.path("test.ca.db"));
        std::vector<unsigned char> junk = {0x30, 0x03, 0x02, 0x01, 0x00};
        junk.resize(junk.size() + db_format::kTailSize, 0);
        // The key has the same four-byte layout that raw_value builds. The value is a short DER
        // prefix followed by a zero tail.
        raw.put({0x63, 0, 0, 0}, junk);
    }
    ASSERT_EQ(0, db_open(doc.database(), dir.path("test.ca.db"), false));
    agree("with an unreadable record");
    // With a warning of 30 days and a critical limit of 7, the one expired record makes the status
    // critical.
    const ExpiryCheckReport report = expiry_check_database(doc.database(), now, 30, 7);
    EXPECT_EQ(CheckStatus::kCritical, report.status) << report.summary;
    EXPECT_EQ(1, report.expired);                     // Gone; Again was issued again
    EXPECT_EQ(2, report.expiring) << report.summary;  // Soon and Sooner
}

// Marking touches only the places of the marks: what another program kept in the fifth
// text and the numbers stays.
TEST(RecordMarks, MarkingKeepsTheOtherFields) {
    userdata record;
    record.texts[4] = "kept";
    record.numbers = {1, 2, 3};
    RecordMarks marks;
    // One day after the epoch: 86400 seconds becomes 19700102000000Z.
    marks.revoked_at = 86400;
    marks.reason = RevokeReason::kKeyCompromise;
    record_set_marks(record, marks);
    EXPECT_EQ("19700102000000Z", record.texts[0]);
    EXPECT_EQ("kept", record.texts[4]);
    EXPECT_EQ((std::array<int32_t, 3>{1, 2, 3}), record.numbers);
    // Setting empty marks clears them, and the fifth text still keeps what another program stored
    // there.
    record_set_marks(record, RecordMarks{});
    EXPECT_TRUE(record_marks(record).empty());
    EXPECT_EQ("kept", record.texts[4]);
}
