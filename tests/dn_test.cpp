/*
 * Tests the slash-separated one-line distinguished name functions: dn_parse turns "/KEY=value/..."
 * text into an X509_NAME with one set per component and a string type picked per attribute and
 * value, and dn_oneline prints a name back in that form. dn_compose builds the text from the seven
 * wizard fields, dn_split_subject fills those fields from a name, and dn_equal compares two names
 * by their value bytes. Helper functions build names directly through the OpenSSL API with chosen
 * string types, standing for names produced by other programs. utf8_unescaped and text_to_crlf,
 * which prepare such text for display, are tested last.
 */
#include "x509/dn.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <string>
#include <vector>

#include "forms/messages.h"

namespace {

// One-letter aliases keep each case's expected type list short.
constexpr int P = V_ASN1_PRINTABLESTRING;
constexpr int T = V_ASN1_T61STRING;
constexpr int I = V_ASN1_IA5STRING;

// Copies entry i's bytes using the stored length, so values with zero bytes or without a
// terminator come out whole; i must be a valid entry index.
std::string entry_value(const X509_NAME* name, int i) {
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                       static_cast<size_t>(ASN1_STRING_length(v)));
}

// Appends one entry with an explicit string type, as another program might have made it.
void add_typed(X509_NAME* name, int nid, int type, const std::string& bytes, int set = 0) {
    // Location -1 appends the entry at the end; set 0 starts a new set, while -1 joins the set of
    // the entry before it, as used for the one-set name further down.
    ASSERT_EQ(1, X509_NAME_add_entry_by_NID(name, nid, type,
                                            reinterpret_cast<const unsigned char*>(bytes.data()),
                                            static_cast<int>(bytes.size()), -1, set));
}

struct ParseCase {
    const char* why;
    const char* text;
    bool valid;
    std::vector<int> types;  // string type of each entry when valid
    const char* printed;     // one-line form of the parsed name; null: same as text
};

// Expected types: PrintableString by default, IA5String for Email and for values holding '@',
// T61String for 8-bit or control bytes and for '@' in CN or challengePassword; only short names
// are accepted, "Email" but not the library's "emailAddress", and a short name in the library's
// table that has no identifier is refused.
const ParseCase kParseCases[] = {
    {"composed wizard subject", "/C=EE/O=Firm/CN=Anna", true, {P, P, P}, nullptr},
    {"all seven fields",
     "/C=EE/ST=Harju/L=Tallinn/O=Firm/OU=Ops/CN=Anna/Email=anna@example.org",
     true,
     {P, P, P, P, P, P, I},
     nullptr},
    {"value may hold '='", "/C=EE/CN=A=B", true, {P, P}, nullptr},
    {"key and value case kept", "/C=ee/CN=anna", true, {P, P}, nullptr},
    {"mail is always IA5", "/Email=Anna", true, {I}, nullptr},
    {"at sign in CN: IA5 becomes T61", "/CN=anna@example.org", true, {T}, nullptr},
    {"at sign elsewhere stays IA5", "/O=a@b", true, {I}, nullptr},
    {"8-bit value is T61, printed escaped", "/CN=J\xC3\xBCrgen", true, {T}, "/CN=J\\xC3\\xBCrgen"},
    {"control byte printed escaped", "/CN=a\tb", true, {T}, "/CN=a\\x09b"},
    {"other short names of the table", "/unstructuredName=host.example", true, {I}, nullptr},
    {"unstructuredName printable becomes IA5", "/unstructuredName=host", true, {I}, nullptr},
    {"challengePassword IA5 becomes T61", "/challengePassword=a@b", true, {T}, nullptr},
    {"repeated attribute, one set each", "/OU=One/OU=Two", true, {P, P}, nullptr},
    {"no leading slash", "C=EE", false, {}, nullptr},
    {"empty text", "", false, {}, nullptr},
    {"lone slash", "/", false, {}, nullptr},
    {"trailing slash", "/C=EE/", false, {}, nullptr},
    {"empty component", "/C=EE//CN=A", false, {}, nullptr},
    {"empty value", "/CN=", false, {}, nullptr},
    {"no '='", "/CN", false, {}, nullptr},
    {"empty key", "/=x", false, {}, nullptr},
    {"unknown short name", "/XX=1", false, {}, nullptr},
    {"long name", "/commonName=A", false, {}, nullptr},
    {"library's email name is our long name", "/emailAddress=a@b", false, {}, nullptr},
    {"unstructuredName refuses T61", "/unstructuredName=J\xC3\xBC", false, {}, nullptr},
    {"table entry without an identifier", "/HMAC=x", false, {}, nullptr},
};

