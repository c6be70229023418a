// One CA shared between programs, and outputs that never destroy it: krandle-cli runs
// started at once on one CA, a CA held by another program, the CA's own files given
// as outputs, links, and files planted by somebody else.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ca/ca_document.h"
#include "ca/ca_lock.h"
#include "ca/database.h"
#include "saved_ca.h"
#include "store/conf.h"
#include "store/objects.h"
#include "store/secure_file.h"
#include "test_util.h"

namespace fs = std::filesystem;
using testutil::run_cli;
using testutil::TempDir;

namespace {

const std::string& kCaPass = testutil::kSavedCaPass;
const std::string& kUserPass = testutil::kSavedUserPass;

std::string make_ca(const TempDir& dir, const std::string& name = "test.ca") {
    return testutil::saved_ca(dir, name);
}

std::string request_fixture() {
    return testutil::fixture("requests/good.req");
}

// The CA's configuration, read with password.
ConfigPtr read_ca(const std::string& path, const char* password = "ca-password") {
    ErrorSink errors;
    return secure_config_read(path, password, "des3", "md5", &errors);
}

std::string serialnr(const std::string& ca) {
    ConfigPtr conf = read_ca(ca);
    const char* v = conf ? CONF_value(conf.get(), "userdefaults", "serialnr") : nullptr;
    return v ? v : "";
}

// Serial -> DER of every record of the CA's database.
std::map<int32_t, std::string> records(const std::string& ca) {
    CertDatabase db;
    std::map<int32_t, std::string> out;
    if (db_open(db, ca + ".db") != 0) return out;
    db_walk(db, [&](int32_t serial) {
        auto record = db_get(db, serial);
        if (record) {
            unsigned char* der = nullptr;
            int n = i2d_X509(record->certificate.get(), &der);
            out[serial] = std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n));
            OPENSSL_free(der);
        }
        return 0;
    });
    return out;
}

std::string der_of(X509* cert) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return s;
}

ossl::X509Ptr crt_cert(const std::string& path) {
    std::string text = testutil::read_file(path);
    size_t begin = text.find("-----BEGIN CERTIFICATE-----");
    if (begin == std::string::npos) return nullptr;
    ossl::BioPtr bio(BIO_new_mem_buf(text.data() + begin, static_cast<int>(text.size() - begin)));
    return ossl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

ossl::X509Ptr telvo_cert(const std::string& path) {
    ErrorSink errors;
    ConfigPtr conf = secure_config_read(path, "user-password", "des3", "md5", &errors);
    return conf ? cert_get(conf.get(), "certificate") : nullptr;
}

// Runs a shell script; its exit status.
int shell(const std::string& script) {
    int rc = std::system(("bash -c '" + script + "'").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

const std::string kCli = KRANDLE_CLI;

}  // namespace

// Sixteen issuing runs started at once all succeed, one after another: distinct
// consecutive serials, one record per delivered certificate, "serialnr" the count.
TEST(CaSharing, ConcurrentIssuesTakeTurns) {
    TempDir dir;
    const std::string ca = make_ca(dir);
    std::string script;
    for (int i = 0; i < 16; ++i) {
        const std::string n = std::to_string(i);
        if (i % 2 == 0) {
            script += kCli + " create-user " + ca + " --wait 60 --bits 512 --cn User" + n +
                      " --out " + dir.path("u" + n + ".telvo") + kUserPass + kCaPass;
        } else {
            script += kCli + " certify " + ca + " " + request_fixture() + " --wait 60 --cn Req" +
                      n + " --out " + dir.path("r" + n + ".crt") + kCaPass;
        }
        script +=
            " >/dev/null 2>" + dir.path("err" + n) + "; echo $? >" + dir.path("rc" + n) + " &\n";
    }
    script += "wait";
    ASSERT_EQ(0, shell(script));

    auto recorded = records(ca);
    std::set<int32_t> serials;
    for (int i = 0; i < 16; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_EQ("0\n", testutil::read_file(dir.path("rc" + n)))
            << testutil::read_file(dir.path("err" + n));
        ossl::X509Ptr cert = i % 2 == 0 ? telvo_cert(dir.path("u" + n + ".telvo"))
                                        : crt_cert(dir.path("r" + n + ".crt"));
        ASSERT_TRUE(cert) << n;
        int32_t serial = static_cast<int32_t>(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())));
        serials.insert(serial);
        // The record under its serial is this very certificate.
        EXPECT_EQ(der_of(cert.get()), recorded[serial]) << n;
    }
    std::set<int32_t> expected;
    for (int32_t s = 0; s < 16; ++s) expected.insert(s);
    EXPECT_EQ(expected, serials);
    EXPECT_EQ(16u, recorded.size());
    EXPECT_EQ("16", serialnr(ca));
}

