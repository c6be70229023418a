// The CA document (create, read, write, Save As, password change, discard), the
// library locks layer, and the export and view of certificates.
#include "ca/ca_document.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "ca/ca_document_fields.h"
#include "ca/cert_list.h"
#include "ca/export.h"
#include "ca/locks.h"
#include "store/objects.h"
#include "store/secure_file.h"
#include "test_util.h"
#include "x509/dn.h"

namespace {

using testutil::TempDir;

constexpr const char* kPass = "ca-password";
constexpr const char* kSubject = "/C=EE/O=Test Firm/CN=Test CA";

// Days from now to 9999-12-31 23:59:59 UTC: the largest validity a certificate can name.
long max_days_now() {
    // 253402300799 is the second count of 9999-12-31 23:59:59 UTC named above; dividing by 86400
    // seconds a day floors the gap to whole days.
    return static_cast<long>((253402300799LL - std::time(nullptr)) / 86400);
}

// Gives -1 when ASN1_TIME_diff fails or the span is not a whole number of days; a 365-day
// certificate gives days 365, secs 0, so 365.
long validity_days(X509* cert) {
    int days = -1, secs = -1;
    if (!ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)))
        return -1;
    return secs == 0 ? days : -1;
}

// Reads the document's password field through ca_fields; true only when every char is zero, and
// also when it is empty.
bool password_wiped(const CaDocument& doc) {
    for (char c : ca_fields(doc).password)
        if (c) return false;
    return true;
}

// Lists "name=value" for each entry in section order; a missing section gives an empty list.
std::vector<std::string> entry_texts(const Configuration& conf, const char* section) {
    std::vector<std::string> out;
    if (const ConfEntryList* entries = CONF_section(&conf, section))
        for (const ConfEntry& e : *entries) out.push_back(e.name + "=" + e.value);
    return out;
}

ossl::PKeyPtr small_key() {
    // EVP_RSA_gen returns null on failure, which gives an empty pointer.
    return ossl::PKeyPtr(EVP_RSA_gen(512));
}

ossl::X509Ptr self_signed(const char* subject, long days = 30) {
    ossl::PKeyPtr key = small_key();
    ossl::X509NamePtr name = dn_parse(subject);
    return cert_self_signed(key.get(), name.get(), days);
}

class CaDocumentTest : public ::testing::Test {
  protected:
    // A new untitled CA with a 512-bit key.
    void create(const char* validity = "365") {
        // On failure the message adds the sink's text and the library's queued errors.
        ASSERT_EQ(ca_create(doc, kPass, "512", kSubject, validity, nullptr), 1)
            << doc.errors().text << library_errors_take();
    }
    void create_saved() {
        create();
        ASSERT_EQ(ca_write_as(doc, ca_path), 1) << doc.errors().text;
    }
    TempDir dir;
    std::string ca_path = dir.path("test.ca");
    CaDocument doc;
};

TEST_F(CaDocumentTest, NewCaIsUntitledModifiedWithEmptyPrivateDatabase) {
    // The callback always returns true, so progress never stops creation; the test only checks
    // that it is called and that block().progress is cleared afterwards.
    int progress_calls = 0;
    ASSERT_EQ(ca_create(doc, kPass, "512", kSubject, "365",
                        [&](int, int) { return ++progress_calls > 0; }),
              1);
    EXPECT_GT(progress_calls, 0);
    EXPECT_TRUE(ca_is_open(doc));
    EXPECT_TRUE(ca_is_modified(doc));
    // An untitled CA has an empty path and a temporary database until its first Save As.
    EXPECT_EQ(doc.path(), "");
    EXPECT_STREQ(doc.password(), kPass);
    ASSERT_TRUE(doc.database().is_open());
    EXPECT_TRUE(doc.database().is_temporary());
    EXPECT_TRUE(cert_list_serials(doc.database()).empty());
    EXPECT_FALSE(doc.block().progress);
}

