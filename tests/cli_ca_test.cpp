// krandle-cli on CA files, end to end: new-ca, list, view, export-ca, passwd, roots,
// defaults and sessions, run as the built tool on temporary files.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "ca/clock.h"
#include "ca/database.h"
#include "ca/issue.h"
#include "store/objects.h"
#include "store/secure_file.h"
#include "store/sessions.h"
#include "test_util.h"
#include "x509/dn.h"

namespace {

using testutil::cli_lines;
using testutil::read_file;
using testutil::run_cli;
using testutil::RunResult;
using testutil::TempDir;

// Runs the built command-line tool against a CA file in a fresh temporary directory. Each test
// checks the exit status, stdout and stderr, and the files left behind, and reads the CA file
// itself with secure_config_read to see what was stored. The CliCa fixture holds the path and the
// helpers that add the shared password. CliCaIssued and CliCaFound first create a CA, then write
// certificates straight into its .db database, so the list and view tests see known serials and
// validity periods. Status 1 is a refused or failed operation with its reasons on stderr; status 2
// is an argument the parser rejects.
constexpr const char* kPass = "ca-password";
// Starts with a space, so it can be appended directly to any command string; the pass: form puts
// the password on the command line instead of prompting.
const std::string kPassArg = std::string(" --pass pass:") + kPass;
// Expected both for a malformed country and for a missing one, by new-ca and by defaults alike.
const std::string kCountryMessage =
    "Country code must conform to ISO 3166 standard.\nCountry codes consist of two capital "
    "letters.\n";

// Wraps s in single quotes for the shell and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so a'b becomes 'a'\''b' and any path reaches the tool as one argument.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Opens the file with the same cipher and digest names the tool uses, so a false result means the
// password no longer opens it, as the passwd test relies on.
ConfigPtr read_ca(const std::string& path, const char* password = kPass) {
    return secure_config_read(path, password, "des3", "md5", nullptr);
}

// Every test gets its own TempDir, so ca_path starts absent and tests that expect nothing to be
// written can check that the directory is still empty.
class CliCa : public ::testing::Test {
  protected:
    // "COMMAND CA" followed by args and the CA password.
    RunResult ca(const std::string& command, const std::string& args = "") {
        // The password always goes last, after the caller's args.
        return run_cli(command + " " + quote(ca_path) + " " + args + kPassArg);
    }
    // 512 bits is the smallest size the key check accepts (511 is refused below); extra lands
    // after the password so tests can add --days. An ASSERT failure here returns only from this
    // helper, not from the calling test.
    void new_ca(const std::string& extra = "") {
        RunResult r = run_cli("new-ca " + quote(ca_path) +
                              " --country EE --org 'Test Firm' --cn 'Test CA' --bits 512" +
                              kPassArg + " " + extra);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.err, "");
    }
    // Must be declared before ca_path, whose initializer calls dir.path and relies on member
    // initialization order.
    TempDir dir;
    std::string ca_path = dir.path("test.ca");
};

TEST_F(CliCa, NewCaWritesTheCaFileAndItsDatabase) {
    new_ca("--days 10");
    ConfigPtr conf = read_ca(ca_path);
    ASSERT_TRUE(conf);
    // A new CA file holds exactly one key, named ca, and one root, named myself.
    EXPECT_EQ(object_names(conf.get(), "keys"), NameList{"ca"});
    EXPECT_EQ(object_names(conf.get(), "roots"), NameList{"myself"});
    ossl::X509Ptr cert = cert_get(conf.get(), "ca");
    ASSERT_TRUE(cert);
    EXPECT_EQ(dn_oneline(X509_get_subject_name(cert.get())), "/C=EE/O=Test Firm/CN=Test CA");
    // ASN1_TIME_diff splits the span into whole days plus leftover seconds, so --days 10 should
    // give days == 10.
    int days = 0, secs = 0;
    ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()),
                               X509_get0_notAfter(cert.get())));
    EXPECT_EQ(days, 10);
    // --bits only sizes the CA's own key; the stored default key length for later keys stays 1024.
    EXPECT_EQ(CONF_value(conf.get(), "userdefaults", "keylength"), std::string("1024"));
    ossl::PKeyPtr key = key_decode(key_text(conf.get(), "ca"), kPass, "des3");
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 512);
    struct stat info;
    ASSERT_EQ(::stat(ca_path.c_str(), &info), 0);
    // Masking with 0777 drops the file-type bits from st_mode, leaving only the permissions, which
    // must be owner read/write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::filesystem::exists(ca_path + ".db"));

    // A fresh CA lists only the header.
    RunResult r = ca("list");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Serial  Name  Issued  Expires  Status\n");
}

