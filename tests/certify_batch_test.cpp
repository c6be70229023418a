// CertifyBatch: a group of certificates recorded together. The command-line runs are
// in cli_batch_test.cpp; here, what a failed recording leaves.
#include "ca/certify_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "ca/cert_list.h"
#include "ca/database.h"
#include "ca/db_journal.h"
#include "commands/insert.h"
#include "fault_files.h"
#include "store/conf.h"
#include "test_util.h"
#include "x509/dn.h"

namespace fs = std::filesystem;
using testutil::TempDir;

namespace {

// Pairs a signing request with the values used to certify it; the request's raw pointer goes to
// batch.add, so the same Request objects serve both batches below.
struct Request {
    ossl::X509ReqPtr request;
    CertifyRequest values;
};

// Builds a request for "/C=EE/CN=" + common with a new 512-bit key, repeats that name as the
// subject, asks for 30 days and sends the certificate to common.crt in dir.
Request request_for(const TempDir& dir, const std::string& common) {
    Request r;
    ossl::PKeyPtr key = key_make(512, {});
    ossl::X509NamePtr name = dn_parse(("/C=EE/CN=" + common).c_str());
    r.request = request_build(key.get(), name.get());
    r.values.subject = "/C=EE/CN=" + common;
    r.values.validity = "30";
    r.values.outputFile = dir.path(common + ".crt");
    return r;
}

// Sorted so the listing compares equal whatever order the directory iterator yields.
std::vector<std::string> names_in(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.dir()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A recording that fails leaves no record, no certificate file, no temporary file and
// "serialnr" as it was; the same requests then go through with the same serials.
TEST(CertifyBatch, FailedRecordingDeliversNothing) {
    TempDir dir;
    CaDocument doc;
    ASSERT_EQ(1, ca_create(doc, "ca-password", "512", "/C=EE/CN=Test CA", "365", nullptr));
    ASSERT_EQ(1, ca_write_as(doc, dir.path("test.ca"))) << sink_text(doc.errors());
    // Taken after the CA is written, so the CA's own files count as the starting state.
    const std::vector<std::string> before = names_in(dir);
    std::vector<Request> requests;
    for (const char* common : {"Anna", "Bert", "Cleo"})
        requests.push_back(request_for(dir, common));

    {
        CertifyBatch batch(doc, {});
        for (Request& r : requests) ASSERT_EQ(1, batch.add(r.request.get(), r.values));
        EXPECT_EQ(3u, batch.pending());
        std::vector<CertifyBatch::Outcome> outcomes;
        {
            // files and use live only in this block, so the injected EIO covers commit alone and
            // the checks below see the real file system.
            testfs::FaultFiles files;
            testfs::UseFiles use(files);
            files.arm(1, EIO);
            outcomes = batch.commit();
        }
        ASSERT_EQ(3u, outcomes.size());
        // All three outcomes carry the failure: one failed recording leaves the whole batch
        // undelivered.
        for (const auto& outcome : outcomes) {
            EXPECT_FALSE(outcome.delivered);
            // The cause, naming the database, then the recorder's line.
            EXPECT_EQ(
                0u, outcome.lines.rfind("certificate database " + dir.path("test.ca") + ".db: ", 0))
                << outcome.lines;
            const std::string end =
                "input/output error\nunable to record certificate in the database\n";
            // The size check comes first, so compare never gets an offset before the start of a
            // shorter text.
            EXPECT_TRUE(outcome.lines.size() > end.size() &&
                        outcome.lines.compare(outcome.lines.size() - end.size(), end.size(), end) ==
                            0)
                << outcome.lines;
        }
        // Pending drops to zero even on failure; the retry needs a new batch.
        EXPECT_EQ(0u, batch.pending());
    }
    // Beside what was there: the stamp of the index that follows the records.
    std::vector<std::string> expected = before;
    // The only new name is the stamp: no .crt and no temporary file.
    expected.push_back("test.ca.db.index-stamp");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names_in(dir));
    EXPECT_TRUE(cert_list_serials(doc.database()).empty());
    // nullptr shows "serialnr" was never written, not merely left unchanged.
    EXPECT_EQ(nullptr, CONF_value(doc.block().config.get(), "userdefaults", "serialnr"));

    CertifyBatch batch(doc, {});
    for (Request& r : requests) ASSERT_EQ(1, batch.add(r.request.get(), r.values));
    std::vector<CertifyBatch::Outcome> outcomes = batch.commit();
    ASSERT_EQ(3u, outcomes.size());
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(outcomes[i].delivered) << outcomes[i].lines;
        // Serials start at 0 because the failed commit used none: Anna 0, Bert 1, Cleo 2, leaving
        // "serialnr" at 3.
        EXPECT_EQ(i, outcomes[i].serial);
        EXPECT_TRUE(db_get(doc.database(), i));
    }
    EXPECT_STREQ("3", CONF_value(doc.block().config.get(), "userdefaults", "serialnr"));
    EXPECT_TRUE(fs::exists(dir.path("Cleo.crt")));
}
