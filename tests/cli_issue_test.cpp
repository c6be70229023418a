// krandle-cli create-user and certify, run end to end on a CA made in the test.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ca/ca_document.h"
#include "ca/database.h"
#include "cli_test_ca.h"
#include "store/conf.h"
#include "store/objects.h"
#include "store/secure_file.h"
#include "store/sessions.h"
#include "test_util.h"
#include "x509/dn.h"

namespace fs = std::filesystem;
using testutil::cli_lines;
using testutil::kCaPass;
using testutil::run_cli;
using testutil::TempDir;

namespace {

// Printed as the first line when create-user fails after its page checks pass, before the reason.
constexpr const char* kHeadline = "Unable to create Telvo configuration file for user\n";
constexpr const char* kCertifyHeadline = "Unable to certify the request\n";

std::string make_ca(const TempDir& dir) {
    return testutil::make_cli_test_ca(dir);
}

// The leading space lets this be appended straight after the preceding arguments.
const std::string kUserPass = " --user-pass pass:user-password";

// The certificate a user's file holds.
ossl::X509Ptr user_cert(const std::string& path) {
    // Reads with the password every test in this file gives via kUserPass; an unreadable file
    // gives a null certificate.
    ErrorSink errors;
    ConfigPtr conf = secure_config_read(path, "user-password", "des3", "md5", &errors);
    return conf ? cert_get(conf.get(), "certificate") : nullptr;
}

// A null certificate gives an empty string, so a comparison fails cleanly instead of crashing.
std::string subject_of(X509* cert) {
    return cert ? dn_oneline(X509_get_subject_name(cert)) : "";
}

// ASN1_TIME_diff splits the span into days and leftover seconds; 7 days and 0 seconds give 604800,
// and 86400LL keeps the product in long long.
long long validity_seconds(X509* cert) {
    int days = 0, secs = 0;
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
    return days * 86400LL + secs;
}

}  // namespace

TEST(CliIssue, CreateUserFromDefaultsAndOptions) {
    TempDir dir;
    std::string ca = make_ca(dir);
    std::string out = dir.path("anna.telvo");
    auto r = run_cli("create-user " + ca + " --out " + out + kUserPass + " --cn Anna --bits 512" +
                     kCaPass);
    ASSERT_EQ(0, r.status) << r.err;
    // The first certificate a fresh CA issues has serial 0.
    EXPECT_EQ("certificate 0 for /C=EE/O=Default Firm/CN=Anna written to " + out + "\n", r.out);

    // Unset values came from the CA's defaults: organization, validity, the ticked session.
    ErrorSink errors;
    ConfigPtr user = secure_config_read(out, "user-password", "des3", "md5", &errors);
    ASSERT_TRUE(user) << sink_text(errors);
    ossl::X509Ptr cert = cert_get(user.get(), "certificate");
    ASSERT_TRUE(cert);
    EXPECT_EQ("/C=EE/O=Default Firm/CN=Anna", subject_of(cert.get()));
    // No --days was given, so the seven days come from the CA's defaults.
    EXPECT_EQ(7 * 86400LL, validity_seconds(cert.get()));
    EXPECT_EQ((NameList{"web"}), session_names(user.get()));
    // The user's file also gets a root certificate named myself.
    EXPECT_TRUE(root_get(user.get(), "myself"));

    // The CA was saved: the next serial and the record are there.
    CaDocument doc;
    // The test requires ca_read to return 1 before the CA document is used.
    ASSERT_EQ(1, ca_read(doc, ca, "ca-password"));
    // After issuing serial 0, the stored next serial is 1.
    EXPECT_STREQ("1", CONF_value(doc.block().config.get(), "userdefaults", "serialnr"));
    ASSERT_TRUE(db_get(doc.database(), 0));
    // X509_cmp returning 0 means the database record holds the same certificate that was written
    // to the user's file.
    EXPECT_EQ(0, X509_cmp(db_get(doc.database(), 0)->certificate.get(), cert.get()));
}