TEST_F(CliCa, NewCaWithSubjectAndDefaults) {
    // Without --days or --bits, the validity and key size below come out as 365 days and 1024
    // bits.
    RunResult r = run_cli("new-ca " + quote(ca_path) + " --subject '/C=EE/CN=Plain'" + kPassArg);
    ASSERT_EQ(r.status, 0) << r.err;
    ConfigPtr conf = read_ca(ca_path);
    ossl::X509Ptr cert = cert_get(conf.get(), "ca");
    ASSERT_TRUE(cert);
    EXPECT_EQ(dn_oneline(X509_get_subject_name(cert.get())), "/C=EE/CN=Plain");
    int days = 0, secs = 0;
    ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()),
                               X509_get0_notAfter(cert.get())));
    EXPECT_EQ(days, 365);
    ossl::PKeyPtr key = key_decode(key_text(conf.get(), "ca"), kPass, "des3");
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
}

TEST_F(CliCa, NewCaRefusesAnExistingFile) {
    new_ca();
    // The existing file is compared byte for byte afterwards, so even a rewrite with the same
    // content order would be caught.
    const std::string before = read_file(ca_path);
    RunResult r = run_cli("new-ca " + quote(ca_path) + " --country EE --bits 512" + kPassArg);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cli_lines("Unable to create the CA\n" + ca_path + " already exists\n"));
    EXPECT_EQ(read_file(ca_path), before);
}

// Each case must fail with status 1 and leave the directory empty, whether it was stopped by an
// input check or failed during creation, so no partial CA or .db is left behind.
TEST_F(CliCa, NewCaPageChecksAndCreationFailures) {
    struct Case {
        std::string args;
        std::string err;
        const char* why;
    };
    const Case cases[] = {
        {"--country EE --bits 511", "Key must be at least 512 bits long\n", "key page"},
        {"--country EEE", kCountryMessage, "country of three characters"},
        {"--cn Name", kCountryMessage, "no country at all"},
        {"--country EE --days 0", "Certificate validity must be positive integer\n",
         "validity page"},
        {"--country EE --pass pass:seven77",
         "Password is too short\na password has at least 8 characters\n", "seven characters"},
        {"--country EE --days 3000000",
         "Unable to generate new key\ninvalid certificate validity\n", "ends after year 9999"},
        {"--subject '/C=EE/CN=a/b'",
         "Unable to generate new key\ninvalid distinguished name \"/C=EE/CN=a/b\"\n",
         "slash inside a value"},
    };
    for (const Case& c : cases) {
        std::string args = c.args;
        // Defaults are added only when the case does not set its own, so the 511-bit and
        // seven-character cases reach their checks; for example "--country EEE" runs as "--country
        // EEE --bits 512 --pass pass:ca-password".
        if (args.find("--bits") == std::string::npos) args += " --bits 512";
        if (args.find("--pass") == std::string::npos) args += kPassArg;
        RunResult r = run_cli("new-ca " + quote(ca_path) + " " + args);
        EXPECT_EQ(r.status, 1) << c.why;
        EXPECT_EQ(r.err, cli_lines(c.err)) << c.why;
        EXPECT_TRUE(std::filesystem::is_empty(dir.dir())) << c.why;
    }
}

// Each argument string starts with a space because it is appended right after kPassArg; the cases
// cover no options, --subject together with --country, non-numeric --bits, a suffixed --days and a
// 255-character common name.
TEST_F(CliCa, NewCaUsageErrors) {
    for (const std::string& args : std::vector<std::string>{
             "", " --subject /C=EE/CN=x --country EE", " --country EE --bits abc",
             " --country EE --days 10d", " --country EE --cn " + std::string(255, 'n')}) {
        RunResult r = run_cli("new-ca " + quote(ca_path) + kPassArg + args);
        EXPECT_EQ(r.status, 2) << args << r.err;
    }
    // No password option and no terminal to ask on (setsid leaves the terminal behind).
    const std::string command = "setsid -w " + std::string(KRANDLE_CLI) + " new-ca " +
                                quote(ca_path) + " --country EE </dev/null >/dev/null 2>&1";
    // std::system returns a wait status, which WIFEXITED and WEXITSTATUS unpack; setsid -w waits
    // for the tool, so the status is the tool's own.
    int rc = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2) << rc;
    EXPECT_TRUE(std::filesystem::is_empty(dir.dir()));
}

