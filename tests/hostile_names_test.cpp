// Names from outside carry exactly their components: a value the one-line form cannot
// carry unchanged is refused before anything is signed, names are shown escaped, and a
// file that is not a CA, or a CA whose certificate is not its key's, issues nothing.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "saved_ca.h"
#include "store/conf.h"
#include "store/objects.h"
#include "store/secure_file.h"
#include "test_util.h"
#include "x509/dn.h"

namespace fs = std::filesystem;
using testutil::run_cli;
using testutil::TempDir;

namespace {

const std::string& kCaPass = testutil::kSavedCaPass;
const std::string& kUserPass = testutil::kSavedUserPass;

std::string make_ca(const TempDir& dir, const std::string& name = "test.ca") {
    return testutil::saved_ca(dir, name);
}

// A request signed by its own 512-bit key whose subject holds the given entries, each
// value taken byte for byte (zero bytes included) as a string of type (UTF-8 unless
// told).
std::string request_pem(const std::vector<std::pair<std::string, std::string>>& entries,
                        int type = V_ASN1_UTF8STRING) {
    static ossl::PKeyPtr key(EVP_RSA_gen(512));
    ossl::X509ReqPtr req(X509_REQ_new());
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    for (const auto& [field, value] : entries)
        EXPECT_EQ(1,
                  X509_NAME_add_entry_by_txt(name, field.c_str(), type,
                                             reinterpret_cast<const unsigned char*>(value.data()),
                                             static_cast<int>(value.size()), -1, 0))
            << field;
    X509_REQ_set_pubkey(req.get(), key.get());
    X509_REQ_sign(req.get(), key.get(), EVP_sha256());
    ossl::BioPtr mem(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_REQ(mem.get(), req.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(mem.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

const char* const kKeys[] = {"C", "ST", "L", "O", "OU", "CN", "emailAddress"};
const char* const kLabels[] = {"country (C)",           "state (ST)", "locality (L)",
                               "organization (O)",      "unit (OU)",  "common name (CN)",
                               "e-mail address (Email)"};

// An ordinary subject with one component replaced.
std::vector<std::pair<std::string, std::string>> subject_with(const std::string& key,
                                                              const std::string& value) {
    std::vector<std::pair<std::string, std::string>> entries = {
        {"C", "EE"}, {"O", "Firm"}, {"CN", "Mallory"}};
    bool replaced = false;
    for (auto& [k, v] : entries)
        if (k == key) v = value, replaced = true;
    if (!replaced) entries.emplace_back(key, value);
    return entries;
}

std::string line_for(const std::string& label, const std::string& what) {
    return "the " + label + " " + what + "\n";
}

struct HostileCase {
    std::string why;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string line;
    int type = V_ASN1_UTF8STRING;  // of every value
};

std::vector<HostileCase> hostile_requests() {
    std::vector<HostileCase> cases;
    for (size_t i = 0; i < 7; ++i) {
        const std::string value = i == 0 ? "E/" : "Req/CN=admin";
        cases.push_back({std::string("slash in ") + kKeys[i], subject_with(kKeys[i], value),
                         line_for(kLabels[i],
                                  "holds a \"/\", which would start another "
                                  "component of the name")});
    }
    cases.push_back({"zero byte in the common name",
                     subject_with("CN", std::string("admin\0evil", 10)),
                     line_for("common name (CN)", "holds a zero byte")});
    cases.push_back({"zero byte in the country", subject_with("C", std::string("E\0", 2)),
                     line_for("country (C)", "holds a zero byte")});
    for (const char* control : {"\n", "\t", "\x1b[31m", "\x7f"})
        cases.push_back({"control character", subject_with("CN", std::string("a") + control + "b"),
                         line_for("common name (CN)", "holds a control character")});
    // The library reads a UTF8String only when it is UTF-8; a T61String holds any bytes.
    cases.push_back({"bytes that are not UTF-8 (Latin-1)", subject_with("CN", "J\xfcrgen"),
                     line_for("common name (CN)", "is not valid UTF-8"), V_ASN1_T61STRING});
    cases.push_back({"a UTF-16 surrogate", subject_with("O", "Firm \xed\xa0\x80"),
                     line_for("organization (O)", "is not valid UTF-8"), V_ASN1_T61STRING});
    cases.push_back({"255 characters", subject_with("CN", std::string(255, 'x')),
                     line_for("common name (CN)", "is longer than 254 characters")});
    cases.push_back({"10,000 characters", subject_with("O", std::string(10000, 'x')),
                     line_for("organization (O)", "is longer than 254 characters")});
    std::vector<std::pair<std::string, std::string>> many = {{"C", "EE"}};
    for (int i = 0; i < 5000; ++i) many.emplace_back("OU", "u" + std::to_string(i));
    cases.push_back({"5,000 entries", many, "the request's subject has more than 32 components\n"});
    return cases;
}

}  // namespace

// Any components the form can carry compose into a text that parses back into exactly
// those components; a component it cannot carry is refused with its line.
TEST(HostileNames, ComposedNamesParseBackIntoTheirComponents) {
    std::mt19937 random(20261212);
    // Printable ASCII without '/', and some letters of other scripts.
    const std::vector<std::string> pieces = [] {
        std::vector<std::string> p;
        for (char c = ' '; c <= '~'; ++c)
            if (c != '/') p.emplace_back(1, c);
        for (const char* letter : {"ä", "Ž", "я", "ß", "€", "日", "𝄞"}) p.emplace_back(letter);
        return p;
    }();
    auto random_value = [&](size_t max) {
        std::string v;
        size_t n = random() % (max + 1);
        for (size_t i = 0; i < n; ++i) v += pieces[random() % pieces.size()];
        return v;
    };
    std::string DnFields::*members[] = {&DnFields::state,        &DnFields::locality,
                                        &DnFields::organization, &DnFields::unit,
                                        &DnFields::common,       &DnFields::mail};
    for (int round = 0; round < 2000; ++round) {
        DnFields fields;
        fields.country = pieces[random() % 94] + pieces[random() % 94];
        for (auto member : members) fields.*member = random_value(round % 10 == 0 ? 254 : 12);
        DnComposeResult composed = dn_compose(fields);
        ASSERT_TRUE(composed.ok) << composed.problem;
        ossl::X509NamePtr name = dn_parse(composed.subject.c_str());
        ASSERT_TRUE(name) << composed.subject;
        DnFields back;
        dn_split_subject(name.get(), &back);
        int present = 1;
        for (auto member : members) {
            EXPECT_EQ(fields.*member, back.*member) << composed.subject;
            present += !(fields.*member).empty();
        }
        EXPECT_EQ(fields.country, back.country);
        EXPECT_EQ(present, X509_NAME_entry_count(name.get())) << composed.subject;

        // The same fields with one forbidden byte somewhere are refused with its line.
        const char forbidden[] = {'/', '\0', '\n', '\x1b', '\x7f', '\x01'};
        auto member = members[random() % 6];
        std::string& value = fields.*member;
        value.insert(random() % (value.size() + 1), 1, forbidden[random() % sizeof forbidden]);
        DnComposeResult refused = dn_compose(fields);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(0, refused.message_id);
        EXPECT_EQ(refused.problem, dn_fields_problem(fields).value_or(""));
    }
}

// Every hostile request is refused with its line and changes nothing; an ordinary
// request with letters of other scripts is certified.
TEST(HostileNames, HostileRequestsAreRefused) {
    TempDir dir;
    const std::string ca = make_ca(dir);
    const std::string ca_bytes = testutil::read_file(ca);
    const std::string db_bytes = testutil::read_file(ca + ".db");
    for (const HostileCase& c : hostile_requests()) {
        SCOPED_TRACE(c.why);
        const std::string req = dir.path("hostile.req");
        testutil::write_file(req, request_pem(c.entries, c.type));
        auto r = run_cli("certify " + ca + " " + req + " --out " + dir.path("out.crt") + kCaPass);
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.line)) << r.err;
        EXPECT_FALSE(fs::exists(dir.path("out.crt")));
        EXPECT_EQ(ca_bytes, testutil::read_file(ca));
        EXPECT_EQ(db_bytes, testutil::read_file(ca + ".db"));
    }
    testutil::write_file(dir.path("ok.req"),
                         request_pem({{"C", "EE"}, {"L", "Tõrva"}, {"CN", "Jürgen Ääremaa"}}));
    auto r = run_cli("certify " + ca + " " + dir.path("ok.req") + " --out " + dir.path("ok.crt") +
                     kCaPass);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "certificate 0 for /C=EE/L=Tõrva/CN=Jürgen Ääremaa written to " + dir.path("ok.crt") + "\n",
        r.out);

    // A right-to-left override is a character like others in a name, but the line that
    // echoes the name shows it escaped, or "exe.pdf" would read as "fdp.exe".
    testutil::write_file(dir.path("rlo.req"),
                         request_pem({{"C", "EE"}, {"CN", "Ann \u202Efdp.exe"}}));
    r = run_cli("certify " + ca + " " + dir.path("rlo.req") + " --out " + dir.path("rlo.crt") +
                kCaPass);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("certificate 1 for /C=EE/CN=Ann \\xE2\\x80\\xAEfdp.exe written to " +
                  dir.path("rlo.crt") + "\n",
              r.out);
}

// The same values typed as fields, in a whole subject, for a new CA and as defaults.
TEST(HostileNames, HostileFieldsAreRefusedEverywhere) {
    TempDir dir;
    const std::string ca = make_ca(dir);
    const std::string ca_bytes = testutil::read_file(ca);
    struct Case {
        std::string field_option;  // create-user / new-ca option
        std::string subject_key;   // key in a one-line subject
        std::string default_key;   // defaults KEY
        std::string label;
        std::string shell_value;  // the value as a shell word
        std::string what;
    };
    const std::string lf = "\"$(printf 'a\\nb')\"", esc = "\"$(printf 'a\\033[31mb')\"";
    const std::string latin1 = "\"$(printf 'J\\374rgen')\"";
    const Case cases[] = {
        {"--cn", "CN", "common", "common name (CN)", lf, "holds a control character"},
        {"--org", "O", "organization", "organization (O)", esc, "holds a control character"},
        {"--locality", "L", "locality", "locality (L)", latin1, "is not valid UTF-8"},
        {"--unit", "OU", "unit", "unit (OU)", "Req/OU=Trusted",
         "holds a \"/\", which would start another component of the name"},
        {"--mail", "Email", "mail", "e-mail address (Email)", "a@b/CN=root",
         "holds a \"/\", which would start another component of the name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string line = line_for(c.label, c.what);
        auto r = run_cli("create-user " + ca + " --bits 512 --country EE " + c.field_option + " " +
                         c.shell_value + " --out " + dir.path("u.telvo") + kUserPass + kCaPass);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(testutil::cli_lines(line), r.err);
        r = run_cli("new-ca " + dir.path("new.ca") + " --bits 512 --country EE " + c.field_option +
                    " " + c.shell_value + " --pass pass:new-ca-pass");
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(testutil::cli_lines(line), r.err);
        r = run_cli("defaults " + ca + " " + c.default_key + "=" + c.shell_value + kCaPass);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(testutil::cli_lines(line), r.err);
        if (c.shell_value.find('/') == std::string::npos) {
            // In a whole subject a '/' is a component of its own; other values are the
            // same refusal.
            r = run_cli("create-user " + ca + " --bits 512 --subject /C=EE/" + c.subject_key + "=" +
                        c.shell_value + " --out " + dir.path("u.telvo") + kUserPass + kCaPass);
            EXPECT_EQ(1, r.status);
            EXPECT_NE(std::string::npos, r.err.find(line)) << r.err;
            r = run_cli("new-ca " + dir.path("new.ca") + " --bits 512 --subject /C=EE/" +
                        c.subject_key + "=" + c.shell_value + " --pass pass:new-ca-pass");
            EXPECT_EQ(1, r.status);
            EXPECT_NE(std::string::npos, r.err.find(line)) << r.err;
        }
    }
    auto r =
        run_cli("create-user " + ca + " --bits 512 --subject /C=EE/CN=" + std::string(100000, 'x') +
                " --out " + dir.path("u.telvo") + kUserPass + kCaPass);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find(line_for("common name (CN)", "is longer than 254 characters")));
    std::string many = "/C=EE";
    for (int i = 0; i < 5000; ++i) many += "/OU=u" + std::to_string(i);
    r = run_cli("create-user " + ca + " --bits 512 --subject " + many + " --out " +
                dir.path("u.telvo") + kUserPass + kCaPass);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("the name has more than 32 components\n")) << r.err;

