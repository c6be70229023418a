// krandle-cli's commands of a certificate's life: revoke, renew, crl and check, and
// the readers (list, view, check) that need no CA password.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "ca/ca_document.h"
#include "ca/clock.h"
#include "ca/new_user.h"
#include "cli_test_ca.h"
#include "test_util.h"

using testutil::kCaPass;
using testutil::run_cli;
using testutil::RunResult;
using testutil::TempDir;

namespace {

// Seconds in a day. make_ca_with multiplies days_ago by it to set the clock back, so days_ago 20
// puts the issue 1,728,000 seconds before now.
constexpr time_t kDay = 86400;

// The test CA with one user per (name, days of validity, days ago issued).
struct Issued {
    // Put after "/CN=" in the subject. Together with the user's place in the list, it also names
    // the output file.
    const char* common;
    // Days of validity as text, copied unchanged into the request's validity field.
    const char* days;
    // How many days before now the certificate is issued. With 0 it is issued now, so {"Anna",
    // "10", 20} gives a certificate that ended 10 days ago.
    time_t days_ago;
};

// Builds the CLI test CA, issues each user in list order under its own clock setting, writes the
// CA back once, and returns its path for the run_cli calls. The EXPECTs report a failing step with
// the document's errors but do not stop the loop.
std::string make_ca_with(const TempDir& dir, std::initializer_list<Issued> users) {
    const std::string path = testutil::make_cli_test_ca(dir);
    CaDocument doc;
    EXPECT_EQ(1, ca_read(doc, path, "ca-password")) << sink_text(doc.errors());
    // Taken once, so every user's issue time is measured from the same instant.
    const time_t now = std::time(nullptr);
    int n = 0;
    for (const Issued& u : users) {
        // Declared inside the loop body, so each request is made under its own days_ago setting
        // and not under the previous user's.
        CaClockSetting clock(now - u.days_ago * kDay);
        NewUserRequest r;
        // Fills the request from the CA's configuration first; the fields set below then replace
        // those defaults.
        new_user_initial(*doc.block().config, r);  // the ticked session among them
        // The smallest key used in these tests, which keeps each issue quick.
        r.keyLength = "512";
        r.password = r.passwordCheck = "user-password";
        r.subject = std::string("/C=EE/O=Test Firm/CN=") + u.common;
        r.validity = u.days;
        // The first user gets "<CN>.telvo" and each later one gets its position appended. n++
        // yields the old value, so the second user with n 1 gets "2" and the third gets "3". Two
        // "Anna" rows thus get "Anna.telvo" and "Anna2.telvo", and RenewUsersFileInPlace relies on
        // the first name.
        r.outputFile = dir.path(std::string(u.common) + (n++ ? std::to_string(n) : "") + ".telvo");
        EXPECT_EQ(1, user_create(doc, r, nullptr)) << sink_text(doc.errors());
    }
    EXPECT_EQ(1, ca_write(doc)) << sink_text(doc.errors());
    return path;
}

// Single quotes keep a temporary path as one word on the command line that run_cli runs.
std::string q(const std::string& path) {
    return "'" + path + "'";
}

}  // namespace