TEST_F(CliCa, MissingCaFileIsAnError) {
    // Reading a missing file must not create it or its database.
    RunResult r = ca("list");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cli_lines("Unable to read file\nCA file " + ca_path + " does not exist\n"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.dir()));
}

TEST_F(CliCa, WrongPasswordIsAnError) {
    new_ca();
    RunResult r = run_cli("list " + quote(ca_path) + " --pass pass:wrong-password");
    EXPECT_EQ(r.status, 1);
    // rfind(prefix, 0) == 0 is a prefix test, so lines the library adds after the collected
    // reasons do not fail the check.
    EXPECT_EQ(r.err.rfind(cli_lines("Unable to read file\nUnable to read secure config file " +
                                    ca_path + "\nwrong password, or the file is damaged\n"),
                          0),
              0u)
        << r.err;
    // An empty password gets only the length message, without the second line that new-ca and
    // passwd print.
    r = run_cli("list " + quote(ca_path) + " --pass pass:");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cli_lines("Password is too short\n"));
}

TEST_F(CliCa, PasswdSavesAndOnlyTheNewPasswordOpens) {
    new_ca();
    // passwd re-encrypts both the file and the CA key stored inside it, as the four checks below
    // show.
    RunResult r = ca("passwd", "--new-pass pass:new-password");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(read_ca(ca_path, kPass));
    ConfigPtr conf = read_ca(ca_path, "new-password");
    ASSERT_TRUE(conf);
    const char* text = key_text(conf.get(), "ca");
    EXPECT_TRUE(key_decode(text, "new-password", "des3"));
    EXPECT_FALSE(key_decode(text, kPass, "des3"));
    // The failed key_decode above leaves entries in this process's OpenSSL error queue; clearing
    // it keeps them from leaking into later checks.
    ERR_clear_error();
    // ca() still passes the old password, so the tool must now refuse to open the file.
    EXPECT_EQ(ca("list").status, 1);
}

TEST_F(CliCa, PasswdRefusalsLeaveTheFileAlone) {
    new_ca();
    const std::string before = read_file(ca_path);
    // A five-character password fails the length check, and a 255-character one fails for being
    // too long; neither may touch the file.
    RunResult r = ca("passwd", "--new-pass pass:short");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cli_lines("Password is too short\na password has at least 8 characters\n"));
    r = ca("passwd", "--new-pass pass:" + std::string(255, 'x'));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cli_lines("Unable to change password\nnew password is too long\n"));
    EXPECT_EQ(read_file(ca_path), before);
}

