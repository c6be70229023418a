// create-user --batch run again after a run that was stopped: what the stopped run
// left (whole and partial temporary files, lines of the passwords file) is completed,
// reused or cleared, and each user is delivered once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "ca/database.h"
#include "cli/csv.h"
#include "cli_test_ca.h"
#include "store/objects.h"
#include "store/secure_file.h"
#include "test_util.h"
#include "x509/dn.h"

namespace fs = std::filesystem;
using testutil::kCaPass;
using testutil::read_file;
using testutil::run_cli;
using testutil::TempDir;
using testutil::write_file;

namespace {

// The subjects recorded in the saved CA's database, by serial.
std::map<int32_t, std::string> recorded(const std::string& ca) {
    CaDocument doc;
    std::map<int32_t, std::string> subjects;
    EXPECT_EQ(1, ca_read(doc, ca, "ca-password")) << sink_text(doc.errors());
    db_walk(doc.database(), [&](int32_t serial) {
        if (auto record = db_get(doc.database(), serial))
            subjects[serial] = dn_oneline(X509_get_subject_name(record->certificate.get()));
        return 0;
    });
    return subjects;
}

// The serial of the certificate in a user's file opened with password; -1 when it
// does not open.
int32_t file_serial(const std::string& path, const std::string& password) {
    ErrorSink errors;
    ConfigPtr conf = secure_config_read(path, password.c_str(), "des3", "md5", &errors);
    ossl::X509Ptr cert = conf ? cert_get(conf.get(), "certificate") : nullptr;
    return cert ? static_cast<int32_t>(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get()))) : -1;
}

// The lines of passwords.csv after its header, as file -> passwords (every line kept).
std::multimap<std::string, std::string> password_lines(const std::string& path) {
    CsvParse parsed = csv_parse(read_file(path));
    EXPECT_FALSE(parsed.error);
    std::multimap<std::string, std::string> lines;
    EXPECT_FALSE(parsed.records.empty());
    for (size_t i = 1; i < parsed.records.size(); ++i) {
        EXPECT_EQ(2u, parsed.records[i].fields.size());
        lines.emplace(parsed.records[i].fields.at(0), parsed.records[i].fields.at(1));
    }
    return lines;
}

std::vector<std::string> temporaries_in(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find(".tmp.") != std::string::npos)
            found.push_back(entry.path().filename().string());
    return found;
}

}  // namespace

