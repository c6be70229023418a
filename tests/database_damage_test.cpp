// A damaged database file never crashes the program. The library follows whatever a
// page says (an offset past the page, a page size of 0, a child that is its own
// parent), so db_open checks every page it can reach first and refuses a file whose
// pages do not hold together, leaving it as it was; the commands that need the
// database stop with a line that names it as damaged.
//
// The damaged files are made here with a few byte edits of a good one that the program
// wrote itself: small records on a tree of two levels, four records too large for a
// page (overflow pages), and a free list left by records removed.
#include <db_185.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "ca/cert_list.h"
#include "ca/database.h"
#include "ca/database_format.h"
#include "ca/db_journal.h"
#include "saved_ca.h"
#include "store/ossl.h"
#include "test_util.h"
#include "x509/dn.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;
using testutil::RunResult;
using testutil::TempDir;

// What the edits need to know of the library's page format.
constexpr size_t kHeaderSize = 26;  // lsn, pgno, prev, next, entries, free offset, level, type
constexpr unsigned char kInternalPage = 3, kLeafPage = 5, kOverflowPage = 7, kFreePage = 0;
constexpr unsigned char kOverflowItem = 3;

// A database file in memory, little-endian as this host writes it.
struct Image {
    Bytes bytes;

    uint32_t u32(size_t at) const {
        return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
               uint32_t{bytes[at + 3]} << 24;
    }
    uint16_t u16(size_t at) const { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); }
    void put32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
    }
    void put16(size_t at, uint16_t v) {
        bytes[at] = static_cast<unsigned char>(v);
        bytes[at + 1] = static_cast<unsigned char>(v >> 8);
    }

    size_t page_size() const { return u32(20); }
    uint32_t pages() const { return static_cast<uint32_t>(bytes.size() / page_size()); }
    uint32_t root() const { return u32(88); }
    uint32_t free_head() const { return u32(28); }
    // Where page n starts in the file, and its fields.
    size_t page(uint32_t n) const { return n * page_size(); }
    unsigned char type(uint32_t n) const { return bytes[page(n) + 25]; }
    uint16_t entries(uint32_t n) const { return u16(page(n) + 20); }
    size_t index_entry(uint32_t n, size_t i) const { return page(n) + kHeaderSize + 2 * i; }
    size_t item(uint32_t n, size_t i) const { return page(n) + u16(index_entry(n, i)); }
    // A child of an internal page, where its page number lies.
    size_t child(uint32_t n, size_t i) const { return item(n, i) + 4; }
    // Where the bytes of the i-th key of page n lie (a leaf's keys are every other
    // item), and swapping two of them.
    size_t key(uint32_t n, size_t i) const {
        return type(n) == kLeafPage ? item(n, 2 * i) + 3 : item(n, i) + 12;
    }
    void swap_keys(uint32_t n, size_t i, size_t j) {
        for (size_t b = 0; b < 4; ++b) std::swap(bytes[key(n, i) + b], bytes[key(n, j) + b]);
    }

    uint32_t first_of(unsigned char wanted) const {
        for (uint32_t n = 1; n < pages(); ++n)
            if (type(n) == wanted && u32(page(n) + 8) == n) return n;
        return 0;
    }
    // The first leaf of records (4-byte keys) with six entries or more: room for the
    // edits below. (Removals may leave a leaf of fewer; the index's leaves hold longer
    // keys.)
    uint32_t leaf() const {
        for (uint32_t n = 1; n < pages(); ++n)
            if (type(n) == kLeafPage && u32(page(n) + 8) == n && entries(n) >= 6 &&
                u16(item(n, 0)) == 4)
                return n;
        return 0;
    }
    // Makes the page link at field of page n lead back to n itself.
    void link_to_itself(uint32_t n, size_t field) { put32(page(n) + field, n); }
    // The first leaf item that points at an overflow chain.
    size_t overflow_item() const {
        for (uint32_t n = 1; n < pages(); ++n) {
            if (type(n) != kLeafPage) continue;
            for (size_t i = 0; i < entries(n); ++i)
                if ((bytes[item(n, i) + 2] & 0x7f) == kOverflowItem) return item(n, i);
        }
        return 0;
    }
};

