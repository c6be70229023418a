// The index of the records kept inside the database file: its entries bring back the
// list's rows exactly; the search through it decides as the rows do; it follows every
// change the program makes; and when it is missing, damaged, changed by hand or left
// behind by another program's write, it is made afresh from the records, which always
// have the last word.
#include "ca/cert_index.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ca/cert_find.h"
#include "ca/cert_list.h"
#include "ca/database.h"
#include "ca/record_marks.h"
#include "ca/subject_index.h"
#include "raw_db.h"
#include "saved_ca.h"
#include "store/ossl.h"
#include "test_util.h"
#include "x509/dn.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;
using testutil::TempDir;

// Generated once on the first call and then reused for every certificate these tests build; the
// key is never freed.
EVP_PKEY* test_key() {
    static EVP_PKEY* const key = EVP_RSA_gen(512);
    return key;
}

// The subject text goes through dn_parse and the certificate is self-signed with the shared test
// key. Either time can then be overwritten with raw text.
ossl::X509Ptr cert_for(const std::string& subject, const char* not_before = nullptr,
                       const char* not_after = nullptr) {
    ossl::X509NamePtr name = dn_parse(subject.c_str());
    ossl::X509Ptr cert = cert_self_signed(test_key(), name.get(), 30);
    // Stored times as another program may have written them, set as raw text.
    auto set_time = [](ASN1_TIME* time, const char* text) {
        // ASN1_STRING_set copies the bytes as given, without checking their form, so "yesterday"
        // or a time lacking its Z is stored exactly as written.
        ASN1_STRING_set(time, text, static_cast<int>(std::strlen(text)));
    };
    if (not_before) set_time(X509_getm_notBefore(cert.get()), not_before);
    if (not_after) set_time(X509_getm_notAfter(cert.get()), not_after);
    return cert;
}

// Copies nothing. The certificate is moved into the record, and the marks default to an empty
// RecordMarks.
userdata record_of(ossl::X509Ptr cert, const RecordMarks& marks = {}) {
    userdata record;
    record.certificate = std::move(cert);
    record_set_marks(record, marks);
    return record;
}

// Compares every field a row carries. The marks are compared with == inside EXPECT_TRUE, so a
// mismatch is reported only by its `what` label.
void expect_same_row(const CertListRow& want, const CertListRow& got, const std::string& what) {
    EXPECT_EQ(want.serial, got.serial) << what;
    EXPECT_EQ(want.cells, got.cells) << what;
    EXPECT_EQ(want.not_before, got.not_before) << what;
    EXPECT_EQ(want.not_after, got.not_after) << what;
    EXPECT_TRUE(want.marks == got.marks) << what;
}

}  // namespace