// The states a stopped run leaves, made by hand from a finished one: a recorded user
// whose file lies whole under a temporary name (row password and made-up one), one
// whose temporary file is cut short, users that were done, a passwords line whose user
// was never recorded, a second line for a file, and an empty temporary file of a user
// never recorded. A third run changes nothing more.
TEST(CliBatchRerun, CompletesWhatAStoppedRunLeft) {
    TempDir dir;
    const std::string ca = testutil::make_cli_test_ca(dir);
    const std::string out = dir.path("out/");
    fs::create_directory(out);
    const std::string csv = dir.path("users.csv");
    write_file(csv,
               "common,password\nAnna,anna-password\nBert,\nCleo,\nDora,dora-password\nEmil,\n");
    const std::string run = "create-user " + ca + " --batch " + csv + " --out-dir " + out + kCaPass;
    auto r = run_cli(run);
    ASSERT_EQ(0, r.status) << r.err;
    std::multimap<std::string, std::string> first = password_lines(out + "passwords.csv");
    ASSERT_EQ(3u, first.size());
    const std::string bert = first.find("Bert.telvo")->second;
    const std::string emil = first.find("Emil.telvo")->second;

    fs::rename(out + "Anna.telvo", out + "Anna.telvo.tmp.AAAAAAAAAAAA");
    fs::rename(out + "Bert.telvo", out + "Bert.telvo.tmp.BBBBBBBBBBBB");
    const std::string cleo = read_file(out + "Cleo.telvo");
    write_file(out + "Cleo.telvo.tmp.CCCCCCCCCCCC", cleo.substr(0, cleo.size() - 8));
    fs::remove(out + "Cleo.telvo");
    write_file(out + "Gus.telvo.tmp.GGGGGGGGGGGG", "");
    write_file(out + "passwords.csv", read_file(out + "passwords.csv") +
                                          "Emil.telvo,WrongPassword123\n"
                                          "old.telvo,OldPassword1\n"
                                          "Fred.telvo,FredPassword1234\n");
    write_file(csv, read_file(csv) + "Fred,\nGus,gus-password\n");

    r = run_cli(run);
    r.err = testutil::cli_unprefixed(r.err);
    EXPECT_EQ(1, r.status);
    const std::string firm = "/C=EE/O=Default Firm/CN=";
    EXPECT_EQ("certificate 0 for " + firm + "Anna written to " + out +
                  "Anna.telvo, completed from an interrupted run\n"
                  "certificate 1 for " +
                  firm + "Bert written to " + out +
                  "Bert.telvo, completed from an interrupted run\n"
                  "certificate 3 for " +
                  firm + "Dora written to " + out +
                  "Dora.telvo by an earlier run\n"
                  "certificate 4 for " +
                  firm + "Emil written to " + out +
                  "Emil.telvo by an earlier run\n"
                  "certificate 5 for " +
                  firm + "Fred written to " + out +
                  "Fred.telvo\n"
                  "certificate 6 for " +
                  firm + "Gus written to " + out + "Gus.telvo\n",
              r.out);
    EXPECT_EQ(csv + " line 4: user \"" + firm +
                  "Cleo\" is recorded as certificate 2, but the "
                  "run that issued it was stopped before its file was complete, and its key is "
                  "lost: `krandle-cli view " +
                  ca +
                  " 2` shows the certificate, which cannot be "
                  "revoked yet; the user can be created again under another name\n"
                  "4 users created, 2 created before, 1 refused\n",
              r.err);

    // One line per delivered file of both runs, each opening its file; the line of a
    // file that is in no row stays; Cleo's goes with her file.
    const std::multimap<std::string, std::string> lines = password_lines(out + "passwords.csv");
    EXPECT_EQ((std::multimap<std::string, std::string>{{"Bert.telvo", bert},
                                                       {"Emil.telvo", emil},
                                                       {"Fred.telvo", "FredPassword1234"},
                                                       {"old.telvo", "OldPassword1"}}),
              lines);
    EXPECT_EQ(0, file_serial(out + "Anna.telvo", "anna-password"));
    EXPECT_EQ(1, file_serial(out + "Bert.telvo", bert));
    EXPECT_EQ(4, file_serial(out + "Emil.telvo", emil));
    EXPECT_EQ(5, file_serial(out + "Fred.telvo", "FredPassword1234"));
    EXPECT_EQ(6, file_serial(out + "Gus.telvo", "gus-password"));
    EXPECT_FALSE(fs::exists(out + "Cleo.telvo"));
    EXPECT_EQ(std::vector<std::string>{}, temporaries_in(out));
    struct stat info;
    ASSERT_EQ(0, ::stat((out + "passwords.csv").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777);
    const std::map<int32_t, std::string> subjects = recorded(ca);
    EXPECT_EQ(7u, subjects.size());
    std::set<std::string> distinct;
    for (const auto& [serial, subject] : subjects) distinct.insert(subject);
    EXPECT_EQ(subjects.size(), distinct.size());

    // Once more: everything is there already; Cleo's file is missing, without a trace.
    const std::string passwords_before = read_file(out + "passwords.csv");
    r = run_cli(run);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(r.err.find(csv + " line 4: duplicate username. user \"" + firm +
                         "Cleo\" already has certificate 2; its file " + out +
                         "Cleo.telvo is not there\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("0 users created, 6 created before, 1 refused\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(passwords_before, read_file(out + "passwords.csv"));
    EXPECT_EQ(7u, recorded(ca).size());
}

namespace {

// A temporary file in dir: any (at_least 0) or one that holds at_least bytes.
bool temporary_seen(const std::string& dir, off_t at_least) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        if (entry.path().filename().string().find(".tmp.") == std::string::npos) continue;
        struct stat info;
        if (::stat(entry.path().c_str(), &info) == 0 && info.st_size >= at_least) return true;
    }
    return false;
}

}  // namespace

// Real kills: a batch is killed (SIGKILL) at moments that vary from trial to trial,
// often while a user's file lies under its temporary name, and run again with the same
// file. Every row's user is then delivered once, or (the kill fell between its record
// and the end of its file's bytes) reported as recorded without a file; the passwords
// file has one line per delivered file, each opening it; nothing temporary is left;
// each subject is recorded once.
TEST(CliBatchRerun, KilledRunsRunAgain) {
    constexpr int kRows = 16;
    int completed_from_temporary = 0;
    size_t lost = 0;
    for (int trial = 0; trial < 10; ++trial) {
        SCOPED_TRACE(trial);
        TempDir dir;
        const std::string ca = testutil::make_cli_test_ca(dir);
        const std::string out = dir.path("out/");
        fs::create_directory(out);
        std::string text = "common,password\n";
        for (int i = 0; i < kRows; ++i)
            text += "User" + std::to_string(i) + "," +
                    (i % 2 ? "password-" + std::to_string(i) : "") + "\n";
        const std::string csv = dir.path("users.csv");
        write_file(csv, text);

        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::FILE* sink = std::fopen("/dev/null", "w");
            ::dup2(fileno(sink), STDOUT_FILENO);
            ::dup2(fileno(sink), STDERR_FILENO);
            ::execl(KRANDLE_CLI, KRANDLE_CLI, "create-user", ca.c_str(), "--batch", csv.c_str(),
                    "--out-dir", out.c_str(), "--bits", "512", "--pass", "pass:ca-password",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The moment: the n-th sight of a temporary file (trials 0-4), or of one with
        // bytes in it (5-9), which are written only after the user is recorded.
        const off_t at_least = trial < 5 ? 0 : 1;
        int sightings = 1 + trial % 5 * 3, status = 0;
        bool ended = false;
        while (!ended && sightings > 0) {
            if (temporary_seen(out, at_least)) --sightings;
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        }

        // The users whose file the kill left whole under a temporary name: none of them
        // may be lost.
        std::set<std::string> whole;
        const std::multimap<std::string, std::string> left = password_lines(out + "passwords.csv");
        for (const std::string& name : temporaries_in(out)) {
            const std::string user = name.substr(0, name.find(".telvo.tmp."));
            const int i = std::stoi(user.substr(4));
            std::vector<std::string> passwords;
            if (i % 2) passwords.push_back("password-" + std::to_string(i));
            auto [from, to] = left.equal_range(user + ".telvo");
            for (auto line = from; line != to; ++line) passwords.push_back(line->second);
            for (const std::string& password : passwords)
                if (file_serial(out + name, password) >= 0) whole.insert(user);
        }

        auto r = run_cli("create-user " + ca + " --batch " + csv + " --out-dir " + out +
                         " --bits 512" + kCaPass);
        ASSERT_NE(r.err.find(" refused\n"), std::string::npos) << r.err;
        for (size_t at = 0;
             (at = r.out.find("completed from an interrupted run", at)) != std::string::npos; ++at)
            ++completed_from_temporary;
        const std::map<int32_t, std::string> subjects = recorded(ca);
        std::map<std::string, int32_t> serial_of;
        for (const auto& [serial, subject] : subjects) {
            EXPECT_EQ(0u, serial_of.count(subject)) << subject << " recorded twice";
            serial_of[subject] = serial;
        }
        std::multimap<std::string, std::string> lines = password_lines(out + "passwords.csv");
        for (const auto& [file, password] : lines) EXPECT_EQ(1u, lines.count(file)) << file;
        size_t delivered = 0, lost_before = lost;
        for (int i = 0; i < kRows; ++i) {
            const std::string user = "User" + std::to_string(i);
            const std::string subject = "/C=EE/O=Default Firm/CN=" + user;
            const std::string file = out + user + ".telvo";
            ASSERT_EQ(1u, serial_of.count(subject)) << subject << " not recorded\n" << r.err;
            if (!fs::exists(file)) {
                // Only where the kill fell: its record is there, its file never was.
                EXPECT_NE(r.err.find("line " + std::to_string(i + 2) + ": user \"" + subject +
                                     "\" is recorded as certificate"),
                          std::string::npos)
                    << r.err;
                EXPECT_EQ(0u, lines.count(user + ".telvo"));
                EXPECT_EQ(0u, whole.count(user)) << user << "'s whole file was not completed";
                ++lost;
                continue;
            }
            ++delivered;
            auto line = lines.find(user + ".telvo");
            const std::string password = i % 2                 ? "password-" + std::to_string(i)
                                         : line != lines.end() ? line->second
                                                               : "";
            EXPECT_EQ(serial_of[subject], file_serial(file, password)) << user;
        }
        EXPECT_EQ(subjects.size(), static_cast<size_t>(kRows));
        EXPECT_LE(lost - lost_before, 1u) << "only one user is between its record and its file";
        EXPECT_EQ(delivered + (lost - lost_before), static_cast<size_t>(kRows));
        // One line for each delivered file with a made-up password, and no other.
        size_t random_delivered = 0;
        for (int i = 0; i < kRows; i += 2)
            random_delivered += fs::exists(out + "User" + std::to_string(i) + ".telvo");
        EXPECT_EQ(random_delivered, lines.size());
        EXPECT_EQ(std::vector<std::string>{}, temporaries_in(out));
    }
    std::cout << "completed from a temporary file: " << completed_from_temporary
              << ", lost: " << lost << "\n";
}