TEST_F(CliCa, ExportCaWritesTextThenPem) {
    new_ca();
    const std::string out = dir.path("ca.crt");
    // export-ca writes a readable dump of the certificate followed by its PEM block.
    RunResult r = ca("export-ca", quote(out));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(out);
    EXPECT_EQ(text.rfind("Certificate:\n", 0), 0u);
    EXPECT_NE(text.find("Serial Number: 0 (0x0)"), std::string::npos);
    EXPECT_NE(text.find("Signature Algorithm: md5WithRSAEncryption"), std::string::npos);
    // The PEM block starts partway through the text, so parsing begins at its BEGIN line.
    size_t begin = text.find("-----BEGIN CERTIFICATE-----");
    ASSERT_NE(begin, std::string::npos);
    // BIO_new_mem_buf takes an int length, hence the cast of the remaining size.
    ossl::BioPtr bio(BIO_new_mem_buf(text.data() + begin, static_cast<int>(text.size() - begin)));
    ossl::X509Ptr pem(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(pem);
    ConfigPtr conf = read_ca(ca_path);
    ossl::X509Ptr stored = cert_get(conf.get(), "ca");
    // X509_cmp returning 0 means the exported PEM is the same certificate stored under the name
    // ca.
    EXPECT_EQ(X509_cmp(pem.get(), stored.get()), 0);

    // The parent directory does not exist, so file creation fails and three reasons are reported.
    r = ca("export-ca", quote(dir.path("none/ca.crt")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cli_lines("Unable to export the CA certificate\ncannot create a file in " +
                               dir.path("none") +
                               ": No such file or directory\nunable to write certificate\n"));
}

// A CA whose database holds certificates under serials 0, 1, 2 and 256.
class CliCaIssued : public CliCa {
  protected:
    // Writes certificates with db_put, bypassing the tool; all four are self-signed with the CA's
    // key for 30 days under subjects that name their serial.
    void SetUp() override {
        new_ca();
        ConfigPtr conf = read_ca(ca_path);
        ossl::PKeyPtr key = key_decode(key_text(conf.get(), "ca"), kPass, "des3");
        CertDatabase db;
        ASSERT_EQ(db_open(db, ca_path + ".db"), 0);
        for (int32_t serial : {0, 1, 2, 256}) {
            std::string subject = "/C=EE/CN=User " + std::to_string(serial);
            ossl::X509NamePtr name = dn_parse(subject.c_str());
            ossl::X509Ptr cert = cert_self_signed(key.get(), name.get(), 30);
            ASSERT_EQ(db_put(db, serial, cert.get()), 0);
        }
    }
};

// The expected order 2, 1, 256, 0 is neither ascending nor descending by number, so the list order
// comes from the database walk, not from sorting.
TEST_F(CliCaIssued, ListShowsTheReverseOfTheWalk) {
    RunResult tsv = ca("list", "--format tsv");
    ASSERT_EQ(tsv.status, 0) << tsv.err;
    std::vector<std::string> lines;
    // Every line, the last included, ends in a newline, so the header plus four rows gives exactly
    // five entries.
    for (size_t at = 0, end; (end = tsv.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(tsv.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0],
              "Serial\tName\tIssued\tExpires\tStatus\tNot before\tNot after\tDays left\tState");
    const char* order[] = {"2\t/C=EE/CN=User 2\t", "1\t/C=EE/CN=User 1\t",
                           "256\t/C=EE/CN=User 256\t", "0\t/C=EE/CN=User 0\t"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i + 1].rfind(order[i], 0), 0u) << lines[i + 1];
        // Issued just now for 30 days: what is left of the 30th day counts as a day.
        EXPECT_NE(lines[i + 1].find(" GMT\texpires in 30 days\t20"), std::string::npos)
            << lines[i + 1];
        // A TSV row ends with the not-after time in Z form, 30 days left and the state valid.
        EXPECT_TRUE(lines[i + 1].ends_with("Z\t30\tvalid")) << lines[i + 1];
    }

    RunResult table = ca("list");
    EXPECT_EQ(table.status, 0);
    // Table columns are padded to their widest entry plus two spaces: "Serial" is 6 wide, giving
    // 8, and the longest name "/C=EE/CN=User 256" is 17 wide, giving 19.
    EXPECT_EQ(table.out.rfind("Serial  Name               Issued", 0), 0u) << table.out;
    EXPECT_NE(table.out.find("\n2       /C=EE/CN=User 2    "), std::string::npos) << table.out;

    RunResult json = ca("list", "--format json");
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(
        json.out.rfind("[\n {\"serial\": 2, \"name\": \"/C=EE/CN=User 2\", \"issued\": \"", 0), 0u)
        << json.out;
    // JSON keeps the same order as TSV, with 256 before 0.
    EXPECT_LT(json.out.find("\"serial\": 256"), json.out.find("\"serial\": 0"));
    EXPECT_NE(json.out.find(" GMT\", \"status\": \"expires in 30 days\", \"state\": \"valid\", "
                            "\"not_before\": \"20"),
              std::string::npos)
        << json.out;
    EXPECT_TRUE(json.out.ends_with("Z\", \"days_left\": 30}\n]\n")) << json.out;

    // An unknown format name is rejected as a usage error.
    EXPECT_EQ(ca("list", "--format xml").status, 2);
}

TEST_F(CliCaIssued, ViewPrintsTheCertificatesInArgumentOrder) {
    // Certificates are printed in the order the serials are given, not in serial or database
    // order.
    RunResult r = ca("view", "256 1");
    ASSERT_EQ(r.status, 0) << r.err;
    size_t first = r.out.find("Subject: C=EE, CN=User 256\n");
    size_t second = r.out.find("Subject: C=EE, CN=User 1\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(first, second);
    // Each certificate is printed as text, then PEM, and the next one starts right after the END
    // line.
    EXPECT_NE(r.out.find("-----END CERTIFICATE-----\nCertificate:\n"), std::string::npos);

    r = ca("view", "1 7");
    EXPECT_EQ(r.status, 1);
    // Stdout stays empty even though serial 1 exists, because serial 7 is missing.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cli_lines("Unable to show certificate\nno certificate with serial 7\n"));
    EXPECT_EQ(ca("view", "x1").status, 2);
    // 4294967296 is 2^32, one past the range of an unsigned 32-bit value, so it is rejected as an
    // argument.
    EXPECT_EQ(ca("view", "4294967296").status, 2);
}

// A CA whose certificates were issued with the clock set back or forward from the
// time of the test, so that the list finds them expired, ending soon, valid or not
// yet valid. Their ends lie whole days from now, so the seconds the test takes do not
// change a status.
class CliCaFound : public CliCa {
  protected:
    void SetUp() override {
        new_ca();
        ConfigPtr conf = read_ca(ca_path);
        ossl::PKeyPtr key = key_decode(key_text(conf.get(), "ca"), kPass, "des3");
        ossl::X509Ptr ca_cert = cert_get(conf.get(), "ca");
        ASSERT_TRUE(key && ca_cert);
        CertDatabase db;
        ASSERT_EQ(db_open(db, ca_path + ".db"), 0);
        struct Issued {
            int32_t serial;
            const char* subject;
            long start_days;  // from now
            long days;
        };
        const Issued issued[] = {
            {1, "/C=EE/O=Test Firm/CN=Anna Tamm", -400, 365},  // expired 35 days ago
            {2, "/C=EE/O=Test Firm/CN=Bert Kask", -360, 365},  // 5 days left
            {3, "/C=EE/O=Other/CN=ANNA Saar", -20, 30},        // 10 days left
            {4, "/C=EE/O=Test Firm/CN=Dora Mets", -10, 365},   // valid
            {5, "/C=EE/O=Other/CN=Eva Puu", 1, 30},            // starts tomorrow
        };
        const time_t now = std::time(nullptr);
        for (const Issued& i : issued) {
            // Each certificate is issued while a CaClockSetting for its start time is alive; for
            // example Anna Tamm starts 400 days back and runs 365 days, so she ended 35 days ago,
            // and Bert Kask's -360 + 365 leaves 5 days.
            CaClockSetting clock(now + i.start_days * 86400);
            ossl::X509NamePtr name = dn_parse(i.subject);
            // The issuer name comes from the CA certificate, so these rows look like certificates
            // the CA issued.
            ossl::X509Ptr cert = cert_issue(key.get(), key.get(), name.get(),
                                            X509_get_subject_name(ca_cert.get()), i.days, i.serial);
            ASSERT_TRUE(cert);
            ASSERT_EQ(db_put(db, i.serial, cert.get()), 0);
        }
    }
};

// Each case is reduced to serial and status per row, so only which rows are chosen, and in what
// order, is compared.
TEST_F(CliCaFound, ListFindsByTextAndExpiry) {
    struct Case {
        std::string args;
        // "serial status" of every row listed, top first.
        std::vector<std::string> rows;
    };
    // --match ignores case (anna finds Anna and ANNA), spans "/" between name parts and finds
    // serial 4, whose name holds no 4. --expiring N keeps valid certificates ending within N days:
    // 9 drops serial 3 with its 10 days, and 400 takes in serial 4, ending about 355 days out, but
    // never the not-yet-valid serial 5. Together with --expired it forms a union; together with
    // --match, an intersection.
    const Case cases[] = {
        {"",
         {"5 not yet valid", "4 valid", "3 expires in 10 days", "2 expires in 5 days",
          "1 expired"}},
        {"--match anna", {"3 expires in 10 days", "1 expired"}},
        {"--match 'o=test firm/cn=B'", {"2 expires in 5 days"}},
        {"--match 4", {"4 valid"}},
        {"--match nobody", {}},
        {"--expired", {"1 expired"}},
        {"--expiring 30", {"3 expires in 10 days", "2 expires in 5 days"}},
        {"--expiring 9", {"2 expires in 5 days"}},
        {"--expiring 400", {"4 valid", "3 expires in 10 days", "2 expires in 5 days"}},
        {"--expired --expiring 5", {"2 expires in 5 days", "1 expired"}},
        {"--match ANNA --expiring 30", {"3 expires in 10 days"}},
        {"--match 'test firm' --expired", {"1 expired"}},
    };
    for (const Case& c : cases) {
        RunResult r = ca("list", c.args + " --format tsv");
        ASSERT_EQ(r.status, 0) << c.args << r.err;
        std::vector<std::string> rows;
        // Skips the header line.
        size_t at = r.out.find('\n') + 1;  // past the header
        for (size_t end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = r.out.substr(at, end - at);
            std::vector<std::string> fields;
            // Only fields followed by a tab are collected, so the last column is dropped; the
            // status sits at index 4, hence at least five fields.
            for (size_t f = 0, t; (t = line.find('\t', f)) != std::string::npos; f = t + 1)
                fields.push_back(line.substr(f, t - f));
            ASSERT_GE(fields.size(), 5u) << line;
            rows.push_back(fields[0] + " " + fields[4]);
        }
        EXPECT_EQ(rows, c.rows) << c.args;
    }

    // The same choice in every format.
    RunResult table = ca("list", "--expired");
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out.substr(0, table.out.find('\n')),
              "Serial  Name                            Issued                    "
              "Expires                   Status");
    EXPECT_TRUE(table.out.ends_with(" GMT  expired\n")) << table.out;
    // Only serial 2, with 5 days left, ends within 7 days.
    RunResult json = ca("list", "--expiring 7 --format json");
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out.rfind("[\n {\"serial\": 2, \"name\": \"/C=EE/O=Test Firm/CN=Bert Kask\"", 0),
              0u)
        << json.out;
    EXPECT_TRUE(json.out.find(", \"status\": \"expires in 5 days\", \"state\": \"valid\", ") !=
                    std::string::npos &&
                json.out.ends_with("Z\", \"days_left\": 5}\n]\n"))
        << json.out;

    // --expiring needs a positive whole number; zero, a negative number, a word or a missing value
    // are all usage errors.
    for (const char* args : {"--expiring 0", "--expiring -3", "--expiring soon", "--expiring"})
        EXPECT_EQ(ca("list", args).status, 2) << args;
}