// Whole-file reads and writes, a few thousand of them in a test: in blocks.
Bytes file_bytes(const std::string& path) {
    std::error_code ec;
    Bytes bytes(fs::file_size(path, ec));
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f || std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    if (f) std::fclose(f);
    return bytes;
}

void write_bytes(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
    ASSERT_EQ(0, std::fclose(f));
}

ossl::X509Ptr make_cert(EVP_PKEY* key, const std::string& cn, int units) {
    // Units of the longest value a name allows make a certificate large.
    std::string subject;
    for (int i = 0; i < units; ++i) subject += "/OU=" + std::string(60, static_cast<char>('a' + i));
    ossl::X509NamePtr name = dn_parse((subject + "/CN=" + cn).c_str());
    return cert_self_signed(key, name.get(), 30);
}

// Fills the database at path: serials 0 to 39 small, 40 to 43 large enough for
// overflow pages, then 0 to 19 removed, which frees leaves.
void write_records(const std::string& path) {
    static EVP_PKEY* const key = EVP_RSA_gen(512);
    ASSERT_TRUE(key);
    CertDatabase db;
    ASSERT_EQ(0, db_open(db, path));
    for (int serial = 0; serial < 44; ++serial) {
        ossl::X509Ptr cert = make_cert(key, "User " + std::to_string(serial), serial < 40 ? 0 : 20);
        ASSERT_TRUE(cert);
        ASSERT_EQ(0, db_put(db, serial, cert.get()));
    }
    for (int serial = 0; serial < 20; ++serial) ASSERT_EQ(0, db_remove(db, serial));
}

// The ways the program reads an open database: lookups by key, the one-pass walk
// of the list, the subject search (the first pass, then through its index).
void read_everything(CertDatabase& db) {
    db_walk(db, [&](int32_t serial) {
        db_contains(db, serial);  // db_get's lookup, without decoding
        return 0;
    });
    db_walk_without_key(db, [](int32_t, const std::optional<userdata>&) { return 0; });
    ossl::X509NamePtr name = dn_parse("/C=EE/CN=User 30");
    db_find_subject(db, name.get());
    db_find_subject(db, name.get());
}

// A CA (saved by the program) whose database holds the records above.
class DatabaseDamage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        ca_ = testutil::saved_ca(*dir_);
        write_records(ca_ + ".db");
        good_.bytes = file_bytes(ca_ + ".db");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void TearDown() override { write_bytes(db_path(), good_.bytes); }

    static std::string db_path() { return ca_ + ".db"; }

    static TempDir* dir_;
    static std::string ca_;
    static Image good_;
};

TempDir* DatabaseDamage::dir_ = nullptr;
std::string DatabaseDamage::ca_;
Image DatabaseDamage::good_;

TEST_F(DatabaseDamage, TheGoodFileHasEveryKindOfPage) {
    const Image& m = good_;
    EXPECT_EQ(kInternalPage, m.type(m.root()));
    EXPECT_NE(0u, m.leaf());
    EXPECT_NE(0u, m.first_of(kOverflowPage));
    EXPECT_NE(0u, m.overflow_item());
    EXPECT_NE(0u, m.free_head());
    EXPECT_EQ(kFreePage, m.type(m.free_head()));
    // Room for keys out of order on both kinds of page, each key of four bytes.
    EXPECT_GE(m.entries(m.leaf()), 6u);
    EXPECT_GE(m.entries(m.root()), 3u);
    for (uint32_t n : {m.leaf(), m.root()})
        for (size_t i = m.type(n) == kLeafPage ? 0 : 1; i < 3; ++i)
            EXPECT_EQ(4u, m.u16(m.key(n, i) - (m.type(n) == kLeafPage ? 3 : 12))) << n << " " << i;

    CertDatabase db;
    ASSERT_EQ(0, db_open(db, db_path(), false));
    std::vector<int32_t> serials;
    db_walk(db, [&](int32_t serial) {
        EXPECT_TRUE(db_get(db, serial)) << serial;
        serials.push_back(serial);
        return 0;
    });
    EXPECT_EQ(24u, serials.size());
    EXPECT_EQ(0, std::system(("db5.3_verify -q '" + db_path() + "' >/dev/null 2>&1").c_str()))
        << "the library's own checker refuses the good file";
}