TEST_F(CaDocumentTest, NewCaFileHoldsKeyCertificateRootAndThreeDefaults) {
    create_saved();
    // Reads the saved file back through the des3/md5 layers of the secure file format.
    ConfigPtr conf = secure_config_read(ca_path, kPass, "des3", "md5", nullptr);
    ASSERT_TRUE(conf);
    EXPECT_EQ(object_names(conf.get(), "keys"), NameList{"ca"});
    EXPECT_EQ(object_names(conf.get(), "certs"), NameList{"ca"});
    EXPECT_EQ(object_names(conf.get(), "roots"), NameList{"myself"});
    // The root "myself" holds exactly the text stored as the CA certificate.
    EXPECT_EQ(CONF_value(conf.get(), "certs", "ca"),
              std::string(CONF_value(conf.get(), "roots", "myself")));
    // The defaults come in this order, and keylength is 1024 even though the CA key was made with
    // 512.
    EXPECT_EQ(entry_texts(*conf, "userdefaults"),
              (std::vector<std::string>{"keylength=1024", "country=EE", "validity=365"}));
    EXPECT_NE(CONF_value(conf.get(), "default", "randseed"), nullptr);

    ossl::X509Ptr cert = cert_get(conf.get(), "ca");
    ASSERT_TRUE(cert);
    // The new CA certificate has serial 0, version value 0 (version 1), no extensions, the same
    // subject and issuer, and an MD5-with-RSA signature.
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 0);
    EXPECT_EQ(X509_get_version(cert.get()), 0);  // version 1
    EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
    EXPECT_TRUE(dn_equal(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())));
    EXPECT_EQ(dn_oneline(X509_get_subject_name(cert.get())), kSubject);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_md5WithRSAEncryption);
    EXPECT_EQ(validity_days(cert.get()), 365);

    // The CA key is stored encrypted with des3 under the CA password, and it must match and verify
    // the certificate.
    ossl::PKeyPtr key = key_decode(key_text(conf.get(), "ca"), kPass, "des3");
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);

    struct stat info;
    ASSERT_EQ(::stat(ca_path.c_str(), &info), 0);
    // The saved file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(CaDocumentValidity, DaysUpToTheLastDayOfYear9999AreValid) {
    const long max = max_days_now();
    struct Case {
        long days;
        bool valid;
        const char* why;
    };
    // 24856 days is past 2^31 seconds (2147483648 / 86400 is about 24855.1); the 2900000 case is
    // valid only while the clock leaves room for it.
    const Case cases[] = {
        {1, true, "the smallest validity"},
        {24856, true, "past the 32-bit seconds range"},
        {2900000, 2900000 <= max - 1, "far ahead, still before 9999-12-31"},
        {max - 1, true, "ends on the last day"},
        {max + 1, false, "ends after 9999-12-31"},
        {3000000, false, "year above 9999"},
        {0, false, "no validity"},
        {-5, false, "negative"},
        {LONG_MAX, false, "overflows any time arithmetic"},
    };
    for (const Case& c : cases) EXPECT_EQ(validity_days_valid(c.days), c.valid) << c.why;
}

TEST(CaDocumentValidity, SelfSignedCertificateHonoursLargeValiditiesExactly) {
    // Guards the 2900000 case, which only fits while that many days still end before the year
    // 10000.
    ASSERT_GT(max_days_now(), 2900001) << "the clock is too far ahead for this case";
    for (long days : {1L, 24856L, 2900000L}) {
        ossl::X509Ptr cert = self_signed("/C=EE/CN=Long", days);
        ASSERT_TRUE(cert) << days;
        EXPECT_EQ(validity_days(cert.get()), days);
    }
    // 3000000 days from now falls past the year 9999 and 0 days is no validity, so neither gives a
    // certificate.
    EXPECT_FALSE(self_signed("/C=EE/CN=Long", 3000000));
    EXPECT_FALSE(self_signed("/C=EE/CN=Long", 0));
}

TEST(CaDocumentValidity, SelfSignedRefusesAKeyThatIsNotRsa) {
    ossl::PKeyPtr ec(EVP_EC_gen("P-256"));
    ASSERT_TRUE(ec);
    ossl::X509NamePtr name = dn_parse("/C=EE/CN=Ec");
    EXPECT_FALSE(cert_self_signed(ec.get(), name.get(), 10));
    // Clears the error queue that the refused EC key leaves, so later tests do not see it.
    ERR_clear_error();
}