TEST_F(CliCa, RootsAddShowListDelete) {
    new_ca();
    const std::string root = testutil::fixture("certs/root.pem");
    RunResult r = ca("roots", "add fixture " + quote(root));
    ASSERT_EQ(r.status, 0) << r.err;
    r = ca("roots", "list");
    // fixture is listed before myself although myself was there first, so this order is not the
    // order of addition.
    EXPECT_EQ(r.out, "fixture\nmyself\n");

    const std::string before = read_file(ca_path);
    r = ca("roots", "show fixture");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Subject: C=EE, O=Fixture Firm, CN=Fixture Root"), std::string::npos);
    EXPECT_NE(r.out.find("SHA1 Fingerprint="), std::string::npos);
    EXPECT_EQ(read_file(ca_path), before) << "reading commands do not write";

    struct Case {
        std::string args;
        std::string err;
    };
    // A name with a space, an unreadable input file and an unknown name for show or delete each
    // fail with status 1.
    const Case refusals[] = {
        {"add 'bad name' " + quote(root),
         "Unable to read file\nillegal object name: \"bad name\"\n"},
        {"add other " + quote(dir.path("missing.crt")),
         "Unable to read file\nunable to open input file: " + dir.path("missing.crt") + "\n"},
        {"show nothing", "Unable to display object\nno root certificate \"nothing\"\n"},
        {"delete nothing", "Unable to delete object\nno root certificate \"nothing\"\n"},
    };
    for (const Case& c : refusals) {
        r = ca("roots", c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        // The library's own reasons may follow the collected lines.
        EXPECT_EQ(r.err.rfind(cli_lines(c.err), 0), 0u) << c.args << ": " << r.err;
    }
    EXPECT_EQ(read_file(ca_path), before);

    r = ca("roots", "delete fixture");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ca("roots", "list").out, "myself\n");
    // An unknown roots subcommand is a usage error.
    EXPECT_EQ(ca("roots", "frobnicate").status, 2);
}

