// The quick duplicate-subject check. Subject hashes read straight from certificate
// bytes must agree with the library's decoder wherever both read a certificate, and
// db_find_subject (its first search one pass over the records, later searches through
// the index) must give exactly the verdicts of a plain walk that decodes every record,
// also after the file was written by a program that knows nothing of the index.
#include "ca/subject_index.h"

#include <db_185.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "ca/database.h"
#include "raw_db.h"
#include "store/ossl.h"
#include "x509/dn.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// --- DER by hand, so that the encodings under test are exactly the ones meant.

Bytes der_length(size_t n) {
    // DER short form below 0x80. Longer lengths use long form, for example 300 → 0x82 0x01 0x2c
    // and 200 → 0x81 0xc8.
    if (n < 0x80) return {static_cast<unsigned char>(n)};
    Bytes out;
    // Prepending the low byte each time gives big-endian bytes with no leading zero.
    for (size_t v = n; v; v >>= 8) out.insert(out.begin(), static_cast<unsigned char>(v));
    // The first byte holds 0x80 plus the number of length bytes that follow.
    out.insert(out.begin(), static_cast<unsigned char>(0x80 | out.size()));
    return out;
}

// One tag byte, then the DER length, then the content.
Bytes tlv(unsigned char tag, const Bytes& content) {
    Bytes out{tag};
    Bytes length = der_length(content.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes oid(int nid) {
    // The OID bytes come from the library's own table, so they match what its decoder produces.
    const ASN1_OBJECT* object = OBJ_nid2obj(nid);
    const unsigned char* data = OBJ_get0_data(object);
    return tlv(0x06, Bytes(data, data + OBJ_length(object)));
}

// One attribute: SEQUENCE { type, value }.
Bytes ava(int nid, const Bytes& value) {
    return tlv(0x30, cat({oid(nid), value}));
}
Bytes ava(int nid, unsigned char tag, const std::string& value) {
    // The string's bytes go in unchanged: BMPString and UniversalString callers pass bytes that
    // are already encoded.
    return ava(nid, tlv(tag, text(value)));
}
Bytes rdn(std::initializer_list<Bytes> avas) {
    // SET of the given attributes in the given order, without sorting.
    return tlv(0x31, cat(avas));
}
Bytes name(std::initializer_list<Bytes> rdns) {
    return tlv(0x30, cat(rdns));
}

// The elements inside a constructed DER element (definite short or long lengths).
std::vector<Bytes> children(const Bytes& element) {
    // Input must be well-formed definite-length DER, as built here or by i2d_X509.
    std::vector<Bytes> out;
    size_t header = 2;
    // For example, 0x30 0x82 0x01 0x2c has a 4-byte header.
    if (element[1] & 0x80) header += element[1] & 0x7f;
    size_t p = header;
    while (p < element.size()) {
        // Each child's own header is 2 bytes, plus the length bytes if the long form is used.
        size_t len = element[p + 1], h = 2;
        if (len & 0x80) {
            const size_t count = len & 0x7f;
            len = 0;
            for (size_t i = 0; i < count; ++i) len = len << 8 | element[p + 2 + i];
            h += count;
        }
        out.emplace_back(element.begin() + static_cast<std::ptrdiff_t>(p),
                         element.begin() + static_cast<std::ptrdiff_t>(p + h + len));
        p += h + len;
    }
    return out;
}

Bytes der_of(X509* cert) {
    unsigned char* der = nullptr;
    // With *der null, i2d_X509 allocates the buffer; it is copied and freed.
    const int n = i2d_X509(cert, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

EVP_PKEY* test_key() {
    // Generated once on first use and shared by every certificate in the run.
    static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
    return key;
}

// A signed certificate for subject (version 1, or 3 with an explicit version field).
Bytes make_cert(const X509_NAME* subject, bool version3 = false) {
    ossl::X509Ptr cert(X509_new());
    // Value 2 means version 3 and adds the explicit version field at the start of the TBS part.
    if (version3) X509_set_version(cert.get(), 2);
    // A fixed serial and the subject as issuer make a self-signed certificate.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_set_subject_name(cert.get(), subject);
    X509_set_issuer_name(cert.get(), subject);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), test_key());
    EXPECT_GT(X509_sign(cert.get(), test_key(), EVP_md5()), 0);
    return der_of(cert.get());
}

ossl::X509NamePtr cn_name(const std::string& cn, int type = V_ASN1_UTF8STRING) {
    // A name with one commonName entry of the given string type, used for names that differ only
    // in type.
    ossl::X509NamePtr n(X509_NAME_new());
    X509_NAME_add_entry_by_NID(n.get(), NID_commonName, type,
                               reinterpret_cast<const unsigned char*>(cn.data()),
                               static_cast<int>(cn.size()), -1, 0);
    return n;
}

// A certificate whose subject is exactly the Name encoding given: a real certificate
// with its subject replaced (the signature no longer matches, which no reader here
// checks).
Bytes cert_with_subject(const Bytes& subject_der, bool version3 = false) {
    auto placeholder = cn_name("Placeholder");
    const Bytes cert = make_cert(placeholder.get(), version3);
    // The top-level children are the TBS part, the signature algorithm and the signature.
    std::vector<Bytes> parts = children(cert);  // tbs, algorithm, signature
    std::vector<Bytes> tbs = children(parts[0]);
    // In the TBS part the subject follows serial, algorithm, issuer and validity (index 4). The
    // version field moves it to 5.
    tbs[version3 ? 5 : 4] = subject_der;
    Bytes tbs_content;
    for (const Bytes& e : tbs) tbs_content.insert(tbs_content.end(), e.begin(), e.end());
    // Every enclosing length is rebuilt by tlv, since the new subject can differ in size.
    return tlv(0x30, cat({tlv(0x30, tbs_content), parts[1], parts[2]}));
}

ossl::X509Ptr decode(const Bytes& der) {
    const unsigned char* p = der.data();
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // A failed decode returns null; clearing the queue keeps its errors out of later checks such
    // as the ERR_peek_error at the end.
    ERR_clear_error();
    return cert;
}

// --- Subject hashes from bytes against the decoder.

TEST(SubjectHash, ReadFromBytesAgreesWithTheDecoder) {
    struct Case {
        const char* why;
        Bytes subject;
        // The quick reader must accept exactly the cases marked read and refuse the rest.
        bool read;  // whether the quick reader takes it, or leaves it to the decoder
        bool version3 = false;
    };
    const unsigned char utf8 = V_ASN1_UTF8STRING, printable = V_ASN1_PRINTABLESTRING;
    const std::vector<Case> cases = {
        {"as the authority issues them",
         name({rdn({ava(NID_countryName, printable, "EE")}),
               rdn({ava(NID_organizationName, utf8, "Firm")}),
               rdn({ava(NID_commonName, utf8, "Anna")})}),
         true},
        {"version 3 layout", name({rdn({ava(NID_commonName, utf8, "Anna")})}), true, true},
        {"T61String", name({rdn({ava(NID_commonName, V_ASN1_T61STRING, "An\xe9")})}), true},
        {"IA5String", name({rdn({ava(NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "a@b.ee")})}), true},
        {"BMPString",
         name({rdn({ava(NID_commonName, V_ASN1_BMPSTRING, std::string("\0A\0n", 4))})}), true},
        {"UniversalString",
         name({rdn({ava(NID_commonName, V_ASN1_UNIVERSALSTRING, std::string("\0\0\0A", 4))})}),
         true},
        {"NumericString", name({rdn({ava(NID_serialNumber, V_ASN1_NUMERICSTRING, "123")})}), true},
        {"unknown attribute",  // 1.2.3.4.5
         name({rdn(
             {tlv(0x30, cat({tlv(0x06, Bytes{0x2a, 0x03, 0x04, 0x05}), tlv(utf8, text("x"))}))})}),
         true},
        {"two attributes in one set",
         name({rdn({ava(NID_organizationName, utf8, "Firm"),
                    ava(NID_organizationalUnitName, utf8, "Lab")}),
               rdn({ava(NID_commonName, utf8, "Anna")})}),
         true},
        {"empty name", name({}), true},
        {"length in long form",
         name({rdn({ava(NID_commonName, Bytes{utf8, 0x81, 0x04, 'A', 'n', 'n', 'a'})})}), true},
        {"BMPString of odd length (the decoder refuses it)",
         name({rdn({ava(NID_commonName, V_ASN1_BMPSTRING, "abc")})}), true},
        {"constructed string",
         name({rdn({ava(NID_commonName,
                        tlv(0x20 | utf8, cat({tlv(utf8, text("An")), tlv(utf8, text("na"))})))})}),
         false},
        {"bit string value", name({rdn({ava(NID_commonName, tlv(0x03, Bytes{0, 'A'}))})}), false},
        {"VisibleString (the decoder refuses it)",
         name({rdn({ava(NID_commonName, V_ASN1_VISIBLESTRING, "Anna")})}), false},
        {"sequence value", name({rdn({ava(NID_commonName, tlv(0x30, tlv(utf8, text("Anna"))))})}),
         false},
        {"empty set", name({tlv(0x31, {}), rdn({ava(NID_commonName, utf8, "Anna")})}), false},
        {"indefinite length",
         cat({Bytes{0x30, 0x80}, rdn({ava(NID_commonName, utf8, "Anna")}), Bytes{0, 0}}), false},
        {"tag in more than one byte",
         name({rdn({ava(NID_commonName, Bytes{0x1f, 0x0c, 0x01, 'A'})})}), false},
    };
    int decoded = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Bytes der = cert_with_subject(c.subject, c.version3);
        Bytes record = der;
        // Same tail as record_of, below.
        record.insert(record.end(), 17, 0);  // as it lies in the database
        uint64_t quick = 0;
        EXPECT_EQ(c.read, subject_hash_from_der(record.data(), record.size(), &quick));
        ossl::X509Ptr cert = decode(der);
        // Hashes are compared only where both readers accept the subject; the odd-length BMPString
        // is taken by the quick reader alone.
        if (c.read && cert) {
            ++decoded;
            EXPECT_EQ(subject_hash(X509_get_subject_name(cert.get())), quick);
        }
    }
    // 12 cases expect the quick read and one of them is refused by the decoder, so at most 11
    // comparisons can run.
    EXPECT_GE(decoded, 10);  // the comparison above really ran
}

TEST(SubjectHash, FollowsWhatNameComparisonCompares) {
    ossl::X509NamePtr two_sets(dn_parse("/O=Anna/CN=Anna"));
    ossl::X509NamePtr one_set(X509_NAME_dup(two_sets.get()));
    // one_set ends up with both entries in a single set, while two_sets has one entry per set.
    X509_NAME_ENTRY* moved = X509_NAME_delete_entry(one_set.get(), 1);
    ASSERT_EQ(1, X509_NAME_add_entry(one_set.get(), moved, -1, -1));  // into the first set
    X509_NAME_ENTRY_free(moved);
    // Checks that the moved entry really shares set 0 with the first entry.
    ASSERT_EQ(0, X509_NAME_ENTRY_set(X509_NAME_get_entry(one_set.get(), 1)));

    struct Case {
        const char* why;
        ossl::X509NamePtr a, b;
        bool equal;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"another string type", cn_name("Anna"), cn_name("Anna", V_ASN1_PRINTABLESTRING), true});
    cases.push_back({"other letter case", cn_name("Anna"), cn_name("anna"), false});
    cases.push_back({"one byte more", cn_name("Anna"), cn_name("Anna "), false});
    cases.push_back({"same entries, other sets", std::move(two_sets), std::move(one_set), false});
    cases.push_back({"other order", ossl::X509NamePtr(dn_parse("/C=EE/CN=A")),
                     ossl::X509NamePtr(dn_parse("/CN=A/C=EE")), false});
    cases.push_back(
        {"nothing", ossl::X509NamePtr(X509_NAME_new()), ossl::X509NamePtr(X509_NAME_new()), true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(c.a && c.b);
        EXPECT_EQ(c.equal, dn_equal(c.a.get(), c.b.get()));
        // subject_key equality must agree exactly with dn_equal. Hashes need only agree for equal
        // names, since different names may share one.
        EXPECT_EQ(c.equal, subject_key(c.a.get()) == subject_key(c.b.get()));
        if (c.equal) {
            EXPECT_EQ(subject_hash(c.a.get()), subject_hash(c.b.get()));
        }
    }
}

TEST(SubjectIndex, CandidatesComeInWalkOrderOnce) {
    SubjectIndex index;
    // Many additions, so that both the sorted part and the unsorted tail are used.
    for (int32_t serial = 0; serial < 300; ++serial) index.add(serial % 3 == 0 ? 42 : 7, serial);
    // 255 is a multiple of 3 and already under 42, so this is a duplicate.
    index.add(42, 255);  // again
    // 256 is under 7 from the loop and is now added twice under 42.
    index.add(42, 256);  // also under another hash
    index.add(42, 256);
    std::vector<int32_t> got = index.candidates(42);
    std::vector<int32_t> expected;
    for (int32_t serial = 0; serial < 300; ++serial)
        if (serial % 3 == 0) expected.push_back(serial);
    expected.push_back(256);
    // walk_order_less orders serials as the walk does, and the result must list each serial once.
    std::sort(expected.begin(), expected.end(), walk_order_less);
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(expected, got);
    EXPECT_EQ(0, got.front());
    EXPECT_EQ(256, got[1]);  // 00 01 00 00 comes before 01 00 00 00
    EXPECT_TRUE(index.candidates(5).empty());
    // A negative serial is kept like any other.
    index.add(5, -1);
    EXPECT_EQ(std::vector<int32_t>{-1}, index.candidates(5));
}

// --- db_find_subject against a plain walk.

using testutil::RawDb;

Bytes le32(int32_t v) {
    // Little-endian key bytes, the layout that walk order follows: 256 → 00 01 00 00.
    auto u = static_cast<uint32_t>(v);
    return {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
            static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
}

Bytes record_of(const Bytes& der) {
    Bytes value = der;
    // Appends the 17-byte tail that a stored record carries; without it the record is unreadable.
    value.insert(value.end(), 17, 0);
    return value;
}

// What a search must answer: the first record in walk order that db_get reads and
// whose subject is dn_equal to the name.
std::optional<int32_t> plain_walk(CertDatabase& db, const X509_NAME* wanted) {
    std::optional<int32_t> found;
    db_walk(db, [&](int32_t serial) {
        auto record = db_get(db, serial);
        // Records that db_get cannot read count as non-matches.
        if (!record || !dn_equal(X509_get_subject_name(record->certificate.get()), wanted))
            return 0;
        found = serial;
        // Stops at the first match, so the answer is the first in walk order.
        return 1;
    });
    return found;
}

class FindSubjectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "subjects-XXXXXX").string();
        // mkdtemp replaces the Xs in place, so the buffer must be the string's own writable data.
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        dir_ = pattern;
        path_ = (dir_ / "ca.ca.db").string();
    }
    void TearDown() override {
        // The database is closed before its directory is removed.
        db_close(db_);
        fs::remove_all(dir_);
    }

    static Bytes cert_for(const std::string& one_line) {
        ossl::X509NamePtr n = dn_parse(one_line.c_str());
        return make_cert(n.get());
    }

    // Each name is asked on a freshly opened file (the first search, which reads the
    // records) and then again through the index; both must answer as the plain walk.
    void expect_plain_verdicts(const std::vector<std::pair<std::string, X509_NAME*>>& names) {
        for (const auto& [why, wanted] : names) {
            SCOPED_TRACE(why + " (first search)");
            // Reopening before each name makes every search the first one after opening, which
            // reads the records.
            ASSERT_EQ(0, db_open(db_, path_));
            EXPECT_EQ(plain_walk(db_, wanted), db_find_subject(db_, wanted));
        }
        ASSERT_EQ(0, db_open(db_, path_));
        ossl::X509NamePtr nobody = dn_parse("/CN=nobody at all");
        // A name no record has builds the index without matching, so the loop below searches only
        // through it.
        EXPECT_FALSE(db_find_subject(db_, nobody.get()));  // makes the index
        for (const auto& [why, wanted] : names) {
            SCOPED_TRACE(why + " (index)");
            EXPECT_EQ(plain_walk(db_, wanted), db_find_subject(db_, wanted));
        }
    }

    fs::path dir_;
    std::string path_;
    CertDatabase db_;
};

