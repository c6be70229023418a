// The issued-certificate database and the list built from it. Raw records are
// checked and forged through the Berkeley DB 1.85 interface directly, so the byte
// layout is tested independently of the code that writes it.
#include "ca/database.h"

#include <db_185.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ca/cert_list.h"
#include "ca/database_format.h"
#include "ca/db_journal.h"
#include "fault_files.h"
#include "raw_db.h"
#include "store/ossl.h"
#include "x509/dn.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// One entry of a name for make_name: the field as the library's text form names it, the string
// type the value is stored as, and the value's bytes. Tests rely on the type being kept, to
// compare names that differ only in how a value is typed.
struct NameEntry {
    const char* field;
    int type;  // an ASN.1 string type, used as given
    std::string value;
};

// Appends each entry at the end of the name (position -1) as a new entry of its own (set 0), so
// the vector's order is the order of the name. A failed add is reported as a test failure, and the
// name is returned with the entries added so far.
ossl::X509NamePtr make_name(const std::vector<NameEntry>& entries) {
    ossl::X509NamePtr name(X509_NAME_new());
    for (const auto& e : entries) {
        EXPECT_EQ(1,
                  X509_NAME_add_entry_by_txt(name.get(), e.field, e.type,
                                             reinterpret_cast<const unsigned char*>(e.value.data()),
                                             static_cast<int>(e.value.size()), -1, 0));
    }
    return name;
}

// The first call, with no output pointer, only measures the encoding. The second writes into a
// buffer of that size.
Bytes der_of(X509* cert) {
    int n = i2d_X509(cert, nullptr);
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

// Serial keys are stored least significant byte first. The unsigned cast keeps a negative serial's
// two's-complement bytes, so -5 gives FB FF FF FF and 0x01020304 gives 04 03 02 01.
Bytes le32(int32_t v) {
    auto u = static_cast<uint32_t>(v);
    return {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
            static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
}

// a is taken by value so the result is built in it and returned without a further copy.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reads the whole file into memory. A file that cannot be opened gives an empty vector.
Bytes file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

using testutil::RawDb;

// One RSA key is shared by the whole suite, while each test gets a new directory and the handle
// db_. TearDown closes the handle and removes the directory even after an assertion has stopped a
// test.
class DatabaseTest : public ::testing::Test {
  protected:
    // The key is made once for all tests, because key generation is slow compared with the
    // database work each test does.
    static void SetUpTestSuite() {
        ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        ASSERT_TRUE(ctx);
        ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx.get()));
        ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024));
        EVP_PKEY* key = nullptr;
        ASSERT_EQ(1, EVP_PKEY_keygen(ctx.get(), &key));
        // The suite owns the key until TearDownTestSuite frees it.
        key_ = key;
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(key_);
        key_ = nullptr;
    }

    // mkdtemp rewrites the trailing XXXXXX in place, so pattern names the directory it made.
    // data() gives the writable characters it needs.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "dbtest-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        dir_ = pattern;
    }
    // The handle is closed before its directory is removed, so no open file of the database is
    // left in a directory that is gone.
    void TearDown() override {
        db_close(db_);
        fs::remove_all(dir_);
    }

    // A version 1 certificate signed with MD5, as the authority issues them.
    static ossl::X509Ptr make_cert(const std::vector<NameEntry>& subject,
                                   const char* not_before = nullptr,
                                   const char* not_after = nullptr) {
        // The certificate's own serial number is always 1. The database key is the serial handed
        // to db_put, which is unrelated to it.
        ossl::X509Ptr cert(X509_new());
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        auto name = make_name(subject);
        X509_set_subject_name(cert.get(), name.get());
        X509_set_issuer_name(cert.get(), name.get());
        // Without a given time, validity runs from now until one day (86400 seconds) later.
        if (not_before) {
            EXPECT_EQ(1, ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), not_before));
        } else {
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        }
        if (not_after) {
            EXPECT_EQ(1, ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), not_after));
        } else {
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
        }
        X509_set_pubkey(cert.get(), key_);
        // X509_sign returns the signature's length, so any positive value means it signed.
        EXPECT_GT(X509_sign(cert.get(), key_, EVP_md5()), 0);
        return cert;
    }

    static ossl::X509Ptr cn_cert(const std::string& cn) {
        return make_cert({{"CN", V_ASN1_UTF8STRING, cn}});
    }

    fs::path path(const char* name) const { return dir_ / name; }

    // Serials in the order db_walk visits them. The visitor always returns 0, so the walk runs to
    // the end and is expected to return 0.
    std::vector<int32_t> walk() {
        std::vector<int32_t> seen;
        EXPECT_EQ(0, db_walk(db_, [&](int32_t s) {
                      seen.push_back(s);
                      return 0;
                  }));
        return seen;
    }

    static EVP_PKEY* key_;
    fs::path dir_;
    CertDatabase db_;
};

