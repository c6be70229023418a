/*
 * Tests the session records kept in a configuration. session_write stores a SessionRecord in a
 * section named after it and adds the name to the comma list "sessions" in the default section.
 * session_read reads it back, using default-section values for keys the section lacks, and
 * session_remove and session_names keep the list in step. Partners are lines stored in a session's
 * section under "partner" plus the hex of their name.
 */
#include "store/sessions.h"

#include "test_util.h"

namespace {

// Fills the fields these tests treat as a complete record; removing the key is shown to make a
// write fail.
SessionRecord record(const char* name) {
    SessionRecord r;
    r.name = name;
    r.port = "8080";
    r.server = "gw.example.org";
    r.serverport = "443";
    r.cert = "certificate";
    r.root = "ca";
    r.key = "key";
    return r;
}

TEST(Sessions, WritesKeysInTheirOrder) {
    auto conf = CONF_new();
    SessionRecord r = record("web");
    r.bindaddr = "127.0.0.1";
    r.command = "run # it";
    // multicall is set to 5, yet both the expected text and the read-back have 1.
    r.multicall = 5;
    r.accept_timeout = 30;
    r.sslmode = 100;
    ASSERT_EQ(session_write(conf.get(), r), 1);
    // Keys come in a fixed order rather than by name, unset numbers are written as 0, and '#' in
    // command is stored as "\#".
    EXPECT_EQ(CONF_save(*conf),
              "[ default ]\nsessions=web\n\n[ web ]\nport=8080\nbindaddr=127.0.0.1\n"
              "server=gw.example.org\nserverport=443\ncert=certificate\nroot=ca\nmulticall=1\n"
              "nodelay=0\nminres=0\nautoclose=0\ncommand=run \\# it\ncache=0\ntimeout=0\n"
              "accept_timeout=30\nkey=key\nsslmode=100\nnoclientauth=0\n\n");
    auto back = session_read(conf.get(), "web");
    ASSERT_TRUE(back);
    // The escaped '#' comes back as written.
    EXPECT_EQ(back->command, "run # it");
    EXPECT_EQ(back->multicall, 1);
    EXPECT_EQ(back->timeout, 0);
    EXPECT_EQ(back->accept_timeout, 30);
    EXPECT_EQ(back->sslmode, 100);
    // A field never set stays empty on reading.
    EXPECT_FALSE(back->cipherlist);
}

TEST(Sessions, ListKeepsFirstAddedOrderAndRemovesExactNames) {
    auto conf = CONF_new();
    // Writing "a" a second time replaces its section, and the name stays once, in its first place.
    for (const char* n : {"a", "b", "a"}) ASSERT_EQ(session_write(conf.get(), record(n)), 1);
    EXPECT_STREQ(CONF_value(conf.get(), "default", "sessions"), "a,b");
    EXPECT_EQ(session_remove(conf.get(), "b"), 1);
    EXPECT_STREQ(CONF_value(conf.get(), "default", "sessions"), "a");
    EXPECT_EQ(session_remove(conf.get(), "a"), 1);
    // Removing the last name leaves the key with an empty value rather than removing it.
    EXPECT_STREQ(CONF_value(conf.get(), "default", "sessions"), "");
    EXPECT_TRUE(session_names(conf.get()).empty());
    EXPECT_EQ(session_remove(conf.get(), "a"), 0);

    // The list holds an empty item and "x", which has no section.
    auto conf2 = CONF_load("sessions=ab,a,,x\n[ab]\nport=1\n[a]\nport=2\n");
    ASSERT_TRUE(conf2);
    EXPECT_EQ(session_names(conf2.get()), (NameList{"ab", "a"}));  // x has no section
    EXPECT_EQ(session_remove(conf2.get(), "a"), 1);
    // Removal matches whole names, so "ab" survives: "ab,a,,x" without "a" is stored as "ab,x".
    EXPECT_STREQ(CONF_value(conf2.get(), "default", "sessions"), "ab,x");
    EXPECT_EQ(session_remove(CONF_new().get(), "a"), 0);
}

TEST(Sessions, ReadFallsBackToDefaultAndNeedsTheSection) {
    // timeout and server exist only in the default section, and session "s" takes them from there.
    auto conf = CONF_load("timeout=7\nserver=fallback\n[s]\nport=1\n");
    ASSERT_TRUE(conf);
    auto r = session_read(conf.get(), "s");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->timeout, 7);
    EXPECT_EQ(r->server, "fallback");
    // A name with no section of its own gives nothing, even though the default section has values.
    EXPECT_FALSE(session_read(conf.get(), "missing"));
}

TEST(Sessions, ARecordMissingARequiredFieldLeavesNoTrace) {
    auto conf = CONF_new();
    SessionRecord bad = record("s");
    bad.key.reset();
    // Without its key the write is refused and the configuration stays empty, without even a
    // default section.
    EXPECT_EQ(session_write(conf.get(), bad), 0);
    EXPECT_EQ(CONF_save(*conf), "");
    // An existing session is not lost to a bad update.
    ASSERT_EQ(session_write(conf.get(), record("s")), 1);
    // A refused update leaves the stored session intact.
    EXPECT_EQ(session_write(conf.get(), bad), 0);
    EXPECT_TRUE(session_read(conf.get(), "s"));
}

TEST(Sessions, OverwriteKeepsOptionalKeysAndPartners) {
    auto conf = CONF_new();
    SessionRecord r = record("s");
    r.login = "me";
    ASSERT_EQ(session_write(conf.get(), r), 1);
    ASSERT_EQ(partner_put(conf.get(), "s", "x", {"y", "z"}), 1);
    // Rewriting "s" with a record that has no login keeps the old login and the partner lines.
    ASSERT_EQ(session_write(conf.get(), record("s")), 1);
    EXPECT_EQ(session_read(conf.get(), "s")->login, "me");
    EXPECT_EQ(partner_list(conf.get(), "s"), (std::vector<std::string>{"x\ty\tz"}));
}

TEST(Partners, StoredUnderTheHexOfTheirName) {
    auto conf = CONF_new();
    ASSERT_EQ(partner_put(conf.get(), "s", "x", {"y", "z"}), 1);
    // "x" is the byte 0x78, hence the key "partner78"; the partner's name and fields are joined by
    // tabs.
    EXPECT_STREQ(CONF_value(conf.get(), "s", "partner78"), "x\ty\tz");
    ASSERT_EQ(partner_put(conf.get(), "s", "ab", {}), 1);
    // Here the listing follows the order the partners were put: x, then ab.
    EXPECT_EQ(partner_list(conf.get(), "s"), (std::vector<std::string>{"x\ty\tz", "ab"}));
    EXPECT_EQ(partner_remove(conf.get(), "s", "x"), 1);
    // A second removal finds nothing and returns 0.
    EXPECT_EQ(partner_remove(conf.get(), "s", "x"), 0);
    EXPECT_EQ(partner_list(conf.get(), "s"), (std::vector<std::string>{"ab"}));
    EXPECT_TRUE(partner_list(conf.get(), "none").empty());
}

}  // namespace