// Every kind of record, stored as one chunk and read back, gives the row the list
// makes of the record itself.
TEST(CertIndex, EntriesBringBackTheListsRows) {
    RecordMarks revoked;
    revoked.revoked_at = 1765000000;
    revoked.reason = RevokeReason::kKeyCompromise;
    RecordMarks superseded;
    superseded.superseded_at = 1765000100;
    superseded.successor = 77;
    // Starts as a copy of the revoked marks and adds a superseded time, so this record carries
    // both marks at once.
    RecordMarks both = revoked;
    both.superseded_at = 1765000200;
    // An empty record stands for one that cannot be read; both the entry and the list row are then
    // made from a null pointer.
    struct Case {
        const char* what;
        int32_t serial;
        std::optional<userdata> record;
    };
    std::vector<Case> cases;
    // This name and the next share their whole text up to the last three digits.
    cases.push_back({"plain", 1, record_of(cert_for("/C=EE/O=Firm/CN=User 000001"))});
    cases.push_back({"same prefix", 257, record_of(cert_for("/C=EE/O=Firm/CN=User 000257"))});
    cases.push_back({"revoked", 513, record_of(cert_for("/C=EE/CN=Revoked"), revoked)});
    cases.push_back({"superseded", 769, record_of(cert_for("/C=EE/CN=Renewed"), superseded)});
    cases.push_back({"revoked and superseded", 1025, record_of(cert_for("/CN=Both"), both)});
    // A negative serial also has to round-trip through the chunk.
    cases.push_back(
        {"UTF-8 name", -255, record_of(cert_for("/C=EE/CN=J\xC3\xBCri \xC3\x84\xC3\xA4"))});
    cases.push_back({"times without Z", 1281,
                     record_of(cert_for("/CN=Local", "240501120000", "20991231235959"))});
    cases.push_back({"a day past its month", 1537,
                     record_of(cert_for("/CN=Odd", "240599120000Z", "250101000000Z"))});
    cases.push_back({"not a time", 1793, record_of(cert_for("/CN=Broken", "yesterday", "Z"))});
    cases.push_back({"unreadable", 2049, std::nullopt});
    // Placed after the longer names, so a short name follows long ones in the same chunk and must
    // still come back whole.
    cases.push_back({"a shorter name after a longer", 2305, record_of(cert_for("/CN=U"))});

    std::vector<CertIndexEntry> entries;
    for (const Case& c : cases)
        entries.push_back(cert_index_entry(c.serial, c.record ? &*c.record : nullptr));
    // The entries are put in walk_order_less order before encoding. The rows are matched by serial
    // further down, so the test does not depend on the order the decode yields them.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return walk_order_less(a.serial, b.serial); });
    const Bytes chunk = cert_index_chunk_encode(entries);
    std::vector<CertListRow> back;
    // The 1 is the number the chunk is asked for as; the callback returns true to keep decoding.
    ASSERT_TRUE(cert_index_chunk_decode(chunk.data(), chunk.size(), 1, [&](const auto& e) {
        back.push_back(cert_index_row(e));
        return true;
    }));
    // There is one row per case, and each case's row is found by its serial and compared with the
    // row cert_list_row_of makes from the same record.
    ASSERT_EQ(cases.size(), back.size());
    for (const Case& c : cases) {
        auto it = std::find_if(back.begin(), back.end(),
                               [&](const CertListRow& r) { return r.serial == c.serial; });
        ASSERT_NE(back.end(), it) << c.what;
        expect_same_row(cert_list_row_of(c.serial, c.record ? &*c.record : nullptr), *it, c.what);
    }

    // A stored chunk cut short, changed in any byte, or asked for as another chunk is
    // refused.
    for (size_t size : {size_t{0}, size_t{11}, chunk.size() - 1})
        EXPECT_FALSE(
            cert_index_chunk_decode(chunk.data(), size, 1, [](const auto&) { return true; }))
            << "cut to " << size;
    // Each byte in turn has its 0x20 bit flipped. Every such single-byte change must make the
    // decode fail, so the chunk's checks reach all of its bytes.
    for (size_t at = 0; at < chunk.size(); ++at) {
        Bytes changed = chunk;
        changed[at] ^= 0x20;
        EXPECT_FALSE(cert_index_chunk_decode(changed.data(), changed.size(), 1,
                                             [](const auto&) { return true; }))
            << "byte " << at;
    }
    // The same unchanged bytes asked for as chunk 2 are refused, so a chunk cannot be read in
    // place of another.
    EXPECT_FALSE(
        cert_index_chunk_decode(chunk.data(), chunk.size(), 2, [](const auto&) { return true; }));
}

// The search through the folded forms decides exactly as the rows' own comparison.
TEST(CertIndex, FoldedSearchDecidesAsTheRows) {
    // Non-ASCII subjects, plus one holding a lone 0xFF byte that is not valid UTF-8.
    const char* const subjects[] = {"/C=EE/CN=J\xC3\xBCri \xC3\x84\xC3\xA4remaa",
                                    "/CN=\xCE\x91\xCE\x98\xCE\x97\xCE\x9D\xCE\x91",
                                    "/CN=\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
                                    "/CN=User 000042",
                                    "/CN=bad \xFF byte",
                                    "/CN=\xC4\xB0stanbul"};
    // The needles mix cases and scripts. They include a lone lead byte, the 0xFF byte alone and
    // inside text, a character absent from every subject, and an empty needle.
    const char* const needles[] = {"j\xC3\x9cRI",
                                   "\xC3\xA4\xC3\xA4",
                                   "\xCE\xB1\xCE\xB8",
                                   "\xD0\xBC\xD0\x9E",
                                   "user 0000",
                                   "42",
                                   "\xFF",
                                   "BAD \xFF",
                                   "istanbul",
                                   "-",
                                   "\xC3",
                                   ""};
    for (const char* subject : subjects) {
        CertListRow row;
        row.serial = 4242;
        row.cells[0] = "4242";
        row.cells[1] = subject;
        // When folding gives nothing, folded_subject is left unset, and the two searches must
        // still agree.
        const std::optional<std::string> folded = cert_text_folded(subject);
        for (const char* needle : needles) {
            CertFind find;
            find.match = needle;
            CertFindFields fields;
            fields.serial = row.serial;
            fields.subject = row.cells[1];
            if (folded) fields.folded_subject = *folded;
            // The plain search over the row and the prepared search over the fields get the same
            // third argument, and every subject and needle pair must decide alike.
            EXPECT_EQ(cert_find_accepts(find, row, 0),
                      cert_find_accepts(cert_find_prepare(find), fields, 0))
                << subject << " / " << needle;
        }
    }
}