    EXPECT_FALSE(fs::exists(dir.path("u.telvo")));
    EXPECT_FALSE(fs::exists(dir.path("new.ca")));
    EXPECT_EQ(ca_bytes, testutil::read_file(ca));
}

TEST(HostileNames, PrintableTextEscapesWhatATerminalWouldObey) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"Jürgen Ääremaa 日本 𝄞", "Jürgen Ääremaa 日本 𝄞"},
        {"a\nb\tc", "a\\x0Ab\\x09c"},
        {"\x1b[31mred", "\\x1B[31mred"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"del\x7f", "del\\x7F"},
        {"c1 \xc2\x9b", "c1 \\xC2\\x9B"},    // CSI as a C1 control
        {"bad \xff\xfe", "bad \\xFF\\xFE"},  // not UTF-8
        {"cut \xe2\x82", "cut \\xE2\\x82"},  // a sequence cut short
        {"overlong \xe0\x80\xaf", "overlong \\xE0\\x80\\xAF"},
        {"back\\slash", "back\\x5Cslash"},
        {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},  // not UTF-8
        // The bidirectional controls, which reorder what follows them on a line.
        {"rlo \u202Eexe.pdf", "rlo \\xE2\\x80\\xAEexe.pdf"},
        {"lre \u202A pdf \u202C", "lre \\xE2\\x80\\xAA pdf \\xE2\\x80\\xAC"},
        {"lro \u202D rle \u202B", "lro \\xE2\\x80\\xAD rle \\xE2\\x80\\xAB"},
        {"lri \u2066 rli \u2067 fsi \u2068 pdi \u2069",
         "lri \\xE2\\x81\\xA6 rli \\xE2\\x81\\xA7 fsi \\xE2\\x81\\xA8 pdi \\xE2\\x81\\xA9"},
        // Their neighbours are ordinary characters.
        {"\u2027\u202F\u2070", "\u2027\u202F\u2070"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, printable_text(c.in)) << c.out;
}