EVP_PKEY* DatabaseTest::key_ = nullptr;

// Both records carry the same certificate under different keys, so the layout of the key and the
// tail can be checked apart from the certificate.
TEST_F(DatabaseTest, RecordIsLittleEndianSerialAndDerWithSeventeenZeroBytes) {
    auto cert = cn_cert("Anna");
    ASSERT_EQ(0, db_open(db_, path("ca.db")));
    ASSERT_EQ(0, db_put(db_, 0x01020304, cert.get()));
    ASSERT_EQ(0, db_put(db_, -5, cert.get()));
    db_close(db_);

    const Bytes der = der_of(cert.get());
    // The tail is five empty texts, each one terminating zero byte, then three zero 32-bit
    // numbers: 5 + 12 = 17 bytes.
    const Bytes expected = concat(der, Bytes(17, 0));
    auto records = RawDb(path("ca.db")).records();
    ASSERT_EQ(2u, records.size());
    // Everything else in the file is the index, under keys of other lengths.
    for (const auto& [key, value] : RawDb(path("ca.db")).all())
        if (!records.count(key)) EXPECT_NE(4u, key.size());
    EXPECT_EQ(expected, records.at(Bytes{0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(expected, records.at(Bytes{0xFB, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(der.size() + db_format::kTailSize, expected.size());
}

// The second put under serial 7 replaces the first rather than adding a row. Reopening then shows
// what reached the file.
TEST_F(DatabaseTest, RecordsSurviveReopenAndSameSerialIsReplaced) {
    auto first = cn_cert("First");
    auto second = cn_cert("Second");
    ASSERT_EQ(0, db_open(db_, path("ca.db")));
    ASSERT_EQ(0, db_put(db_, 7, first.get()));
    ASSERT_EQ(0, db_put(db_, 7, second.get()));
    ASSERT_EQ(0, db_open(db_, path("ca.db")));  // closes and opens again

    EXPECT_EQ((std::vector<int32_t>{7}), walk());
    auto record = db_get(db_, 7);
    ASSERT_TRUE(record);
    EXPECT_EQ(0, X509_cmp(second.get(), record->certificate.get()));
    // db_put writes an all-zero tail, so every text reads back empty and every number reads back
    // as 0.
    for (const auto& text : record->texts) EXPECT_EQ("", text);
    for (int32_t number : record->numbers) EXPECT_EQ(0, number);
    EXPECT_FALSE(db_get(db_, 8));
}

// Keys are ordered by their stored bytes, not by value. 0 is 00 00 00 00, 256 is 00 01 00 00, 1 is
// 01 00 00 00 and 2 is 02 00 00 00, hence the order 0, 256, 1, 2. Keys of 3 and 8 bytes are not
// serials and are never visited.
TEST_F(DatabaseTest, WalkFollowsKeyBytesAndSkipsOtherKeySizes) {
    auto cert = cn_cert("Anna");
    {
        // raw lives only inside this block, so it is destroyed before db_open opens the same file.
        RawDb raw(path("ca.db"));
        const Bytes value = concat(der_of(cert.get()), Bytes(17, 0));
        for (int32_t serial : {2, 256, 0, 1}) raw.put(le32(serial), value);
        raw.put(Bytes{0x00, 0x00, 0x01}, value);  // 3-byte key
        raw.put(Bytes(8, 0x00), value);           // 8-byte key
    }
    ASSERT_EQ(0, db_open(db_, path("ca.db")));
    EXPECT_EQ((std::vector<int32_t>{0, 256, 1, 2}), walk());

    // A non-zero visitor result stops the walk and is returned.
    std::vector<int32_t> seen;
    // The visitor returns 42 at 256, so only 0 and 256 are seen, and 42 comes back from db_walk.
    EXPECT_EQ(42, db_walk(db_, [&](int32_t s) {
                  seen.push_back(s);
                  return s == 256 ? 42 : 0;
              }));
    EXPECT_EQ((std::vector<int32_t>{0, 256}), seen);
}

// The tail after the DER is five zero-terminated texts and then three little-endian 32-bit
// numbers. Here the texts take 2 + 1 + 3 + 1 + 4 = 11 bytes and the numbers 12.
TEST_F(DatabaseTest, ReservedFieldsAreReadBack) {
    auto cert = cn_cert("Anna");
    Bytes value = der_of(cert.get());
    for (const char* text : {"a", "", "bc", "", "def"}) {
        value.insert(value.end(), text, text + std::strlen(text) + 1);
    }
    for (int32_t n : {1, -2, 0x7F000000}) value = concat(value, le32(n));
    RawDb(path("ca.db")).put(le32(3), value);

    ASSERT_EQ(0, db_open(db_, path("ca.db")));
    auto record = db_get(db_, 3);
    ASSERT_TRUE(record);
    EXPECT_EQ((std::array<std::string, 5>{"a", "", "bc", "", "def"}), record->texts);
    EXPECT_EQ((std::array<int32_t, 3>{1, -2, 0x7F000000}), record->numbers);
}

// Each case rebuilds the file with a single record under serial 5 whose value cannot be read.
// "Tail one byte short" has 16 of the 17 bytes, and "texts but no numbers" has five empty texts
// and nothing after them.
TEST_F(DatabaseTest, UnreadableRecordIsAbsentForEveryReader) {
    auto cert = cn_cert("Anna");
    const Bytes der = der_of(cert.get());
    struct Case {
        const char* why;
        Bytes value;
    };
    const std::vector<Case> cases = {
        {"empty value", {}},
        {"certificate cut short", Bytes(der.begin(), der.end() - 1)},
        {"certificate only, no tail", der},
        {"tail one byte short", concat(der, Bytes(16, 0))},
        {"texts but no numbers", concat(der, Bytes(5, 0))},
        {"text without terminator", concat(der, Bytes{'a', 'b', 'c'})},
        {"not a certificate", concat(Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, Bytes(17, 0))},
        {"garbage", Bytes(40, 0xAB)},
    };
    auto name = make_name({{"CN", V_ASN1_UTF8STRING, "Anna"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove(path("ca.db"));
        RawDb(path("ca.db")).put(le32(5), c.value);
        ASSERT_EQ(0, db_open(db_, path("ca.db")));
        // Clearing the error queue here means the check below sees only what these reads left on
        // it.
        ERR_clear_error();

        EXPECT_FALSE(db_get(db_, 5));
        EXPECT_FALSE(db_find_subject(db_, name.get()));
        // The list still has the row (the key is there) but shows nothing for it.
        auto rows = cert_list_rows(db_);
        ASSERT_EQ(1u, rows.size());
        EXPECT_EQ((std::array<std::string, 4>{"5", "", "", ""}), rows[0].cells);
        // Nothing is left on the library's queue for a later error dialog.
        EXPECT_EQ(0u, ERR_peek_error());
        db_close(db_);
    }
}

// Serial 1 is "Anna", serial 2 is "anna", and serial 3 has C=EE (PrintableString) then CN=Berta.
// The cases show that the match compares entry values byte for byte, in order. A different string
// type still matches, as "C" given as UTF8String does for serial 3, but case, blanks, order and a
// missing entry do not.
TEST_F(DatabaseTest, FindSubjectComparesValueBytesNotStringTypes) {
    ASSERT_EQ(0, db_open(db_, path("ca.db")));
    ASSERT_EQ(0, db_put(db_, 1, make_cert({{"CN", V_ASN1_UTF8STRING, "Anna"}}).get()));
    ASSERT_EQ(0, db_put(db_, 2, make_cert({{"CN", V_ASN1_UTF8STRING, "anna"}}).get()));
    ASSERT_EQ(
        0,
        db_put(db_, 3,
               make_cert({{"C", V_ASN1_PRINTABLESTRING, "EE"}, {"CN", V_ASN1_UTF8STRING, "Berta"}})
                   .get()));

    struct Case {
        const char* why;
        std::vector<NameEntry> name;
        std::optional<int32_t> found;
    };
    const std::vector<Case> cases = {
        {"same name", {{"CN", V_ASN1_UTF8STRING, "Anna"}}, 1},
        {"other string type", {{"CN", V_ASN1_PRINTABLESTRING, "Anna"}}, 1},
        {"other letter case", {{"CN", V_ASN1_UTF8STRING, "anna"}}, 2},
        {"case not folded", {{"CN", V_ASN1_UTF8STRING, "ANNA"}}, std::nullopt},
        {"blanks not folded", {{"CN", V_ASN1_UTF8STRING, "Anna "}}, std::nullopt},
        {"two entries", {{"C", V_ASN1_UTF8STRING, "EE"}, {"CN", V_ASN1_UTF8STRING, "Berta"}}, 3},
        {"entries in other order",
         {{"CN", V_ASN1_UTF8STRING, "Berta"}, {"C", V_ASN1_PRINTABLESTRING, "EE"}},
         std::nullopt},
        {"one entry missing", {{"CN", V_ASN1_UTF8STRING, "Berta"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.found, db_find_subject(db_, make_name(c.name).get()));
    }
}

// A handle that was never opened fails every call: -1 for the calls that return a status, nothing
// for lookups, and an empty list. No target file is created by a move.
TEST_F(DatabaseTest, ClosedDatabaseRefusesEverything) {
    auto cert = cn_cert("Anna");
    auto name = make_name({{"CN", V_ASN1_UTF8STRING, "Anna"}});
    EXPECT_FALSE(db_.is_open());
    EXPECT_EQ(-1, db_put(db_, 1, cert.get()));
    EXPECT_FALSE(db_get(db_, 1));
    EXPECT_EQ(-1, db_walk(db_, [](int32_t) { return 0; }));
    EXPECT_FALSE(db_find_subject(db_, name.get()));
    EXPECT_EQ(-1, db_move(db_, path("new.db").string()));
    EXPECT_FALSE(fs::exists(path("new.db")));
    EXPECT_TRUE(cert_list_rows(db_).empty());
    db_close(db_);  // harmless
}

// 600 bytes that are not a database: the open fails, the handle stays closed with an empty path,
// and the file is not touched.
TEST_F(DatabaseTest, OpenRefusesAFileThatIsNotADatabase) {
    const std::string junk(600, 'x');
    std::ofstream(path("junk.db"), std::ios::binary) << junk;
    EXPECT_EQ(-1, db_open(db_, path("junk.db").string()));
    EXPECT_FALSE(db_.is_open());
    EXPECT_EQ("", db_.path());
    const Bytes after = file_bytes(path("junk.db"));
    EXPECT_EQ(Bytes(junk.begin(), junk.end()), after);
}

// When creation is not allowed, a missing file gives -1 with ENOENT and no file is made. Once the
// file exists, the same call opens it and its record is there.
TEST_F(DatabaseTest, OpenWithoutCreateNeedsAnExistingFile) {
    errno = 0;
    EXPECT_EQ(-1, db_open(db_, path("ca.db").string(), false));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_FALSE(db_.is_open());
    EXPECT_FALSE(fs::exists(path("ca.db")));

    ASSERT_EQ(0, db_open(db_, path("ca.db").string()));
    ASSERT_EQ(0, db_put(db_, 1, cn_cert("Anna").get()));
    db_close(db_);
    ASSERT_EQ(0, db_open(db_, path("ca.db").string(), false));
    EXPECT_EQ((std::vector<int32_t>{1}), walk());
}

// The library builds a new file under a name of its own and renames it when it is
// complete; what a crash leaves of that must not stop the next creation.
TEST_F(DatabaseTest, CreationCutShortDoesNotBlockTheNext) {
    // A partial file under the library's temporary name. After the creation and a put, that name
    // no longer exists and the new database holds the record.
    std::ofstream(path("__db.ca.db"), std::ios::binary) << "half a database";
    ASSERT_EQ(0, db_open(db_, path("ca.db").string()));
    ASSERT_EQ(0, db_put(db_, 1, cn_cert("Anna").get()));
    EXPECT_FALSE(fs::exists(path("__db.ca.db")));
    EXPECT_EQ((std::vector<int32_t>{1}), walk());
}

// A change that fails is rolled back; the subject index, made before it, still
// gives the verdicts of a plain walk, new and replaced records alike.
TEST_F(DatabaseTest, FindSubjectAfterAChangeWasRolledBack) {
    // The first find builds the subject index. Each failed put below must leave that index
    // matching the rolled-back file, for a new serial and for a replaced one alike.
    auto anna = make_name({{"CN", V_ASN1_UTF8STRING, "Anna"}});
    auto berta = make_name({{"CN", V_ASN1_UTF8STRING, "Berta"}});
    auto carl = make_name({{"CN", V_ASN1_UTF8STRING, "Carl"}});
    ASSERT_EQ(0, db_open(db_, path("ca.db").string()));
    ASSERT_EQ(0, db_put(db_, 1, cn_cert("Anna").get()));
    ASSERT_EQ(1, db_find_subject(db_, anna.get()));  // the index is made here

    struct Case {
        const char* why;
        int32_t serial;
        const char* cn;
    };
    for (const Case& c : {Case{"new record", 2, "Berta"}, Case{"replaced record", 1, "Carl"}}) {
        SCOPED_TRACE(c.why);
        {
            // The fault applies only while files is in use, and both objects end with this block,
            // so the later puts run on ordinary files. The expected problem text shows that the
            // put failed with ENOSPC.
            testfs::FaultFiles files;
            testfs::UseFiles use(files);
            files.arm(1, ENOSPC);
            EXPECT_EQ(-1, db_put(db_, c.serial, cn_cert(c.cn).get()));
        }
        EXPECT_EQ("certificate database " + path("ca.db").string() + ": no space left on device",
                  db_problem(db_));
        EXPECT_EQ(1, db_find_subject(db_, anna.get()));
        EXPECT_FALSE(db_find_subject(db_, berta.get()));
        EXPECT_FALSE(db_find_subject(db_, carl.get()));
        EXPECT_EQ((std::vector<int32_t>{1}), walk());
    }
    // Successful puts do reach the index. Replacing serial 1 with Carl removes Anna, so Anna is
    // then no longer found.
    ASSERT_EQ(0, db_put(db_, 2, cn_cert("Berta").get()));
    EXPECT_EQ(2, db_find_subject(db_, berta.get()));
    ASSERT_EQ(0, db_put(db_, 1, cn_cert("Carl").get()));
    EXPECT_EQ(1, db_find_subject(db_, carl.get()));
    EXPECT_FALSE(db_find_subject(db_, anna.get()));
}

// The old file's bytes are taken after a reopen, which the existing comment notes as a flush, so
// any later change to them would come from the move or from puts after it.
TEST_F(DatabaseTest, MoveCopiesAndKeepsTheOldFile) {
    ASSERT_EQ(0, db_open(db_, path("old.ca.db").string()));
    ASSERT_EQ(0, db_put(db_, 1, cn_cert("Anna").get()));
    ASSERT_EQ(0, db_open(db_, path("old.ca.db").string()));  // flush to disk
    const Bytes old_bytes = file_bytes(path("old.ca.db"));

    // After the move the handle works on the new file. Berta goes only there, which leaves the old
    // file with one record and the new file with two.
    ASSERT_EQ(0, db_move(db_, path("new.ca.db").string()));
    EXPECT_EQ(path("new.ca.db").string(), db_.path());
    ASSERT_EQ(0, db_put(db_, 2, cn_cert("Berta").get()));
    EXPECT_EQ((std::vector<int32_t>{1, 2}), walk());
    db_close(db_);

    EXPECT_EQ(old_bytes, file_bytes(path("old.ca.db")));
    EXPECT_EQ(1u, RawDb(path("old.ca.db")).records().size());
    EXPECT_EQ(2u, RawDb(path("new.ca.db")).records().size());
    // No temporary copy is left beside the target: the two files, their journals,
    // which stay between changes, idle, and their index stamps.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
    EXPECT_EQ((std::set<std::string>{"new.ca.db", "new.ca.db.index-stamp", "new.ca.db.journal",
                                     "old.ca.db", "old.ca.db.index-stamp", "old.ca.db.journal"}),
              names);
}

// A target in a directory that does not exist makes the move fail. The handle stays open on the
// old path, and the next put is still recorded there.
TEST_F(DatabaseTest, FailedMoveKeepsRecordingInTheOldFile) {
    ASSERT_EQ(0, db_open(db_, path("old.ca.db").string()));
    ASSERT_EQ(0, db_put(db_, 1, cn_cert("Anna").get()));

    const fs::path unreachable = dir_ / "missing" / "new.ca.db";
    EXPECT_EQ(-1, db_move(db_, unreachable.string()));
    EXPECT_FALSE(fs::exists(unreachable));
    ASSERT_TRUE(db_.is_open());
    EXPECT_EQ(path("old.ca.db").string(), db_.path());
    ASSERT_EQ(0, db_put(db_, 2, cn_cert("Berta").get()));
    db_close(db_);
    EXPECT_EQ(2u, RawDb(path("old.ca.db")).records().size());
}

// A file already at the target, even one that is not a database, is replaced by the moved
// database.
TEST_F(DatabaseTest, MoveOntoAnExistingFileReplacesIt) {
    std::ofstream(path("new.ca.db"), std::ios::binary) << "stale";
    ASSERT_EQ(0, db_open(db_, path("old.ca.db").string()));
    ASSERT_EQ(0, db_put(db_, 4, cn_cert("Anna").get()));
    ASSERT_EQ(0, db_move(db_, path("new.ca.db").string()));
    EXPECT_EQ((std::vector<int32_t>{4}), walk());
}

// An untitled database lives in a directory of its own, away from the working directory. The move
// takes both the file and that directory away and leaves the handle as an ordinary one on the new
// path.
TEST_F(DatabaseTest, UntitledDatabaseIsPrivateAndGoesAwayWhenMoved) {
    ASSERT_EQ(0, db_open_untitled(db_));
    ASSERT_TRUE(db_.is_temporary());
    const fs::path temp = db_.path();
    struct stat st {};
    // Only the owner may read, write or enter the directory that holds an untitled database.
    ASSERT_EQ(0, ::stat(temp.parent_path().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    EXPECT_NE(fs::current_path(), temp.parent_path());
    EXPECT_TRUE(walk().empty());  // a new CA starts empty

    ASSERT_EQ(0, db_put(db_, 0, cn_cert("Anna").get()));
    ASSERT_EQ(0, db_move(db_, path("saved.ca.db").string()));
    EXPECT_FALSE(db_.is_temporary());
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(temp.parent_path()));
    EXPECT_EQ((std::vector<int32_t>{0}), walk());

    // Two untitled databases never share a file, and closing removes one.
    CertDatabase other;
    ASSERT_EQ(0, db_open_untitled(other));
    ASSERT_EQ(0, db_open_untitled(db_));
    EXPECT_NE(other.path(), db_.path());
    const fs::path other_dir = fs::path(other.path()).parent_path();
    db_close(other);
    EXPECT_FALSE(fs::exists(other_dir));
}

// ---------------------------------------------------------------------------
// The list.

using CertListTest = DatabaseTest;

// The list shows serials in the reverse of the key-byte order. Serials 0, 256, 1, 2, 3 in that
// order give 3, 2, 1, 256, 0.
TEST_F(CertListTest, ColumnsAndDisplayOrder) {
    EXPECT_STREQ("Serial", kCertListColumns[0].title);
    EXPECT_STREQ("Name", kCertListColumns[1].title);
    EXPECT_STREQ("Issued", kCertListColumns[2].title);
    EXPECT_STREQ("Expires", kCertListColumns[3].title);
    EXPECT_EQ(40, kCertListColumns[0].default_width);
    EXPECT_EQ(110, kCertListColumns[1].default_width);
    EXPECT_EQ(80, kCertListColumns[2].default_width);
    EXPECT_EQ(80, kCertListColumns[3].default_width);

    auto cert = cn_cert("Anna");
    ASSERT_EQ(0, db_open(db_, path("ca.db")));
    for (int32_t serial : {1, 2, 3}) ASSERT_EQ(0, db_put(db_, serial, cert.get()));
    EXPECT_EQ((std::vector<int32_t>{3, 2, 1}), cert_list_serials(db_));
    for (int32_t serial : {0, 256}) ASSERT_EQ(0, db_put(db_, serial, cert.get()));
    EXPECT_EQ((std::vector<int32_t>{3, 2, 1, 256, 0}), cert_list_serials(db_));
}

// The walk in steps gives the same serials as the whole walk, at every step size.
TEST_F(CertListTest, SerialsFromEndInSteps) {
    auto cert = cn_cert("Anna");
    ASSERT_EQ(0, db_open(db_, path("ca.db")));
    std::vector<std::pair<int32_t, X509*>> records;
    for (int32_t serial : {0, 1, 2, 3, 255, 256, 257, 511, 512, 65536, -1, 1000})
        records.emplace_back(serial, cert.get());
    ASSERT_EQ(0, db_put_many(db_, records));
    const std::vector<int32_t> all = cert_list_serials(db_);
    for (size_t step : {1, 2, 5, 12, 13, 100}) {
        CertListWalk walk;
        std::vector<int32_t> got;
        int steps = 0;
        while (!walk.finished) {
            const std::vector<int32_t> part = cert_list_serials_from_end(db_, walk, step);
            ASSERT_LE(part.size(), step);
            got.insert(got.end(), part.begin(), part.end());
            ASSERT_LT(++steps, 20);
        }
        EXPECT_EQ(all, got) << "step " << step;
        EXPECT_TRUE(cert_list_serials_from_end(db_, walk, step).empty());
    }
}

// Between steps: the record the walk stopped at removed, records written below and
// above that place.
TEST_F(CertListTest, SerialsFromEndWhileTheDatabaseChanges) {
    auto cert = cn_cert("Anna");
    ASSERT_EQ(0, db_open(db_, path("ca.db")));
    for (int32_t serial : {1, 2, 3, 4, 5, 6}) ASSERT_EQ(0, db_put(db_, serial, cert.get()));
    CertListWalk walk;
    EXPECT_EQ((std::vector<int32_t>{6, 5}), cert_list_serials_from_end(db_, walk, 2));
    ASSERT_EQ(0, db_remove(db_, 5));
    ASSERT_EQ(0, db_put(db_, 7, cert.get()));  // above: not visited
    ASSERT_EQ(0, db_put(db_, 0, cert.get()));  // below: visited
    EXPECT_EQ((std::vector<int32_t>{4, 3, 2}), cert_list_serials_from_end(db_, walk, 3));
    EXPECT_FALSE(walk.finished);
    EXPECT_EQ((std::vector<int32_t>{1, 0}), cert_list_serials_from_end(db_, walk, 3));
    EXPECT_TRUE(walk.finished);

    // A closed database ends the walk.
    CertListWalk closed;
    db_close(db_);
    EXPECT_TRUE(cert_list_serials_from_end(db_, closed, 5).empty());
    EXPECT_TRUE(closed.finished);
}

// A negative serial is shown with its sign, emailAddress appears as Email in the one-line name,
// and a UTCTime and a GeneralizedTime are shown in the same format.
TEST_F(CertListTest, CellTexts) {
    auto cert = make_cert({{"C", V_ASN1_PRINTABLESTRING, "EE"},
                           {"O", V_ASN1_UTF8STRING, "Firm"},
                           {"CN", V_ASN1_UTF8STRING, "Anna"},
                           {"emailAddress", V_ASN1_IA5STRING, "anna@example.ee"}},
                          "240305090700Z", "20510101000000Z");
    ASSERT_EQ(0, db_open(db_, path("ca.db")));
    ASSERT_EQ(0, db_put(db_, -7, cert.get()));
    auto rows = cert_list_rows(db_);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(-7, rows[0].serial);
    EXPECT_EQ((std::array<std::string, 4>{"-7", "/C=EE/O=Firm/CN=Anna/Email=anna@example.ee",
                                          "Mar  5 09:07:00 2024 GMT", "Jan  1 00:00:00 2051 GMT"}),
              rows[0].cells);

    // A serial without a record keeps only its own number.
    EXPECT_EQ((std::array<std::string, 4>{"9", "", "", ""}), cert_list_row(db_, 9).cells);
}

// The subject's one-line form runs past 300 characters, and the cell keeps only its first 199.
TEST_F(CertListTest, LongSubjectIsCutAt199Characters) {
    auto cert = make_cert({{"O", V_ASN1_UTF8STRING, std::string(150, 'o')},
                           {"CN", V_ASN1_UTF8STRING, std::string(150, 'c')}});
    ASSERT_EQ(0, db_open(db_, path("ca.db")));
    ASSERT_EQ(0, db_put(db_, 1, cert.get()));
    const std::string full = dn_oneline(X509_get_subject_name(cert.get()));
    ASSERT_GT(full.size(), 199u);
    EXPECT_EQ(full.substr(0, 199), cert_list_row(db_, 1).cells[1]);
}

// A two-digit UTC year below 70 means 20xx, and 70 or above means 19xx. Missing seconds count as
// 00, fractions of a second are dropped, and a time without Z is shown without GMT. A bad month, a
// bad digit or too few digits give an empty text, as does a null time.
TEST(CertListTimeText, Formats) {
    struct Case {
        int type;
        const char* stored;
        const char* shown;
    };
    const Case cases[] = {
        {V_ASN1_UTCTIME, "240305090700Z", "Mar  5 09:07:00 2024 GMT"},
        {V_ASN1_UTCTIME, "991231235959Z", "Dec 31 23:59:59 1999 GMT"},
        {V_ASN1_UTCTIME, "691111111111Z", "Nov 11 11:11:11 2069 GMT"},  // below 70: 20xx
        {V_ASN1_UTCTIME, "700101000000Z", "Jan  1 00:00:00 1970 GMT"},
        {V_ASN1_UTCTIME, "2403050907Z", "Mar  5 09:07:00 2024 GMT"},    // no seconds
        {V_ASN1_UTCTIME, "240305090700+0200", "Mar  5 09:07:00 2024"},  // not universal
        {V_ASN1_GENERALIZEDTIME, "20510101000000Z", "Jan  1 00:00:00 2051 GMT"},
        {V_ASN1_GENERALIZEDTIME, "20510101000009.5Z", "Jan  1 00:00:09 2051 GMT"},
        {V_ASN1_UTCTIME, "241305090700Z", ""},  // month 13
        {V_ASN1_UTCTIME, "240005090700Z", ""},  // month 0
        {V_ASN1_UTCTIME, "2403050907", "Mar  5 09:07:00 2024"},
        {V_ASN1_UTCTIME, "24030509Z", ""},  // too short
        {V_ASN1_UTCTIME, "24a305090700Z", ""},
        {V_ASN1_UTCTIME, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // The string is built from the stored text as it stands, so malformed times reach
        // cert_list_time_text unchanged.
        std::unique_ptr<ASN1_TIME, ossl::Deleter<ASN1_TIME_free>> time(
            ASN1_STRING_type_new(c.type));
        ASSERT_EQ(1,
                  ASN1_STRING_set(time.get(), c.stored, static_cast<int>(std::strlen(c.stored))));
        EXPECT_EQ(c.shown, cert_list_time_text(time.get()));
    }
    EXPECT_EQ("", cert_list_time_text(nullptr));
}

}  // namespace