struct Edit {
    const char* what;
    std::function<void(Image&)> apply;
};

// Each makes the library crash, loop for ever, or read or write outside a page, or
// follows a reference the library would follow without checking it.
const std::vector<Edit>& edits() {
    static const std::vector<Edit> table = {
        // The metadata page.
        {"page size 0 (a division by zero)", [](Image& m) { m.bytes[21] = 0; }},
        {"page size not a power of two", [](Image& m) { m.put32(20, 4095); }},
        {"root is the metadata page", [](Image& m) { m.put32(88, 0); }},
        {"root past the end", [](Image& m) { m.put32(88, m.pages()); }},
        {"root is a leaf", [](Image& m) { m.put32(88, m.leaf()); }},
        {"last page past the end", [](Image& m) { m.put32(32, m.pages()); }},
        {"free list starts at a leaf", [](Image& m) { m.put32(28, m.leaf()); }},
        {"minimum keys per page 0", [](Image& m) { m.put32(76, 0); }},
        {"checksummed pages", [](Image& m) { m.bytes[26] = 1; }},
        // The root, an internal page.
        {"root without entries (a loop)", [](Image& m) { m.put16(m.page(m.root()) + 20, 0); }},
        {"root a leaf's level", [](Image& m) { m.bytes[m.page(m.root()) + 24] = 1; }},
        {"child is the root", [](Image& m) { m.put32(m.child(m.root(), 1), m.root()); }},
        {"child is the metadata page", [](Image& m) { m.put32(m.child(m.root(), 1), 0); }},
        {"child past the end", [](Image& m) { m.put32(m.child(m.root(), 1), m.pages()); }},
        {"child twice",
         [](Image& m) { m.put32(m.child(m.root(), 1), m.u32(m.child(m.root(), 0))); }},
        {"child is an overflow page",
         [](Image& m) { m.put32(m.child(m.root(), 1), m.first_of(kOverflowPage)); }},
        {"child is a free page", [](Image& m) { m.put32(m.child(m.root(), 1), m.free_head()); }},
        {"internal key longer than the page",
         [](Image& m) { m.put16(m.item(m.root(), 1), 0xfff0); }},
        // A leaf.
        {"index entry past the page",
         [](Image& m) { m.bytes[m.index_entry(m.leaf(), 0) + 1] = 0xff; }},
        {"page number 0 (a loop)", [](Image& m) { m.put32(m.page(m.leaf()) + 8, 0); }},
        {"next leaf is itself (a loop)", [](Image& m) { m.link_to_itself(m.leaf(), 16); }},
        {"previous leaf is itself", [](Image& m) { m.link_to_itself(m.leaf(), 12); }},
        {"value longer than the page", [](Image& m) { m.put16(m.item(m.leaf(), 1), 0xffff); }},
        {"free space ending inside the index",
         [](Image& m) { m.put16(m.page(m.leaf()) + 22, kHeaderSize); }},
        {"odd number of entries",
         [](Image& m) {
             m.put16(m.page(m.leaf()) + 20, static_cast<uint16_t>(m.entries(m.leaf()) - 1));
         }},
        {"two entries on one item",
         [](Image& m) { m.put16(m.index_entry(m.leaf(), 3), m.u16(m.index_entry(m.leaf(), 1))); }},
        {"duplicates item", [](Image& m) { m.bytes[m.item(m.leaf(), 1) + 2] = 2; }},
        // Keys out of order: a lookup misses, or the list shows one serial twice.
        {"two keys alike on a leaf",
         [](Image& m) {
             std::copy_n(&m.bytes[m.key(m.leaf(), 0)], 4, &m.bytes[m.key(m.leaf(), 1)]);
         }},
        {"keys out of order on a leaf", [](Image& m) { m.swap_keys(m.leaf(), 1, 2); }},
        {"keys out of order on the root", [](Image& m) { m.swap_keys(m.root(), 1, 2); }},
        {"leaf typed as overflow",
         [](Image& m) { m.bytes[m.page(m.leaf()) + 25] = kOverflowPage; }},
        // Overflow pages and the free list.
        {"overflow chain into itself",
         [](Image& m) { m.link_to_itself(m.first_of(kOverflowPage), 16); }},
        {"overflow page holding more than a page",
         [](Image& m) {
             m.put16(m.page(m.first_of(kOverflowPage)) + 22, static_cast<uint16_t>(m.page_size()));
         }},
        {"overflow item longer than its chain",
         [](Image& m) { m.put32(m.overflow_item() + 8, m.u32(m.overflow_item() + 8) + 1); }},
        {"free list into itself", [](Image& m) { m.link_to_itself(m.free_head(), 16); }},
        // The file.
        {"a page short", [](Image& m) { m.bytes.resize(m.bytes.size() - m.page_size()); }},
        {"cut in a page", [](Image& m) { m.bytes.resize(m.bytes.size() - 100); }},
    };
    return table;
}

