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
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ca/database.h"
#include "ca/db_journal.h"
#include "fault_files.h"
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

    static bool hot_journal(const std::string& path) { return dbjournal::is_hot(path); }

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
            std::string pattern = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                                  std::string("/dbcrash-XXXXXX");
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
                testfs::FaultFiles files;
                testfs::UseFiles use(files);
                files.arm(n, 0);
                db_put(db, serial, cert(serial));
                _exit(4);
            });
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(testfs::kCrashExitCode, WEXITSTATUS(status));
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

// Killed (the process ends, what it wrote stays) and cut off (a power cut: what was
// not synced is lost, or only the file's growth is) at every change of the file, its
// journal or their directory. The power cuts are what every sync of the journal is
// there for: without any one of them some run below loses records or tears the tree.
TEST_F(DatabaseCrashTest, KilledAtEveryWriteKeepsEveryEarlierRecord) {
    for (testfs::PowerCut cut : {testfs::PowerCut::kNone, testfs::PowerCut::kDropUnsynced,
                                 testfs::PowerCut::kKeepOverwrites}) {
        SCOPED_TRACE("power cut " + std::to_string(static_cast<int>(cut)));
        fs::remove(ref_);
        fs::remove(dbjournal::journal_path(ref_));
        extend_reference(0);
        int torn = 0;
        const std::string stash = dir_.path("stash");
        fs::create_directories(stash);
        for (int serial = 1; serial < kRecords; ++serial) {
            int points = 0;
            for (long n = 1;; ++n) {
                copy(ref_, db_);
                const int status = in_child([&] {
                    testfs::FaultFiles files(stash);
                    testfs::UseFiles use(files);
                    files.arm(n, 0, cut);
                    // The open makes the journal that stays beside the file; half of the
                    // changes find it gone again and make their own.
                    CertDatabase db;
                    if (db_open(db, db_) != 0) _exit(2);
                    if (serial % 2 == 0) ::unlink(dbjournal::journal_path(db_).c_str());
                    if (db_put(db, serial, cert(serial)) != 0) _exit(3);
                    files.disarm();
                    db_close(db);
                    // A power cut right after the change was reported done loses nothing.
                    files.power_cut(cut);
                });
                ASSERT_TRUE(WIFEXITED(status));
                if (WEXITSTATUS(status) == 0) {  // the change completed before write n
                    EXPECT_EQ(serials_below(serial + 1), records_in(db_)) << serial;
                    break;
                }
                ASSERT_EQ(testfs::kCrashExitCode, WEXITSTATUS(status)) << serial << " at " << n;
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
        if (cut != testfs::PowerCut::kDropUnsynced) {
            EXPECT_GT(torn, kRecords);
        }
        EXPECT_TRUE(library_verifies(ref_));
    }
}

// The rollback itself stopped at every change, by a crash or a power cut; and a power
// cut right after it completed: the next open finishes it, and what it put back stays.
TEST_F(DatabaseCrashTest, RollbackKilledAtAnyPointIsFinishedByTheNextOpen) {
    for (int serial = 0; serial < 12; ++serial) extend_reference(serial);
    const std::string stash = dir_.path("stash");
    fs::create_directories(stash);
    for (testfs::PowerCut cut : {testfs::PowerCut::kNone, testfs::PowerCut::kDropUnsynced,
                                 testfs::PowerCut::kKeepOverwrites}) {
        for (long n = 1;; ++n) {
            const std::string when = "cut " + std::to_string(static_cast<int>(cut)) +
                                     ", rollback stopped at write " + std::to_string(n);
            make_torn(db_, 12);
            const int status = in_child([&] {
                testfs::FaultFiles files(stash);
                testfs::UseFiles use(files);
                files.arm(n, 0, cut);
                CertDatabase db;
                if (db_open(db, db_) != 0) _exit(2);
                files.disarm();
                files.power_cut(cut);
            });
            ASSERT_TRUE(WIFEXITED(status));
            expect_intact(12, when);
            EXPECT_EQ(serials_below(12), records_in(db_)) << when;
            if (WEXITSTATUS(status) == 0) break;
            ASSERT_EQ(testfs::kCrashExitCode, WEXITSTATUS(status)) << when;
        }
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
                                         std::to_string(serial) + " at write " + std::to_string(n);
                copy(ref_, db_);
                {
                    CertDatabase db;
                    ASSERT_EQ(0, db_open(db, db_));
                    testfs::FaultFiles files;
                    testfs::UseFiles use(files);
                    files.arm(n, error);
                    const int rc = db_put(db, serial, cert(serial));
                    const bool reached = files.reached();
                    files.disarm();
                    if (!reached) {
                        ASSERT_EQ(0, rc) << when;
                        break;
                    }
                    // Nothing half-written is left for the open handle either; a failure
                    // after the commit point leaves the change standing.
                    EXPECT_FALSE(hot_journal(db_)) << when;
                    // A change reported failed is not there; one reported done is.
                    EXPECT_EQ(rc == 0, db_get(db, serial).has_value()) << when;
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
        testfs::FaultFiles files;
        std::optional<testfs::UseFiles> use(std::in_place, files);
        files.arm(n, ENOSPC);
        const int rc = db_put_many(db, batch);
        const bool reached = files.reached();
        use.reset();
        if (!reached) {
            ASSERT_EQ(0, rc);
            break;
        }
        db_close(db);
        const std::set<int32_t> found = records_in(db_);
        // A failure after the commit point leaves the batch in, and says it is.
        // Reported done means in; reported failed means none of it.
        if (rc == 0) {
            EXPECT_EQ(serials_below(kRecords), found) << n;
        } else {
            EXPECT_EQ(serials_below(4), found) << n;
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
            struct rlimit rl {
                limit, limit
            };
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
    EXPECT_FALSE(dbjournal::is_hot(db_path));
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
    EXPECT_FALSE(dbjournal::is_hot(db_));
    EXPECT_TRUE(library_verifies(db_));
    EXPECT_EQ(serials_below(12), records_in(db_));
}

// A hot journal is applied only to the database state it was written for. The journal
// stays beside the file either way; one that does not belong is moved aside unapplied,
// kept under a name that says so, and the open says where.
TEST_F(DatabaseCrashTest, JournalBelongsToOneDatabaseState) {
    const std::string backup = dir_.path("backup.db");
    for (int serial = 0; serial < 6; ++serial) extend_reference(serial);
    copy(ref_, backup);
    for (int serial = 6; serial < 12; ++serial) extend_reference(serial);
    const std::string other = dir_.path("other.db");
    {
        CertDatabase db;
        ASSERT_EQ(0, db_open(db, other));
        for (int serial = 20; serial < 23; ++serial) ASSERT_EQ(0, db_put(db, serial, cert(serial)));
    }

    struct Case {
        const char* why;
        // Does to the torn file at path what the case is about; the file to open.
        std::string (*change)(const std::string& path, const std::string& backup,
                              const std::string& other);
        bool applied;
        std::set<int32_t> records;  // what the file holds afterwards
    };
    const std::set<int32_t> none;
    const Case cases[] = {
        {"the folder copied after the crash",
         [](const std::string& path, const std::string&, const std::string&) {
             const std::string copy = path + ".copy";
             fs::copy_file(path, copy);
             fs::copy_file(dbjournal::journal_path(path), dbjournal::journal_path(copy));
             return copy;
         },
         true, serials_below(12)},
        {"a backup restored in place",
         [](const std::string& path, const std::string& backup, const std::string&) {
             fs::copy_file(backup, path, fs::copy_options::overwrite_existing);
             return path;
         },
         false, serials_below(6)},
        {"removed, and a new database made in its place",
         [](const std::string& path, const std::string&, const std::string&) {
             fs::remove(path);
             return path;
         },
         false, none},
        {"emptied",
         [](const std::string& path, const std::string&, const std::string&) {
             fs::resize_file(path, 0);
             return path;
         },
         false, none},
        {"another database put in its place",
         [](const std::string& path, const std::string&, const std::string& other) {
             fs::copy_file(other, path, fs::copy_options::overwrite_existing);
             return path;
         },
         false,
         {20, 21, 22}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (const auto& entry : fs::directory_iterator(dir_.path("")))
            if (entry.path().string().find(".not-applied-") != std::string::npos)
                fs::remove(entry.path());
        make_torn(db_, 12);
        const std::string journal_bytes = testutil::read_file(dbjournal::journal_path(db_));
        const std::string path = c.change(db_, backup, other);
        const std::string before = fs::exists(path) ? testutil::read_file(path) : "";

        CertDatabase db;
        ASSERT_EQ(0, db_open(db, path)) << db_problem(db);
        const std::vector<std::string> warnings = db_take_warnings(db);
        db_close(db);
        EXPECT_FALSE(dbjournal::is_hot(path));
        EXPECT_TRUE(library_verifies(path));
        EXPECT_EQ(c.records, records_in(path));
        std::vector<std::string> aside;
        for (const auto& entry : fs::directory_iterator(dir_.path("")))
            if (entry.path().string().find(".not-applied-") != std::string::npos)
                aside.push_back(entry.path().string());
        if (c.applied) {
            EXPECT_TRUE(aside.empty());
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        // Untouched, unless there was no database to touch.
        if (!before.empty()) EXPECT_EQ(before, testutil::read_file(path));
        ASSERT_EQ(1u, aside.size());
        EXPECT_EQ(0u, aside[0].rfind(dbjournal::journal_path(path) + ".not-applied-", 0));
        EXPECT_EQ(journal_bytes, testutil::read_file(aside[0]));
        ASSERT_EQ(1u, warnings.size());
        EXPECT_EQ("certificate database " + path +
                      ": a journal that was not written for it was not applied; it is kept as " +
                      aside[0],
                  warnings[0]);
    }
}

// A database file that somebody else put in the CA's place (in a shared folder) is never
// taken for the CA's: not another user's file, not a link, not a FIFO.
TEST_F(DatabaseCrashTest, PlantedDatabaseIsNeverTaken) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    extend_reference(0);
    struct Case {
        const char* why;
        void (*plant)(const std::string& db, const std::string& ref);
        const char* line;
    };
    const Case cases[] = {
        {"another user's empty file",
         [](const std::string& db, const std::string&) {
             testutil::write_file(db, "");
             ASSERT_EQ(0, chown(db.c_str(), 65534, 65534));
         },
         " belongs to another user"},
        {"another user's database",
         [](const std::string& db, const std::string& ref) {
             fs::copy_file(ref, db);
             ASSERT_EQ(0, chown(db.c_str(), 65534, 65534));
         },
         " belongs to another user"},
        {"a link",
         [](const std::string& db, const std::string& ref) { fs::create_symlink(ref, db); },
         " is not a regular file"},
        {"a FIFO",
         [](const std::string& db, const std::string&) { ASSERT_EQ(0, mkfifo(db.c_str(), 0666)); },
         " is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove(db_);
        fs::remove(dbjournal::journal_path(db_));
        c.plant(db_, ref_);
        struct stat planted {};
        ASSERT_EQ(0, lstat(db_.c_str(), &planted));
        CertDatabase db;
        EXPECT_EQ(-1, db_open(db, db_));
        EXPECT_EQ("certificate database " + db_ + c.line, db_problem(db));
        struct stat after {};
        ASSERT_EQ(0, lstat(db_.c_str(), &after));
        EXPECT_EQ(planted.st_ino, after.st_ino);
        EXPECT_EQ(planted.st_size, after.st_size);
        EXPECT_FALSE(fs::exists(dbjournal::journal_path(db_)));
    }
    fs::remove(db_);
}

// A journal that is a link, or that belongs to another user, is not ours to trust: the
// database is not opened beside it, and the planted file stays as it was.
TEST_F(DatabaseCrashTest, ForeignJournalIsNeverRolledIn) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    for (int serial = 0; serial < 12; ++serial) extend_reference(serial);
    make_torn(dir_.path("torn.db"), 12);
    const std::string hot = dbjournal::journal_path(dir_.path("torn.db"));
    const std::string journal = dbjournal::journal_path(db_);

    struct Case {
        const char* why;
        void (*plant)(const std::string& hot, const std::string& journal);
        const char* line;
    };
    const Case cases[] = {
        {"another user's",
         [](const std::string& hot, const std::string& journal) {
             fs::copy_file(hot, journal);
             ASSERT_EQ(0, chown(journal.c_str(), 65534, 65534));
         },
         " belongs to another user"},
        {"a link",
         [](const std::string& hot, const std::string& journal) {
             fs::create_symlink(hot, journal);
         },
         " is a symbolic link"},
        {"a FIFO",
         [](const std::string&, const std::string& journal) {
             ASSERT_EQ(0, mkfifo(journal.c_str(), 0666));
         },
         " is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        copy(ref_, db_);
        c.plant(hot, journal);
        const std::string before = testutil::read_file(db_);
        struct stat planted {};
        ASSERT_EQ(0, lstat(journal.c_str(), &planted));
        CertDatabase db;
        EXPECT_EQ(-1, db_open(db, db_));
        EXPECT_EQ("certificate database " + db_ + ": journal " + journal + c.line, db_problem(db));
        EXPECT_EQ(before, testutil::read_file(db_));
        struct stat after {};
        ASSERT_EQ(0, lstat(journal.c_str(), &after));
        EXPECT_EQ(planted.st_ino, after.st_ino);
        EXPECT_EQ(planted.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
        fs::remove(journal);
        EXPECT_EQ(serials_below(12), records_in(db_));
    }
}

}  // namespace