TEST(DnParse, CasesOfTheOneLineForm) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.why);
        // dn_parse returns null for any text it refuses.
        ossl::X509NamePtr name = dn_parse(c.text);
        ASSERT_EQ(c.valid, name != nullptr);
        if (!name) continue;
        const int count = X509_NAME_entry_count(name.get());
        ASSERT_EQ(static_cast<int>(c.types.size()), count);
        for (int i = 0; i < count; ++i) {
            const X509_NAME_ENTRY* e = X509_NAME_get_entry(name.get(), i);
            EXPECT_EQ(c.types[i], ASN1_STRING_type(X509_NAME_ENTRY_get_data(e))) << i;
            // The set index equals the entry index, so no two components share a multi-valued set.
            EXPECT_EQ(i, X509_NAME_ENTRY_set(e)) << "each component is its own set";
        }
        // A null printed form means parsing and printing must give back the input text exactly.
        EXPECT_EQ(c.printed ? c.printed : c.text, dn_oneline(name.get()));
    }
}

TEST(DnParse, ValueKeepsEveryEqualsSign) {
    ossl::X509NamePtr name = dn_parse("/C=EE/CN=A=B");
    ASSERT_TRUE(name);
    EXPECT_EQ("A=B", entry_value(name.get(), 1));
    // A null text is refused like an invalid one.
    EXPECT_EQ(nullptr, dn_parse(nullptr));
}

TEST(DnParse, FailedEntryLeavesNameUnchanged) {
    ossl::X509NamePtr name = dn_parse("/C=EE");
    ASSERT_TRUE(name);
    EXPECT_FALSE(dn_add_entry(name.get(), "XX=1"));
    // The view's length of six takes in the embedded zero byte; both refused entries must leave
    // the name at its single entry.
    EXPECT_FALSE(dn_add_entry(name.get(), std::string_view("CN=a\0b", 6)));
    EXPECT_EQ(1, X509_NAME_entry_count(name.get()));
    EXPECT_TRUE(dn_add_entry(name.get(), "CN=Anna"));
    EXPECT_EQ("/C=EE/CN=Anna", dn_oneline(name.get()));
}

