// A file put in place whose directory cannot be synced: delivered, and the user told.
#include "store/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "store/file_ops.h"
#include "test_util.h"

using testutil::TempDir;

namespace {

// The system's calls, except that syncing a directory fails with EIO.
class FailingDirectorySync : public fileops::SystemFileSystem {
  public:
    // fstat tells a directory descriptor from a file one, so only a directory sync fails with EIO
    // while file data still goes through the real fsync.
    int fsync(int fd) override {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = EIO;
            return -1;
        }
        return SystemFileSystem::fsync(fd);
    }
};

class DirectorySyncFailure : public ::testing::Test {
  protected:
    // Warnings queued by earlier tests are drained first, so each test sees only its own.
    void SetUp() override {
        (void)take_directory_sync_warnings();
        fileops::set_files(&files_);
    }
    // Setting null puts back the system's calls, so later tests are not given the failing sync.
    void TearDown() override { fileops::set_files(nullptr); }

    TempDir dir_;
    FailingDirectorySync files_;
};

}  // namespace

TEST_F(DirectorySyncFailure, TheFileIsInPlaceAndAWarningNamesTheDirectory) {
    const std::string path = dir_.path("out.txt");
    // Both paths are checked: at once, and in a DirectorySyncScope, where the sync happens when
    // the scope ends at the inner closing brace, so the checks follow that block.
    for (bool scoped : {false, true}) {
        SCOPED_TRACE(scoped ? "in a DirectorySyncScope" : "synced at once");
        {
            std::optional<DirectorySyncScope> scope;
            if (scoped) scope.emplace();
            ASSERT_TRUE(replace_file_contents(path, scoped ? "two" : "one", 0600));
        }
        EXPECT_EQ(testutil::read_file(path), scoped ? "two" : "one");
        const std::vector<std::string> lines = take_directory_sync_warnings();
        // One failed directory sync gives exactly one warning line, in this wording.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "cannot sync directory " + dir_.dir() + ": " + std::strerror(EIO) +
                                "; the files just put in it are in place, but a power cut "
                                "may lose their new names");
        EXPECT_TRUE(take_directory_sync_warnings().empty());  // handed out once
    }
}

TEST_F(DirectorySyncFailure, ASuccessfulSyncLeavesNoWarning) {
    // With the system's calls back, the directory sync succeeds and nothing is queued.
    fileops::set_files(nullptr);
    ASSERT_TRUE(replace_file_contents(dir_.path("out.txt"), "x", 0600));
    EXPECT_TRUE(take_directory_sync_warnings().empty());
}

TEST_F(DirectorySyncFailure, TheDocumentHandsTheWarningToTheFront) {
    ASSERT_TRUE(replace_file_contents(dir_.path("out.txt"), "x", 0600));
    // The warning is queued before the CaDocument exists; take_warnings hands it over joined into
    // text ending in a newline, and a second take gives nothing.
    fileops::set_files(nullptr);
    CaDocument doc;
    const std::string lines = doc.take_warnings();
    ASSERT_NE(lines.find("cannot sync directory " + dir_.dir() + ": "), std::string::npos) << lines;
    EXPECT_EQ(lines.back(), '\n');
    EXPECT_EQ(doc.take_warnings(), "");
}