TEST_F(CliCa, DefaultsShowAndSetWithThePageChecks) {
    new_ca();
    RunResult r = ca("defaults");
    ASSERT_EQ(r.status, 0) << r.err;
    // Nine named defaults, then session slots ises0 to ises9, all empty on a new CA: nineteen
    // lines.
    std::string expected =
        "keylength=1024\ncountry=EE\nstate=\nlocality=\norganization=\nunit=\n"
        "common=\nmail=\nvalidity=365\n";
    for (int i = 0; i < 10; ++i) expected += "ises" + std::to_string(i) + "=\n";
    EXPECT_EQ(r.out, expected);

    const std::string before = read_file(ca_path);
    struct Case {
        std::string args;
        int status;
        std::string err;
    };
    // Values that fail a page check give status 1 with its message. An unknown key, a missing "=",
    // trailing characters or a negative number give status 2 with no message checked. validity=0
    // reaches the page check but validity=-1 does not, and an empty keylength is checked like a
    // number that is too small.
    const Case refusals[] = {
        {"keylength=511", 1, "Key must be at least 512 bits long\n"},
        {"country=E", 1, kCountryMessage},
        {"validity=0", 1, "Certificate validity must be positive integer\n"},
        {"ises0=nosuch", 1, "no session \"nosuch\"\n"},
        {"serialnr=5", 2, ""},
        {"keylength", 2, ""},
        {"keylength=1024abc", 2, ""},
        {"validity=-1", 2, ""},
        {"keylength=", 1, "Key must be at least 512 bits long\n"},
    };
    for (const Case& c : refusals) {
        r = ca("defaults", c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        if (c.status == 1) {
            EXPECT_EQ(r.err, cli_lines(c.err)) << c.args;
        }
    }
    EXPECT_EQ(read_file(ca_path), before);

    // Several assignments may be given in one call; the section keeps its nineteen entries, and
    // untouched slots stay empty.
    r = ca("defaults", "state=Harju validity=30");
    ASSERT_EQ(r.status, 0) << r.err;
    ConfigPtr conf = read_ca(ca_path);
    const ConfEntryList* entries = CONF_section(conf.get(), "userdefaults");
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 19u);
    EXPECT_EQ(CONF_value(conf.get(), "userdefaults", "state"), std::string("Harju"));
    EXPECT_EQ(CONF_value(conf.get(), "userdefaults", "validity"), std::string("30"));
    EXPECT_EQ(CONF_value(conf.get(), "userdefaults", "ises9"), std::string(""));
}