TEST(CliIssue, CreateUserOptionsOverTheDefaults) {
    TempDir dir;
    std::string ca = make_ca(dir);
    std::string out = dir.path("bert.telvo");
    auto r = run_cli("create-user " + ca + " --out " + out + kUserPass +
                     " --subject /C=FI/CN=Bert --days 3 --no-session --bits 512" + kCaPass);
    ASSERT_EQ(0, r.status) << r.err;
    ErrorSink errors;
    ConfigPtr user = secure_config_read(out, "user-password", "des3", "md5", &errors);
    ASSERT_TRUE(user);
    ossl::X509Ptr cert = cert_get(user.get(), "certificate");
    EXPECT_EQ("/C=FI/CN=Bert", subject_of(cert.get()));
    EXPECT_EQ(3 * 86400LL, validity_seconds(cert.get()));
    EXPECT_TRUE(session_names(user.get()).empty());
    // Without a session, the roots section is absent altogether.
    EXPECT_FALSE(CONF_section(user.get(), "roots"));
}

TEST(CliIssue, DuplicateSubjectIsRefused) {
    TempDir dir;
    std::string ca = make_ca(dir);
    std::string args = kUserPass + " --cn Anna --bits 512" + kCaPass;
    ASSERT_EQ(0, run_cli("create-user " + ca + " --out " + dir.path("a.telvo") + args).status);
    // The CA bytes are taken after the first success, so the refused attempt must not change them.
    std::string ca_bytes = testutil::read_file(ca);

    auto r = run_cli("create-user " + ca + " --out " + dir.path("b.telvo") + args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(cli_lines(std::string(kHeadline) +
                        "duplicate username. user \"/C=EE/O=Default Firm/CN=Anna\" already has "
                        "certificate 0\n"),
              r.err);
    EXPECT_FALSE(fs::exists(dir.path("b.telvo")));
    EXPECT_EQ(ca_bytes, testutil::read_file(ca));

    // Another letter case is another user.
    r = run_cli("create-user " + ca + " --out " + dir.path("c.telvo") + kUserPass +
                " --cn anna --bits 512" + kCaPass);
    EXPECT_EQ(0, r.status) << r.err;
    // It receives serial 1, the next one after the first user.
    EXPECT_EQ(1, ASN1_INTEGER_get(X509_get0_serialNumber(user_cert(dir.path("c.telvo")).get())));
}

// The wizard's page checks, with their messages; nothing is written.
// The system's openssl.cnf has no say: one that names a provider that cannot be
// loaded would otherwise stop every command at its first digest.
TEST(CliIssue, CertifyIgnoresTheSystemsOpensslConfiguration) {
    TempDir dir;
    std::string ca = make_ca(dir);
    std::string cnf = dir.path("openssl.cnf");
    // The configuration asks OpenSSL to activate a provider section that cannot be loaded.
    testutil::write_file(cnf,
                         "openssl_conf = openssl_init\n"
                         "config_diagnostics = 1\n"
                         "[openssl_init]\nproviders = provider_sect\n"
                         "[provider_sect]\nabsent = absent_sect\n"
                         "[absent_sect]\nactivate = 1\n");
    const char* before = std::getenv("OPENSSL_CONF");
    // The old value is copied, since the pointer getenv returned may not stay valid after setenv.
    const std::string kept = before ? before : "";
    ::setenv("OPENSSL_CONF", cnf.c_str(), 1);
    // run_cli is expected to start the tool with this environment, so the tool sees the
    // configuration file.
    auto r = run_cli("certify " + ca + " " + testutil::fixture("requests/good.req") + " --out " +
                     dir.path("anna.crt") + kCaPass);
    // The environment is restored before any assertion, so later tests see it unchanged whatever
    // the result.
    if (before)
        ::setenv("OPENSSL_CONF", kept.c_str(), 1);
    else
        ::unsetenv("OPENSSL_CONF");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(fs::exists(dir.path("anna.crt")));
}

TEST(CliIssue, CreateUserPageChecks) {
    struct Case {
        std::string args;
        int status;
        // Status 2 cases are usage errors whose text is not compared.
        std::string err;  // exact; empty: not compared
    };
    const Case cases[] = {
        {kUserPass + " --bits 511", 1, "Key must be at least 512 bits long\n"},
        {" --user-pass pass:1234567 --bits 512", 1,
         "Password is too short\na password has at least 8 characters\n"},
        {kUserPass + " --country E --bits 512", 1,
         "Country code must conform to ISO 3166 standard.\nCountry codes consist of two "
         "capital letters.\n"},
        {kUserPass + " --days 0 --bits 512", 1, "Certificate validity must be positive integer\n"},
        {kUserPass + " --session nosuch --bits 512", 1,
         std::string(kHeadline) + "no session \"nosuch\"\n"},
        {kUserPass + " --bits 5x12", 2, ""},
        {" --bits 512", 2, ""},  // no password and no terminal to ask
    };
    TempDir dir;
    std::string ca = make_ca(dir);
    std::string ca_bytes = testutil::read_file(ca);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // One output path serves every case, since no case may create it.
        std::string out = dir.path("user.telvo");
        auto r = run_cli("create-user " + ca + " --out " + out + c.args + kCaPass);
        EXPECT_EQ(c.status, r.status) << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(cli_lines(c.err), r.err);
        }
        EXPECT_FALSE(fs::exists(out));
        // Every refused case must leave the CA file byte for byte unchanged.
        EXPECT_EQ(ca_bytes, testutil::read_file(ca));
    }
}

