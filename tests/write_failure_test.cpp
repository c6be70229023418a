// A save that fails part-way (a full disk) loses nothing: the old CA file stays as it
// was, the document stays modified, and nothing is left beside the file.
#include <filesystem>
#include <optional>
#include <regex>

#include "ca/ca_document.h"
#include "ca/defaults.h"
#include "store/secure_file.h"
#include "test_util.h"
#include "fault_files.h"

namespace {

TEST(WriteFailure, ACaSaveThatFailsAtAnyPointKeepsTheOldFile) {
    testutil::TempDir dir;
    const std::string path = dir.path("w.ca");
    CaDocument doc;
    ASSERT_EQ(ca_create(doc, "write-pass", "512", "/C=EE/CN=Write CA", "30", {}), 1);
    ASSERT_EQ(ca_write_as(doc, path), 1) << sink_text(doc.errors());
    const std::string before = testutil::read_file(path);

    PUT_STRING(doc.block().config.get(), kUserDefaultsSection, "common", std::string(5000, 'c').c_str());
    doc.block().modified = 1;
    for (long long limit = 0; limit < static_cast<long long>(before.size()) + 5100; limit += 211) {
        sink_reset(doc.errors());
        testfs::FaultFiles files;
        std::optional<testfs::UseFiles> use(std::in_place, files);
        files.limit_writes(limit);
        int ok = ca_write(doc);
        use.reset();
        ASSERT_EQ(ok, 0) << limit;
        ASSERT_TRUE(std::regex_match(
            std::string(sink_text(doc.errors())),
            std::regex("cannot write .*: No space left on device\nUnable to write secure "
                       "config file .*/w\\.ca\\.tmp\\.[A-Za-z0-9]{12}\n")))
            << sink_text(doc.errors());
        ASSERT_TRUE(ca_is_modified(doc));
        ASSERT_EQ(testutil::read_file(path), before);
        // The file, its database with its journal, and its lock; no temporary file.
        ASSERT_EQ(std::distance(std::filesystem::directory_iterator(dir.dir()),
                                std::filesystem::directory_iterator()),
                  4);
    }
    sink_reset(doc.errors());
    ASSERT_EQ(ca_write(doc), 1) << sink_text(doc.errors());
    EXPECT_FALSE(ca_is_modified(doc));
    ErrorSink errors;
    auto back = secure_config_read(path, "write-pass", "des3", "md5", &errors);
    ASSERT_TRUE(back);
    EXPECT_EQ(CONF_value(back.get(), kUserDefaultsSection, "common"), std::string(5000, 'c'));
}

}  // namespace