// A password change that waits its turn among issuing runs is not undone by them.
TEST(CaSharing, PasswordChangeAmongIssuesHolds) {
    TempDir dir;
    const std::string ca = make_ca(dir);
    std::string loop = "for i in 1 2 3 4 5 6; do " + kCli + " create-user " + ca +
                       " --wait 60 --bits 512 --cn Loop$i --out " + dir.path("loop$i.telvo") +
                       kUserPass + kCaPass + " >/dev/null 2>&1; done";
    std::string script = "(" + loop + ") & sleep 0.3; " + kCli + " passwd " + ca +
                         " --wait 60 --new-pass pass:new-password" + kCaPass +
                         "; rc=$?; wait; exit $rc";
    ASSERT_EQ(0, shell(script));
    EXPECT_TRUE(read_ca(ca, "new-password"));
    EXPECT_FALSE(read_ca(ca, "ca-password"));
}

// A CA held by another program: a writer or a reader without --wait is refused at once
// and changes nothing; readers run beside readers.
TEST(CaSharing, AHeldCaIsRefusedAtOnce) {
    TempDir dir;
    const std::string ca = make_ca(dir);
    const std::string before = testutil::read_file(ca);
    const std::string line = "CA file " + ca + " is in use by another program\n";
    {
        CaLock held;
        ErrorSink errors;
        ASSERT_TRUE(held.acquire(ca_real_path(ca), CaLockMode::kExclusive, 0, &errors));
        for (const std::string& args : {"list " + ca + kCaPass,
                                        "create-user " + ca + " --bits 512 --cn Anna --out " +
                                            dir.path("a.telvo") + kUserPass + kCaPass,
                                        "roots " + ca + " delete myself" + kCaPass,
                                        "conf " + ca + " delete roots -N myself" + kCaPass}) {
            auto r = run_cli(args);
            EXPECT_EQ(75, r.status) << args;  // try again later
            EXPECT_NE(std::string::npos, r.err.find(line)) << r.err;
        }
        // --wait gives up after its time, with the same line.
        auto r = run_cli("list " + ca + " --wait 0.2" + kCaPass);
        EXPECT_EQ(75, r.status);
        EXPECT_NE(std::string::npos, r.err.find(line));
        EXPECT_FALSE(fs::exists(dir.path("a.telvo")));
        EXPECT_EQ(before, testutil::read_file(ca));
    }
    {
        CaLock reader;
        ErrorSink errors;
        ASSERT_TRUE(reader.acquire(ca_real_path(ca), CaLockMode::kShared, 0, &errors));
        auto r = run_cli("list " + ca + kCaPass);
        EXPECT_EQ(0, r.status) << r.err;
        r = run_cli("roots " + ca + " list" + kCaPass);
        EXPECT_EQ(0, r.status) << r.err;
        r = run_cli("defaults " + ca + " country=FI" + kCaPass);
        EXPECT_EQ(75, r.status);
        EXPECT_NE(std::string::npos, r.err.find(line));
    }
    // Let go, the CA is free again: no stale lock.
    EXPECT_EQ(0, run_cli("defaults " + ca + " country=FI" + kCaPass).status);
}