TEST(CliIssue, CertifyRequest) {
    TempDir dir;
    std::string ca = make_ca(dir);
    std::string req = testutil::fixture("requests/good.req");
    std::string out = dir.path("anna.crt");
    // --days 10 overrides the default validity for this certificate.
    auto r = run_cli("certify " + ca + " " + req + " --out " + out + " --days 10" + kCaPass);
    ASSERT_EQ(0, r.status) << r.err;
    std::string text = testutil::read_file(out);
    // The output starts with a text dump of the certificate, and the PEM reader skips it to reach
    // the encoded block.
    EXPECT_EQ(0u, text.rfind("Certificate:\n", 0));
    ossl::BioPtr in(BIO_new_file(out.c_str(), "r"));
    ossl::X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(cert);
    EXPECT_EQ("/C=EE/ST=Harju/L=Tallinn/O=Fixture Firm/OU=Ops/CN=Anna/Email=anna@example.org",
              subject_of(cert.get()));
    EXPECT_EQ(10 * 86400LL, validity_seconds(cert.get()));

    // Twice is refused; a changed name is another user.
    r = run_cli("certify " + ca + " " + req + " --out " + dir.path("again.crt") + kCaPass);
    EXPECT_EQ(1, r.status);
    // Only the start is compared, up to the quoted subject.
    EXPECT_EQ(0u, r.err.rfind(
                      cli_lines(kCertifyHeadline) + "krandle-cli: duplicate username. user \"", 0))
        << r.err;
    EXPECT_FALSE(fs::exists(dir.path("again.crt")));
    r = run_cli("certify " + ca + " " + req + " --out " + dir.path("other.crt") +
                " --cn Other --unit ''" + kCaPass);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "certificate 1 for /C=EE/ST=Harju/L=Tallinn/O=Fixture Firm/CN=Other/"
        "Email=anna@example.org written to " +
            dir.path("other.crt") + "\n",
        r.out);
}

TEST(CliIssue, CertifyFailures) {
    TempDir dir;
    std::string ca = make_ca(dir);
    std::string out = dir.path("x.crt");
    // The request's signature does not verify, so certify stops with the headline and two reason
    // lines.
    auto r = run_cli("certify " + ca + " " + testutil::fixture("requests/badsig.req") + " --out " +
                     out + kCaPass);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.rfind(cli_lines(std::string(kCertifyHeadline) +
                                        "Signature did not match the certificate request.\n"
                                        "problems with certificate request\n"),
                              0))
        << r.err;
    // rsa512.req has a country; with it cleared the name page stops.
    r = run_cli("certify " + ca + " " + testutil::fixture("requests/rsa512.req") + " --out " + out +
                " --country ''" + kCaPass);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(cli_lines("Country code must conform to ISO 3166 standard.\nCountry codes consist of "
                        "two capital letters.\n"),
              r.err);
    // Neither failure wrote the output certificate.
    EXPECT_FALSE(fs::exists(out));
}