namespace {

// The index's rows from the database, in display order.
std::vector<CertListRow> index_rows(CertDatabase& db) {
    // The first callback clears what has been gathered, so only the entries delivered after its
    // last call remain.
    std::vector<CertListRow> rows;
    EXPECT_EQ(0, db_index_scan(
                     db, [&] { rows.clear(); },
                     [&](const CertIndexEntry& e) {
                         // Each entry is put at the front, so the rows end up in the reverse of
                         // the scan's order.
                         rows.insert(rows.begin(), cert_index_row(e));
                         return true;
                     }));
    return rows;
}

// The index must report itself current and give row for row, in the same order, what
// cert_list_rows reads from the records.
void expect_index_follows(CertDatabase& db, const std::string& what) {
    EXPECT_TRUE(db_index_current(db)) << what;
    const std::vector<CertListRow> want = cert_list_rows(db);
    const std::vector<CertListRow> got = index_rows(db);
    ASSERT_EQ(want.size(), got.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) expect_same_row(want[i], got[i], what);
}

}  // namespace

// Every write of the program keeps the index current; a record another program writes
// makes it stale, and it is made afresh from the records.
TEST(CertIndexFile, FollowsEveryChangeAndNoticesOtherWriters) {
    TempDir dir;
    const std::string path = dir.path("ca.db");
    CertDatabase db;
    ASSERT_EQ(0, db_open(db, path));
    ASSERT_EQ(0, db_put(db, 1, cert_for("/CN=One").get()));
    expect_index_follows(db, "one record");
    std::vector<ossl::X509Ptr> many;
    std::vector<std::pair<int32_t, X509*>> batch;
    // Serials 2 to 599 go in one db_put_many call: 598 records.
    for (int32_t serial = 2; serial < 600; ++serial) {
        many.push_back(cert_for("/CN=User " + std::to_string(serial)));
        batch.emplace_back(serial, many.back().get());
    }
    ASSERT_EQ(0, db_put_many(db, batch));
    expect_index_follows(db, "a batch over every chunk");
    RecordMarks marks;
    marks.revoked_at = 1765000000;
    marks.reason = RevokeReason::kCessationOfOperation;
    // Serial 300 is written again with revocation marks, so the index must take up the changed row
    // and not keep the old one.
    userdata revoked = record_of(cert_for("/CN=User 300"), marks);
    ASSERT_EQ(0, db_put_records(db, {{300, &revoked}}));
    expect_index_follows(db, "a record marked");
    ASSERT_EQ(0, db_remove(db, 2));
    ASSERT_EQ(0, db_remove(db, 3));
    expect_index_follows(db, "records removed");

    // A fresh open of the same file must also see the index as current.
    ASSERT_EQ(0, db_open(db, path));  // another handle finds it current too
    EXPECT_TRUE(db_index_current(db));
    db_close(db);
    {
        // RawDb writes into the file outside the program's own calls, so nothing there updates the
        // index or its stamp.
        testutil::RawDb raw(path);
        const Bytes der = [] {
            ossl::X509Ptr cert = cert_for("/CN=Written Elsewhere");
            // The first i2d_X509 call only measures the encoding; the second writes it.
            Bytes out(static_cast<size_t>(i2d_X509(cert.get(), nullptr)));
            unsigned char* p = out.data();
            i2d_X509(cert.get(), &p);
            // Seventeen zero bytes are appended after the certificate's encoding. The search below
            // still finds the record, so these trailing bytes do not stop it from being read.
            out.resize(out.size() + 17, 0);
            return out;
        }();
        raw.put({0x39, 0x05, 0, 0}, der);  // serial 1337
    }
    // This handle is the reader that may not write, as the message below calls it.
    ASSERT_EQ(0, db_open(db, path, false, 0600, true));
    EXPECT_FALSE(db_index_current(db)) << "another program's write went unnoticed";
    CertFind find;
    find.match = "written elsewhere";
    // The index is stale, so the search answers from the records and finds the record written
    // elsewhere.
    const std::vector<CertListRow> found = cert_find_in_database(db, find, 0);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(1337, found[0].serial);
    EXPECT_FALSE(db_index_current(db)) << "a reader that may not write stores nothing";
    // A handle opened with the defaults stores the index again, after which it matches the records
    // row for row.
    ASSERT_EQ(0, db_open(db, path));
    EXPECT_EQ(1u, cert_find_in_database(db, find, 0).size());
    expect_index_follows(db, "made afresh by a writer");
}