TEST_F(CaDocumentTest, CreateFailuresLeaveNoCaOpen) {
    // 255 bytes is one over the accepted length; 254 is shown to be kept whole in the next test.
    const std::string long_password(255, 'p');
    struct Case {
        const char* password;
        const char* subject;
        const char* validity;
        std::string line;
    };
    // "/C=EE/CN=a/b" fails because its last piece "b" has no "=".
    const Case cases[] = {
        {kPass, "/C=EE/CN=a/b", "365", "invalid distinguished name \"/C=EE/CN=a/b\"\n"},
        {kPass, "", "365", "invalid distinguished name \"\"\n"},
        {kPass, kSubject, "3000000", "invalid certificate validity\n"},
        {kPass, kSubject, "0", "invalid certificate validity\n"},
        {long_password.c_str(), kSubject, "365", "password is too long\n"},
    };
    for (const Case& c : cases) {
        // The sink is reset before each case, so errors().text holds only that case's line.
        sink_reset(doc.errors());
        EXPECT_EQ(ca_create(doc, c.password, "512", c.subject, c.validity, nullptr), 0);
        EXPECT_EQ(doc.errors().text, c.line);
        EXPECT_FALSE(ca_is_open(doc));
        EXPECT_FALSE(doc.database().is_open());
        // A failed create also wipes the password it was given.
        EXPECT_TRUE(password_wiped(doc));
    }
}

TEST_F(CaDocumentTest, PasswordOf254BytesIsKeptWhole) {
    const std::string password(254, 'q');
    ASSERT_EQ(ca_create(doc, password.c_str(), "512", kSubject, "10", nullptr), 1);
    ASSERT_EQ(ca_write_as(doc, ca_path), 1);
    ca_discard(doc);
    EXPECT_EQ(ca_read(doc, ca_path, password.c_str()), 1) << doc.errors().text;
    // A 253-byte prefix is a different password and fails on the file; 255 bytes is refused with
    // its own line before the file is read.
    EXPECT_EQ(ca_read(doc, ca_path, password.substr(0, 253).c_str()), 0);
    sink_reset(doc.errors());
    EXPECT_EQ(ca_read(doc, ca_path, (password + "q").c_str()), 0);
    EXPECT_EQ(doc.errors().text, "password is too long\n");
    EXPECT_FALSE(ca_is_open(doc));
}

TEST_F(CaDocumentTest, PasswordChangeThenDiscardKeepsOnlyTheOldPassword) {
    create_saved();
    ASSERT_EQ(ca_change_password(doc, "new-password"), 1) << doc.errors().text;
    EXPECT_STREQ(doc.password(), "new-password");
    EXPECT_TRUE(ca_is_modified(doc));
    // The change was never saved, so the file on disk is still under the old password.
    ca_discard(doc);
    EXPECT_TRUE(password_wiped(doc));

    EXPECT_EQ(ca_read(doc, ca_path, "new-password"), 0);
    EXPECT_EQ(doc.errors().text, "Unable to read secure config file " + ca_path + "\n");
    EXPECT_FALSE(ca_is_open(doc));
    // A failed read keeps the path it was asked for.
    EXPECT_EQ(doc.path(), ca_path);
    ASSERT_EQ(ca_read(doc, ca_path, kPass), 1);
    // The key in the file is still encrypted under the old password.
    EXPECT_TRUE(key_decode(key_text(doc.block().config.get(), "ca"), kPass, "des3"));
}

TEST_F(CaDocumentTest, PasswordChangeThenSaveKeepsOnlyTheNewPassword) {
    create_saved();
    ASSERT_EQ(ca_change_password(doc, "new-password"), 1);
    ASSERT_EQ(ca_write(doc), 1);
    ca_discard(doc);
    EXPECT_EQ(ca_read(doc, ca_path, kPass), 0);
    ASSERT_EQ(ca_read(doc, ca_path, "new-password"), 1);
    const char* text = key_text(doc.block().config.get(), "ca");
    // Saving after the change re-encrypts the CA key under the new password, so the old one no
    // longer decodes it.
    EXPECT_TRUE(key_decode(text, "new-password", "des3"));
    EXPECT_FALSE(key_decode(text, kPass, "des3"));
    // Clears the errors the failed decode left on the queue.
    ERR_clear_error();
}