// The three outcomes of the check, with no password anywhere and stdin closed.
TEST(CliCheck, MonitoringPluginStatuses) {
    // One scenario: the users to issue, the exit status expected, and the first line of output
    // expected.
    struct Case {
        const char* what;
        std::initializer_list<Issued> users;
        int status;
        const char* summary;
    };
    // The statuses follow the monitoring plugin scale: 0 OK, 1 WARNING, 2 CRITICAL, and 3 UNKNOWN
    // below. With the defaults the summaries show (30 and 7 days), Anna at 20 and Bert at 25 are
    // both within 30, and Carl at 365 is not. A 5-day certificate is within 7. A second 365-day
    // "Anna" makes the expired one count as renewed.
    const Case cases[] = {
        {"all far off",
         {{"Anna", "365", 0}},
         0,
         "KRANDLE OK - no certificate expires within 30 days | expiring=0 expired=0"},
        {"two within the warning days",
         {{"Anna", "20", 0}, {"Bert", "25", 0}, {"Carl", "365", 0}},
         1,
         "KRANDLE WARNING - 2 certificates expire within 30 days | expiring=2 expired=0"},
        {"one within the critical days",
         {{"Anna", "5", 0}},
         2,
         "KRANDLE CRITICAL - 1 certificate expires within 7 days | expiring=1 expired=0"},
        {"expired, not renewed",
         {{"Anna", "10", 20}},
         2,
         "KRANDLE CRITICAL - 1 certificate has expired without a successor | expiring=0 "
         "expired=1"},
        {"expired, but the name was issued again",
         {{"Anna", "10", 20}, {"Anna", "365", 0}},
         0,
         "KRANDLE OK - no certificate expires within 30 days | expiring=0 expired=0"},
    };
    // A fresh directory per case, so certificates of one case never count in the next.
    for (const Case& c : cases) {
        TempDir dir;
        const std::string ca = make_ca_with(dir, c.users);
        RunResult r = run_cli("check " + q(ca));
        EXPECT_EQ(c.status, r.status) << c.what << "\n" << r.out << r.err;
        // Only the first line is compared; any following lines list the certificates.
        EXPECT_EQ(std::string(c.summary), r.out.substr(0, r.out.find('\n'))) << c.what;
    }
    TempDir dir;
    // A CA file that does not exist gives the UNKNOWN status. rfind(…, 0) == 0 tests that the
    // output starts with the prefix.
    RunResult missing = run_cli("check " + q(dir.path("none.ca")));
    EXPECT_EQ(3, missing.status);
    EXPECT_EQ(0u, missing.out.rfind("KRANDLE UNKNOWN - ", 0)) << missing.out;
    // Nothing is made beside a CA that is not there, nor beside one without a database.
    EXPECT_TRUE(std::filesystem::is_empty(dir.dir()));
    // An empty file stands for a CA without a database. It too gives 3, and no lock file is left
    // beside it.
    testutil::write_file(dir.path("bare.ca"), "");
    EXPECT_EQ(3, run_cli("check " + q(dir.path("bare.ca"))).status);
    EXPECT_FALSE(std::filesystem::exists(dir.path("bare.ca.lock")));
}

TEST(CliCheck, ListsEachCertificateAndHonoursTheDays) {
    TempDir dir;
    const std::string ca = make_ca_with(dir, {{"Anna", "20", 0}, {"Bert", "3", 0}});
    // The thresholds are narrowed: Bert's 3 days is within 10 but not within 2, so the status is
    // WARNING (1). Anna's 20 days are outside 10, so she is not mentioned.
    RunResult r = run_cli("check " + q(ca) + " --days 10 --critical 2");
    EXPECT_EQ(1, r.status) << r.out;
    // The listed line starts with Bert's serial, 1, because Anna was issued first as 0.
    EXPECT_NE(std::string::npos, r.out.find("\n1 /C=EE/O=Test Firm/CN=Bert: expires in 3 days ("))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Anna"));

    RunResult json = run_cli("check " + q(ca) + " --days 10 --critical 2 --format json");
    EXPECT_EQ(1, json.status);
    EXPECT_EQ(0u, json.out.rfind("{\"status\": \"WARNING\", \"expiring\": 1, \"expired\": 0, "
                                 "\"summary\": \"KRANDLE WARNING - ",
                                 0))
        << json.out;
    // Takes the text between the last "(" and ")" of the plain output, the parenthesised part of
    // Bert's line. It expects the JSON to end with the same detail line, closed by quote, "]" and
    // "}".
    EXPECT_TRUE(json.out.ends_with(
        ": expires in 3 days (" +
        r.out.substr(r.out.rfind('(') + 1, r.out.rfind(')') - r.out.rfind('(') - 1) + ")\"]}\n"))
        << json.out;
    // Without --days or --critical the defaults apply again: Bert's 3 days is within 7, so the
    // status is CRITICAL (2), and --quiet prints nothing.
    RunResult quiet = run_cli("check " + q(ca) + " --quiet");
    EXPECT_EQ(2, quiet.status);
    EXPECT_EQ("", quiet.out);
}

