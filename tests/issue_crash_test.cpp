// Issuing as a command runs it (open the CA, certify, save the CA), stopped at every
// change it makes to a file: by a crash (what was written stays) and by a power cut
// (what was not synced is lost, or only what was added to files). Whatever the moment:
// no file in the output folder, under any name, holds a certificate that is not
// recorded for its subject; a certificate file under its name is whole; the database
// and the CA file open; no serial is given twice. And once the command has reported
// success, a power cut takes nothing of it back.
//
// The index the database keeps of its records says it matches them only when it does.
//
// Every sync of the issuing path, of the CA save and of the journal's commit has a run
// below that fails without it.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "ca/cert_index.h"
#include "ca/cert_list.h"
#include "ca/certify.h"
#include "ca/certify_batch.h"
#include "ca/database.h"
#include "ca/db_journal.h"
#include "ca/issue.h"
#include "ca/record_marks.h"
#include "ca/renew.h"
#include "commands/insert.h"
#include "fault_files.h"
#include "store/conf.h"
#include "test_util.h"
#include "x509/dn.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPass = "crash-pass";

bool library_verifies(const std::string& path) {
    const std::string cmd = "db5.3_verify -q '" + path + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

struct Request {
    std::string common;
    ossl::X509ReqPtr request;
};

// The certificates a file holds (a .crt file holds one, after its text).
std::vector<ossl::X509Ptr> certificates_in(const std::string& path) {
    std::vector<ossl::X509Ptr> out;
    const std::string bytes = testutil::read_file(path);
    ossl::BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    for (;;) {
        ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        out.push_back(std::move(cert));
    }
    ERR_clear_error();
    return out;
}

class IssueCrashTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const char* common : {"Anna", "Bert", "Cleo"}) {
            ossl::PKeyPtr key = key_make(512, {});
            ossl::X509NamePtr name = dn_parse((std::string("/C=EE/CN=") + common).c_str());
            requests_.push_back({common, request_build(key.get(), name.get())});
        }
    }
    static void TearDownTestSuite() { requests_.clear(); }

    void SetUp() override {
        ASSERT_EQ(0, std::system("command -v db5.3_verify >/dev/null"));
        // Power cuts need no disk: a memory file system spares the syncs.
        std::string pattern = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                              std::string("/issuecrash-XXXXXX");
        ASSERT_TRUE(mkdtemp(pattern.data()));
        root_ = pattern;
        pristine_ = root_ + "/pristine";
        ca_dir_ = root_ + "/ca";
        out_ = root_ + "/out";
        stash_ = root_ + "/stash";
        fs::create_directories(pristine_);
        fs::create_directories(stash_);
        // A CA that has issued one certificate already, saved.
        CaDocument doc;
        ASSERT_EQ(1, ca_create(doc, kPass, "512", "/C=EE/CN=Crash CA", "365", nullptr));
        ASSERT_EQ(1, ca_write_as(doc, pristine_ + "/test.ca")) << sink_text(doc.errors());
        ossl::PKeyPtr key = key_make(512, {});
        ossl::X509NamePtr name = dn_parse("/C=EE/CN=Zed");
        ossl::X509ReqPtr zed = request_build(key.get(), name.get());
        ASSERT_EQ(1, user_certify(doc, zed.get(), values("Zed", pristine_), {}))
            << sink_text(doc.errors());
        ASSERT_EQ(1, ca_write(doc));
        fs::remove(pristine_ + "/Zed.crt");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    static CertifyRequest values(const std::string& common, const std::string& dir) {
        CertifyRequest v;
        v.subject = "/C=EE/CN=" + common;
        v.validity = "30";
        v.outputFile = dir + "/" + common + ".crt";
        return v;
    }

    // The CA folder as it was before the run, and an empty output folder.
    void restore() {
        fs::remove_all(ca_dir_);
        fs::remove_all(out_);
        fs::create_directories(out_);
        fs::copy(pristine_, ca_dir_);
        // A copy's index is stale; made current here, a change updates it in place
        // rather than making it afresh.
        if (index_current_at_start_) {
            CertDatabase db;
            ASSERT_EQ(0, db_open(db, ca() + ".db", false));
            ASSERT_EQ(0, db_index_scan(
                             db, [] {}, [](const CertIndexEntry&) { return true; }));
            ASSERT_TRUE(db_index_current(db));
        }
    }
    std::string ca() const { return ca_dir_ + "/test.ca"; }

    // In a child process: opens the CA, runs issue (which reports success) with files
    // in place and armed at change n under cut, saves the CA, and after that success
    // cuts the power once more. The child's exit status.
    int in_child(long n, testfs::PowerCut cut, const std::function<bool(CaDocument&)>& issue) {
        pid_t pid = fork();
        if (pid == 0) {
            CaDocument doc;
            if (ca_read(doc, ca(), kPass) != 1) _exit(2);
            testfs::FaultFiles files(stash_);
            testfs::UseFiles use(files);
            files.arm(n, 0, cut);
            if (!issue(doc)) _exit(3);
            if (ca_write(doc) != 1) _exit(4);
            files.disarm();
            // A power cut right after the command reported success.
            files.power_cut(cut);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Certifies one request, or all three as a batch, in in_child.
    int run(bool batch, long n, testfs::PowerCut cut) {
        return in_child(n, cut, [&](CaDocument& doc) {
            if (!batch)
                return user_certify(doc, requests_[0].request.get(),
                                    values(requests_[0].common, out_), {}) == 1;
            CertifyBatch group(doc, {});
            for (const Request& r : requests_)
                if (!group.add(r.request.get(), values(r.common, out_))) return false;
            bool issued = true;
            for (const auto& outcome : group.commit()) issued = issued && outcome.delivered;
            return issued;
        });
    }

    // Renews Zed's certificate (serial 0) into out_/Zed.crt in in_child.
    int run_renew(long n, testfs::PowerCut cut) {
        return in_child(n, cut, [&](CaDocument& doc) {
            return cert_renew(doc, 0, "30", out_ + "/Zed.crt") == 1;
        });
    }

    // The records of the database, by serial; every one read whole.
    std::map<int32_t, ossl::X509Ptr> records() {
        std::map<int32_t, ossl::X509Ptr> out;
        CertDatabase db;
        EXPECT_EQ(0, db_open(db, ca() + ".db", false)) << db_problem(db);
        db_walk(db, [&](int32_t serial) {
            auto record = db_get(db, serial);
            EXPECT_TRUE(record) << serial;
            if (record) out[serial] = std::move(record->certificate);
            return 0;
        });
        return out;
    }

    // When the stamp beside the database vouches for the index kept in it, the index
    // holds exactly the records' rows. Read before anything opens the database for
    // writing (a recovery would change the file, and the stamp would no longer match).
    void expect_index_true(const std::string& when) {
        CertDatabase db;
        if (db_open(db, ca() + ".db", false, 0600, true) != 0 || !db_index_current(db)) return;
        ++index_vouched_;
        std::vector<CertListRow> indexed;
        ASSERT_EQ(0, db_index_scan(
                         db, [&] { indexed.clear(); },
                         [&](const CertIndexEntry& e) {
                             indexed.insert(indexed.begin(), cert_index_row(e));
                             return true;
                         }))
            << when;
        const std::vector<CertListRow> rows = cert_list_rows(db);
        ASSERT_EQ(rows.size(), indexed.size()) << when << ": the index lost a record";
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].cells, indexed[i].cells) << when;
            EXPECT_TRUE(rows[i].marks == indexed[i].marks) << when;
        }
    }

    // What must hold after any stop: see the top of the file. Returns the serials of
    // the certificates found in files.
    std::set<int32_t> expect_sound(const std::string& when, bool completed, size_t issued) {
        expect_index_true(when);
        std::set<int32_t> serials;
        std::map<int32_t, ossl::X509Ptr> recorded = records();
        EXPECT_TRUE(library_verifies(ca() + ".db")) << when;
        EXPECT_FALSE(dbjournal::is_hot(ca() + ".db")) << when;
        for (const auto& entry : fs::directory_iterator(out_)) {
            const std::string path = entry.path().string();
            const std::string name = entry.path().filename().string();
            std::vector<ossl::X509Ptr> certs = certificates_in(path);
            // A file under a certificate's own name is a whole certificate.
            if (name.size() > 4 && name.substr(name.size() - 4) == ".crt") {
                EXPECT_EQ(1u, certs.size()) << when << ": " << name << " is not whole";
            }
            for (const auto& cert : certs) {
                const int32_t serial =
                    static_cast<int32_t>(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())));
                auto it = recorded.find(serial);
                EXPECT_TRUE(it != recorded.end() && X509_cmp(it->second.get(), cert.get()) == 0)
                    << when << ": " << name << " holds serial " << serial
                    << ", which the CA does not know";
                EXPECT_TRUE(serials.insert(serial).second)
                    << when << ": serial " << serial << " twice";
            }
        }
        CaDocument doc;
        EXPECT_EQ(1, ca_read(doc, ca(), kPass)) << when << ": " << sink_text(doc.errors());
        if (completed) {
            for (size_t i = 0; i < issued; ++i) {
                EXPECT_TRUE(fs::exists(out_ + "/" + requests_[i].common + ".crt"))
                    << when << ": a delivered file was lost";
            }
            // The saved CA knows the serials it gave.
            const char* next = CONF_value(doc.block().config.get(), "userdefaults", "serialnr");
            EXPECT_TRUE(next && !recorded.empty() &&
                        std::to_string(recorded.rbegin()->first + 1) == next)
                << when << ": the CA file lost its serial number";
        }
        // The next certificate gets a serial nobody holds.
        if (std::optional<int32_t> serial = issue_serial(doc)) {
            EXPECT_FALSE(recorded.count(*serial)) << when;
        }
        return serials;
    }

    // Under each kind of cut, runs run(n, cut) from a restored folder for n = 1, 2, ...
    // until one completes, and checks what every run left (check(when, status)).
    void at_every_change(const std::function<int(long, testfs::PowerCut)>& run,
                         const std::function<void(const std::string&, int)>& check) {
        for (testfs::PowerCut cut : {testfs::PowerCut::kNone, testfs::PowerCut::kDropUnsynced,
                                     testfs::PowerCut::kKeepOverwrites}) {
            int stops = 0;
            for (long n = 1;; ++n) {
                const std::string when = "cut " + std::to_string(static_cast<int>(cut)) +
                                         " at change " + std::to_string(n);
                restore();
                const int status = run(n, cut);
                ASSERT_TRUE(status == 0 || status == testfs::kCrashExitCode)
                    << when << ": " << status;
                check(when, status);
                if (status == 0) break;
                ++stops;
            }
            EXPECT_GT(stops, 8);
        }
    }

    static inline std::vector<Request> requests_;
    std::string root_, pristine_, ca_dir_, out_, stash_;
    int index_vouched_ = 0;  // stops after which the stamp vouched for the index
    bool index_current_at_start_ = false;
};