// The lock goes with the process that held it, however it ended.
TEST(CaSharing, AKilledHolderLeavesNoLock) {
    TempDir dir;
    const std::string ca = make_ca(dir);
    pid_t child = fork();
    if (child == 0) {
        CaLock held;
        ErrorSink errors;
        if (!held.acquire(ca_real_path(ca), CaLockMode::kExclusive, 10, &errors)) _exit(1);
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    // Until the child holds it, a try may still succeed; wait for the refusal.
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        {
            CaLock probe;
            ErrorSink errors;
            refused = !probe.acquire(ca_real_path(ca), CaLockMode::kExclusive, 0, &errors);
        }
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(0, run_cli("list " + ca + kCaPass).status);
}

// Two new-ca of one path at once: one makes the CA, the other is refused, and the
// file is the one the winner made.
TEST(CaSharing, TwoNewCaOfOnePath) {
    TempDir dir;
    const std::string ca = dir.path("race.ca");
    std::string script;
    for (const char* who : {"one", "two"})
        script += kCli + " new-ca " + ca + " --bits 512 --subject /C=EE/CN=" + who +
                  " --pass pass:pw-" + who + "-12 >/dev/null 2>" +
                  dir.path(std::string("err-") + who) + "; echo $? >" +
                  dir.path(std::string("rc-") + who) + " &\n";
    script += "wait";
    ASSERT_EQ(0, shell(script));
    const std::string rc1 = testutil::read_file(dir.path("rc-one"));
    const std::string rc2 = testutil::read_file(dir.path("rc-two"));
    ASSERT_EQ((std::multiset<std::string>{"0\n", "1\n"}), (std::multiset<std::string>{rc1, rc2}))
        << testutil::read_file(dir.path("err-one")) << testutil::read_file(dir.path("err-two"));
    const char* winner = rc1 == "0\n" ? "pw-one-12" : "pw-two-12";
    EXPECT_TRUE(read_ca(ca, winner));
    EXPECT_TRUE(fs::exists(ca + ".db"));
}

// Outputs that name the CA's own files, in any way, are refused and change nothing.
TEST(CaSharing, OutputsNeverReplaceTheCaFiles) {
    TempDir dir;
    const std::string ca = make_ca(dir);
    fs::create_symlink(ca, dir.path("link-to-ca"));
    fs::create_hard_link(ca, dir.path("hard-to-ca"));
    fs::create_symlink(ca + ".db", dir.path("link-to-db"));
    const std::string ca_bytes = testutil::read_file(ca);
    const std::string db_bytes = testutil::read_file(ca + ".db");
    const std::string outputs[] = {ca,
                                   ca + ".db",
                                   ca + ".lock",
                                   ca + ".tmp",
                                   ca + ".old",
                                   ca + ".tmp.AbCdEfGh1234",
                                   dir.path("link-to-ca"),
                                   dir.path("hard-to-ca"),
                                   dir.path("link-to-db"),
                                   dir.path("sub/../test.ca")};
    fs::create_directory(dir.path("sub"));
    for (const std::string& out : outputs) {
        SCOPED_TRACE(out);
        for (const std::string& args :
             {"export-ca " + ca + " " + out + " --force" + kCaPass,
              "create-user " + ca + " --bits 512 --cn Anna --force --out " + out + kUserPass +
                  kCaPass,
              "certify " + ca + " " + request_fixture() + " --force --out " + out + kCaPass}) {
            auto r = run_cli(args);
            EXPECT_EQ(1, r.status) << args;
            EXPECT_NE(std::string::npos,
                      r.err.find(" is the CA file, its database, its lock or one of their "
                                 "temporary files\n"))
                << r.err;
        }
        EXPECT_EQ(ca_bytes, testutil::read_file(ca));
        EXPECT_EQ(db_bytes, testutil::read_file(ca + ".db"));
    }
    EXPECT_TRUE(fs::is_symlink(dir.path("link-to-ca")));
    EXPECT_FALSE(fs::exists(ca + ".tmp"));
    EXPECT_EQ("", serialnr(ca));
}

// Where an output goes: "-" is standard output, an existing file needs --force, a
// link keeps being a link, a FIFO is written into, new files honour the umask.
TEST(CaSharing, OutputKinds) {
    TempDir dir;
    const std::string ca = make_ca(dir);

    auto r = run_cli("export-ca " + ca + " -" + kCaPass);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.out.find("Certificate:\n"));
    EXPECT_NE(std::string::npos, r.out.find("-----END CERTIFICATE-----\n"));

    const std::string out = dir.path("ca.crt");
    testutil::write_file(out, "keep me");
    r = run_cli("export-ca " + ca + " " + out + kCaPass);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(out + " already exists\n")) << r.err;
    EXPECT_EQ("keep me", testutil::read_file(out));
    EXPECT_EQ(0, run_cli("export-ca " + ca + " " + out + " --force" + kCaPass).status);
    EXPECT_TRUE(crt_cert(out));

    fs::create_symlink("target.crt", dir.path("link.crt"));  // dangling until written
    r = run_cli("certify " + ca + " " + request_fixture() + " --out " + dir.path("link.crt") +
                kCaPass);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir.path("link.crt")));
    EXPECT_TRUE(crt_cert(dir.path("target.crt")));

    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::string received;
    std::thread reader([&] { received = testutil::read_file(fifo); });
    r = run_cli("export-ca " + ca + " " + fifo + kCaPass);
    reader.join();
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, received.find("Certificate:\n"));
    EXPECT_TRUE(fs::is_fifo(fifo));

    ASSERT_EQ(0, shell("umask 077; " + kCli + " export-ca " + ca + " " + dir.path("private.crt") +
                       kCaPass));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
              fs::status(dir.path("private.crt")).permissions() & fs::perms::all);
    ASSERT_EQ(0, shell("umask 022; " + kCli + " export-ca " + ca + " " + dir.path("public.crt") +
                       kCaPass));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read,
              fs::status(dir.path("public.crt")).permissions() & fs::perms::all);

    // A directory is never replaced by a file.
    fs::create_directory(dir.path("adir"));
    r = run_cli("export-ca " + ca + " " + dir.path("adir") + " --force" + kCaPass);
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(fs::is_directory(dir.path("adir")));
}

