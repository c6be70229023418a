// The batch forms of krandle-cli certify and create-user, and the CSV reader of the
// users file.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "ca/database.h"
#include "cli/csv.h"
#include "cli_test_ca.h"
#include "commands/insert.h"
#include "store/conf.h"
#include "store/objects.h"
#include "store/secure_file.h"
#include "store/sessions.h"
#include "test_util.h"
#include "x509/dn.h"

namespace fs = std::filesystem;
using testutil::cli_lines;
using testutil::kCaPass;
using testutil::read_file;
using testutil::run_cli;
using testutil::TempDir;
using testutil::write_file;

namespace {

// The CA of the issuing tests, offering the sessions "web" (ticked) and "mail".
std::string make_ca(const TempDir& dir) {
    return testutil::make_cli_test_ca(dir, {"web", "mail"});
}

// A request for subject with a fresh 512-bit key, as PEM at path.
void write_request(const std::string& path, const std::string& subject) {
    ossl::PKeyPtr key = key_make(512, {});
    ASSERT_TRUE(key);
    ossl::X509NamePtr name = dn_parse(subject.c_str());
    ossl::X509ReqPtr request = request_build(key.get(), name.get());
    ASSERT_TRUE(request);
    ossl::BioPtr out(BIO_new_file(path.c_str(), "w"));
    ASSERT_TRUE(out && PEM_write_bio_X509_REQ(out.get(), request.get()));
}

// What the saved CA holds: "serialnr" and each record's subject by serial.
struct Saved {
    std::string serialnr;
    std::map<int32_t, std::string> subjects;
};

Saved saved(const std::string& ca) {
    CaDocument doc;
    Saved s;
    EXPECT_EQ(1, ca_read(doc, ca, "ca-password")) << sink_text(doc.errors());
    const char* v = CONF_value(doc.block().config.get(), "userdefaults", "serialnr");
    s.serialnr = v ? v : "";
    db_walk(doc.database(), [&](int32_t serial) {
        auto record = db_get(doc.database(), serial);
        EXPECT_TRUE(record);
        if (record)
            s.subjects[serial] = dn_oneline(X509_get_subject_name(record->certificate.get()));
        return 0;
    });
    return s;
}

ossl::X509Ptr read_pem_cert(const std::string& path) {
    ossl::BioPtr in(BIO_new_file(path.c_str(), "r"));
    return ossl::X509Ptr(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

int32_t serial_of(X509* cert) {
    return static_cast<int32_t>(ASN1_INTEGER_get(X509_get0_serialNumber(cert)));
}

// The certificate in a user's file opened with password; none when it does not open.
ossl::X509Ptr user_cert(const std::string& path, const std::string& password) {
    ErrorSink errors;
    ConfigPtr conf = secure_config_read(path, password.c_str(), "des3", "md5", &errors);
    return conf ? cert_get(conf.get(), "certificate") : nullptr;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

}  // namespace

// The requests of a directory, among them a duplicate of a recorded subject, a
// duplicate within the batch, a bad signature and a file that is missing.
TEST(CliBatch, CertifyManyRequests) {
    TempDir dir;
    std::string ca = make_ca(dir);
    fs::create_directory(dir.path("reqs"));
    fs::create_directory(dir.path("out"));
    auto req = [&](const std::string& name) { return dir.path("reqs/" + name); };
    write_request(req("zed.req"), "/C=EE/CN=Zed");
    ASSERT_EQ(0, run_cli("certify " + ca + " " + req("zed.req") + " --out " + dir.path("zed.crt") +
                         " --org Batch" + kCaPass)
                     .status);
    write_request(req("anna.req"), "/C=EE/CN=Anna");
    write_request(req("bert.req"), "/C=EE/CN=Bert");
    write_request(req("anna-again.req"), "/C=EE/CN=Anna");
    write_request(req("cleo"), "/C=EE/CN=Cleo");
    fs::copy_file(testutil::fixture("requests/badsig.req"), req("badsig.req"));
    const std::string before = read_file(ca);

    auto r = run_cli("certify " + ca + " " + req("anna.req") + " " + req("badsig.req") + " " +
                     req("zed.req") + " " + req("bert.req") + " " + req("anna-again.req") + " " +
                     req("missing.req") + " " + req("cleo") + " --out-dir " + dir.path("out") +
                     " --org Batch" + kCaPass);
    r.err = testutil::cli_unprefixed(r.err);
    EXPECT_EQ(1, r.status);
    // The good ones, in order, with consecutive serials after the recorded one.
    EXPECT_EQ("certificate 1 for /C=EE/O=Batch/CN=Anna written to " + dir.path("out/anna.crt") +
                  "\n"
                  "certificate 2 for /C=EE/O=Batch/CN=Bert written to " +
                  dir.path("out/bert.crt") +
                  "\n"
                  "certificate 3 for /C=EE/O=Batch/CN=Cleo written to " +
                  dir.path("out/cleo.crt") + "\n",
              r.out);
    // One line for each refused request, with its reasons, then the count.
    std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(5u, err.size()) << r.err;
    EXPECT_EQ(
        0u, err[0].rfind(req("badsig.req") + ": Signature did not match the certificate request.; "
                                             "problems with certificate request; error:",
                         0))
        << err[0];
    EXPECT_NE(r.err.find(req("zed.req") +
                         ": duplicate username. user \"/C=EE/O=Batch/CN=Zed\" already has "
                         "certificate 0\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(req("anna-again.req") +
                         ": duplicate username. user \"/C=EE/O=Batch/CN=Anna\" already has "
                         "certificate 1\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(req("missing.req") + ": Error reading certificate request in " +
                         req("missing.req") + "; problems with certificate request; error:"),
              std::string::npos)
        << r.err;
    EXPECT_NE(err[3].find("No such file or directory"), std::string::npos) << err[3];
    EXPECT_EQ("3 certificates issued, 4 refused", err.back());

    // Each good one is recorded once, verifies against the CA, and nothing else was made.
    ASSERT_EQ(0, run_cli("export-ca " + ca + " " + dir.path("ca.crt") + kCaPass).status);
    std::set<std::string> written;
    for (const auto& entry : fs::directory_iterator(dir.path("out")))
        written.insert(entry.path().filename().string());
    EXPECT_EQ((std::set<std::string>{"anna.crt", "bert.crt", "cleo.crt"}), written);
    for (const char* name : {"anna.crt", "bert.crt", "cleo.crt"}) {
        std::string cmd = "openssl verify -auth_level 0 -CAfile " + dir.path("ca.crt") + " " +
                          dir.path(std::string("out/") + name) + " >/dev/null 2>&1";
        EXPECT_EQ(0, std::system(cmd.c_str())) << name;
    }
    Saved s = saved(ca);
    EXPECT_EQ("4", s.serialnr);
    EXPECT_EQ((std::map<int32_t, std::string>{{0, "/C=EE/O=Batch/CN=Zed"},
                                              {1, "/C=EE/O=Batch/CN=Anna"},
                                              {2, "/C=EE/O=Batch/CN=Bert"},
                                              {3, "/C=EE/O=Batch/CN=Cleo"}}),
              s.subjects);
    EXPECT_EQ(3, serial_of(read_pem_cert(dir.path("out/cleo.crt")).get()));
    EXPECT_NE(before, read_file(ca));
}

// Where the certificates go: two requests of one name, an existing file without and
// with --force, and an output directory that is not there. A run that issues nothing
// leaves the CA file as it was.
TEST(CliBatch, CertifyOutputs) {
    TempDir dir;
    std::string ca = make_ca(dir);
    fs::create_directories(dir.path("a"));
    fs::create_directories(dir.path("b"));
    fs::create_directories(dir.path("out"));
    write_request(dir.path("a/user.req"), "/C=EE/CN=First");
    write_request(dir.path("b/user.req"), "/C=EE/CN=Second");
    write_request(dir.path("a/kept.req"), "/C=EE/CN=Kept");
    write_file(dir.path("out/kept.crt"), "not ours");
    const std::string before = read_file(ca);

    auto r = run_cli("certify " + ca + " " + dir.path("a/kept.req") + " --out-dir " +
                     dir.path("out") + " --quiet" + kCaPass);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(r.err.find(dir.path("out/kept.crt") + " already exists"), std::string::npos) << r.err;
    EXPECT_EQ("not ours", read_file(dir.path("out/kept.crt")));
    EXPECT_EQ(before, read_file(ca));

    r = run_cli("certify " + ca + " " + dir.path("a/user.req") + " " + dir.path("b/user.req") +
                " " + dir.path("a/kept.req") + " --out-dir " + dir.path("out") + " --force" +
                kCaPass);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(r.err.find(dir.path("b/user.req") + ": " + dir.path("out/user.crt") +
                         " is written by an earlier request"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(0, serial_of(read_pem_cert(dir.path("out/user.crt")).get()));
    EXPECT_EQ(1, serial_of(read_pem_cert(dir.path("out/kept.crt")).get()));
    EXPECT_EQ(2u, saved(ca).subjects.size());

    r = run_cli("certify " + ca + " " + dir.path("b/user.req") + " --out-dir " +
                dir.path("nowhere") + kCaPass);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        cli_lines("output directory " + dir.path("nowhere") + ": No such file or directory\n"),
        r.err);

    // A directory stands for its .req files, in the order of their names.
    fs::create_directories(dir.path("c/sub.req"));
    fs::create_directories(dir.path("c-out"));
    write_request(dir.path("c/y.req"), "/C=EE/CN=Yves");
    write_request(dir.path("c/x.req"), "/C=EE/CN=Xena");
    write_file(dir.path("c/notes.txt"), "not a request");
    r = run_cli("certify " + ca + " " + dir.path("c") + " --out-dir " + dir.path("c-out") +
                kCaPass);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("certificate 2 for /C=EE/O=Default Firm/CN=Xena written to " +
                  dir.path("c-out/x.crt") +
                  "\ncertificate 3 for /C=EE/O=Default Firm/CN=Yves written to " +
                  dir.path("c-out/y.crt") + "\n",
              r.out);

    // The batch options belong together.
    EXPECT_EQ(2, run_cli("certify " + ca + " " + dir.path("a/user.req") + " " +
                         dir.path("b/user.req") + " --out x.crt" + kCaPass)
                     .status);
    EXPECT_EQ(2, run_cli("certify " + ca + " " + dir.path("a/user.req") + " --out-dir " +
                         dir.path("out") + " --subject /C=EE/CN=X" + kCaPass)
                     .status);
}

// Rows that take the defaults, rows with their own password and without one, quoted
// fields and CR LF line ends, and rows that break a page's rule or name a session the
// CA does not offer: those are reported with their line and cost no key (the one with
// 16384 bits would take minutes to make).
TEST(CliBatch, CreateUsersFromCsv) {
    TempDir dir;
    std::string ca = make_ca(dir);
    fs::create_directory(dir.path("out"));
    write_file(dir.path("users.csv"),
               "\xEF\xBB\xBF"
               "common,Password,unit,days,sessions,file,bits\r\n"
               "Anna,anna-password,,,,,\r\n"
               "Bert,,Sales,3,mail; web,,\r\n"
               "\"Smith, Cleo\",\"pass,\"\"word\",,,,cleo.telvo,\r\n"
               "Dora,short,,,,,\r\n"
               "\r\n"
               "Huge,short,,,,huge.telvo,16384\r\n"
               "Emil,,,0,,,\r\n"
               "Fred,,,,nosuch,,\r\n"
               "Gus,,,,,,\r\n");

    auto r = run_cli("create-user " + ca + " --batch " + dir.path("users.csv") + " --out-dir " +
                     dir.path("out") + kCaPass);
    r.err = testutil::cli_unprefixed(r.err);
    EXPECT_EQ(1, r.status);
    const std::string out = dir.path("out/");
    EXPECT_EQ("certificate 0 for /C=EE/O=Default Firm/CN=Anna written to " + out +
                  "Anna.telvo\n"
                  "certificate 1 for /C=EE/O=Default Firm/OU=Sales/CN=Bert written to " +
                  out +
                  "Bert.telvo\n"
                  "certificate 2 for /C=EE/O=Default Firm/CN=Smith, Cleo written to " +
                  out +
                  "cleo.telvo\n"
                  "certificate 3 for /C=EE/O=Default Firm/CN=Gus written to " +
                  out + "Gus.telvo\n",
              r.out);
    const std::string csv_name = dir.path("users.csv");
    EXPECT_EQ(csv_name + " line 5: Password is too short\n" + csv_name +
                  " line 7: Password is too short\n" + csv_name +
                  " line 8: Certificate validity must be positive integer\n" + csv_name +
                  " line 9: no session \"nosuch\"\n"
                  "4 users created, 4 refused\n",
              r.err);

    // Each file opens with its password; the made-up ones are in passwords.csv, which
    // only its owner may read.
    ASSERT_TRUE(user_cert(out + "Anna.telvo", "anna-password"));
    ASSERT_TRUE(user_cert(out + "cleo.telvo", "pass,\"word"));
    struct stat info;
    ASSERT_EQ(0, ::stat((out + "passwords.csv").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    CsvParse passwords = csv_parse(read_file(out + "passwords.csv"));
    ASSERT_FALSE(passwords.error);
    ASSERT_EQ(3u, passwords.records.size());
    EXPECT_EQ((std::vector<std::string>{"file", "password"}), passwords.records[0].fields);
    EXPECT_EQ("Bert.telvo", passwords.records[1].fields[0]);
    EXPECT_EQ("Gus.telvo", passwords.records[2].fields[0]);
    for (size_t i = 1; i < 3; ++i) {
        const std::string& password = passwords.records[i].fields[1];
        EXPECT_EQ(16u, password.size());
        auto cat =
            run_cli("cat " + out + passwords.records[i].fields[0] + " --pass pass:" + password);
        EXPECT_EQ(0, cat.status) << cat.err;
        EXPECT_NE(cat.out.find("[ certs ]"), std::string::npos);
    }
    EXPECT_NE(passwords.records[1].fields[1], passwords.records[2].fields[1]);

    // Bert's row: its validity and both named sessions; Anna's: the defaults.
    ErrorSink errors;
    ConfigPtr bert = secure_config_read(out + "Bert.telvo", passwords.records[1].fields[1].c_str(),
                                        "des3", "md5", &errors);
    ASSERT_TRUE(bert);
    NameList bert_sessions = session_names(bert.get());
    std::sort(bert_sessions.begin(), bert_sessions.end());
    EXPECT_EQ((NameList{"mail", "web"}), bert_sessions);
    ossl::X509Ptr bert_cert = cert_get(bert.get(), "certificate");
    int days = 0, secs = 0;
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(bert_cert.get()),
                   X509_get0_notAfter(bert_cert.get()));
    EXPECT_EQ(3, days);
    ErrorSink anna_errors;
    ConfigPtr anna =
        secure_config_read(out + "Anna.telvo", "anna-password", "des3", "md5", &anna_errors);
    EXPECT_EQ((NameList{"web"}), session_names(anna.get()));

    Saved s = saved(ca);
    EXPECT_EQ("4", s.serialnr);
    EXPECT_EQ(4u, s.subjects.size());
    EXPECT_FALSE(fs::exists(out + "huge.telvo"));
}

namespace {

// Starts krandle-cli with args (a vector, no shell), its stdout to a pipe and its stderr
// to a file; the pid, and the read end in *out.
pid_t start_cli(const std::vector<std::string>& args, int* out, const std::string& err_path) {
    int pipe_fds[2];
    EXPECT_EQ(0, ::pipe(pipe_fds));
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        FILE* err = std::fopen(err_path.c_str(), "w");
        if (err) ::dup2(fileno(err), STDERR_FILENO);
        std::vector<char*> argv;
        std::string cli = KRANDLE_CLI;
        argv.push_back(cli.data());
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(cli.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    *out = pipe_fds[0];
    return pid;
}

// Reads from fd until `lines` lines have come; what was read.
std::string read_lines(int fd, int lines) {
    std::string text;
    char c;
    while (lines > 0 && ::read(fd, &c, 1) == 1) {
        text += c;
        if (c == '\n') --lines;
    }
    return text;
}

}  // namespace

// A batch killed in the middle leaves a CA that opens, whose records are exactly the
// users whose files were completed and whose "serialnr" follows them. SIGTERM lets it
// save; after SIGKILL the CA file is behind its database, and opening it catches up.
TEST(CliBatch, CreateUsersKilledMidway) {
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        std::string ca = make_ca(dir);
        fs::create_directory(dir.path("out"));
        std::string csv = "common\n";
        for (int i = 0; i < 40; ++i) csv += "User " + std::to_string(i) + "\n";
        write_file(dir.path("users.csv"), csv);
        int out = -1;
        pid_t pid = start_cli({"create-user", ca, "--batch", dir.path("users.csv"), "--out-dir",
                               dir.path("out"), "--bits", "1536", "--pass", "pass:ca-password"},
                              &out, dir.path("stderr"));
        std::string done = read_lines(out, 3);
        ASSERT_EQ(3, std::count(done.begin(), done.end(), '\n')) << read_file(dir.path("stderr"));
        ::kill(pid, signal);
        done += read_lines(out, 1000);
        ::close(out);
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        if (signal == SIGTERM) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(128 + SIGTERM, WEXITSTATUS(status));
        } else {
            ASSERT_TRUE(WIFSIGNALED(status));
        }

        // The completed files, their passwords, and the records agree.
        CsvParse passwords = csv_parse(read_file(dir.path("out/passwords.csv")));
        std::map<int32_t, std::string> files;
        for (size_t i = 1; i < passwords.records.size(); ++i) {
            const auto& fields = passwords.records[i].fields;
            if (!fs::exists(dir.path("out/" + fields[0]))) continue;  // its user never came
            ossl::X509Ptr cert = user_cert(dir.path("out/" + fields[0]), fields[1]);
            ASSERT_TRUE(cert) << fields[0];
            files[serial_of(cert.get())] = dn_oneline(X509_get_subject_name(cert.get()));
        }
        size_t telvo_files = 0;
        for (const auto& entry : fs::directory_iterator(dir.path("out")))
            telvo_files += entry.path().extension() == ".telvo";
        EXPECT_EQ(files.size(), telvo_files);
        EXPECT_GE(files.size(), 3u);
        EXPECT_LT(files.size(), 40u);

        Saved s = saved(ca);
        if (signal == SIGTERM) {
            EXPECT_EQ(files, s.subjects);
            EXPECT_EQ(std::to_string(files.rbegin()->first + 1), s.serialnr);
            EXPECT_EQ(files.size(), lines_of(done).size());
        } else {
            // The record of a user whose file was about to appear may be there too.
            for (const auto& [serial, subject] : files) EXPECT_EQ(subject, s.subjects[serial]);
            EXPECT_LE(s.subjects.size(), files.size() + 1);
            EXPECT_EQ(std::to_string(s.subjects.rbegin()->first + 1), s.serialnr);
        }
        auto r = run_cli("create-user " + ca + " --out " + dir.path("next.telvo") +
                         " --user-pass pass:next-password --cn Next --pass pass:ca-password");
        ASSERT_EQ(0, r.status) << r.err;
        ossl::X509Ptr next = user_cert(dir.path("next.telvo"), "next-password");
        EXPECT_EQ(0u, s.subjects.count(serial_of(next.get())));
    }
}

// What stops a users file before anything is made, and what stops only its row.
TEST(CliBatch, CreateUsersFileProblems) {
    TempDir dir;
    std::string ca = make_ca(dir);
    fs::create_directory(dir.path("out"));
    const std::string before = read_file(ca);
    struct Case {
        const char* csv;
        const char* error;
    } cases[] = {
        {"common,surname\nAnna,X\n",
         " line 1: unknown column \"surname\" (the columns are country, state, locality, "
         "organization, unit, common, mail, days, bits, sessions, password, file)\n"},
        {"common,Common\nAnna,Anna\n", " line 1: the column \"common\" is named twice\n"},
        {"common\n\"Anna\n", " line 2: a quoted field does not end\n"},
        {"", ": no header row\n"},
    };
    for (const Case& c : cases) {
        write_file(dir.path("users.csv"), c.csv);
        auto r = run_cli("create-user " + ca + " --batch " + dir.path("users.csv") + " --out-dir " +
                         dir.path("out") + kCaPass);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(cli_lines(dir.path("users.csv") + c.error), r.err);
    }
    EXPECT_EQ(before, read_file(ca));

    // A row's field count, a file name with a directory, a file written twice; an
    // existing passwords file is added to, and only its owner may read it then.
    const std::string earlier = "file,password\nold.telvo,OldPassword1\n";
    write_file(dir.path("out/passwords.csv"), earlier);
    ASSERT_EQ(0, ::chmod(dir.path("out/passwords.csv").c_str(), 0644));
    write_file(dir.path("users.csv"),
               "common,file,password\nAnna,../anna.telvo,anna-password\nBert\n"
               "Cleo,same.telvo,cleo-password\nDora,same.telvo,dora-password\nEmil,,\n"
               "Gone,,\n");
    // Gone's file is a link into a directory that is not there: it fails once its
    // password line was written, and the line goes again.
    fs::create_symlink(dir.path("out/missing/gone.telvo"), dir.path("out/Gone.telvo"));
    auto r = run_cli("create-user " + ca + " --batch " + dir.path("users.csv") + " --out-dir " +
                     dir.path("out") + kCaPass);
    r.err = testutil::cli_unprefixed(r.err);
    EXPECT_EQ(1, r.status);
    const std::string at = dir.path("users.csv") + " line ";
    EXPECT_EQ(
        at + "2: the file \"../anna.telvo\" is not a plain file name in the output directory\n" +
            at + "3: 1 fields where the header names 3\n" + at +
            "5: the file \"same.telvo\" is written for line 4 too\n" + at +
            "7: cannot create a file in " + dir.path("out/missing") +
            ": No such file or directory; unable to save configuration file\n"
            "2 users created, 4 refused\n",
        r.err);
    const std::string passwords = read_file(dir.path("out/passwords.csv"));
    EXPECT_EQ(0u, passwords.rfind(earlier + "Emil.telvo,", 0)) << passwords;
    EXPECT_EQ(earlier.size() + 11 + 16 + 1, passwords.size());
    struct stat info;
    ASSERT_EQ(0, ::stat(dir.path("out/passwords.csv").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_TRUE(user_cert(dir.path("out/Emil.telvo"), passwords.substr(earlier.size() + 11, 16)));
}

// A file name that a spreadsheet would run as a formula when it opens passwords.csv,
// and a name that is not UTF-8, are refused with their line; a name made from a
// common name never starts a formula.
TEST(CliBatch, CreateUsersRefusesFormulasAndNamesThatAreNotUtf8) {
    TempDir dir;
    std::string ca = make_ca(dir);
    fs::create_directory(dir.path("out"));
    write_file(dir.path("users.csv"),
               "common,unit,file\n"
               "Anna,,\"=HYPERLINK(\"\"x\"\")\"\n"
               "Bert,,+cmd.telvo\n"
               "Cleo,,-rf.telvo\n"
               "Dora,,@sum.telvo\n"
               "J\xfcrgen,,\n"
               "Emil,Sal\xe9s,emil.telvo\n"
               "@Gus,,\n");
    auto r = run_cli("create-user " + ca + " --batch " + dir.path("users.csv") + " --out-dir " +
                     dir.path("out") + kCaPass);
    r.err = testutil::cli_unprefixed(r.err);
    EXPECT_EQ(1, r.status);
    const std::string at = dir.path("users.csv") + " line ";
    auto formula = [](const std::string& file) {
        return "the file \"" + file + "\" begins with \"" + file.front() +
               "\", which a spreadsheet takes for a formula in passwords.csv\n";
    };
    EXPECT_EQ(at + "2: " + formula("=HYPERLINK(\"x\")") + at + "3: " + formula("+cmd.telvo") + at +
                  "4: " + formula("-rf.telvo") + at + "5: " + formula("@sum.telvo") + at +
                  "6: the common name (CN) is not valid UTF-8\n" + at +
                  "7: the unit (OU) is not valid UTF-8\n"
                  "1 users created, 6 refused\n",
              r.err);
    EXPECT_EQ("certificate 0 for /C=EE/O=Default Firm/CN=@Gus written to " +
                  dir.path("out/_Gus.telvo") + "\n",
              r.out);
    CsvParse passwords = csv_parse(read_file(dir.path("out/passwords.csv")));
    ASSERT_EQ(2u, passwords.records.size());
    EXPECT_EQ("_Gus.telvo", passwords.records[1].fields[0]);
    EXPECT_EQ(2, std::distance(fs::directory_iterator(dir.path("out")), fs::directory_iterator()))
        << "passwords.csv, _Gus.telvo and nothing else";
}

// On a terminal the progress bar stays on standard error's last line and the report
// lines pass above it; --quiet leaves only the failures.
TEST(CliBatch, ProgressOnATerminal) {
    TempDir dir;
    std::string ca = make_ca(dir);
    fs::create_directory(dir.path("out"));
    write_file(dir.path("users.csv"), "common,password\nAnna,anna-password\nBert,short\n");
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        int terminal = -1;
        pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("TERM", "xterm", 1);
            const std::string out = dir.path(quiet ? "quiet.out" : "bar.out");
            const std::string cli = KRANDLE_CLI;
            std::string name = quiet ? "q" : "b";
            std::string users = dir.path("users.csv");
            std::string out_dir = dir.path("out/" + name);
            fs::create_directory(out_dir);
            FILE* stdout_file = std::fopen(out.c_str(), "w");
            ::dup2(fileno(stdout_file), STDOUT_FILENO);
            std::vector<const char*> argv = {cli.c_str(),     "create-user", ca.c_str(),
                                             "--batch",       users.c_str(), "--out-dir",
                                             out_dir.c_str(), "--pass",      "pass:ca-password"};
            if (quiet) argv.push_back("--quiet");
            argv.push_back(nullptr);
            ::execv(cli.c_str(), const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        std::string screen;
        char buffer[512];
        for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
            screen.append(buffer, n);
        ::close(terminal);
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        EXPECT_EQ(1, WEXITSTATUS(status));
        const std::string report = read_file(dir.path(quiet ? "quiet.out" : "bar.out"));
        EXPECT_NE(screen.find(dir.path("users.csv") + " line 3: Password is too short"),
                  std::string::npos)
            << screen;
        if (quiet) {
            EXPECT_EQ("", report);
            EXPECT_EQ(std::string::npos, screen.find("[#")) << screen;
            EXPECT_EQ(std::string::npos, screen.find("users created")) << screen;
        } else {
            EXPECT_NE(report.find("for /C=EE/O=Default Firm/CN=Anna written to"),
                      std::string::npos);
            // The bar: done of total, redrawn in place, full at the end.
            EXPECT_NE(screen.find("\r\033[K[----------------------------------------] 0/2"),
                      std::string::npos)
                << screen;
            EXPECT_NE(screen.find("[########################################] 2/2 (1 failed)"),
                      std::string::npos)
                << screen;
            EXPECT_NE(screen.find("\r\033[Kkrandle-cli: 1 users created, 1 refused"),
                      std::string::npos)
                << screen;
        }
    }
}

TEST(Csv, Records) {
    struct Case {
        const char* text;
        std::vector<std::vector<std::string>> fields;
        std::vector<int> lines;
    } cases[] = {
        {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}, {1, 2}},
        {"a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}, {1, 2}},
        {"\xEF\xBB\xBF"
         "a\n\n\nb\n",
         {{"a"}, {"b"}},
         {1, 4}},
        {"\"x,\"\"y\"\"\nz\",2\nnext\n", {{"x,\"y\"\nz", "2"}, {"next"}}, {1, 3}},
        {",\n", {{"", ""}}, {1}},
        {"a\rb,c\r\n", {{"a\rb", "c"}}, {1}},
        {"\"q\"\r", {{"q"}}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CsvParse parsed = csv_parse(c.text);
        ASSERT_FALSE(parsed.error) << parsed.error->message;
        ASSERT_EQ(c.fields.size(), parsed.records.size());
        for (size_t i = 0; i < c.fields.size(); ++i) {
            EXPECT_EQ(c.fields[i], parsed.records[i].fields);
            EXPECT_EQ(c.lines[i], parsed.records[i].line);
        }
    }
}

TEST(Csv, Errors) {
    struct Case {
        std::string text;
        int line;
        const char* message;
    } cases[] = {
        {"a\nb\"c\n", 2, "a quote inside a field that is not quoted"},
        {"a\n\"b\"c\n", 2, "text after a closing quote"},
        {"a\n\n\"b\nc", 3, "a quoted field does not end"},
        {std::string("a\nb\0c\n", 6), 2, "the text holds a zero byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CsvParse parsed = csv_parse(c.text);
        ASSERT_TRUE(parsed.error);
        EXPECT_EQ(c.line, parsed.error->line);
        EXPECT_EQ(c.message, parsed.error->message);
        EXPECT_TRUE(parsed.records.empty());
    }
}