TEST_F(CliCa, DefaultsSessionPlacesFollowTheSessionOrder) {
    new_ca();
    for (const char* name : {"alpha", "beta", "gamma"})
        ASSERT_EQ(
            ca("sessions", std::string("add ") + name + " --port 1 --server h --server-port 2")
                .status,
            0);
    // Chosen sessions are packed into the first slots in the order the sessions were added, not at
    // the slot numbers given: gamma asked for ises5 and alpha for ises2, yet alpha lands in ises0
    // and gamma in ises1, and ises5 stays empty.
    RunResult r = ca("defaults", "ises5=gamma ises2=alpha");
    ASSERT_EQ(r.status, 0) << r.err;
    ConfigPtr conf = read_ca(ca_path);
    EXPECT_EQ(CONF_value(conf.get(), "userdefaults", "ises0"), std::string("alpha"));
    EXPECT_EQ(CONF_value(conf.get(), "userdefaults", "ises1"), std::string("gamma"));
    EXPECT_EQ(CONF_value(conf.get(), "userdefaults", "ises5"), std::string(""));
}

TEST_F(CliCa, SessionsAddGetsTheEditorsRules) {
    new_ca();
    // Only the port, server and server port are given, so every other field shows the default that
    // add fills in.
    RunResult r = ca("sessions", "add web --port 8080 --server gw.example.org --server-port 443");
    ASSERT_EQ(r.status, 0) << r.err;
    ConfigPtr conf = read_ca(ca_path);
    std::optional<SessionRecord> s = session_read(conf.get(), "web");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cert, "certificate");
    EXPECT_EQ(s->key, "key");
    EXPECT_EQ(s->root, "myself");
    EXPECT_EQ(s->login.value_or(""), "");
    EXPECT_EQ(s->multicall, 1);
    EXPECT_EQ(s->sslmode, 100);
    EXPECT_EQ(s->timeout, 0);
    EXPECT_EQ(s->accept_timeout, 0);
    EXPECT_EQ(s->autoclose + s->minres + s->cache + s->nodelay + s->noclientauth, 0);

    // --root must name an existing root, so the fixture root is added first.
    ASSERT_EQ(ca("roots", "add fixture " + quote(testutil::fixture("certs/root.pem"))).status, 0);
    // --timeout 30x is read as 30 and --accept-timeout abc as 0, so these values are not usage
    // errors; --protocol ftp sets the login to ftp, --single clears multicall and --ssl3 gives
    // sslmode 2.
    r = ca("sessions",
           "add ftp --port 21 --server s --server-port 990 --root fixture --ssl3 --single "
           "--timeout 30x --accept-timeout abc --protocol ftp --nodelay");
    ASSERT_EQ(r.status, 0) << r.err;
    conf = read_ca(ca_path);
    s = session_read(conf.get(), "ftp");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->root, "fixture");
    EXPECT_EQ(s->sslmode, 2);
    EXPECT_EQ(s->multicall, 0);
    EXPECT_EQ(s->timeout, 30);
    EXPECT_EQ(s->accept_timeout, 0);
    EXPECT_EQ(s->login, "ftp");
    EXPECT_EQ(s->nodelay, 1);
    // Sessions keep the order they were added, unlike the roots list above.
    EXPECT_EQ(session_names(conf.get()), (NameList{"web", "ftp"}));

    r = ca("sessions", "list");
    EXPECT_EQ(r.out, "web\nftp\n");
    r = ca("sessions", "show web");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Session name:         web\n", 0), 0u) << r.out;
}