TEST_F(IssueCrashTest, CertifyStoppedAtEveryChange) {
    index_current_at_start_ = true;
    at_every_change(
        [&](long n, testfs::PowerCut cut) { return run(false, n, cut); },
        [&](const std::string& when, int status) { expect_sound(when, status == 0, 1); });
    EXPECT_GT(index_vouched_, 0) << "no stop left an index to check";
}

// What the runs above prove needed is all there is: one certify, as the command runs
// it, makes seven syncs (the journal, the database, the commit point; the certificate
// file and its name; the CA file and its name).
TEST_F(IssueCrashTest, CertifyMakesSevenSyncs) {
    restore();
    CaDocument doc;
    ASSERT_EQ(1, ca_read(doc, ca(), kPass));
    testfs::FaultFiles files;
    testfs::UseFiles use(files);
    ASSERT_EQ(1,
              user_certify(doc, requests_[0].request.get(), values(requests_[0].common, out_), {}))
        << sink_text(doc.errors());
    ASSERT_EQ(1, ca_write(doc));
    EXPECT_EQ(7, files.syncs());
}

// A renewal records the new certificate and marks the old one superseded in one
// change: stopped anywhere, the CA knows both or neither, and never a file it does
// not know.
TEST_F(IssueCrashTest, RenewStoppedAtEveryChange) {
    at_every_change([&](long n, testfs::PowerCut cut) { return run_renew(n, cut); },
                    [&](const std::string& when, int status) {
                        expect_sound(when, false, 0);
                        CertDatabase db;
                        ASSERT_EQ(0, db_open(db, ca() + ".db", false)) << when;
                        const RecordMarks old = record_marks(*db_get(db, 0));
                        const bool renewed = db_contains(db, 1);
                        EXPECT_EQ(renewed, old.superseded())
                            << when << ": only one half of the renewal";
                        if (renewed) EXPECT_EQ(1, old.successor) << when;
                        if (status == 0)
                            EXPECT_TRUE(renewed && fs::exists(out_ + "/Zed.crt")) << when;
                    });
}

