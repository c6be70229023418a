// The database file survives a crash or a failed write at any moment of a change:
// every record recorded before is still there and readable, the record being written
// is whole or absent, the library's own checker accepts the file, and recording goes
// on once the cause is gone. The records are about 1 KB, so three fill a page and the
// changes below split pages (the root too) several times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ca/database.h"
#include "ca/db_journal.h"
#include "store/ossl.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRecords = 18;  // serials 0 .. kRecords - 1

// The library's checker, run on a file that nothing has open for writing.
bool library_verifies(const std::string& path) {
    const std::string cmd = "db5.3_verify -q '" + path + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class DatabaseCrashTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        EVP_PKEY* key = EVP_RSA_gen(1024);
        ASSERT_TRUE(key);
        for (int serial = 0; serial < kRecords + 8; ++serial) {
            ossl::X509Ptr cert(X509_new());
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
            ossl::X509NamePtr name(X509_NAME_new());
            // Units of the longest name the library allows make the certificate big.
            const std::string unit(60, static_cast<char>('a' + serial % 26));
            for (int i = 0; i < 10; ++i) {
                ASSERT_EQ(1, X509_NAME_add_entry_by_txt(
                                 name.get(), "OU", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(unit.c_str()), -1, -1, 0));
            }
            const std::string cn = "User " + std::to_string(serial);
            X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                       0);
            X509_set_subject_name(cert.get(), name.get());
            X509_set_issuer_name(cert.get(), name.get());
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
            X509_set_pubkey(cert.get(), key);
            ASSERT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
            certs_.push_back(std::move(cert));
        }
        EVP_PKEY_free(key);
        ASSERT_GT(i2d_X509(certs_[0].get(), nullptr), 900);
    }
    static void TearDownTestSuite() { certs_.clear(); }

    void SetUp() override {
        ASSERT_EQ(0, std::system("command -v db5.3_verify >/dev/null"))
            << "db5.3_verify is missing: run scripts/setup";
        db_ = dir_.path("ca.db");
        ref_ = dir_.path("reference.db");
    }
    void TearDown() override { dbjournal::set_fault(0, 0); }

    static X509* cert(int serial) { return certs_.at(static_cast<size_t>(serial)).get(); }

    // The serials in the file, each checked to read back as the certificate recorded.
    static std::set<int32_t> records_in(const std::string& path) {
        std::set<int32_t> out;
        CertDatabase db;
        EXPECT_EQ(0, db_open(db, path, false));
        db_walk(db, [&](int32_t serial) {
            auto record = db_get(db, serial);
            EXPECT_TRUE(record) << "serial " << serial << " does not read";
            if (record) {
                EXPECT_EQ(0, X509_cmp(cert(serial), record->certificate.get())) << serial;
            }
            out.insert(serial);
            return 0;
        });
        return out;
    }

    static std::set<int32_t> serials_below(int n) {
        std::set<int32_t> out;
        for (int i = 0; i < n; ++i) out.insert(i);
        return out;
    }

    // After a change to record serial was stopped: the file opens (rolling back what a
    // crash left), holds serials 0 .. serial - 1 and serial whole or not at all, and
    // the library's checker accepts it.
    void expect_intact(int serial, const std::string& when) {
        const std::set<int32_t> found = records_in(db_);
        std::set<int32_t> with = serials_below(serial + 1);
        EXPECT_TRUE(found == serials_below(serial) || found == with) << when;
        EXPECT_FALSE(hot_journal(db_)) << when;
        EXPECT_TRUE(library_verifies(db_)) << when;
    }

    static bool hot_journal(const std::string& path) {
        std::error_code ec;
        return fs::file_size(dbjournal::journal_path(path), ec) > 0 && !ec;
    }

    void copy(const std::string& from, const std::string& to) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::remove(dbjournal::journal_path(to));
    }

    // Adds serial to the reference file that every run of the next change starts from.
    void extend_reference(int serial) {
        CertDatabase db;
        ASSERT_EQ(0, db_open(db, ref_));
        ASSERT_EQ(0, db_put(db, serial, cert(serial)));
    }

    // Runs body in a child process; its exit status.
    template <class Body>
    static int in_child(Body&& body) {
        pid_t pid = fork();
        if (pid == 0) {
            body();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

    // Kills and faults need no disk: a memory file system, where there is one, spares
    // the tests the wait for the syncs of every run.
    class WorkDir {
      public:
        WorkDir() {
            std::string pattern =
                (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/dbcrash-XXXXXX");
            path_ = mkdtemp(pattern.data()) ? pattern : "";
        }
        ~WorkDir() {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
        std::string path(const std::string& name) const { return path_ + "/" + name; }

      private:
        std::string path_;
    };

    // Kills a change that records serial into a copy of the reference file at path at
    // the first write after which the file no longer passes the library's checker,
    // leaving a hot journal beside it.
    void make_torn(const std::string& path, int serial) {
        for (long n = 1; n < 100; ++n) {
            copy(ref_, path);
            const int status = in_child([&] {
                CertDatabase db;
                if (db_open(db, path) != 0) _exit(2);
                dbjournal::set_fault(n, 0);
                db_put(db, serial, cert(serial));
                _exit(4);
            });
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(dbjournal::kFaultExitCode, WEXITSTATUS(status));
            if (!library_verifies(path)) {
                ASSERT_TRUE(fs::exists(dbjournal::journal_path(path)));
                return;
            }
        }
        FAIL() << "no write of serial " << serial << " tears the file";
    }

    static inline std::vector<ossl::X509Ptr> certs_;
    WorkDir dir_;
    std::string db_;
    std::string ref_;
};

TEST_F(DatabaseCrashTest, KilledAtEveryWriteKeepsEveryEarlierRecord) {
    extend_reference(0);
    int torn = 0;
    for (int serial = 1; serial < kRecords; ++serial) {
        int points = 0;
        for (long n = 1;; ++n) {
            copy(ref_, db_);
            const int status = in_child([&] {
                CertDatabase db;
                if (db_open(db, db_) != 0) _exit(2);
                dbjournal::set_fault(n, 0);
                if (db_put(db, serial, cert(serial)) != 0) _exit(3);
                dbjournal::set_fault(0, 0);
                db_close(db);
            });
            ASSERT_TRUE(WIFEXITED(status));
            if (WEXITSTATUS(status) == 0) break;  // the change completed before write n
            ASSERT_EQ(dbjournal::kFaultExitCode, WEXITSTATUS(status)) << serial << " at " << n;
            ++points;
            if (!library_verifies(db_)) ++torn;  // what the journal is there for
            expect_intact(serial, "serial " + std::to_string(serial) + " killed at write " +
                                      std::to_string(n));
            // Recording goes on.
            CertDatabase db;
            ASSERT_EQ(0, db_open(db, db_));
            ASSERT_EQ(0, db_put(db, serial, cert(serial)));
        }
        EXPECT_GT(points, 5) << serial;
        EXPECT_EQ(serials_below(serial + 1), records_in(db_));
        extend_reference(serial);
    }
    EXPECT_GT(torn, kRecords);
    EXPECT_TRUE(library_verifies(ref_));
}

TEST_F(DatabaseCrashTest, RollbackKilledAtAnyPointIsFinishedByTheNextOpen) {
    for (int serial = 0; serial < 12; ++serial) extend_reference(serial);
    for (long n = 1;; ++n) {
        make_torn(db_, 12);
        const int status = in_child([&] {
            dbjournal::set_fault(n, 0);
            CertDatabase db;
            if (db_open(db, db_) != 0) _exit(2);
        });
        ASSERT_TRUE(WIFEXITED(status));
        expect_intact(12, "rollback killed at write " + std::to_string(n));
        EXPECT_EQ(serials_below(12), records_in(db_));
        if (WEXITSTATUS(status) == 0) break;
        ASSERT_EQ(dbjournal::kFaultExitCode, WEXITSTATUS(status)) << n;
    }
}

TEST_F(DatabaseCrashTest, FailedWriteAtEveryPointIsUndoneAndRecordingGoesOn) {
    struct Case {
        int error;
        int every;  // which changes get a fault at each of their writes
    };
    for (const Case& c : {Case{ENOSPC, 1}, Case{EIO, 4}}) {
        const int error = c.error;
        fs::remove(ref_);
        extend_reference(0);
        for (int serial = 1; serial < kRecords; ++serial) {
            for (long n = 1; serial % c.every == 0; ++n) {
                const std::string when = std::string(strerror(error)) + ", serial " +
                                         std::to_string(serial) + " at write " +
                                         std::to_string(n);
                copy(ref_, db_);
                {
                    CertDatabase db;
                    ASSERT_EQ(0, db_open(db, db_));
                    dbjournal::set_fault(n, error);
                    const int rc = db_put(db, serial, cert(serial));
                    const bool reached = dbjournal::fault_reached();
                    dbjournal::set_fault(0, 0);
                    if (!reached) {
                        ASSERT_EQ(0, rc) << when;
                        break;
                    }
                    // Nothing half-written is left for the open handle either; a journal
                    // whose removal failed is left empty, which is not hot.
                    EXPECT_FALSE(hot_journal(db_)) << when;
                    if (rc == 0) {
                        EXPECT_TRUE(db_get(db, serial)) << when;
                    }
                    for (int earlier = 0; earlier < serial; ++earlier)
                        ASSERT_TRUE(db_get(db, earlier)) << when << ": " << earlier;
                    EXPECT_TRUE(library_verifies(db_)) << when;
                    // The same handle records again once the cause is gone.
                    ASSERT_EQ(0, db_put(db, serial, cert(serial))) << when;
                }
                EXPECT_TRUE(library_verifies(db_)) << when;
                EXPECT_EQ(serials_below(serial + 1), records_in(db_)) << when;
            }
            extend_reference(serial);
        }
    }
}

TEST_F(DatabaseCrashTest, FailedBatchLeavesNoneOfItsRecords) {
    for (int serial = 0; serial < 4; ++serial) extend_reference(serial);
    std::vector<std::pair<int32_t, X509*>> batch;
    for (int serial = 4; serial < kRecords; ++serial) batch.emplace_back(serial, cert(serial));
    for (long n = 1;; ++n) {
        copy(ref_, db_);
        CertDatabase db;
        ASSERT_EQ(0, db_open(db, db_));
        dbjournal::set_fault(n, ENOSPC);
        const int rc = db_put_many(db, batch);
        const bool reached = dbjournal::fault_reached();
        dbjournal::set_fault(0, 0);
        if (!reached) {
            ASSERT_EQ(0, rc);
            break;
        }
        db_close(db);
        const std::set<int32_t> found = records_in(db_);
        // Only a failure while the journal was being retired leaves the batch in.
        if (rc == 0) {
            EXPECT_EQ(serials_below(kRecords), found) << n;
        } else {
            EXPECT_TRUE(found == serials_below(4) || found == serials_below(kRecords)) << n;
        }
        EXPECT_TRUE(library_verifies(db_)) << n;
    }
    EXPECT_EQ(serials_below(kRecords), records_in(db_));
}

// A real limit on the size of the files this process writes (ulimit -f): writes past
// it fail with EFBIG once SIGXFSZ is ignored. Each limit stops a different write:
// the journal's first entry, an overwritten page, a new page at the end.
TEST_F(DatabaseCrashTest, FileSizeLimitStopsAChangeWithoutHarm) {
    for (int serial = 0; serial < 9; ++serial) extend_reference(serial);
    const auto size = static_cast<rlim_t>(fs::file_size(ref_));
    for (rlim_t limit : {rlim_t{2000}, size - 4096, size, size + 4096, size + 3 * 4096}) {
        SCOPED_TRACE("limit " + std::to_string(limit) + " on a file of " + std::to_string(size));
        copy(ref_, db_);
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        const int status = in_child([&] {
            close(fds[0]);
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl {limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
            CertDatabase db;
            if (db_open(db, db_) != 0) _exit(3);
            unsigned char done = 0;
            for (int serial = 9; serial < kRecords; ++serial, ++done) {
                if (db_put(db, serial, cert(serial)) != 0) break;
            }
            // After the failed change the handle still reads every earlier record.
            for (int serial = 0; serial < 9 + done; ++serial) {
                if (!db_get(db, serial)) _exit(4);
            }
            if (write(fds[1], &done, 1) != 1) _exit(5);
        });
        close(fds[1]);
        unsigned char done = 0;
        ASSERT_EQ(1, read(fds[0], &done, 1));
        close(fds[0]);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(0, WEXITSTATUS(status));
        ASSERT_LT(done, kRecords - 9) << "the limit never stopped a change";
        EXPECT_EQ(serials_below(9 + done), records_in(db_));
        EXPECT_TRUE(library_verifies(db_));
        EXPECT_FALSE(hot_journal(db_));
        CertDatabase db;
        ASSERT_EQ(0, db_open(db, db_));
        EXPECT_EQ(0, db_put(db, 9 + done, cert(9 + done)));
    }
}

// A small file system of its own that really fills up; needs the right to mount.
TEST_F(DatabaseCrashTest, FullFileSystemStopsAChangeUntilSpaceIsFreed) {
    const std::string mnt = dir_.path("small");
    fs::create_directory(mnt);
    if (mount("krandle-test", mnt.c_str(), "tmpfs", 0, "size=96k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{mnt};
    const std::string db_path = mnt + "/ca.db";
    // Ballast takes most of the room, so the database runs into the end soon.
    testutil::write_file(mnt + "/ballast", std::string(48 * 1024, 'b'));
    CertDatabase db;
    ASSERT_EQ(0, db_open(db, db_path));
    int serial = 0;
    while (serial < kRecords + 8 && db_put(db, serial, cert(serial)) == 0) ++serial;
    ASSERT_LT(serial, kRecords + 8) << "the file system never filled up";
    ASSERT_GT(serial, 0);
    EXPECT_FALSE(fs::exists(dbjournal::journal_path(db_path)));
    for (int earlier = 0; earlier < serial; ++earlier) EXPECT_TRUE(db_get(db, earlier)) << earlier;
    EXPECT_FALSE(db_get(db, serial));
    EXPECT_EQ(-1, db_put(db, serial, cert(serial)));  // still full

    fs::remove(mnt + "/ballast");
    ASSERT_EQ(0, db_put(db, serial, cert(serial)));
    db_close(db);
    EXPECT_TRUE(library_verifies(db_path));
    EXPECT_EQ(serials_below(serial + 1), records_in(db_path));
}

// Readers may open one CA at the same time; each rolls the hot journal back only
// after taking its lock, so they never interleave their writes.
TEST_F(DatabaseCrashTest, ReadersOpeningTogetherRollBackOnce) {
    for (int serial = 0; serial < 12; ++serial) extend_reference(serial);
    make_torn(db_, 12);

    constexpr int kReaders = 4;
    int go[2];
    ASSERT_EQ(0, pipe(go));
    std::vector<pid_t> readers;
    for (int i = 0; i < kReaders; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) _exit(2);  // released together when go closes
            CertDatabase db;
            if (db_open(db, db_) != 0) _exit(3);
            int count = 0;
            db_walk(db, [&](int32_t serial) {
                if (!db_get(db, serial)) _exit(4);
                ++count;
                return 0;
            });
            _exit(count == 12 ? 0 : 5);
        }
        readers.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t pid : readers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_FALSE(fs::exists(dbjournal::journal_path(db_)));
    EXPECT_TRUE(library_verifies(db_));
    EXPECT_EQ(serials_below(12), records_in(db_));
}

// A journal that is a link, or that belongs to another user than the database file,
// is not ours to trust: it is never rolled into the file, and its place stays taken.
// One written for a file that has since been replaced (Save As onto the name) is
// dropped unused.
TEST_F(DatabaseCrashTest, ForeignJournalIsNeverRolledIn) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    for (int serial = 0; serial < 12; ++serial) extend_reference(serial);
    make_torn(dir_.path("torn.db"), 12);
    const std::string hot = dbjournal::journal_path(dir_.path("torn.db"));
    const std::string journal = dbjournal::journal_path(db_);

    struct Case {
        const char* why;
        void (*plant)(const std::string& hot, const std::string& journal);
        bool dropped;
    };
    const Case cases[] = {
        {"another user's",
         [](const std::string& hot, const std::string& journal) {
             fs::copy_file(hot, journal);
             ASSERT_EQ(0, chown(journal.c_str(), 65534, 65534));
         },
         false},
        {"a link",
         [](const std::string& hot, const std::string& journal) {
             fs::create_symlink(hot, journal);
         },
         false},
        {"another file's",
         [](const std::string& hot, const std::string& journal) { fs::copy_file(hot, journal); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A good file, a copy under a new inode, with the journal beside it.
        copy(ref_, db_);
        c.plant(hot, journal);
        const std::string before = testutil::read_file(db_);
        CertDatabase db;
        ASSERT_EQ(0, db_open(db, db_));
        EXPECT_EQ(before, testutil::read_file(db_));
        EXPECT_EQ(!c.dropped, fs::is_symlink(journal) || fs::exists(journal));
        EXPECT_EQ(c.dropped ? 0 : -1, db_put(db, 12, cert(12)));
        db_close(db);
        EXPECT_EQ(c.dropped ? serials_below(13) : serials_below(12), records_in(db_));
        EXPECT_TRUE(library_verifies(db_));
        fs::remove(journal);
    }
}

}  // namespace
