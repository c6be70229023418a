// The CA that the tests of the issuing commands run krandle-cli on.
#pragma once

#include <initializer_list>
#include <string>

#include "ca/ca_document.h"
#include "store/conf.h"
#include "store/sessions.h"
#include "test_util.h"

namespace testutil {

// The password option of every krandle-cli command on the test CA.
inline const std::string kCaPass = " --pass pass:ca-password";

// A saved CA at dir/test.ca (password "ca-password", 512-bit key) offering the given
// sessions (root "myself"), with "Default Firm" as organization, a validity of 7 days,
// a key length of 512 and the first session ticked as defaults.
inline std::string make_cli_test_ca(const TempDir& dir,
                                    std::initializer_list<const char*> sessions = {"web"}) {
    CaDocument doc;
    EXPECT_EQ(1,
              ca_create(doc, "ca-password", "512", "/C=EE/O=Test Firm/CN=Test CA", "365", nullptr));
    Configuration* conf = doc.block().config.get();
    for (const char* name : sessions) {
        SessionRecord s;
        s.name = name;
        s.port = "8080";
        s.server = "gw.example.org";
        s.serverport = "443";
        s.cert = "certificate";
        s.key = "key";
        s.root = "myself";
        EXPECT_EQ(1, session_write(conf, s));
    }
    PUT_STRING(conf, "userdefaults", "organization", "Default Firm");
    PUT_STRING(conf, "userdefaults", "validity", "7");
    PUT_STRING(conf, "userdefaults", "keylength", "512");
    if (sessions.size()) PUT_STRING(conf, "userdefaults", "ises0", *sessions.begin());
    std::string path = dir.path("test.ca");
    EXPECT_EQ(1, ca_write_as(doc, path)) << sink_text(doc.errors());
    return path;
}

}  // namespace testutil