TEST_F(CaDocumentTest, RefusedPasswordChangeKeepsTheOldPassword) {
    create_saved();
    const std::string too_long(255, 'x');
    // A refused change leaves both the password and the key's encryption unchanged.
    EXPECT_EQ(ca_change_password(doc, too_long.c_str()), 0);
    EXPECT_EQ(doc.errors().text, "new password is too long\n");
    EXPECT_STREQ(doc.password(), kPass);
    EXPECT_TRUE(key_decode(key_text(doc.block().config.get(), "ca"), kPass, "des3"));
}

TEST_F(CaDocumentTest, SaveOfAnUnchangedNamedCaWritesNothing) {
    create_saved();
    ca_discard(doc);
    ASSERT_EQ(ca_read(doc, ca_path, kPass), 1);
    const std::string before = testutil::read_file(ca_path);
    EXPECT_FALSE(ca_is_modified(doc));
    EXPECT_EQ(ca_write(doc), 1);
    // Save of an unmodified named CA writes nothing, so the bytes stay identical.
    EXPECT_EQ(testutil::read_file(ca_path), before);

    // Save As writes even an unchanged CA; so does Save after a change.
    EXPECT_EQ(ca_write_as(doc, ca_path), 1);
    const std::string after_save_as = testutil::read_file(ca_path);
    // Each write seals with a freshly drawn random nonce, so a rewrite of the same content still
    // gives different bytes.
    EXPECT_NE(after_save_as, before);
    // Setting modified directly forces the next Save to write.
    doc.block().modified = 1;
    EXPECT_EQ(ca_write(doc), 1);
    EXPECT_NE(testutil::read_file(ca_path), after_save_as);
    EXPECT_FALSE(ca_is_modified(doc));
}

// A CA file saved before the certificates it issued were (a killed batch) opens with
// its next serial past the recorded ones, modified so that a save catches up; one
// that is up to date opens unchanged.
TEST_F(CaDocumentTest, OpeningACaFileBehindItsDatabaseMovesTheSerialOn) {
    create_saved();
    ossl::X509Ptr cert = self_signed("/CN=Issued");
    // The records go straight into the database; the CA file stays as it was saved.
    for (int32_t serial : {0, 1, 2, 7}) ASSERT_EQ(0, db_put(doc.database(), serial, cert.get()));
    ca_discard(doc);
    ASSERT_EQ(ca_read(doc, ca_path, kPass), 1);
    EXPECT_STREQ("3", CONF_value(doc.block().config.get(), "userdefaults", "serialnr"));
    EXPECT_TRUE(ca_is_modified(doc));
    ASSERT_EQ(ca_write(doc), 1);
    ca_discard(doc);
    ASSERT_EQ(ca_read(doc, ca_path, kPass), 1);
    // After the catching-up save the stored serialnr already matches, so the reopened CA is not
    // marked modified.
    EXPECT_STREQ("3", CONF_value(doc.block().config.get(), "userdefaults", "serialnr"));
    EXPECT_FALSE(ca_is_modified(doc));
}

TEST_F(CaDocumentTest, SaveOfAnUntitledCaIsRefused) {
    create();
    EXPECT_EQ(ca_write(doc), 0);
    EXPECT_TRUE(ca_is_modified(doc));
}

TEST_F(CaDocumentTest, SaveAsCarriesTheDatabaseAndLeavesTheOldOne) {
    create();
    // The temporary database's path is kept to check that Save As takes it away.
    const std::string untitled_db = doc.database().path();
    ossl::X509Ptr cert = cert_get(doc.block().config.get(), "ca");
    ASSERT_EQ(db_put(doc.database(), 5, cert.get()), 0);
    ASSERT_EQ(ca_write_as(doc, ca_path), 1);
    // Save As moves the database next to the file under its name plus ".db" and leaves nothing at
    // the temporary path.
    EXPECT_FALSE(std::filesystem::exists(untitled_db));
    EXPECT_EQ(doc.database().path(), ca_path + ".db");
    EXPECT_FALSE(doc.database().is_temporary());

    const std::string other = dir.path("other.ca");
    // A second Save As gives the new file its own database holding the same records.
    ASSERT_EQ(ca_write_as(doc, other), 1);
    EXPECT_EQ(doc.path(), other);
    EXPECT_EQ(doc.database().path(), other + ".db");
    EXPECT_EQ(cert_list_serials(doc.database()), std::vector<int32_t>{5});
    // The old database stays, with its record.
    CertDatabase old_db;
    ASSERT_EQ(db_open(old_db, ca_path + ".db"), 0);
    EXPECT_TRUE(db_get(old_db, 5));
    // The new file opens with the same password.
    ca_discard(doc);
    ASSERT_EQ(ca_read(doc, other, kPass), 1);
    EXPECT_TRUE(db_get(doc.database(), 5));
}