// list and view read the public records without the CA password.
TEST(CliLifecycle, ReadersNeedNoPassword) {
    TempDir dir;
    const std::string ca = make_ca_with(dir, {{"Anna", "365", 0}});
    RunResult list = run_cli("list " + q(ca) + " --format tsv");
    EXPECT_EQ(0, list.status) << list.err;
    // The TSV row starts with the serial and a tab, then the subject.
    EXPECT_NE(std::string::npos, list.out.find("0\t/C=EE/O=Test Firm/CN=Anna\t")) << list.out;
    RunResult view = run_cli("view " + q(ca) + " 0");
    EXPECT_EQ(0, view.status) << view.err;
    EXPECT_NE(std::string::npos, view.out.find("BEGIN CERTIFICATE"));
    // --pass is still accepted.
    EXPECT_EQ(0, run_cli("list " + q(ca) + kCaPass).status);
}

TEST(CliLifecycle, RevokeRenewAndTheList) {
    TempDir dir;
    const std::string ca = make_ca_with(dir, {{"Anna", "365", 0}, {"Bert", "365", 0}});
    // Revokes Anna's serial 0 with a named reason. The JSON check below expects that reason back.
    RunResult revoke = run_cli("revoke " + q(ca) + " 0 --reason keyCompromise" + kCaPass);
    EXPECT_EQ(0, revoke.status) << revoke.err;
    // Revoking the same serial again fails with 1.
    EXPECT_EQ(1, run_cli("revoke " + q(ca) + " 0" + kCaPass).status);
    // The same status 2 that the usage errors in cli_lines_test get.
    EXPECT_EQ(2, run_cli("revoke " + q(ca) + " 1 --reason lost" + kCaPass).status);

    // Revoked, then created again: issued.
    RunResult again = run_cli("create-user " + q(ca) + " --out " + q(dir.path("anna2.telvo")) +
                              " --cn Anna --org 'Test Firm' --user-pass pass:user-pass1" + kCaPass);
    EXPECT_EQ(0, again.status) << again.err;

    // Renewing Bert's serial 1 marks it "superseded" in the list, as the JSON check below expects.
    RunResult renew = run_cli("renew " + q(ca) + " 1 --out " + q(dir.path("bert.crt")) + kCaPass);
    EXPECT_EQ(0, renew.status) << renew.err;
    EXPECT_NE(std::string::npos, renew.out.find("renews certificate 1")) << renew.out;

    RunResult json = run_cli("list " + q(ca) + " --format json");
    EXPECT_NE(std::string::npos, json.out.find("\"serial\": 0,")) << json.out;
    for (const char* expect :
         {"\"state\": \"revoked\"", "\"state\": \"superseded\"", "\"revoked_at\": \"20",
          "\"reason\": \"keyCompromise\"", "\"days_left\": "})
        EXPECT_NE(std::string::npos, json.out.find(expect)) << expect << "\n" << json.out;
    RunResult revoked = run_cli("list " + q(ca) + " --revoked --format tsv");
    // Each filter is checked only by the number of lines it prints.
    EXPECT_EQ(2, std::count(revoked.out.begin(), revoked.out.end(), '\n')) << revoked.out;
    RunResult valid = run_cli("list " + q(ca) + " --valid --format tsv");
    EXPECT_EQ(3, std::count(valid.out.begin(), valid.out.end(), '\n')) << valid.out;
}