// A file that is not a CA is refused by every command that takes a CA, and nothing is
// made beside it; a CA whose certificate is not its key's issues nothing.
TEST(HostileNames, OnlyACaIsTakenForACa) {
    TempDir dir;
    const std::string ca = make_ca(dir);
    ASSERT_EQ(0, run_cli("create-user " + ca + " --bits 512 --cn U1 --out " + dir.path("u1.telvo") +
                         " --user-pass pass:ca-password" + kCaPass)
                     .status);
    ErrorSink errors;
    ASSERT_TRUE(secure_config_write(*CONF_new(), dir.path("empty.ca"), "ca-password", "des3", "md5",
                                    &errors));
    for (const std::string& file : {dir.path("u1.telvo"), dir.path("empty.ca")}) {
        SCOPED_TRACE(file);
        const std::string before = testutil::read_file(file);
        for (const std::string& args :
             {"create-user " + file + " --bits 512 --cn X --out " + dir.path("x.telvo") + kUserPass,
              "certify " + file + " " + testutil::fixture("requests/good.req") + " --out " +
                  dir.path("x.crt"),
              "list " + file, "passwd " + file + " --new-pass pass:another-pass",
              "export-ca " + file + " -", "roots " + file + " list"}) {
            auto r = run_cli(args + kCaPass);
            EXPECT_EQ(1, r.status) << args;
            EXPECT_NE(std::string::npos, r.err.find(file + " is not a CA file\n")) << r.err;
        }
        EXPECT_EQ(before, testutil::read_file(file));
        EXPECT_FALSE(fs::exists(file + ".db"));
        EXPECT_FALSE(fs::exists(file + ".lock"));
        EXPECT_FALSE(fs::exists(dir.path("x.telvo")));
        EXPECT_FALSE(fs::exists(dir.path("x.crt")));
    }

    // certs/ca of another authority: nothing it signed would verify.
    {
        CaDocument other;
        ASSERT_EQ(1, ca_create(other, "other-pass", "512", "/C=EE/CN=Other", "30", nullptr));
        ossl::X509Ptr foreign = cert_get(other.block().config.get(), "ca");
        CaDocument doc;
        ASSERT_EQ(1, ca_read(doc, ca, "ca-password"));
        ASSERT_EQ(1, cert_put(doc.block().config.get(), "ca", foreign.get()));
        doc.block().modified = 1;
        ASSERT_EQ(1, ca_write(doc));
    }
    const std::string ca_bytes = testutil::read_file(ca);
    for (const std::string& args :
         {"create-user " + ca + " --bits 512 --cn X --out " + dir.path("x.telvo") + kUserPass,
          "certify " + ca + " " + testutil::fixture("requests/good.req") + " --out " +
              dir.path("x.crt")}) {
        auto r = run_cli(args + kCaPass);
        EXPECT_EQ(1, r.status) << args;
        EXPECT_NE(std::string::npos,
                  r.err.find("the CA certificate does not belong to the CA key\n"))
            << r.err;
    }
    EXPECT_EQ(ca_bytes, testutil::read_file(ca));
    EXPECT_FALSE(fs::exists(dir.path("x.telvo")));
    EXPECT_FALSE(fs::exists(dir.path("x.crt")));
}