TEST_F(DatabaseDamage, EveryEditIsRefusedAsDamagedAndLeftAsItWas) {
    const std::string request = testutil::fixture("requests/rsa512.req");
    const std::string crt = dir_->path("new.crt");
    const std::string ca_before = testutil::read_file(ca_);
    const std::string line = "certificate database " + db_path() + " is damaged\n";
    for (const Edit& edit : edits()) {
        SCOPED_TRACE(edit.what);
        Image damaged = good_;
        edit.apply(damaged);
        ASSERT_NE(good_.bytes, damaged.bytes);
        write_bytes(db_path(), damaged.bytes);

        {
            // Refused at open, or by the first read that meets the damage.
            CertDatabase db;
            const int opened = db_open(db, db_path(), false);
            if (opened == 0) {
                read_everything(db);
                EXPECT_TRUE(db_damaged(db));
                EXPECT_EQ("certificate database " + db_path() + " is damaged", db_problem(db));
                EXPECT_NE(0, db_remove(db, 30)) << "a change of a damaged file";
            } else {
                EXPECT_EQ(kDbDamaged, opened);
                EXPECT_FALSE(db.is_open());
            }
        }

        for (const std::string& command :
             {"list " + ca_, "certify " + ca_ + " " + request + " --cn Another --out " + crt}) {
            RunResult r = testutil::run_cli(command + testutil::kSavedCaPass);
            EXPECT_EQ(1, r.status) << command << "\n" << r.err;  // 128 + n for a signal
            EXPECT_NE(std::string::npos, r.err.find(line)) << r.err;
        }
        EXPECT_FALSE(fs::exists(crt));
        EXPECT_EQ(damaged.bytes, file_bytes(db_path()));
        EXPECT_FALSE(dbjournal::is_hot(db_path()));
        EXPECT_EQ(ca_before, testutil::read_file(ca_));
    }
}

TEST_F(DatabaseDamage, CommandsThatDoNotNeedTheDatabaseOnlyWarn) {
    Image damaged = good_;
    edits().front().apply(damaged);
    write_bytes(db_path(), damaged.bytes);
    RunResult r = testutil::run_cli("export-ca " + ca_ + " -" + testutil::kSavedCaPass);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(testutil::cli_lines("warning: certificate database " + db_path() + " is damaged\n"),
              r.err);

    CaDocument doc;
    ASSERT_EQ(1, ca_read(doc, ca_, "ca-password"));
    EXPECT_EQ("certificate database " + db_path() + " is damaged\n", doc.database_problem());
    EXPECT_FALSE(doc.database_missing());
    EXPECT_TRUE(cert_list_rows(doc.database()).empty());
}

