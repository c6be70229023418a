// A saved CA for tests that run krandle-cli on it.
#pragma once

#include <string>

#include "ca/ca_document.h"
#include "test_util.h"

namespace testutil {

// The options that give krandle-cli the password of saved_ca's CA, and a user's.
inline const std::string kSavedCaPass = " --pass pass:ca-password";
inline const std::string kSavedUserPass = " --user-pass pass:user-password";

// A new CA (512-bit key, "/C=EE/O=Test Firm/CN=Test CA", password "ca-password")
// saved at dir/name with its database; its path.
inline std::string saved_ca(const TempDir& dir, const std::string& name = "test.ca") {
    CaDocument doc;
    EXPECT_EQ(1,
              ca_create(doc, "ca-password", "512", "/C=EE/O=Test Firm/CN=Test CA", "365", nullptr));
    std::string path = dir.path(name);
    EXPECT_EQ(1, ca_write_as(doc, path)) << sink_text(doc.errors());
    return path;
}

}  // namespace testutil