TEST_F(CliCa, SessionsAddChecksInTheEditorsOrder) {
    new_ca();
    const std::string before = read_file(ca_path);
    struct Case {
        std::string args;
        int status;
        std::string err;
    };
    // Checks run in a fixed order: name empty, then non-alphanumeric. Reserved section names such
    // as userdefaults and keys get the same message. Then come local port, server port and server
    // host: "add web --port 1" lacks both server options but reports the server port. An unknown
    // root fails on adding, and an unknown protocol is a usage error.
    const Case cases[] = {
        {"add '' --port 1 --server h --server-port 2", 1, "Object name cannot be empty\n"},
        {"add a-b --port 1 --server h --server-port 2", 1,
         "Object name should consist of alphanumeric characters\n"},
        {"add 'a b' --port 1 --server h --server-port 2", 1,
         "Object name should consist of alphanumeric characters\n"},
        {"add userdefaults --port 1 --server h --server-port 2", 1,
         "Object name should consist of alphanumeric characters\n"},
        {"add keys --port 1 --server h --server-port 2", 1,
         "Object name should consist of alphanumeric characters\n"},
        {"add web --server h --server-port 2", 1, "Local port cannot be empty\n"},
        {"add web --port 1", 1, "Server port cannot be empty\n"},
        {"add web --port 1 --server-port 2", 1, "Server host name cannot be empty\n"},
        {"add web --port 1 --server h --server-port 2 --root nosuch", 1,
         "Unable to add session to configuration file\nno root certificate \"nosuch\"\n"},
        {"add web --port 1 --server h --server-port 2 --protocol gopher", 2, ""},
    };
    for (const Case& c : cases) {
        RunResult r = ca("sessions", c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        if (c.status == 1) {
            EXPECT_EQ(r.err, cli_lines(c.err)) << c.args;
        }
    }
    EXPECT_EQ(read_file(ca_path), before);
}

TEST_F(CliCa, SessionsReplaceAndDelete) {
    new_ca();
    ASSERT_EQ(ca("sessions", "add web --port 1 --server h --server-port 2").status, 0);
    // Adding a name that already exists is refused unless --replace is given.
    RunResult r = ca("sessions", "add web --port 9 --server h --server-port 2");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cli_lines("Unable to add session to configuration file\n"
                               "session \"web\" already exists (--replace replaces it)\n"));
    r = ca("sessions", "add web --port 9 --server h --server-port 2 --ssl2 --ssl3 --replace");
    ASSERT_EQ(r.status, 0) << r.err;
    ConfigPtr conf = read_ca(ca_path);
    EXPECT_EQ(session_read(conf.get(), "web")->port, "9");
    // With both --ssl2 and --ssl3 the stored sslmode is 1.
    EXPECT_EQ(session_read(conf.get(), "web")->sslmode, 1);

    // A section that is not a listed session is never deleted as one.
    r = ca("sessions", "delete userdefaults");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cli_lines("Unable to delete object\nno session \"userdefaults\"\n"));
    r = ca("sessions", "delete web");
    ASSERT_EQ(r.status, 0) << r.err;
    conf = read_ca(ca_path);
    EXPECT_TRUE(session_names(conf.get()).empty());
    // Deleting the last session leaves the userdefaults section in place.
    EXPECT_TRUE(CONF_section(conf.get(), "userdefaults"));
}

TEST_F(CliCa, SessionsAreLimitedToTenPlaces) {
    new_ca();
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(
            ca("sessions", "add s" + std::to_string(i) + " --port 1 --server h --server-port 2")
                .status,
            0);
    // Ten sessions s0 to s9 fill one slot each of ises0 to ises9, and an eleventh is refused.
    RunResult r = ca("sessions", "add s10 --port 1 --server h --server-port 2");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        cli_lines(
            "Unable to add session to configuration file\nthe CA already offers 10 sessions\n"));
}

}  // namespace