// Every one-byte change of the fields of the metadata page, of every page's header
// and index, and of the heads of its items (length, type, child, overflow chain): the
// file is refused and left as it was (as damaged; as not a database at all when the
// magic number or the version changed), or it opens and the readers run to their end.
// The changes run in a child process, so that a crash or a loop is reported with the
// change that caused it.
TEST_F(DatabaseDamage, EveryOneByteChangeIsRefusedOrReadsToTheEnd) {
    std::vector<size_t> places;
    for (size_t at = 8; at < 52; ++at) places.push_back(at);
    for (size_t at = 72; at < 92; ++at) places.push_back(at);
    const Image& m = good_;
    for (uint32_t n = 1; n < m.pages(); ++n) {
        for (size_t at = 8; at < kHeaderSize; ++at) places.push_back(m.page(n) + at);
        if (m.type(n) != kLeafPage && m.type(n) != kInternalPage) continue;
        for (size_t i = 0; i < m.entries(n); ++i) {
            places.push_back(m.index_entry(n, i));
            places.push_back(m.index_entry(n, i) + 1);
            const size_t item = m.item(n, i);
            const bool overflow = (m.bytes[item + 2] & 0x7f) == kOverflowItem;
            // A leaf item's bytes follow its length and type; an internal item's
            // follow its child and record count.
            const size_t head = m.type(n) == kLeafPage ? (overflow ? 12 : 3) : (overflow ? 24 : 8);
            for (size_t at = 0; at < head; ++at) places.push_back(item + at);
        }
    }
    const std::string path = dir_->path("changed.db");
    int pipe_fds[2];
    ASSERT_EQ(0, ::pipe(pipe_fds));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        FILE* report = ::fdopen(pipe_fds[1], "w");
        ::alarm(300);  // a loop ends the child with SIGALRM
        int opened = 0, refused = 0;
        for (size_t at : places) {
            for (int how = 0; how < 3; ++how) {
                Bytes bytes = m.bytes;
                const unsigned char was = bytes[at];
                bytes[at] = how == 0 ? was ^ 0x01 : how == 1 ? 0x00 : 0xff;
                if (bytes[at] == was) continue;
                std::fprintf(report, "change byte %zu from %u to %u\n", at, was, bytes[at]);
                std::fflush(report);
                write_bytes(path, bytes);
                CertDatabase db;
                const int rc = db_open(db, path, false);
                const bool identity = at >= 12 && at < 20;  // magic number, version
                if (rc == 0) {
                    read_everything(db);
                    // Damage met by a read refuses the file as the open would have.
                    ++(db_damaged(db) ? refused : opened);
                    if (db_damaged(db) && file_bytes(path) != bytes)
                        std::fprintf(report, "FAIL: the file changed\n");
                } else if (rc == (identity ? -1 : kDbDamaged)) {
                    ++refused;
                    if (file_bytes(path) != bytes) std::fprintf(report, "FAIL: the file changed\n");
                } else {
                    std::fprintf(report, "FAIL: db_open gave %d\n", rc);
                }
            }
        }
        std::fprintf(report, "opened %d refused %d\n", opened, refused);
        std::fclose(report);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    const size_t last_line = said.rfind('\n', said.size() - 2);
    const std::string last = said.substr(last_line == std::string::npos ? 0 : last_line + 1);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << " after: " << last;
    EXPECT_EQ(std::string::npos, said.find("FAIL")) << said;
    // Some changes are harmless (a byte of a key, an unused byte) and open.
    int opened = 0, refused = 0;
    ASSERT_EQ(2, std::sscanf(last.c_str(), "opened %d refused %d", &opened, &refused)) << last;
    EXPECT_GT(refused, 0);
    EXPECT_GT(opened, 0);
}