TEST_F(FindSubjectTest, VerdictsAreThoseOfAPlainWalk) {
    const Bytes anna = cert_for("/CN=Anna");
    const Bytes carl = cert_for("/CN=Carl");
    const Bytes constructed = cert_with_subject(
        name({rdn({ava(NID_commonName, tlv(0x20 | V_ASN1_UTF8STRING,
                                           cat({tlv(V_ASN1_UTF8STRING, text("Do")),
                                                tlv(V_ASN1_UTF8STRING, text("ra"))})))})}));
    {
        // RawDb writes keys and values directly, like a program that knows nothing of the index.
        // The block closes it before db_open.
        RawDb raw(path_);
        raw.put(le32(1), record_of(anna));
        // Walk order puts 256 (00 01 00 00) before 1 (01 00 00 00): it is the first match.
        raw.put(le32(256), record_of(cert_for("/CN=Anna")));
        raw.put(le32(2), record_of(cert_for("/C=EE/CN=Berta")));
        raw.put(le32(3), Bytes(carl.begin(), carl.end()));  // no tail: unreadable
        raw.put(le32(4), record_of(carl));
        raw.put(le32(5), record_of(constructed));  // read by the decoder, not by bytes
        raw.put(le32(6), record_of(cert_with_subject(
                             name({rdn({ava(NID_commonName, V_ASN1_BMPSTRING, "odd")})}))));
        // A 3-byte and an 8-byte key: whatever the walk answers for these, the search must answer
        // the same.
        raw.put(Bytes{0, 0, 9}, record_of(cert_for("/CN=Eve")));  // other key sizes
        raw.put(Bytes(8, 1), record_of(cert_for("/CN=Eve")));
        raw.put(le32(7), record_of(cert_for("/O=Firm/CN=Fay")));
    }
    uint64_t ignored = 0;
    // Confirms that the constructed subject can only be read by the decoder.
    ASSERT_FALSE(subject_hash_from_der(constructed.data(), constructed.size(), &ignored));

    ossl::X509NamePtr printable_anna = cn_name("Anna", V_ASN1_PRINTABLESTRING);
    ossl::X509NamePtr bmp_odd(X509_NAME_new());
    // Three bytes is an odd length for a BMPString, so the decoder refuses record 6 and the name
    // is built directly.
    X509_NAME_add_entry_by_NID(bmp_odd.get(), NID_commonName, V_ASN1_BMPSTRING,
                               reinterpret_cast<const unsigned char*>("odd"), 3, -1, 0);
    std::vector<ossl::X509NamePtr> keep;
    auto parsed = [&](const char* one_line) {
        keep.push_back(dn_parse(one_line));
        return keep.back().get();
    };
    ossl::X509NamePtr empty(X509_NAME_new());
    const std::vector<std::pair<std::string, X509_NAME*>> names = {
        {"first of two in walk order", parsed("/CN=Anna")},
        {"string type ignored", printable_anna.get()},
        {"case kept", parsed("/CN=anna")},
        {"two sets", parsed("/C=EE/CN=Berta")},
        {"order kept", parsed("/CN=Berta/C=EE")},
        {"unreadable record skipped", parsed("/CN=Carl")},
        {"record read by the decoder", parsed("/CN=Dora")},
        {"record the decoder refuses", bmp_odd.get()},
        {"records under other key sizes", parsed("/CN=Eve")},
        {"one entry missing", parsed("/CN=Fay")},
        {"whole name", parsed("/O=Firm/CN=Fay")},
        {"empty name", empty.get()},
    };
    expect_plain_verdicts(names);
    // In walk order 256 comes before 1, so 256 is found.
    EXPECT_EQ(std::optional<int32_t>(256), db_find_subject(db_, names[0].second));
    // Record 3 lacks its tail, so Carl is found at 4.
    EXPECT_EQ(std::optional<int32_t>(4), db_find_subject(db_, parsed("/CN=Carl")));

    // Our own writes keep the index right: a replaced record, a new one, a batch.
    ASSERT_EQ(0, db_put(db_, 256, decode(cert_for("/CN=Zed")).get()));
    ASSERT_EQ(0, db_put(db_, 8, decode(cert_for("/CN=Carl")).get()));
    ossl::X509Ptr gus = decode(cert_for("/CN=Gus"));
    ossl::X509Ptr hal = decode(cert_for("/CN=Hal"));
    // Serial 4 becomes Hal, so the only readable Carl left is the new one at 8.
    ASSERT_EQ(0, db_put_many(db_, {{10, gus.get()}, {4, hal.get()}}));
    const std::vector<std::pair<std::string, X509_NAME*>> after = {
        {"replaced record no longer matches", parsed("/CN=Anna")},
        {"replacing subject found", parsed("/CN=Zed")},
        {"new record", parsed("/CN=Carl")},
        {"batch", parsed("/CN=Gus")},
        {"batch replacing", parsed("/CN=Hal")},
    };
    for (const auto& [why, wanted] : after) {
        SCOPED_TRACE(why);
        EXPECT_EQ(plain_walk(db_, wanted), db_find_subject(db_, wanted));
    }
    EXPECT_EQ(std::optional<int32_t>(1), db_find_subject(db_, parsed("/CN=Anna")));
    EXPECT_EQ(std::optional<int32_t>(8), db_find_subject(db_, parsed("/CN=Carl")));
    // Reopening proves the file alone, without the index held in memory, gives the same answers.
    expect_plain_verdicts(after);  // and the same from the file alone
    EXPECT_EQ(std::optional<int32_t>(8), db_find_subject(db_, parsed("/CN=Carl")));
}