// A mistyped name leaves nothing on disk: the empty CA of a missing path is made, with
// its lock and database, only where it is first saved.
TEST_F(CaDocumentTest, ReadingAMissingPathMakesNothingUntilTheFirstSave) {
    const std::string missing = dir.path("missing.ca");
    // Lists the directory's entries sorted, to show that nothing was created there.
    auto files = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path("")))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    ASSERT_EQ(ca_read(doc, missing, kPass), 1);
    EXPECT_TRUE(ca_is_open(doc));
    EXPECT_FALSE(ca_is_modified(doc));
    // A missing path opens as an empty, unmodified configuration.
    EXPECT_TRUE(doc.block().config->sections().empty());
    EXPECT_EQ(ca_write(doc), 1);  // unchanged: nothing to write
    // Saving the unchanged CA creates no file, lock or database.
    EXPECT_TRUE(files().empty());
    // Marking it modified makes the first Save create the file; the database appears once
    // ca_database_ready is called.
    doc.mark_modified();
    ASSERT_EQ(ca_write(doc), 1);
    EXPECT_TRUE(std::filesystem::exists(missing));
    ASSERT_TRUE(ca_database_ready(doc));
    EXPECT_TRUE(std::filesystem::exists(missing + ".db"));
    EXPECT_TRUE(cert_list_serials(doc.database()).empty());

    // Save As from a missing path starts the database at the new name.
    const std::string other = dir.path("other.ca");
    CaDocument second;
    ASSERT_EQ(ca_read(second, dir.path("nothere.ca"), kPass), 1);
    ASSERT_EQ(ca_write_as(second, other, false), 1) << sink_text(second.errors());
    EXPECT_TRUE(ca_database_ready(second));
    EXPECT_TRUE(std::filesystem::exists(other + ".db"));
    // Save As from a missing path leaves no lock at the name that was never saved.
    EXPECT_FALSE(std::filesystem::exists(dir.path("nothere.ca.lock")));
}

// The CA opens without a database it cannot open, so that what does not need the
// database still works; what needs it is refused with the line naming it.
TEST_F(CaDocumentTest, UnreadableDatabaseLeavesTheCaOpenWithoutIt) {
    create_saved();
    ca_discard(doc);
    // The database is replaced with bytes that are not a database before the CA is reopened.
    testutil::write_file(ca_path + ".db", "not a database at all");
    EXPECT_EQ(ca_read(doc, ca_path, kPass), 1);
    EXPECT_TRUE(ca_is_open(doc));
    // The open succeeds with no error; the database problem is held in database_problem and
    // reaches the sink only when ca_database_ready is asked.
    EXPECT_EQ(doc.errors().text, "");
    const std::string line = "certificate database " + ca_path + ".db is not a database\n";
    EXPECT_EQ(doc.database_problem(), line);
    EXPECT_FALSE(ca_database_ready(doc));
    EXPECT_EQ(doc.errors().text, line);
    // The unreadable database is left on disk unchanged.
    EXPECT_EQ(testutil::read_file(ca_path + ".db"), "not a database at all");
}

TEST_F(CaDocumentTest, DiscardTellsTheObserverAndWipesEverything) {
    int cleared = 0;
    doc.add_observer({nullptr, [&] { ++cleared; }});
    create_saved();
    // create_saved may already call the observer, so the count is reset before the discard is
    // measured.
    cleared = 0;
    ca_discard(doc);
    EXPECT_EQ(cleared, 1);
    EXPECT_FALSE(ca_is_open(doc));
    EXPECT_FALSE(doc.database().is_open());
    EXPECT_EQ(doc.path(), "");
    EXPECT_TRUE(password_wiped(doc));
}