// Only the pages a reader meets are judged: in a file with one damaged leaf a lookup on
// another leaf works, and the one that meets the damage is refused with the line of a
// file refused at open, as are the reads after it; the file is left as it was.
TEST_F(DatabaseDamage, ADamagedLeafIsRefusedWhenALookupMeetsIt) {
    const Image& m = good_;
    const uint32_t bad = m.leaf();
    uint32_t other = 0;
    for (uint32_t n = bad + 1; n < m.pages() && !other; ++n)
        if (m.type(n) == kLeafPage && m.u32(m.page(n) + 8) == n && m.entries(n) > 0) other = n;
    ASSERT_NE(0u, other);
    const auto on_bad = static_cast<int32_t>(m.u32(m.key(bad, 0)));
    const auto on_other = static_cast<int32_t>(m.u32(m.key(other, 0)));
    Image damaged = good_;
    damaged.bytes[damaged.index_entry(bad, 0) + 1] = 0xff;  // an item past the page
    write_bytes(db_path(), damaged.bytes);
    const std::string line = "certificate database " + db_path() + " is damaged";
    {
        CertDatabase db;
        ASSERT_EQ(0, db_open(db, db_path(), false));
        EXPECT_TRUE(db_get(db, on_other));
        EXPECT_FALSE(db_damaged(db));
        EXPECT_FALSE(db_get(db, on_bad));
        EXPECT_TRUE(db_damaged(db));
        EXPECT_EQ(line, db_problem(db));
        EXPECT_FALSE(db_get(db, on_other)) << "a file found damaged is not read on";
        EXPECT_FALSE(db_first_free(db, on_bad)) << "a serial is never reused after a failed lookup";
    }
    RunResult bad_view =
        testutil::run_cli("view " + ca_ + " " + std::to_string(on_bad) + testutil::kSavedCaPass);
    EXPECT_EQ(1, bad_view.status);
    EXPECT_NE(std::string::npos, bad_view.err.find(line + "\n")) << bad_view.err;
    EXPECT_EQ(std::string::npos, bad_view.err.find("no certificate")) << bad_view.err;
    EXPECT_EQ(damaged.bytes, file_bytes(db_path()));
    EXPECT_FALSE(dbjournal::is_hot(db_path()));
}