TEST(CliLifecycle, RenewUsersFileInPlace) {
    TempDir dir;
    const std::string ca = make_ca_with(dir, {{"Anna", "365", 0}});
    const std::string telvo = dir.path("Anna.telvo");
    // The file's decrypted contents are taken before the renewal, to compare with afterwards.
    RunResult before = run_cli("cat " + q(telvo) + " --pass pass:user-password");
    RunResult renew = run_cli("renew " + q(ca) + " --telvo " + q(telvo) +
                              " --user-pass pass:user-password --days 90" + kCaPass);
    EXPECT_EQ(0, renew.status) << renew.err;
    RunResult after = run_cli("cat " + q(telvo) + " --pass pass:user-password");
    EXPECT_EQ(0, after.status) << after.err;
    EXPECT_NE(before.out, after.out);
    // The sessions section is unchanged.
    auto section = [](const std::string& text, const std::string& name) {
        // Cuts from "[ name ]" up to the next line that starts with "[". For the last section find
        // returns npos, so substr runs to the end of the text. A missing section gives an empty
        // string, which the check below rules out.
        size_t at = text.find("[ " + name + " ]");
        return at == std::string::npos ? std::string()
                                       : text.substr(at, text.find("\n[", at + 1) - at);
    };
    EXPECT_FALSE(section(before.out, "web").empty()) << before.out;
    EXPECT_EQ(section(before.out, "web"), section(after.out, "web"));
    RunResult list = run_cli("list " + q(ca) + " --format tsv");
    EXPECT_NE(std::string::npos, list.out.find("\tsuperseded")) << list.out;
    // A wrong password changes nothing.
    EXPECT_EQ(
        1, run_cli("renew " + q(ca) + " --telvo " + q(telvo) + " --user-pass pass:wrong" + kCaPass)
               .status);
    EXPECT_EQ(after.out, run_cli("cat " + q(telvo) + " --pass pass:user-password").out);
}

TEST(CliLifecycle, CrlAndSha256Ca) {
    TempDir dir;
    const std::string ca = dir.path("sha.ca");
    // A separate CA made with a SHA-256 digest. Both the CRL and the users' certificates must then
    // verify with openssl.
    RunResult made = run_cli("new-ca " + q(ca) +
                             " --subject /C=EE/CN=Sha --bits 1024 --digest sha256"
                             " --pass pass:ca-password");
    ASSERT_EQ(0, made.status) << made.err;
    for (const char* cn : {"Anna", "Bert"})
        ASSERT_EQ(0, run_cli("create-user " + q(ca) + " --out " +
                             q(dir.path(std::string(cn) + ".telvo")) + " --cn " + cn +
                             " --bits 1024 --user-pass pass:user-pass1" + kCaPass)
                         .status);
    // Revokes serial 1, the first user. Serial 0 is the CA's own certificate, as the root "myself"
    // in cli_lines_test.
    ASSERT_EQ(0, run_cli("revoke " + q(ca) + " 1" + kCaPass).status);
    RunResult crl = run_cli("crl " + q(ca) + " --out " + q(dir.path("ca.crl")) + kCaPass);
    ASSERT_EQ(0, crl.status) << crl.err;
    RunResult der = run_cli("crl " + q(ca) + " --format der --out -" + kCaPass);
    EXPECT_EQ(0, der.status);
    // A DER CRL is one ASN.1 SEQUENCE, so its first byte is the SEQUENCE tag 0x30.
    EXPECT_EQ('\x30', der.out.at(0));
    auto shell = [](const std::string& command) {
        // Returns std::system's status with all output thrown away; only zero versus nonzero is
        // used.
        return std::system((command + " >/dev/null 2>&1").c_str());
    };
    ASSERT_EQ(0, run_cli("export-ca " + q(ca) + " " + q(dir.path("ca.pem")) + kCaPass).status);
    // Serial 0 should verify against the CRL, and serial 1, the one revoked, should not.
    for (const auto& [serial, expect] : {std::pair{"0", 0}, std::pair{"1", 1}}) {
        const std::string pem = dir.path(std::string("u") + serial + ".pem");
        RunResult view = run_cli("view " + q(ca) + " " + serial);
        // Keeps only the PEM block of view's output, dropping anything printed before it.
        testutil::write_file(pem, view.out.substr(view.out.find("-----BEGIN")));
        EXPECT_EQ(expect != 0, shell("openssl verify -crl_check -CAfile " + q(dir.path("ca.pem")) +
                                     " -CRLfile " + q(dir.path("ca.crl")) + " " + q(pem)) != 0)
            << serial;
        EXPECT_EQ(0, shell("openssl x509 -noout -text -in " + q(pem) +
                           " | grep -q sha256WithRSAEncryption"));
    }
}