TEST(CaDocumentLocks, CallbackLocksAndUnlocksTheNumberedMutex) {
    // No lock set exists before any document: constructing a CaDocument installs the locks and
    // ca_release takes them away.
    ASSERT_FALSE(crypto_locks_active());
    {
        CaDocument doc;
        EXPECT_TRUE(crypto_locks_active());
        std::mutex* lock = crypto_lock_at(7);
        ASSERT_NE(lock, nullptr);
        // Seven is in range; kCryptoLockCount and -1 fall outside it and give null.
        EXPECT_EQ(crypto_lock_at(kCryptoLockCount), nullptr);
        EXPECT_EQ(crypto_lock_at(-1), nullptr);

        // The probe runs on another thread because calling try_lock on a std::mutex the calling
        // thread already holds is undefined behaviour.
        auto free_elsewhere = [lock] {
            bool got = false;
            std::thread probe([&] {
                got = lock->try_lock();
                if (got) lock->unlock();
            });
            probe.join();
            return got;
        };
        // Lock mode holds mutex 7, so another thread cannot take it; unlock mode frees it again.
        crypto_locking_callback(kCryptoLockMode | kCryptoWriteMode, 7, __FILE__, __LINE__);
        EXPECT_FALSE(free_elsewhere());
        crypto_locking_callback(kCryptoUnlockMode | kCryptoWriteMode, 7, __FILE__, __LINE__);
        EXPECT_TRUE(free_elsewhere());
        // Numbers outside the 20 are ignored.
        crypto_locking_callback(kCryptoLockMode, kCryptoLockCount, __FILE__, __LINE__);
        crypto_locking_callback(kCryptoLockMode, -1, __FILE__, __LINE__);

        ca_release(doc);
        EXPECT_FALSE(crypto_locks_active());
        // A second release finds nothing left to release.
        ca_release(doc);  // idempotent
    }
    EXPECT_FALSE(crypto_locks_active());
    // With no document left, the callback has no locks to act on and returns without effect.
    crypto_locking_callback(kCryptoLockMode, 3, __FILE__, __LINE__);  // no locks: nothing
}

TEST(CaDocumentLocks, LocksLastAsLongAsAnyDocument) {
    auto first = std::make_unique<CaDocument>();
    auto second = std::make_unique<CaDocument>();
    // The locks stay while any document remains and go only with the last one.
    first.reset();
    EXPECT_TRUE(crypto_locks_active());
    second.reset();
    EXPECT_FALSE(crypto_locks_active());
}

// ---------------------------------------------------------------------------

class ExportTest : public CaDocumentTest {};