// A CA opened through a link: its database is the real one's and the link stays.
TEST(CaSharing, ACaThroughALinkStaysALink) {
    TempDir dir;
    fs::create_directory(dir.path("real"));
    const std::string ca = make_ca(dir, "real/test.ca");
    const std::string link = dir.path("link.ca");
    fs::create_symlink("real/test.ca", link);
    auto r = run_cli("create-user " + link + " --bits 512 --cn Anna --out " +
                     dir.path("anna.telvo") + kUserPass + kCaPass);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(link + ".db"));
    EXPECT_EQ(1u, records(ca).size());
    EXPECT_EQ("1", serialnr(ca));
    // The duplicate check sees the real database.
    r = run_cli("create-user " + link + " --bits 512 --cn Anna --out " + dir.path("again.telvo") +
                kUserPass + kCaPass);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("duplicate username")) << r.err;
}

// A CA that has issued certificates and lost its database does not issue again until
// asked to start a new one; what does not need the database still works.
// A CA that has issued certificates is never given a new, empty database in place of
// its own: one that is missing, emptied or cut short stops issuing (and listing) until
// --new-database says so.
TEST(CaSharing, AMissingDatabaseStopsIssuing) {
    struct Case {
        const char* why;
        void (*damage)(const std::string& db);
        const char* line;  // after "certificate database <db>"
    };
    const Case cases[] = {
        {"missing", [](const std::string& db) { fs::remove(db); },
         " is missing, but the CA has issued certificates\n"},
        {"empty", [](const std::string& db) { fs::resize_file(db, 0); },
         " is empty, but the CA has issued certificates\n"},
        {"cut short", [](const std::string& db) { fs::resize_file(db, 4096); }, " is damaged\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const std::string ca = make_ca(dir);
        ASSERT_EQ(0, run_cli("certify " + ca + " " + request_fixture() + " --out " +
                             dir.path("a.crt") + kCaPass)
                         .status);
        c.damage(ca + ".db");
        const std::string damaged = fs::exists(ca + ".db") ? testutil::read_file(ca + ".db") : "";
        const std::string line = "certificate database " + ca + ".db" + c.line;
        for (const std::string& args : {"certify " + ca + " " + request_fixture() +
                                            " --cn B --out " + dir.path("b.crt") + kCaPass,
                                        "list " + ca + kCaPass}) {
            auto r = run_cli(args);
            EXPECT_EQ(1, r.status) << args;
            EXPECT_NE(std::string::npos, r.err.find(line)) << r.err;
        }
        EXPECT_FALSE(fs::exists(dir.path("b.crt")));
        EXPECT_EQ(damaged, fs::exists(ca + ".db") ? testutil::read_file(ca + ".db") : "");
        auto r = run_cli("export-ca " + ca + " -" + kCaPass);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(testutil::cli_lines("warning: " + line), r.err);
        if (std::string(c.why) == "cut short") continue;  // damaged: never taken for new
        r = run_cli("certify " + ca + " " + request_fixture() + " --cn B --new-database --out " +
                    dir.path("b.crt") + kCaPass);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(1u, records(ca).size());
    }

    TempDir dir;
    const std::string ca = make_ca(dir);
    // A database that is not one: the commands that need it name it.
    testutil::write_file(ca + ".db", "garbage");
    auto r = run_cli("list " + ca + kCaPass);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("certificate database " + ca + ".db is not a database\n"));
    r = run_cli("sessions " + ca + " list" + kCaPass);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(
        testutil::cli_lines("warning: certificate database " + ca + ".db is not a database\n"),
        r.err);
    EXPECT_EQ("garbage", testutil::read_file(ca + ".db"));
}