TEST_F(FindSubjectTest, FileChangedByAnotherProgramIsReadAfresh) {
    ASSERT_EQ(0, db_open(db_, path_));
    ASSERT_EQ(0, db_put(db_, 1, decode(cert_for("/CN=Anna")).get()));
    ASSERT_EQ(0, db_put(db_, 2, decode(cert_for("/CN=Berta")).get()));
    ossl::X509NamePtr anna = dn_parse("/CN=Anna"), berta = dn_parse("/CN=Berta"),
                      carl = dn_parse("/CN=Carl"), dora = dn_parse("/CN=Dora");
    // Searching for a name no record has builds the index here, before the file is changed behind
    // it.
    EXPECT_FALSE(db_find_subject(db_, carl.get()));  // the index is made here
    EXPECT_EQ(std::optional<int32_t>(1), db_find_subject(db_, anna.get()));
    // Closed so that RawDb can change the file.
    db_close(db_);

    // Written by a program that knows only the records: one added, one replaced, one
    // removed, and a record under a longer key such as an index of its own could use.
    {
        RawDb raw(path_);
        raw.put(le32(3), record_of(cert_for("/CN=Carl")));
        raw.put(le32(1), record_of(cert_for("/CN=Dora")));
        raw.remove(le32(2));
        // Berta's only record is now under a 5-byte key, and the search must not return it.
        raw.put(Bytes{'i', 'd', 'x', 0, 1}, record_of(cert_for("/CN=Berta")));
    }
    ASSERT_EQ(0, db_open(db_, path_));
    // The first round reads the changed file afresh, and the second goes through the index built
    // from it.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(std::optional<int32_t>(3), db_find_subject(db_, carl.get()));
        EXPECT_EQ(std::optional<int32_t>(1), db_find_subject(db_, dora.get()));
        EXPECT_FALSE(db_find_subject(db_, anna.get()));
        EXPECT_FALSE(db_find_subject(db_, berta.get()));
    }
    EXPECT_TRUE(db_contains(db_, 3));
    EXPECT_FALSE(db_contains(db_, 2));
}