// A cycle of pages that only lookups and the backward walk meet (the whole-file check
// runs before a forward walk or a change): refused, without hanging.
TEST_F(DatabaseDamage, CyclesMetByLookupsAreRefusedWithoutHanging) {
    const Image& m = good_;
    std::vector<uint32_t> leaves;  // in link order
    for (uint32_t n = m.u32(m.child(m.root(), 0)); n != 0; n = m.u32(m.page(n) + 16))
        leaves.push_back(n);
    ASSERT_GE(leaves.size(), 2u);
    const uint32_t last = leaves.back(), before_last = leaves[leaves.size() - 2];
    const std::vector<Edit> cycles = {
        {"the last two leaves linked round",
         [&](Image& d) { d.put32(d.page(before_last) + 12, last); }},
        {"the last leaf before itself", [&](Image& d) { d.link_to_itself(last, 12); }},
        {"the root its own last child",
         [&](Image& d) { d.put32(d.child(d.root(), d.entries(d.root()) - 1), d.root()); }},
    };
    for (const Edit& edit : cycles) {
        SCOPED_TRACE(edit.what);
        Image damaged = good_;
        edit.apply(damaged);
        write_bytes(db_path(), damaged.bytes);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(20);  // a loop ends the child with SIGALRM
            CertDatabase db;
            if (db_open(db, db_path(), false) != 0) ::_exit(2);
            DbBackWalk walk;
            while (!walk.finished) db_walk_back(db, walk, 5);
            for (int32_t serial = 0; serial < 50; ++serial) db_get(db, serial);
            ::_exit(db_damaged(db) ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
        EXPECT_EQ(0, WEXITSTATUS(status));
        EXPECT_EQ(damaged.bytes, file_bytes(db_path()));
    }
}

// The guard keeps up with what the library writes: many records put, read, removed and
// read again on one handle, then on another, are never taken for damage.
TEST(DatabaseCheck, TheLibrarysOwnPagesAreNeverRefused) {
    TempDir dir;
    const std::string path = dir.path("ca.db");
    ossl::PKeyPtr key(EVP_RSA_gen(512));
    ossl::X509Ptr small = make_cert(key.get(), "Small", 0), large = make_cert(key.get(), "L", 20);
    auto read_all = [](CertDatabase& db, int32_t last) {
        for (int32_t serial = 0; serial <= last; ++serial) db_get(db, serial);
        DbBackWalk walk;
        while (!walk.finished) db_walk_back(db, walk, 7);
        EXPECT_FALSE(db_damaged(db)) << db_problem(db);
    };
    {
        CertDatabase db;
        ASSERT_EQ(0, db_open(db, path));
        for (int32_t round = 0; round < 4; ++round) {
            std::vector<std::pair<int32_t, X509*>> records;
            for (int32_t i = 0; i < 200; ++i)
                records.emplace_back(round * 200 + i, (i % 37 == 0 ? large : small).get());
            ASSERT_EQ(0, db_put_many(db, records)) << db_problem(db);
            read_all(db, round * 200 + 199);
        }
        for (int32_t serial = 0; serial < 800; serial += 3 + serial % 11)
            ASSERT_EQ(0, db_remove(db, serial)) << db_problem(db);
        read_all(db, 799);
    }
    CertDatabase db;
    ASSERT_EQ(0, db_open(db, path, false));
    read_all(db, 799);
    read_everything(db);
    EXPECT_FALSE(db_damaged(db));
}

// The files the program writes pass: after every kind of change (new records, a
// replaced one, removals down to none), and in the other byte order, which the
// library reads too.
TEST(DatabaseCheck, WhatTheLibraryWritesPasses) {
    TempDir dir;
    const std::string path = dir.path("ca.db");
    ossl::PKeyPtr key(EVP_RSA_gen(512));
    auto reopens = [&] {
        CertDatabase db;
        if (db_open(db, path, false) != 0) return false;
        read_everything(db);
        return !db_damaged(db);
    };
    {
        CertDatabase db;
        ASSERT_EQ(0, db_open(db, path));
        EXPECT_TRUE(reopens()) << "a new file";
        for (int serial = 0; serial < 30; ++serial) {
            ossl::X509Ptr cert = make_cert(key.get(), "U" + std::to_string(serial), serial % 3 * 9);
            ASSERT_EQ(0, db_put(db, serial * 7, cert.get()));
        }
        EXPECT_TRUE(reopens()) << "records of all sizes";
        ASSERT_EQ(0, db_put(db, 14, make_cert(key.get(), "Big", 30).get()));
        ASSERT_EQ(0, db_put(db, 21, make_cert(key.get(), "Small", 0).get()));
        EXPECT_TRUE(reopens()) << "replaced records";
        for (int serial = 0; serial < 30; serial += 2) ASSERT_EQ(0, db_remove(db, serial * 7));
        EXPECT_TRUE(reopens()) << "half removed";
        for (int serial = 1; serial < 30; serial += 2) ASSERT_EQ(0, db_remove(db, serial * 7));
        EXPECT_TRUE(reopens()) << "all removed";
    }

    // The other byte order, written through the library's own interface.
    const std::string swapped = dir.path("swapped.db");
    BTREEINFO info;
    std::memset(&info, 0, sizeof info);
    info.lorder = 4321;
    DB* raw = dbopen(swapped.c_str(), O_RDWR | O_CREAT, 0644, DB_BTREE, &info);
    ASSERT_TRUE(raw);
    for (int32_t serial = 0; serial < 30; ++serial) {
        ossl::X509Ptr cert = make_cert(key.get(), "S" + std::to_string(serial), serial % 2 * 20);
        Bytes value(static_cast<size_t>(i2d_X509(cert.get(), nullptr)) + db_format::kTailSize, 0);
        unsigned char* p = value.data();
        i2d_X509(cert.get(), &p);
        unsigned char k[4] = {static_cast<unsigned char>(serial), 0, 0, 0};
        DBT dk{k, sizeof k}, dv{value.data(), value.size()};
        ASSERT_EQ(0, raw->put(raw, &dk, &dv, 0));
    }
    ASSERT_EQ(0, raw->close(raw));
    ASSERT_EQ(0x05, file_bytes(swapped)[13]) << "the magic number is big-endian";
    CertDatabase db;
    ASSERT_EQ(0, db_open(db, swapped, false));
    int read = 0;
    db_walk(db, [&](int32_t serial) {
        read += db_get(db, serial) ? 1 : 0;
        return 0;
    });
    EXPECT_EQ(30, read);
}

}  // namespace