// Files planted at the temporary names by somebody else are never taken over; our
// own leftovers are cleared at the next open.
TEST(CaSharing, PlantedTemporaryFilesAreNeverAdopted) {
    TempDir dir;
    const std::string ca = make_ca(dir);
    const bool root = geteuid() == 0;
    std::vector<std::string> planted = {ca + ".tmp", ca + ".old", dir.path("anna.telvo.tmp")};
    // Files of another user at our own kind of name; only root can make them.
    if (root) {
        planted.push_back(ca + ".tmp.AAAAAAAAAAAA");
        planted.push_back(dir.path("anna.telvo.tmp.BBBBBBBBBBBB"));
    }
    for (const std::string& p : planted) {
        testutil::write_file(p, "planted");
        if (root) {
            ASSERT_EQ(0, chown(p.c_str(), 65534, 65534));
        }
    }
    const std::string ours = ca + ".tmp.OurLeftover1";
    testutil::write_file(ours, "left by a killed save");

    auto r = run_cli("create-user " + ca + " --bits 512 --cn Anna --out " + dir.path("anna.telvo") +
                     kUserPass + kCaPass);
    ASSERT_EQ(0, r.status) << r.err;
    struct stat info;
    for (const std::string& file : {ca, dir.path("anna.telvo")}) {
        ASSERT_EQ(0, ::stat(file.c_str(), &info));
        EXPECT_EQ(geteuid(), info.st_uid) << file;
        EXPECT_EQ(0600u, info.st_mode & 07777) << file;
    }
    for (const std::string& p : planted) {
        ASSERT_EQ(0, ::stat(p.c_str(), &info)) << p;
        EXPECT_EQ("planted", testutil::read_file(p)) << p;
        if (root) {
            EXPECT_EQ(65534u, info.st_uid);
        }
    }
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_TRUE(telvo_cert(dir.path("anna.telvo")));
}

// The private directory of an untitled CA that a killed new-ca left behind is removed
// by the next program that makes one; another live program's is not.
TEST(CaSharing, AbandonedUntitledDatabasesAreRemoved) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const fs::path base = fs::temp_directory_path();
    const fs::path abandoned = base / ("krandle-" + std::to_string(gone) + "-AbCdEf");
    const fs::path alive = base / ("krandle-" + std::to_string(getppid()) + "-GhIjKl");
    for (const fs::path& dir : {abandoned, alive}) {
        fs::create_directory(dir);
        testutil::write_file((dir / "tmp.db").string(), "");
    }
    CaDocument doc;
    ASSERT_EQ(1, ca_create(doc, "ca-password", "512", "/C=EE/CN=Untitled", "30", nullptr));
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(alive / "tmp.db"));
    fs::remove_all(alive);
}