TEST_F(FindSubjectTest, BatchWritesTheSameRecordsAsOneByOne) {
    ossl::X509Ptr anna = decode(cert_for("/CN=Anna"));
    ossl::X509Ptr berta = decode(cert_for("/CN=Berta"));
    ASSERT_EQ(0, db_open(db_, path_));
    // Serial 1 appears twice in the batch, so the last entry must decide its record.
    ASSERT_EQ(0, db_put_many(db_, {{1, anna.get()}, {2, berta.get()}, {1, berta.get()}}));
    ASSERT_EQ(0, db_put(db_, 3, anna.get()));
    std::vector<int32_t> serials;
    db_walk(db_, [&](int32_t s) {
        serials.push_back(s);
        return 0;
    });
    // Small serials walk in numeric order because their first key byte differs: 01, 02, 03.
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), serials);
    auto one = db_get(db_, 1), three = db_get(db_, 3);
    ASSERT_TRUE(one && three);
    EXPECT_EQ(0, X509_cmp(berta.get(), one->certificate.get()));  // later one wins
    EXPECT_EQ(0, X509_cmp(anna.get(), three->certificate.get()));
    // A null certificate fails the batch with -1, and so does a batch after db_close.
    EXPECT_EQ(-1, db_put_many(db_, {{4, nullptr}}));
    db_close(db_);
    EXPECT_EQ(-1, db_put_many(db_, {{5, anna.get()}}));
}