namespace {

// Where the index lies in the file, and its stamp, as the program writes them.
const Bytes kPrefix = {0x7f, 'k', 'r', 'a', 'n', 'd', 'l', 'e', '-', 'i', 'n', 'd', 'e', 'x'};

Bytes index_key(std::initializer_list<unsigned char> tail) {
    Bytes key = kPrefix;
    key.insert(key.end(), tail);
    return key;
}

// Writes the stamp of the file as it is now: a change nobody noticed (made within the
// same tick of the file system's clock, say), so that only the index's own checks are
// left to find it.
void forge_stamp(const std::string& db_path) {
    // The stamp is "KIS1", then seven stat values each written as eight little-endian bytes, then
    // a checksum of those 60 bytes, also little-endian.
    struct stat st {};
    ASSERT_EQ(0, ::stat(db_path.c_str(), &st));
    Bytes out = {'K', 'I', 'S', '1'};
    auto put = [&out](uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    for (uint64_t v : {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                       uint64_t(st.st_mtim.tv_sec), uint64_t(st.st_mtim.tv_nsec),
                       uint64_t(st.st_ctim.tv_sec), uint64_t(st.st_ctim.tv_nsec)})
        put(v);
    put(cert_index_checksum(out.data(), out.size()));
    testutil::write_file(db_index_stamp_path(db_path), std::string(out.begin(), out.end()));
}

// What the file holds beside the records: the index, as stored.
std::map<Bytes, Bytes> index_of(const std::string& db_path) {
    // Keys of four bytes are the records, as with the serial written above; every other key
    // belongs to the index.
    std::map<Bytes, Bytes> all = testutil::RawDb(db_path).all();
    std::erase_if(all, [](const auto& entry) { return entry.first.size() == 4; });
    return all;
}

}  // namespace

// The index or its stamp removed, cut short or changed by hand: the commands list the
// same rows, read from the records, and a writer stores the index afresh.
TEST(CertIndexFile, RebuiltWhenRemovedTruncatedOrChanged) {
    TempDir dir;
    // testutil::saved_ca returns the CA's path, and its database lies beside it with ".db"
    // appended.
    const std::string ca = testutil::saved_ca(dir);
    const std::string db_path = ca + ".db";
    {
        CertDatabase db;
        ASSERT_EQ(0, db_open(db, db_path));
        // Serials 1 to 300 get the names User 1001 to User 1300.
        for (int32_t serial = 1; serial <= 300; ++serial)
            ASSERT_EQ(0, db_put(db, serial,
                                cert_for("/C=EE/CN=User " + std::to_string(1000 + serial)).get()));
        ASSERT_TRUE(db_index_current(db));
    }
    // Every regular file is copied to a pristine folder, which restores the undamaged state before
    // each case.
    const std::string pristine = dir.path("pristine");
    fs::create_directories(pristine);
    for (const auto& entry : fs::directory_iterator(dir.dir()))
        if (entry.is_regular_file())
            fs::copy_file(entry.path(), pristine + "/" + entry.path().filename().string());

    // Matching is case-blind here, as the expected "User 1299" shows, so the search takes User
    // 1200 to User 1299.
    const std::string search = "list " + ca + " --format tsv --match 'user 12'";
    const testutil::RunResult before = testutil::run_cli(search);
    ASSERT_EQ(0, before.status) << before.err;
    ASSERT_NE(std::string::npos, before.out.find("User 1299"));

    // After the raw change the stamp is written anew to match the file, so only the index's own
    // checks are left to notice.
    auto raw_change = [&](const std::function<void(testutil::RawDb&)>& change) {
        {
            testutil::RawDb raw(db_path);
            change(raw);
        }
        forge_stamp(db_path);
    };
    struct Damage {
        const char* what;
        std::function<void()> apply;
    };
    const std::string stamp = db_index_stamp_path(db_path);
    const std::vector<Damage> damages = {
        {"stamp removed", [&] { fs::remove(stamp); }},
        {"stamp cut short", [&] { fs::resize_file(stamp, 10); }},
        {"stamp of another state",
         [&] {
             std::string bytes = testutil::read_file(stamp);
             // The flipped byte falls inside the stored stat values, so the stamp describes a file
             // that differs from the one on disk.
             bytes[30] ^= 1;
             testutil::write_file(stamp, bytes);
         }},
        {"index header removed",
         [&] { raw_change([](auto& raw) { raw.remove(index_key({'h'})); }); }},
        {"a chunk removed",
         [&] { raw_change([](auto& raw) {
                   raw.remove(index_key({'c', 200}));
               }); }},
        {"a chunk cut short",
         [&] {
             raw_change([](auto& raw) {
                 Bytes chunk = raw.all().at(index_key({'c', 200}));
                 chunk.resize(chunk.size() / 2);
                 raw.put(index_key({'c', 200}), chunk);
             });
         }},
        {"a name in a chunk changed by hand",
         [&] {
             raw_change([](auto& raw) {
                 Bytes chunk = raw.all().at(index_key({'c', 200}));
                 // The end is begin + 4, so the string's terminating NUL is not part of the
                 // searched sequence. The 'U' found is then replaced with 'X'.
                 auto at = std::search(chunk.begin(), chunk.end(), std::begin("User"),
                                       std::begin("User") + 4);
                 ASSERT_NE(chunk.end(), at);
                 *at = 'X';
                 raw.put(index_key({'c', 200}), chunk);
             });
         }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        // Restoring the pristine files first keeps each damage from adding to the ones before it.
        for (const auto& entry : fs::directory_iterator(pristine))
            fs::copy_file(entry.path(), dir.path(entry.path().filename().string()),
                          fs::copy_options::overwrite_existing);
        damage.apply();
        // Run without the password, this command must still print exactly the rows it printed
        // before the damage.
        const testutil::RunResult read_only = testutil::run_cli(search);
        EXPECT_EQ(0, read_only.status) << read_only.err;
        EXPECT_EQ(before.out, read_only.out);
        // The owner's command may write: it stores the index again.
        const testutil::RunResult owner = testutil::run_cli(search + testutil::kSavedCaPass);
        EXPECT_EQ(before.out, owner.out) << owner.err;
        // The index stored again must equal the pristine one key for key and byte for byte.
        EXPECT_EQ(index_of(pristine + "/test.ca.db"), index_of(db_path)) << "not stored again";
        CertDatabase db;
        // Even a handle that may not write must now find the index current.
        ASSERT_EQ(0, db_open(db, db_path, false, 0600, true));
        EXPECT_TRUE(db_index_current(db));
    }
}

// An entry forged whole (checksums and stamp made to match): the index proposes a
// row that its record does not bear out, and the records decide.
TEST(CertIndexFile, TheRecordsHaveTheLastWord) {
    TempDir dir;
    const std::string path = dir.path("ca.db");
    CertDatabase db;
    ASSERT_EQ(0, db_open(db, path));
    ASSERT_EQ(0, db_put(db, 7, cert_for("/CN=Alice").get()));
    db_close(db);
    {
        testutil::RawDb raw(path);
        userdata mallory = record_of(cert_for("/CN=Mallory"));
        // The forged entry is built for serial 7 from another certificate, while the record under
        // serial 7 still holds Alice.
        const CertIndexEntry forged = cert_index_entry(7, &mallory);
        const Bytes chunk = cert_index_chunk_encode({forged});
        raw.put(index_key({'c', 7}), chunk);
        // The header names the chunk by its checksum.
        Bytes header = {'K', 'I', 'H', '1', 1, 0, 7, 1, 0, 0, 0};
        header.insert(header.end(), chunk.end() - 8, chunk.end());
        const uint64_t sum = cert_index_checksum(header.data(), header.size());
        for (int i = 0; i < 8; ++i) header.push_back(static_cast<unsigned char>(sum >> (8 * i)));
        raw.put(index_key({'h'}), header);
    }
    forge_stamp(path);
    ASSERT_EQ(0, db_open(db, path, false, 0600, true));
    // The checksums and the stamp all pass, so the index takes the forged entry as current.
    ASSERT_TRUE(db_index_current(db)) << "the forgery is not whole";
    CertFind find;
    find.match = "mallory";
    // The index proposes Mallory for serial 7, but the record there is Alice, so the search
    // returns nothing.
    EXPECT_TRUE(cert_find_in_database(db, find, 0).empty());
}