// The certificate in the PEM block that ends text.
ossl::X509Ptr pem_at_end(const std::string& text) {
    // rfind finds the last BEGIN line, so the BIO is read from the PEM block at the end of the
    // text.
    size_t begin = text.rfind("-----BEGIN CERTIFICATE-----");
    if (begin == std::string::npos) return {};
    ossl::BioPtr bio(BIO_new_mem_buf(text.data() + begin, static_cast<int>(text.size() - begin)));
    return ossl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

TEST_F(ExportTest, ExportWritesTheTextThenThePemOfTheCaCertificate) {
    create();
    const std::string out = dir.path("ca.crt");
    ASSERT_EQ(ca_export(doc, out), 1) << doc.errors().text;
    const std::string text = testutil::read_file(out);
    // rfind at position 0 checks that the text starts with the description.
    EXPECT_EQ(text.rfind("Certificate:\n", 0), 0u);
    EXPECT_NE(text.find("Serial Number: 0 (0x0)"), std::string::npos);
    EXPECT_NE(text.find("Issuer: C=EE, O=Test Firm, CN=Test CA\n"), std::string::npos);
    EXPECT_NE(text.find("Subject: C=EE, O=Test Firm, CN=Test CA\n"), std::string::npos);
    // The text description comes before the PEM block.
    EXPECT_LT(text.find("Signature Value"), text.find("-----BEGIN CERTIFICATE-----"));
    EXPECT_TRUE(text.ends_with("-----END CERTIFICATE-----\n"));
    ossl::X509Ptr pem = pem_at_end(text);
    ossl::X509Ptr stored = cert_get(doc.block().config.get(), "ca");
    ASSERT_TRUE(pem);
    EXPECT_EQ(X509_cmp(pem.get(), stored.get()), 0);
}

TEST_F(ExportTest, ExportFailuresNameTheirCause) {
    const std::string out = dir.path("ca.crt");
    // With no CA open, export fails with the same line as a CA without its certificate.
    EXPECT_EQ(ca_export(doc, out), 0);  // no CA open
    EXPECT_EQ(doc.errors().text, "unable to read CA certificate\n");

    create();
    // Deleting the stored certificate leaves the CA open without one; the export then fails before
    // any output file is created.
    object_delete(doc.block().config.get(), "certs", "ca");
    sink_reset(doc.errors());
    EXPECT_EQ(ca_export(doc, out), 0);
    EXPECT_EQ(doc.errors().text, "unable to read CA certificate\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(ExportTest, ExportIntoAMissingDirectoryLeavesNothing) {
    create();
    const std::string out = dir.path("no-such-dir/ca.crt");
    EXPECT_EQ(ca_export(doc, out), 0);
    // Two lines: first the file layer's reason, then export's own; the temporary directory stays
    // empty.
    EXPECT_EQ(doc.errors().text, "cannot create a file in " + dir.path("no-such-dir") +
                                     ": No such file or directory\nunable to write certificate\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.dir()));
}

TEST_F(ExportTest, ViewRendersTheSerialsInTheGivenOrder) {
    create();
    const char* subjects[] = {"/C=EE/CN=One", "/C=EE/CN=Two", "/C=EE/CN=Three"};
    for (int32_t serial = 1; serial <= 3; ++serial) {
        ossl::X509Ptr cert = self_signed(subjects[serial - 1]);
        ASSERT_EQ(db_put(doc.database(), serial, cert.get()), 0);
    }
    std::string text;
    // The serials are given as 3, 1, 2, and the text must follow that order rather than serial
    // order.
    ASSERT_EQ(user_view(doc, {3, 1, 2}, text), 1);
    const size_t three = text.find("Subject: C=EE, CN=Three\n");
    const size_t one = text.find("Subject: C=EE, CN=One\n");
    const size_t two = text.find("Subject: C=EE, CN=Two\n");
    ASSERT_NE(three, std::string::npos);
    EXPECT_LT(three, one);
    EXPECT_LT(one, two);
    // Each description is followed by its own PEM block before the next one starts.
    size_t blocks = 0;
    // Counts places where a PEM end runs straight into the next description: three certificates
    // give two. ++at moves past each match so the same one is not found again.
    for (size_t at = 0;
         (at = text.find("-----END CERTIFICATE-----\nCertificate:\n", at)) != std::string::npos;
         ++at)
        ++blocks;
    EXPECT_EQ(blocks, 2u);
    EXPECT_TRUE(text.ends_with("-----END CERTIFICATE-----\n"));

    std::string empty;
    // An empty serial list succeeds with empty text.
    EXPECT_EQ(user_view(doc, {}, empty), 1);
    EXPECT_EQ(empty, "");
}

TEST_F(ExportTest, ViewOfASerialWithoutRecordFails) {
    create();
    ossl::X509Ptr cert = self_signed("/C=EE/CN=One");
    ASSERT_EQ(db_put(doc.database(), 1, cert.get()), 0);
    std::string text;
    // A serial without a record fails the whole view even though serial 1 exists.
    EXPECT_EQ(user_view(doc, {1, 42}, text), 0);
    EXPECT_EQ(doc.errors().text, "unable to show certificate\n");
}

TEST(ExportRender, RenderNeedsASinkAndACertificate) {
    ossl::X509Ptr cert = self_signed("/C=EE/CN=One");
    ossl::BioPtr null_sink(BIO_new(BIO_s_null()));
    // A null BIO sink still succeeds; a null BIO pointer fails, and the string form fails on a
    // null certificate and leaves the text empty.
    EXPECT_EQ(cert_render(null_sink.get(), cert.get()), 1);
    EXPECT_EQ(cert_render(static_cast<BIO*>(nullptr), cert.get()), 0);
    std::string text;
    EXPECT_EQ(cert_render(text, nullptr), 0);
    EXPECT_EQ(text, "");
}

}  // namespace