// The list reads records without their keys; which records read must not change.
TEST_F(FindSubjectTest, RecordsReadWithoutTheKeyReadAsWithIt) {
    const Bytes good = cert_for("/C=EE/O=Firm/CN=Anna");
    std::vector<Bytes> values;
    for (size_t i = 0; i < good.size(); ++i) {  // every byte changed, one at a time
        Bytes bad = good;
        // Odd positions are inverted and even positions get their low bit flipped, so some records
        // stay readable and others do not.
        bad[i] ^= static_cast<unsigned char>(i % 2 ? 0xff : 0x01);
        values.push_back(record_of(bad));
    }
    // Prefixes every 7 bytes, from empty up to one byte short of the whole certificate.
    for (size_t n = 0; n < good.size(); n += 7)
        values.push_back(
            record_of(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))));
    values.push_back(record_of(good));
    values.push_back(good);  // no tail
    {
        RawDb raw(path_);
        for (size_t i = 0; i < values.size(); ++i)
            raw.put(le32(static_cast<int32_t>(i)), values[i]);
    }
    ASSERT_EQ(0, db_open(db_, path_));
    int readable = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        auto with_key = db_get(db_, static_cast<int32_t>(i));
        auto without = db_get_without_key(db_, static_cast<int32_t>(i));
        // Both reads must accept or refuse the same record.
        ASSERT_EQ(bool(with_key), bool(without));
        if (!with_key) continue;
        ++readable;
        // Where both read, the certificate, texts and numbers must be identical.
        EXPECT_EQ(der_of(with_key->certificate.get()), der_of(without->certificate.get()));
        EXPECT_EQ(with_key->texts, without->texts);
        EXPECT_EQ(with_key->numbers, without->numbers);
    }
    EXPECT_GT(readable, 1);
    // At least two records read and at least one is refused, so both outcomes were tested.
    EXPECT_LT(readable, static_cast<int>(values.size()));

    // The list's single pass sees the same records in the same order.
    std::vector<std::pair<int32_t, bool>> walked, passed;
    db_walk(db_, [&](int32_t serial) {
        walked.emplace_back(serial, bool(db_get(db_, serial)));
        return 0;
    });
    // The keyless single pass must report the same serials in the same order, with the same
    // readability as the keyed walk.
    EXPECT_EQ(0, db_walk_without_key(db_, [&](int32_t serial, const auto& record) {
                  passed.emplace_back(serial, bool(record));
                  return 0;
              }));
    EXPECT_EQ(walked, passed);
    // No error may be left on the library's queue after the reads, even for refused records.
    EXPECT_EQ(0u, ERR_peek_error());
}

}  // namespace