// A batch run stopped anywhere, then run again: the rest is issued, and every
// certificate in the folder is recorded, each serial once.
TEST_F(IssueCrashTest, BatchStoppedAtEveryChangeThenRunAgain) {
    for (testfs::PowerCut cut : {testfs::PowerCut::kNone, testfs::PowerCut::kDropUnsynced}) {
        for (long n = 1;; ++n) {
            const std::string when =
                "cut " + std::to_string(static_cast<int>(cut)) + " at change " + std::to_string(n);
            restore();
            const int status = run(true, n, cut);
            ASSERT_TRUE(status == 0 || status == testfs::kCrashExitCode) << when << ": " << status;
            expect_sound(when, status == 0, requests_.size());
            if (status == 0) break;
            {
                CaDocument doc;
                ASSERT_EQ(1, ca_read(doc, ca(), kPass)) << when;
                CertifyBatch again(doc, {});
                for (const Request& r : requests_)
                    again.add(r.request.get(), values(r.common, out_));
                for (const auto& outcome : again.commit())
                    EXPECT_TRUE(outcome.delivered) << when << ": " << outcome.lines;
                ASSERT_EQ(1, ca_write(doc)) << when;
            }
            expect_sound(when + ", run again", false, 0);
            // Every subject is recorded, once: Zed from before, and the three.
            std::set<std::string> subjects;
            for (const auto& [serial, cert] : records())
                EXPECT_TRUE(subjects.insert(dn_oneline(X509_get_subject_name(cert.get()))).second)
                    << when << ": " << serial;
            EXPECT_EQ(4u, subjects.size()) << when;
        }
    }
}

}  // namespace