// dn_compose joins non-empty fields in the fixed order country, state, locality, organization,
// unit, common, mail and requires a country of exactly two characters, counting UTF-8 characters,
// not bytes; on failure ok is false, the subject empty and the message id 4202.
TEST(DnCompose, FieldsToOneLineText) {
    struct Case {
        const char* why;
        DnFields fields;
        bool ok;
        const char* subject;
    };
    const Case cases[] = {
        {"some fields empty", {"EE", "", "", "Firm", "", "Anna", ""}, true, "/C=EE/O=Firm/CN=Anna"},
        {"all fields in fixed order",
         {"EE", "Harju", "Tallinn", "Firm", "Ops", "Anna", "anna@example.org"},
         true,
         "/C=EE/ST=Harju/L=Tallinn/O=Firm/OU=Ops/CN=Anna/Email=anna@example.org"},
        {"lower-case country accepted unchanged",
         {"ee", "", "", "", "", "Anna", ""},
         true,
         "/C=ee/CN=Anna"},
        {"only the length is tested", {"1!", "", "", "", "", "", ""}, true, "/C=1!"},
        {"two non-ASCII letters are two characters",
         {"\xC3\x84\xC3\x96", "", "", "", "", "", ""},
         true,
         "/C=\xC3\x84\xC3\x96"},
        {"values taken as typed", {"EE", "", "", "", "", " Anna ", ""}, true, "/C=EE/CN= Anna "},
        {"country of one character", {"E", "", "", "", "", "Anna", ""}, false, ""},
        {"country of three characters", {"EST", "", "", "", "", "Anna", ""}, false, ""},
        {"empty country", {"", "", "", "Firm", "", "Anna", ""}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        DnComposeResult r = dn_compose(c.fields);
        EXPECT_EQ(c.ok, r.ok);
        EXPECT_EQ(c.subject, r.subject);
        EXPECT_EQ(c.ok ? 0 : 4202, r.message_id);
    }
    // The country message text here is the same one defaults_check reports for the name page.
    EXPECT_EQ(
        "Country code must conform to ISO 3166 standard.\r\nCountry codes consist of two capital "
        "letters.",
        message_text(kDnCountryMessageId));
}

// Only fields whose attribute appears are overwritten, so state and locality keep their defaults;
// OU appears twice and the later value wins, and unstructuredName fills no field.
TEST(DnSplitSubject, OverwritesKnownFieldsLastEntryWins) {
    ossl::X509NamePtr name =
        dn_parse("/C=EE/O=Firm/OU=One/unstructuredName=host/OU=Two/CN=Anna/Email=anna@example.org");
    ASSERT_TRUE(name);
    DnFields fields{"FI", "Harju", "Tallinn", "Default Firm", "Default Unit", "x", "def@x"};
    dn_split_subject(name.get(), &fields);
    EXPECT_EQ("EE", fields.country);
    EXPECT_EQ("Harju", fields.state);
    EXPECT_EQ("Tallinn", fields.locality);
    EXPECT_EQ("Firm", fields.organization);
    EXPECT_EQ("Two", fields.unit);
    EXPECT_EQ("Anna", fields.common);
    EXPECT_EQ("anna@example.org", fields.mail);
}

TEST(DnSplitSubject, WideStringsBecomeUtf8) {
    ossl::X509NamePtr name(X509_NAME_new());
    // Two big-endian two-byte characters, expected back as one ASCII byte and one two-byte UTF-8
    // sequence.
    add_typed(name.get(), NID_commonName, V_ASN1_BMPSTRING, std::string("\0J\0\xFC", 4));
    add_typed(name.get(), NID_organizationName, V_ASN1_UTF8STRING, "F\xC3\xBC");
    DnFields fields;
    dn_split_subject(name.get(), &fields);
    EXPECT_EQ("J\xC3\xBC", fields.common);
    EXPECT_EQ("F\xC3\xBC", fields.organization);
}

// Without an email entry dn_oneline must give exactly what X509_NAME_oneline gives.
TEST(DnOneline, LibraryEscapesEmailAndPlainSlashPlus) {
    // Unknown attribute, 8-bit and control bytes, a wide string: the library's own
    // one-line printer is the reference for these.
    ossl::X509NamePtr name(X509_NAME_new());
    add_typed(name.get(), NID_countryName, V_ASN1_PRINTABLESTRING, "EE");
    ASSERT_EQ(1, X509_NAME_add_entry_by_txt(name.get(), "1.2.3.4.5", V_ASN1_IA5STRING,
                                            reinterpret_cast<const unsigned char*>("x"), 1, -1, 0));
    add_typed(name.get(), NID_commonName, V_ASN1_T61STRING, "J\xFCrgen\n\\");
    add_typed(name.get(), NID_organizationName, V_ASN1_BMPSTRING, std::string("\0A", 2));
    char* library = X509_NAME_oneline(name.get(), nullptr, 0);
    ASSERT_NE(nullptr, library);
    EXPECT_EQ(library, dn_oneline(name.get()));
    OPENSSL_free(library);
    // The 8-bit byte, the newline and the BMP zero byte are written as \x escapes, while the
    // backslash is written as it is.
    EXPECT_EQ("/C=EE/1.2.3.4.5=x/CN=J\\xFCrgen\\x0A\\/O=\\x00A", dn_oneline(name.get()));

    // Ours: "Email", and '/' and '+' as they are (the library writes "\/" and "\+").
    add_typed(name.get(), NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "a+b@c/d");
    EXPECT_EQ("/C=EE/1.2.3.4.5=x/CN=J\\xFCrgen\\x0A\\/O=\\x00A/Email=a+b@c/d",
              dn_oneline(name.get()));
    // A null name prints as the empty string.
    EXPECT_EQ("", dn_oneline(nullptr));
}

// utf8_unescaped replaces runs of \xHH escapes that form valid UTF-8 with the raw bytes, accepting
// either hex case, but keeps C0 and C1 controls, bidi overrides, stray bytes, cut sequences and
// malformed escapes as they were; in "\xFC\xC3\xBC" only the last two escapes are replaced.
TEST(Utf8Unescaped, ShowsUtf8NamesAndKeepsOtherEscapes) {
    struct Case {
        const char* text;
        const char* shown;
        const char* why;
    };
    const Case cases[] = {
        {"/CN=J\\xC3\\xBCri", "/CN=J\xC3\xBCri", "a UTF-8 letter"},
        {"/CN=\\xc3\\xbc", "/CN=\xC3\xBC", "lower-case hex digits"},
        {"/CN=J\\xFCrgen", "/CN=J\\xFCrgen", "a Latin-1 byte is not UTF-8"},
        {"/CN=\\xC3", "/CN=\\xC3", "a cut character"},
        {"/CN=a\\x0Ab", "/CN=a\\x0Ab", "a control stays escaped"},
        {"/CN=\\xC2\\x85", "/CN=\\xC2\\x85", "a C1 control stays escaped"},
        {"/CN=\\xE2\\x80\\xAEx", "/CN=\\xE2\\x80\\xAEx", "a bidi override stays escaped"},
        {"/CN=\\xFC\\xC3\\xBC", "/CN=\\xFC\xC3\xBC", "only the UTF-8 part of a run"},
        {"/CN=\\xZZ\\x4", "/CN=\\xZZ\\x4", "not escapes"},
        {"", "", "empty"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.shown, utf8_unescaped(c.text)) << c.why;
}

// Names are equal only with the same attributes in the same order and identical value bytes: no
// case folding, no blank trimming or collapsing; each pair is checked both ways.
TEST(DnEqual, ComparesValueBytesNotCanonicalForm) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"/C=EE/CN=Anna", "/C=EE/CN=Anna", true},
        {"/C=EE/CN=Anna", "/C=EE/CN=anna", false},
        {"/CN=Anna", "/CN=Anna ", false},
        {"/CN=Anna  Maria", "/CN=Anna Maria", false},
        {"/C=EE/CN=Anna", "/C=EE", false},
        {"/C=EE/CN=Anna", "/CN=Anna/C=EE", false},
        {"/O=X", "/OU=X", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        ossl::X509NamePtr a = dn_parse(c.a);
        ossl::X509NamePtr b = dn_parse(c.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(c.equal, dn_equal(a.get(), b.get()));
        EXPECT_EQ(c.equal, dn_equal(b.get(), a.get()));
    }
    // The library's comparison folds case, which is why the byte comparison exists.
    ossl::X509NamePtr upper = dn_parse("/CN=Anna");
    ossl::X509NamePtr lower = dn_parse("/CN=anna");
    // The library's canonical comparison finds these two equal, while dn_equal does not.
    EXPECT_EQ(0, X509_NAME_cmp(upper.get(), lower.get()));
    EXPECT_FALSE(dn_equal(upper.get(), lower.get()));

    // Two null names are equal; a null and a non-null name are not.
    EXPECT_TRUE(dn_equal(nullptr, nullptr));
    EXPECT_FALSE(dn_equal(upper.get(), nullptr));
}

// Differing string types do not matter, but grouping two entries into one set does.
TEST(DnEqual, IgnoresStringTypeButNotSets) {
    ossl::X509NamePtr parsed = dn_parse("/C=EE/CN=Anna");  // both PrintableString
    ossl::X509NamePtr utf8(X509_NAME_new());
    add_typed(utf8.get(), NID_countryName, V_ASN1_UTF8STRING, "EE");
    add_typed(utf8.get(), NID_commonName, V_ASN1_T61STRING, "Anna");
    EXPECT_TRUE(dn_equal(parsed.get(), utf8.get()));

    // Same entries, but both in one multi-valued set.
    ossl::X509NamePtr one_set(X509_NAME_new());
    add_typed(one_set.get(), NID_countryName, V_ASN1_PRINTABLESTRING, "EE");
    add_typed(one_set.get(), NID_commonName, V_ASN1_PRINTABLESTRING, "Anna", -1);
    // Entry 1 reporting set 0 confirms that both entries share one set.
    ASSERT_EQ(0, X509_NAME_ENTRY_set(X509_NAME_get_entry(one_set.get(), 1)));
    EXPECT_FALSE(dn_equal(parsed.get(), one_set.get()));
}

// Each of \n, \r, \r\n and \n\r counts as one line end and becomes \r\n; "\n\r\n" is read as \n\r
// then \n, giving two, and "\n\n" is two separate line ends.
TEST(DnTextToCrlf, EveryLineEndBecomesCrLf) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"a\nb", "a\r\nb"},     {"a\rb", "a\r\nb"},       {"a\r\nb", "a\r\nb"},
        {"a\n\rb", "a\r\nb"},   {"abc", "abc"},           {"", ""},
        {"line\n", "line\r\n"}, {"\n\n", "\r\n\r\n"},     {"\r\r", "\r\n\r\n"},
        {"\n\r\n", "\r\n\r\n"}, {"\r\n\r\n", "\r\n\r\n"}, {"a\n\nb\r", "a\r\n\r\nb\r\n"},
    };
    for (const Case& c : cases) {
        // PrintToString shows the input's control bytes escaped in the failure message.
        EXPECT_EQ(c.out, text_to_crlf(c.in)) << testing::PrintToString(std::string(c.in));
    }
}

}  // namespace
