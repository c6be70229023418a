// The command engine on library level: commands, messages, key generation, requests,
// certificate files, password change, and the object reports.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_block.h"
#include "commands/insert.h"
#include "commands/reports.h"
#include "store/objects.h"
#include "store/secure_file.h"
#include "store/sessions.h"
#include "test_util.h"
#include "x509/dn.h"

namespace {

using testutil::TempDir;

// Password the copied fixture file is opened with in SetUp; tests that reopen the file, or restore
// b.password after a case that changed it, go back to this value.
constexpr const char* kFixturePass = "fixture-pass";

// A block with its own password buffer and sink, as the CA document sets it up.
struct Block {
    // Zero-filled buffer of kPasswordSize bytes. The constructor copies at most kPasswordSize - 1
    // bytes, so the last byte stays zero and the text is always terminated. block.password points
    // here, so a successful password change shows up in this buffer.
    char password[kPasswordSize] = {};
    // Collects every message the engine writes. sink() returns its text, and tests compare it
    // whole, so each expected message carries its own trailing newline.
    ErrorSink errors;
    CommandBlock block;

    // Points the block at this struct's own buffer and sink. Since block then holds addresses
    // inside this object, a Block has to stay where it was built; a copy would still point at the
    // original's buffer and sink.
    explicit Block(const char* pass = kFixturePass) {
        std::strncpy(password, pass, sizeof password - 1);
        block.password = password;
        block.errors = &errors;
    }
    // Opens a file; a path that does not exist gives an empty configuration.
    bool open(const std::string& file) {
        // The file name has to be in the block before config_open runs, because config_open takes
        // it from there. Only a return of exactly 1 counts as success; a wrong password gives
        // false with a message and a null configuration.
        block.file = file;
        return config_open(block) == 1;
    }
    // Gives the block a fresh configuration without calling config_open, so no file is read, no
    // message is written and the sink starts empty.
    void empty() { block.config = CONF_new(); }
    // Sets or clears session.name on every call, so a name from an earlier run on the same Block
    // never carries into the next command. The result is run_command's: 1 on success, 0 on
    // failure, as the tests check.
    int run(Command command, ObjectKind kind, const char* name = nullptr) {
        block.command = command;
        block.kind = kind;
        if (name)
            block.session.name = name;
        else
            block.session.name.reset();
        return run_command(block);
    }
    const std::string& sink() const { return errors.text; }
};

// Each test gets its own temporary directory holding a copy of the user fixture, so saving,
// re-encrypting or deleting only ever touches that copy. The fixture holds one key, one user
// certificate, one root and one session, named key, certificate, ca and web.
class EngineFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // Empties the OpenSSL error queue first, so checks of ERR_peek_error later in a test see
        // only errors queued during that test.
        ERR_clear_error();
        user = dir.copy_fixture("secure/user.telvo");
        // An open that fails stops the test here and prints the sink, which holds the engine's
        // reason.
        ASSERT_TRUE(b.open(user)) << b.sink();
    }
    // Members are built in this order and destroyed in reverse, so b and its configuration go away
    // before the temporary directory is removed.
    TempDir dir;
    std::string user;
    Block b;
};

// EVP_RSA_gen uses the library's default public exponent; the pointer wrapper frees the key when
// it goes out of scope.
ossl::PKeyPtr rsa_key(int bits) {
    return ossl::PKeyPtr(EVP_RSA_gen(bits));
}

// A certificate for `subject_key` named CN=subject, issued by CN=issuer and signed
// with `signer` by MD5, valid from now + from_days to now + to_days.
ossl::X509Ptr make_cert(const char* subject, const char* issuer, EVP_PKEY* subject_key,
                        EVP_PKEY* signer, long from_days, long to_days) {
    // The serial number is always 1. Subject and issuer are set separately, so passing different
    // names gives a certificate whose issuer differs from its subject even when it is signed with
    // its own key.
    ossl::X509Ptr cert(X509_new());
    ossl::X509NamePtr s(X509_NAME_new()), i(X509_NAME_new());
    X509_NAME_add_entry_by_txt(s.get(), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
    X509_NAME_add_entry_by_txt(i.get(), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(issuer), -1, -1, 0);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_set_subject_name(cert.get(), s.get());
    X509_set_issuer_name(cert.get(), i.get());
    // X509_gmtime_adj counts seconds from the current time, so days become days * 86400. For
    // example, from_days -1 and to_days 30 give a certificate valid from one day ago until thirty
    // days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), to_days * 86400);
    X509_set_pubkey(cert.get(), subject_key);
    // Signing with a key other than subject_key gives a signature that does not verify against the
    // certificate's own key. A failed sign is reported, but the certificate is still returned.
    EXPECT_GT(X509_sign(cert.get(), signer, EVP_md5()), 0);
    return cert;
}

// Every "name" of a section in order, with its stored text.
std::vector<std::pair<std::string, std::string>> entries(const Configuration* conf,
                                                         const char* section) {
    // An absent section gives an empty vector. Order is kept, so a before/after comparison also
    // catches entries that were reordered, not just changed.
    std::vector<std::pair<std::string, std::string>> out;
    if (const ConfEntryList* list = CONF_section(conf, section))
        for (const ConfEntry& e : *list) out.emplace_back(e.name, e.value);
    return out;
}

// ---------------------------------------------------------------------------
// Dispatch, names and the messages of list, delete, view and change password

TEST(EngineDispatch, NoOpenConfigurationFailsAndWritesNothing) {
    // Values 1 through 10 are cast to Command with no configuration open. Every one must return 0
    // and leave the sink empty, so a missing configuration is refused before any message is
    // written.
    for (int command = 1; command <= 10; ++command) {
        Block b;
        b.block.command = static_cast<Command>(command);
        b.block.kind = ObjectKind::kKeys;
        EXPECT_EQ(run_command(b.block), 0) << command;
        EXPECT_EQ(b.sink(), "") << command;
    }
}

TEST(EngineDispatch, BadObjectNameFailsBeforeTheCommandIsLookedAt) {
    // Covers a space, a hyphen, the words keys, default and roots, and a byte above 0x7f. Each
    // must be refused with the same message.
    for (const char* name : {"a b", "a-b", "keys", "default", "roots", "n\xe4me"}) {
        // 42 is not a command, yet the message is still about the name, so the name is checked
        // before the command is dispatched.
        for (int command : {1, 2, 3, 6, 42}) {
            Block b;
            b.empty();
            EXPECT_EQ(b.run(static_cast<Command>(command), ObjectKind::kKeys, name), 0);
            EXPECT_EQ(b.sink(), "illegal object name: \"" + std::string(name) + "\"\n")
                << name << " " << command;
        }
    }
}

// Several cases show the order of checks. A delete with no name and a bad kind reports the missing
// -N first. A request for the name key on an empty configuration reports the missing -O, not a
// missing key, so the output file is checked before the key is looked up.
TEST(EngineDispatch, MessagesOfTheEngine) {
    struct Case {
        const char* why;
        Command command;
        ObjectKind kind;
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {"unknown command", static_cast<Command>(0), ObjectKind::kKeys, "x", "illegal command\n"},
        {"list of kind 7", Command::kList, static_cast<ObjectKind>(7), nullptr,
         "illegal operation mode\n"},
        {"list partners without -N", Command::kList, ObjectKind::kPartners, nullptr,
         "partner list sub-command requires session name (-N)\n"},
        {"delete without -N, bad kind too", Command::kDelete, ObjectKind::kPassword, nullptr,
         "delete sub-command requires object name (-N)\n"},
        {"delete of kind password", Command::kDelete, ObjectKind::kPassword, "x",
         "illegal operation mode\n"},
        {"delete partner without -J", Command::kDelete, ObjectKind::kPartners, "web",
         "partner delete sub-command requires partner name (-J)\n"},
        {"view without -N", Command::kView, ObjectKind::kRoots, nullptr,
         "view sub-command requires object name (-N)\n"},
        {"view of a key", Command::kView, ObjectKind::kKeys, "key", "illegal operation mode\n"},
        {"view of a partner", Command::kView, ObjectKind::kPartners, "web",
         "illegal operation mode\n"},
        {"change password of keys", Command::kPassword, ObjectKind::kKeys, nullptr,
         "illegal operation mode\n"},
        {"insert without -N", Command::kInsert, ObjectKind::kRoots, nullptr,
         "insert sub-command requires object name (-N)\n"},
        {"insert of a key", Command::kInsert, ObjectKind::kKeys, "k", "illegal operation mode\n"},
        {"insert partner without -J", Command::kInsert, ObjectKind::kPartners, "web",
         "insert parent sub-command requires partner name (-J)\n"},
        {"insert cert without -I", Command::kInsert, ObjectKind::kCerts, "c",
         "input file name (-I) is missing\n"},
        {"generate without -N", Command::kGenerate, ObjectKind::kKeys, nullptr,
         "generate sub-command requires object name (-N)\n"},
        {"request without -N", Command::kRequest, ObjectKind::kKeys, nullptr,
         "request sub-command requires object name (-N)\n"},
        {"request of a root", Command::kRequest, ObjectKind::kRoots, "ca",
         "illegal operation mode\n"},
        {"request without -O", Command::kRequest, ObjectKind::kKeys, "key",
         "output file name (-O) is missing\n"},
    };
    // Each case starts from an empty configuration, so only the command's own checks can make it
    // fail.
    for (const Case& c : cases) {
        Block b;
        b.empty();
        // Snapshots the whole buffer, including the bytes after the terminator, so any write into
        // it would show.
        char before[kPasswordSize];
        std::memcpy(before, b.password, sizeof before);
        // A new password is set in every case, so a case that reached the password change would
        // leave a changed buffer and fail the memcmp below.
        b.block.new_password = "other";
        EXPECT_EQ(b.run(c.command, c.kind, c.name), 0) << c.why;
        EXPECT_EQ(b.sink(), c.message) << c.why;
        EXPECT_EQ(std::memcmp(before, b.password, sizeof before), 0) << c.why;
    }
}

// One Block is reused for every kind, so each run has to replace names rather than add to it. A
// partner is listed as one string: its name, then its fields, joined by tabs, for example
// "x\ty\tz". A session without partners gives an empty list and still succeeds.
TEST_F(EngineFixture, ListsEveryKindInSectionOrder) {
    struct Case {
        ObjectKind kind;
        const char* name;
        NameList expected;
    };
    // Adds partner x with fields y and z under the fixture's session web, so the partner listing
    // has an entry to show.
    partner_put(b.block.config.get(), "web", "x", {"y", "z"});
    const Case cases[] = {
        {ObjectKind::kKeys, nullptr, {"key"}},       {ObjectKind::kCerts, nullptr, {"certificate"}},
        {ObjectKind::kRoots, nullptr, {"ca"}},       {ObjectKind::kSessions, nullptr, {"web"}},
        {ObjectKind::kPartners, "web", {"x\ty\tz"}}, {ObjectKind::kPartners, "nosuch", {}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(b.run(Command::kList, c.kind, c.name), 1);
        ASSERT_TRUE(b.block.names.has_value());
        EXPECT_EQ(*b.block.names, c.expected);
    }
    EXPECT_EQ(b.sink(), "");
}

// names is pre-filled with "stale", so the empty result shows that the list replaces the old value
// instead of appending to it.
TEST(EngineDispatch, ListOfSessionsWithoutAnyIsAnEmptySuccess) {
    Block b;
    b.empty();
    b.block.names = NameList{"stale"};
    EXPECT_EQ(b.run(Command::kList, ObjectKind::kSessions), 1);
    ASSERT_TRUE(b.block.names.has_value());
    EXPECT_TRUE(b.block.names->empty());
}

// Deleting a root that is not there returns 0 and writes no message, but still sets modified to 1.
TEST_F(EngineFixture, DeleteSetsModifiedEvenWhenNothingWasThere) {
    EXPECT_EQ(b.run(Command::kDelete, ObjectKind::kRoots, "nosuch"), 0);
    EXPECT_EQ(b.block.modified, 1);
    EXPECT_EQ(b.sink(), "");

    // Cleared so the next check shows that this delete sets modified again.
    b.block.modified = 0;
    EXPECT_EQ(b.run(Command::kDelete, ObjectKind::kRoots, "ca"), 1);
    EXPECT_EQ(b.block.modified, 1);
    EXPECT_TRUE(object_names(b.block.config.get(), "roots").empty());

    EXPECT_EQ(b.run(Command::kDelete, ObjectKind::kSessions, "web"), 1);
    EXPECT_TRUE(session_names(b.block.config.get()).empty());

    partner_put(b.block.config.get(), "s", "x", {});
    // block.partner selects which partner, the -J value, of the session named by -N is deleted.
    // Deleting it a second time finds nothing and returns 0.
    b.block.partner = "x";
    EXPECT_EQ(b.run(Command::kDelete, ObjectKind::kPartners, "s"), 1);
    EXPECT_EQ(b.run(Command::kDelete, ObjectKind::kPartners, "s"), 0);
}

// A failed view still replaces output: the stale text becomes an empty string, not an absent
// value. Neither kind writes a message.
TEST_F(EngineFixture, ViewOfMissingCertificateFailsWithEmptyOutputAndNoLine) {
    b.block.output = "stale";
    EXPECT_EQ(b.run(Command::kView, ObjectKind::kCerts, "nosuch"), 0);
    ASSERT_TRUE(b.block.output.has_value());
    EXPECT_EQ(*b.block.output, "");
    EXPECT_EQ(b.run(Command::kView, ObjectKind::kSessions, "nosuch"), 0);
    EXPECT_EQ(*b.block.output, "");
    EXPECT_EQ(b.sink(), "");
}

// ---------------------------------------------------------------------------
// Opening, saving and closing

TEST(EngineFile, MissingFileOpensEmptyAndFirstSaveCreatesIt) {
    // A file that does not exist opens as an empty configuration. It is only created on a save
    // with modified set, and then modified is cleared.
    TempDir dir;
    Block b("pw");
    std::string path = dir.path("new.ca");
    ASSERT_TRUE(b.open(path));
    EXPECT_EQ(b.sink(), "");
    EXPECT_TRUE(b.block.config->sections().empty());

    // Nothing changed: nothing is written.
    EXPECT_EQ(config_save(b.block), 1);
    EXPECT_FALSE(std::filesystem::exists(path));

    // PUT_STRING alone does not set modified, so the test sets it itself to make the next save
    // write.
    PUT_STRING(b.block.config.get(), "default", "x", "1");
    b.block.modified = 1;
    EXPECT_EQ(config_save(b.block), 1);
    EXPECT_EQ(b.block.modified, 0);
    EXPECT_TRUE(std::filesystem::exists(path));

    // The first close releases the configuration; the second has nothing left to close and returns
    // 0.
    EXPECT_EQ(config_close(b.block), 1);
    EXPECT_EQ(config_close(b.block), 0);
    EXPECT_FALSE(b.block.config);

    ASSERT_TRUE(b.open(path));
    EXPECT_STREQ(CONF_value(b.block.config.get(), "default", "x"), "1");

    // The file is encrypted under "pw", so another password cannot read it: open fails, the
    // configuration stays null and the sink names the file.
    Block wrong("other");
    EXPECT_FALSE(wrong.open(path));
    EXPECT_FALSE(wrong.block.config);
    EXPECT_EQ(wrong.sink(), "Unable to read secure config file " + path + "\n");
}

// The open succeeds because a missing file gives an empty configuration. The save fails because
// its directory does not exist. modified stays 1, so a later save can still write the change. Only
// the presence of a message is checked, not its text.
TEST(EngineFile, FailedSaveKeepsModifiedAndTheOldFile) {
    TempDir dir;
    Block b("pw");
    ASSERT_TRUE(b.open(dir.path("missing-dir/x.ca")));
    PUT_STRING(b.block.config.get(), "default", "x", "1");
    b.block.modified = 1;
    EXPECT_EQ(config_save(b.block), 0);
    EXPECT_EQ(b.block.modified, 1);
    EXPECT_NE(b.sink(), "");
}

// ---------------------------------------------------------------------------
// Insert

TEST_F(EngineFixture, InsertRootFromDerLeavesNoQueuedErrors) {
    // An error queued before the command must survive it; only the PEM attempt's
    // own errors go.
    ERR_raise(ERR_LIB_USER, 42);
    // The DER file is inserted under the new name der. ERR_get_error pops the one error raised
    // before the command, and the queue is then empty.
    b.block.io_file = testutil::fixture("certs/root.der");
    ASSERT_EQ(b.run(Command::kInsert, ObjectKind::kRoots, "der"), 1) << b.sink();
    EXPECT_EQ(b.block.modified, 1);
    EXPECT_EQ(b.sink(), "");
    EXPECT_EQ(ERR_GET_LIB(ERR_get_error()), ERR_LIB_USER);
    EXPECT_EQ(ERR_peek_error(), 0u);

    // The DER root and the fixture's PEM root ca must be the same certificate: X509_cmp returns 0
    // for equal certificates.
    ossl::X509Ptr der = root_get(b.block.config.get(), "der");
    ossl::X509Ptr pem = root_get(b.block.config.get(), "ca");
    ASSERT_TRUE(der && pem);
    EXPECT_EQ(X509_cmp(der.get(), pem.get()), 0);
}

// Inserting under an existing name replaces that entry, so certs still holds just certificate, now
// equal to the fixture root ca.
TEST_F(EngineFixture, InsertCertificateReplacesAndReportsUnreadableFiles) {
    b.block.io_file = testutil::fixture("certs/root.pem");
    ASSERT_EQ(b.run(Command::kInsert, ObjectKind::kCerts, "certificate"), 1);
    EXPECT_EQ(object_names(b.block.config.get(), "certs"), NameList{"certificate"});
    ossl::X509Ptr cert = cert_get(b.block.config.get(), "certificate");
    ossl::X509Ptr root = root_get(b.block.config.get(), "ca");
    EXPECT_EQ(X509_cmp(cert.get(), root.get()), 0);

    std::string junk = dir.path("junk.crt");
    testutil::write_file(junk, "not a certificate at all");
    std::string missing = dir.path("missing.crt");
    struct Case {
        std::string file;
        std::string message;
    };
    // A missing file fails at opening. Junk text and a certificate request both fail at loading,
    // so a request file is not accepted as a certificate.
    const Case cases[] = {
        {missing, "unable to open input file: " + missing + "\n"},
        {junk, "unable to load certificate from file: " + junk + "\n"},
        {testutil::fixture("requests/good.req"),
         "unable to load certificate from file: " + testutil::fixture("requests/good.req") + "\n"},
    };
    for (const Case& c : cases) {
        // Cleared each round, so every message is compared on its own. modified is reset too, to
        // show that a failed insert does not set it.
        sink_reset(b.errors);
        b.block.modified = 0;
        b.block.io_file = c.file;
        EXPECT_EQ(b.run(Command::kInsert, ObjectKind::kRoots, "bad"), 0);
        EXPECT_EQ(b.sink(), c.message);
        EXPECT_EQ(b.block.modified, 0);
    }
    // None of the failed inserts stored the name bad.
    EXPECT_EQ(object_names(b.block.config.get(), "roots"), NameList{"ca"});
}

// Required fields are checked in this order: port, server, serverport, cert, key, root. Case i
// fills the first i of them. For example, i = 3 sets port, server and serverport, so the message
// names the user certificate (-B). Nothing is stored and modified stays 0.
TEST(EngineInsert, SessionChecksRequiredFieldsInOrder) {
    struct Case {
        const char* missing;
        const char* message;
    };
    const Case cases[] = {
        {"port", "insert session sub-command requires local port (-L)\n"},
        {"server", "insert session sub-command requires server name (-H)\n"},
        {"serverport", "insert session sub-command requires server port (-P)\n"},
        {"cert", "insert session sub-command requires name of the user certificate (-B)\n"},
        {"key", "insert session sub-command requires name of the user key (-A)\n"},
        {"root", "insert session sub-command requires name of the root certificate (-X)\n"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Block b;
        b.empty();
        SessionRecord& s = b.block.session;
        // Every field from the failing one onwards is absent: only the first is named.
        const char* values[] = {"8080", "host", "443", "c", "k", "r"};
        // Same order as cases and values, so index f pairs each field with its sample value.
        std::optional<std::string>* fields[] = {&s.port, &s.server, &s.serverport,
                                                &s.cert, &s.key,    &s.root};
        for (size_t f = 0; f < std::size(fields); ++f)
            if (f < i) *fields[f] = values[f];
        EXPECT_EQ(b.run(Command::kInsert, ObjectKind::kSessions, "s"), 0) << cases[i].missing;
        EXPECT_EQ(b.sink(), cases[i].message);
        EXPECT_EQ(b.block.modified, 0);
        EXPECT_TRUE(session_names(b.block.config.get()).empty());
    }
}

// With all six required fields set, the session is stored with the optional timeout and
// noclientauth as well. session_read returns them as written.
TEST(EngineInsert, SessionAndPartnerAreStored) {
    Block b;
    b.empty();
    SessionRecord& s = b.block.session;
    s.port = "8080";
    s.server = "host";
    s.serverport = "443";
    s.cert = "c";
    s.key = "k";
    s.root = "r";
    s.timeout = 7;
    s.noclientauth = 1;
    ASSERT_EQ(b.run(Command::kInsert, ObjectKind::kSessions, "s"), 1);
    EXPECT_EQ(b.block.modified, 1);
    std::optional<SessionRecord> read = session_read(b.block.config.get(), "s");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->server, "host");
    EXPECT_EQ(read->timeout, 7);
    EXPECT_EQ(read->noclientauth, 1);

    b.block.partner = "x";
    // The partner entry for session s is stored as one tab-joined string of the partner name and
    // its fields.
    b.block.partner_fields = {"y", "z"};
    ASSERT_EQ(b.run(Command::kInsert, ObjectKind::kPartners, "s"), 1);
    EXPECT_EQ(partner_list(b.block.config.get(), "s"), std::vector<std::string>{"x\ty\tz"});
}

// ---------------------------------------------------------------------------
// Generate and request

TEST(EngineGenerate, KeyOfDefaultSizeWithExponent65537AndProgress) {
    Block b("pw");
    b.empty();
    int events = 0;
    // Counts each call to the callback; the generation below must call it at least once.
    b.block.progress = [&events](int, int) {
        ++events;
        return true;
    };
    // The kind is kRoots, yet the key is stored under keys, encrypted with the block's password
    // and des3. Its default size is 512 bits with exponent 65537, and decoding it with another
    // password fails.
    ASSERT_EQ(b.run(Command::kGenerate, ObjectKind::kRoots, "k"), 1) << b.sink();  // kind ignored
    EXPECT_EQ(b.block.modified, 1);
    EXPECT_GT(events, 0);

    const char* text = key_text(b.block.config.get(), "k");
    ASSERT_TRUE(text);
    ossl::PKeyPtr key = key_decode(text, "pw", "des3");
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 512);
    // EVP_PKEY_get_bn_param allocates the BIGNUM it returns, so it is freed by hand after the
    // check.
    BIGNUM* e = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(key.get(), "e", &e));
    EXPECT_TRUE(BN_is_word(e, 65537));
    BN_free(e);
    EXPECT_FALSE(key_decode(text, "other", "des3"));
}

TEST(EngineGenerate, TooSmallKeysFail) {
    struct Case {
        int bits;
        bool library_reason;  // refused by the library, which queues why
    };
    // All four sizes fail with no message and nothing stored. 300 and 383 fail with no library
    // error queued; 400 and 511 fail with one. modified is 1 even after a failure.
    for (Case c : {Case{300, false}, Case{383, false}, Case{400, true}, Case{511, true}}) {
        ERR_clear_error();
        Block b("pw");
        b.empty();
        b.block.key_bits = c.bits;
        EXPECT_EQ(b.run(Command::kGenerate, ObjectKind::kKeys, "k"), 0) << c.bits;
        EXPECT_EQ(b.sink(), "") << c.bits;
        EXPECT_EQ(b.block.modified, 1);
        EXPECT_EQ(ERR_peek_error() != 0, c.library_reason) << c.bits;
        EXPECT_TRUE(object_names(b.block.config.get(), "keys").empty());
    }
    // Clears what the library queued for 400 and 511, so it does not reach later tests in the same
    // process.
    ERR_clear_error();
}

TEST(EngineGenerate, WithoutPasswordNothingIsStored) {
    Block b;
    b.empty();
    // With no password the key cannot be encrypted: the command fails and keys stays empty.
    b.block.password = nullptr;
    EXPECT_EQ(b.run(Command::kGenerate, ObjectKind::kKeys, "k"), 0);
    EXPECT_TRUE(object_names(b.block.config.get(), "keys").empty());
}

// The output file holds the request as readable text starting with "Certificate Request:",
// followed by exactly one PEM block at its end. modified stays 0, since only the output file is
// written, not the configuration.
TEST_F(EngineFixture, RequestIsTextThenPemSignedWithMd5) {
    std::string out = dir.path("user.req");
    b.block.io_file = out;
    b.block.subject = "/C=EE/O=Firm/CN=Anna/Email=anna@example.org";
    ASSERT_EQ(b.run(Command::kRequest, ObjectKind::kKeys, "key"), 1) << b.sink();
    EXPECT_EQ(b.block.modified, 0);

    std::string text = testutil::read_file(out);
    EXPECT_EQ(text.rfind("Certificate Request:\n", 0), 0u);
    size_t pem = text.find("-----BEGIN CERTIFICATE REQUEST-----\n");
    ASSERT_NE(pem, std::string::npos);
    // 34 is the length of the END line including its newline, so the PEM block is the last thing
    // in the file.
    EXPECT_EQ(text.substr(text.size() - 34), "-----END CERTIFICATE REQUEST-----\n");
    EXPECT_EQ(text.find("-----BEGIN", pem + 1), std::string::npos);

    // The memory BIO starts at the BEGIN line, so the text part before it is skipped when reading
    // the PEM.
    ossl::BioPtr bio(BIO_new_mem_buf(text.data() + pem, static_cast<int>(text.size() - pem)));
    ossl::X509ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(req);
    // Version 0 is the only request version X.509 defines. The request carries no attributes, is
    // signed with MD5 and RSA, and verifies with its own public key.
    EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_md5WithRSAEncryption);
    EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
    EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1);
    EXPECT_EQ(dn_oneline(X509_REQ_get_subject_name(req.get())),
              "/C=EE/O=Firm/CN=Anna/Email=anna@example.org");
    // The request is for the stored key, which the user's certificate also carries.
    ossl::X509Ptr cert = cert_get(b.block.config.get(), "certificate");
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), X509_get0_pubkey(cert.get())), 1);
}

// With io_replace set, each failure must still leave the existing output file as it was. The four
// cases fail at different points: no subject, a subject with an empty component, a key name that
// is not stored, and a password that does not decrypt the key.
TEST_F(EngineFixture, FailedRequestLeavesTheOutputFileAlone) {
    std::string out = dir.path("old.req");
    testutil::write_file(out, "previous content");
    struct Case {
        const char* why;
        const char* key;
        std::optional<std::string> subject;
        const char* password;
        std::string message;
    };
    const Case cases[] = {
        {"no subject", "key", std::nullopt, kFixturePass,
         "request sub-command requires subject name (-D)\n"},
        {"bad subject", "key", "/C=EE//CN=A", kFixturePass,
         "invalid distinguished name \"/C=EE//CN=A\"\n"},
        {"no such key", "nokey", "/CN=A", kFixturePass, "unable to generate certificate request\n"},
        {"wrong password", "key", "/CN=A", "wrong", "unable to generate certificate request\n"},
    };
    b.block.io_replace = true;
    for (const Case& c : cases) {
        sink_reset(b.errors);
        // Every c.password is a short literal, well within the buffer. The wrong-password case
        // changes b.password, so the block's own password is what the key is decoded with.
        std::strcpy(b.password, c.password);
        b.block.io_file = out;
        b.block.subject = c.subject;
        EXPECT_EQ(b.run(Command::kRequest, ObjectKind::kKeys, c.key), 0) << c.why;
        EXPECT_EQ(b.sink(), c.message) << c.why;
        EXPECT_EQ(testutil::read_file(out), "previous content") << c.why;
    }
    // Nothing stays behind beside it either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.dir()),
                            std::filesystem::directory_iterator()),
              2);

    sink_reset(b.errors);
    std::strcpy(b.password, kFixturePass);
    // Creating the file fails because its directory does not exist. The first message line names
    // the directory with the system error text; the second names the output file.
    b.block.io_file = dir.path("no-such-dir/x.req");
    b.block.subject = "/CN=A";
    EXPECT_EQ(b.run(Command::kRequest, ObjectKind::kKeys, "key"), 0);
    EXPECT_EQ(b.sink(), "cannot create a file in " + dir.path("no-such-dir") +
                            ": No such file or directory\nunable to open output file: " +
                            *b.block.io_file + "\n");
}

// ---------------------------------------------------------------------------
// Change password

TEST_F(EngineFixture, ChangePasswordReencryptsEveryKeyAndTheFile) {
    // A second key, made under the current password, shows that the change covers every entry in
    // keys, not just the first.
    ASSERT_EQ(b.run(Command::kGenerate, ObjectKind::kKeys, "second"), 1);
    b.block.new_password = "new secret";
    // On success the new password is copied into the block's buffer, new_password is cleared and
    // modified is set. Only after config_save does the file on disk change.
    ASSERT_EQ(b.run(Command::kPassword, ObjectKind::kPassword), 1) << b.sink();
    EXPECT_STREQ(b.password, "new secret");
    EXPECT_EQ(b.block.new_password, "");
    EXPECT_EQ(b.block.modified, 1);
    ASSERT_EQ(config_save(b.block), 1);

    // After the save the file opens only with the new password, and each key decodes only with the
    // new password.
    Block old_pass(kFixturePass);
    EXPECT_FALSE(old_pass.open(user));
    Block new_pass("new secret");
    ASSERT_TRUE(new_pass.open(user));
    for (const char* name : {"key", "second"}) {
        const char* text = key_text(new_pass.block.config.get(), name);
        EXPECT_TRUE(key_decode(text, "new secret", "des3")) << name;
        EXPECT_FALSE(key_decode(text, kFixturePass, "des3")) << name;
    }
    // With the client-side check on, the fixture session still reports ok under the new password,
    // so its key and certificates remain usable.
    EXPECT_EQ(session_status(new_pass.block.config.get(), "web", "new secret", "des3", 1),
              kSessionOk);
}

TEST_F(EngineFixture, FailedChangePasswordLeavesEveryKeyAsItWas) {
    // A key under another password makes re-encryption fail half-way.
    ossl::PKeyPtr other = rsa_key(512);
    PUT_STRING(b.block.config.get(), "keys", "foreign",
               key_encode(other.get(), "elsewhere", "des3").c_str());
    PUT_STRING(b.block.config.get(), "keys", "last", key_text(b.block.config.get(), "key"));
    auto before = entries(b.block.config.get(), "keys");

    b.block.new_password = "new";
    // The failure rolls everything back: every key entry keeps its name, order and text, the
    // password buffer is unchanged and modified stays 0. new_password is cleared even on failure.
    EXPECT_EQ(b.run(Command::kPassword, ObjectKind::kPassword), 0);
    EXPECT_EQ(entries(b.block.config.get(), "keys"), before);
    EXPECT_STREQ(b.password, kFixturePass);
    EXPECT_EQ(b.block.modified, 0);
    EXPECT_EQ(b.block.new_password, "");
}

TEST_F(EngineFixture, NewPasswordThatDoesNotFitIsRefused) {
    auto before = entries(b.block.config.get(), "keys");
    // kPasswordSize characters leave no room for the terminator in the buffer, so the change is
    // refused with a message and the old password kept.
    b.block.new_password = std::string(kPasswordSize, 'p');
    EXPECT_EQ(b.run(Command::kPassword, ObjectKind::kPassword), 0);
    EXPECT_EQ(b.sink(), "new password is too long\n");
    EXPECT_STREQ(b.password, kFixturePass);

    // The longest that fits is taken whole.
    b.block.new_password = std::string(kPasswordSize - 1, 'p');
    ASSERT_EQ(b.run(Command::kPassword, ObjectKind::kPassword), 1);
    EXPECT_EQ(std::string(b.password), std::string(kPasswordSize - 1, 'p'));
    EXPECT_NE(entries(b.block.config.get(), "keys"), before);
}

// ---------------------------------------------------------------------------
// Reports

const char kWebReport[] =
    "Session name:         web\n"
    "====================================\n"
    "Local address:        (null)\n"
    "Local port:           8080\n"
    "Server host:          gw.example.org\n"
    "Server port:          443\n"
    "Cipher:               <default>\n"
    "Key:                  key\n"
    "Certificate:          certificate\n"
    "Root certificate:     ca\n"
    "Multiple connections: yes\n"
    "Cache connections:    no\n"
    "Minimize/Restore:     no\n"
    "Close on deactivation:no\n"
    "Client authentication:yes\n"
    "SSL version:          SSL3\n"
    "TCP no delay:         no\n"
    "Inactivity timeout:   infinity\n"
    "Accept timeout:       30\n"
    "Command:              <none>\n"
    "Map login name:       no\n"
    "\n"
    "Session status:       ok\n"
    "====================================\n"
    "\n"
    "Session partners:\n"
    "====================================\n"
    "\n";

// Viewing a session puts its full report in output. The report checks the session's status, and no
// library error may be left queued afterwards.
TEST_F(EngineFixture, ReportOfTheFixtureSession) {
    ASSERT_EQ(b.run(Command::kView, ObjectKind::kSessions, "web"), 1);
    EXPECT_EQ(*b.block.output, kWebReport);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// Every flag is 1, accept_timeout 0 prints as infinity, timeout 60 prints as is, and sslmode 100
// gives unknown. The status is invalid root certificate because no root named r is stored here.
// Partners are printed one per line with commas between name and fields. An unknown session
// returns 0 and leaves output absent.
TEST(ReportSession, EveryFieldAndPartners) {
    Block b;
    b.empty();
    SessionRecord s;
    s.name = "s";
    s.bindaddr = "127.0.0.1";
    s.port = "1";
    s.server = "h";
    s.serverport = "2";
    s.cipherlist = "RC4-MD5";
    s.cert = "c";
    s.root = "r";
    s.key = "k";
    s.command = "run.exe";
    s.login = "anna";
    s.multicall = s.cache = s.minres = s.autoclose = s.nodelay = s.noclientauth = 1;
    s.timeout = 60;
    s.accept_timeout = 0;
    s.sslmode = 100;
    ASSERT_EQ(session_write(b.block.config.get(), s), 1);
    partner_put(b.block.config.get(), "s", "x", {"y", "z"});
    partner_put(b.block.config.get(), "s", "solo", {});
    ASSERT_EQ(print_session(b.block, "s"), 1);
    EXPECT_EQ(*b.block.output,
              "Session name:         s\n"
              "====================================\n"
              "Local address:        127.0.0.1\n"
              "Local port:           1\n"
              "Server host:          h\n"
              "Server port:          2\n"
              "Cipher:               RC4-MD5\n"
              "Key:                  k\n"
              "Certificate:          c\n"
              "Root certificate:     r\n"
              "Multiple connections: yes\n"
              "Cache connections:    yes\n"
              "Minimize/Restore:     yes\n"
              "Close on deactivation:yes\n"
              "Client authentication:no\n"
              "SSL version:          unknown\n"
              "TCP no delay:         yes\n"
              "Inactivity timeout:   60\n"
              "Accept timeout:       infinity\n"
              "Command:              run.exe\n"
              "Map login name:       anna\n"
              "\n"
              "Session status:       invalid root certificate\n"
              "====================================\n"
              "\n"
              "Session partners:\n"
              "====================================\n"
              "x, y, z\n"
              "solo\n"
              "\n");
    b.block.output.reset();
    EXPECT_EQ(print_session(b.block, "nosuch"), 0);
    EXPECT_FALSE(b.block.output);
}

TEST(ReportSession, SslVersionTexts) {
    // Modes 0 to 2 have names; 3 and anything above print unknown.
    const std::pair<int, const char*> cases[] = {
        {0, "SSL2"}, {1, "SSL2+SSL3"}, {2, "SSL3"}, {3, "unknown"}, {100, "unknown"}};
    for (auto [mode, text] : cases) {
        Block b;
        b.empty();
        SessionRecord s;
        s.name = "s";
        s.port = s.server = s.serverport = s.cert = s.root = s.key = "x";
        s.sslmode = mode;
        ASSERT_EQ(session_write(b.block.config.get(), s), 1);
        ASSERT_EQ(print_session(b.block, "s"), 1);
        EXPECT_NE(b.block.output->find(std::string("SSL version:          ") + text + "\n"),
                  std::string::npos)
            << mode;
    }
}

TEST(ReportStatus, SessionStatusVerdicts) {
    // Static, so these keys are generated once no matter how many cases use them.
    static ossl::PKeyPtr root_key = rsa_key(512);
    static ossl::PKeyPtr user_key = rsa_key(512);
    static ossl::PKeyPtr stray_key = rsa_key(512);
    enum class Root { kGood, kMissing, kNotSelfSigned, kBadSignature, kFuture, kExpired };
    enum class Cert { kGood, kMissing, kFuture, kExpired };
    enum class Key { kMatch, kOther, kWrongPassword, kMissing };
    struct Case {
        const char* why;
        Root root;
        Cert cert;
        Key key;
        int noclientauth;
        int check_user;
        bool drop_key_field;
        int expected;
        const char* text;
    };
    // Codes run from 0, ok, to 8. A missing key field gives 4; the root gives 1, 5 or 6; the user
    // certificate gives 2, 7 or 8; a key that does not match or decode gives 3. With noclientauth
    // 1 and check_user 0, the user side and the validity dates are skipped, but the root itself is
    // still checked. check_user 1 brings the user checks back.
    const Case cases[] = {
        {"all good", Root::kGood, Cert::kGood, Key::kMatch, 0, 0, false, 0, "ok"},
        {"session lacks key", Root::kGood, Cert::kGood, Key::kMatch, 0, 0, true, 4,
         "required parameter is missing"},
        {"no root", Root::kMissing, Cert::kGood, Key::kMatch, 0, 0, false, 1,
         "invalid root certificate"},
        {"root not self-signed, in validity", Root::kNotSelfSigned, Cert::kGood, Key::kMatch, 1, 0,
         false, 1, "invalid root certificate"},
        {"root signature does not verify", Root::kBadSignature, Cert::kGood, Key::kMatch, 0, 0,
         false, 1, "invalid root certificate"},
        {"no user certificate", Root::kGood, Cert::kMissing, Key::kMatch, 0, 0, false, 2,
         "invalid user certificate"},
        {"key of another pair", Root::kGood, Cert::kGood, Key::kOther, 0, 0, false, 3,
         "user certificate does'nt match key"},
        {"key does not decode", Root::kGood, Cert::kGood, Key::kWrongPassword, 0, 0, false, 3,
         "user certificate does'nt match key"},
        {"key missing", Root::kGood, Cert::kGood, Key::kMissing, 0, 0, false, 3,
         "user certificate does'nt match key"},
        {"root not yet valid", Root::kFuture, Cert::kGood, Key::kMatch, 0, 0, false, 5,
         "root certificate is not yet valid"},
        {"root expired", Root::kExpired, Cert::kGood, Key::kMatch, 0, 0, false, 6,
         "root certificate has expired"},
        {"user certificate not yet valid", Root::kGood, Cert::kFuture, Key::kMatch, 0, 0, false, 7,
         "user certificate is not yet valid"},
        {"user certificate expired", Root::kGood, Cert::kExpired, Key::kMatch, 0, 0, false, 8,
         "user certificate has expired"},
        {"no client auth: user side unchecked", Root::kGood, Cert::kMissing, Key::kOther, 1, 0,
         false, 0, "ok"},
        {"no client auth: validity unchecked", Root::kExpired, Cert::kExpired, Key::kMatch, 1, 0,
         false, 0, "ok"},
        {"check-user flag overrides", Root::kGood, Cert::kMissing, Key::kMatch, 1, 1, false, 2,
         "invalid user certificate"},
    };
    for (const Case& c : cases) {
        ERR_clear_error();
        ConfigPtr conf = CONF_new();
        switch (c.root) {
            case Root::kGood:
                root_put(conf.get(), "r",
                         make_cert("Root", "Root", root_key.get(), root_key.get(), -1, 30).get());
                break;
            case Root::kMissing:
                break;
            case Root::kNotSelfSigned:
                // The issuer name Other differs from the subject even though the certificate is
                // signed with its own key.
                root_put(conf.get(), "r",
                         make_cert("Root", "Other", root_key.get(), root_key.get(), -1, 30).get());
                break;
            case Root::kBadSignature:
                // Signed with the stray key, so the signature does not verify against the root's
                // own key.
                root_put(conf.get(), "r",
                         make_cert("Root", "Root", root_key.get(), stray_key.get(), -1, 30).get());
                break;
            case Root::kFuture:
                root_put(conf.get(), "r",
                         make_cert("Root", "Root", root_key.get(), root_key.get(), 2, 30).get());
                break;
            case Root::kExpired:
                root_put(conf.get(), "r",
                         make_cert("Root", "Root", root_key.get(), root_key.get(), -30, -2).get());
                break;
        }
        // kFuture is valid from two days ahead, kExpired ended two days ago, and everything else
        // runs from one day ago to thirty days ahead. It is always signed with root_key under
        // issuer Root.
        long from = c.cert == Cert::kFuture ? 2 : c.cert == Cert::kExpired ? -30 : -1;
        long to = c.cert == Cert::kExpired ? -2 : 30;
        if (c.cert != Cert::kMissing)
            cert_put(conf.get(), "c",
                     make_cert("User", "Root", user_key.get(), root_key.get(), from, to).get());
        if (c.key != Key::kMissing) {
            EVP_PKEY* key = c.key == Key::kOther ? stray_key.get() : user_key.get();
            // The session password is pw. kWrongPassword stores the right key under another
            // password, so decoding fails; kOther stores a key from another pair. Both give
            // verdict 3.
            const char* pass = c.key == Key::kWrongPassword ? "elsewhere" : "pw";
            PUT_STRING(conf.get(), "keys", "k", key_encode(key, pass, "des3").c_str());
        }
        SessionRecord s;
        s.name = "s";
        s.port = "1";
        s.server = "h";
        s.serverport = "2";
        s.root = "r";
        s.cert = "c";
        s.key = "k";
        s.noclientauth = c.noclientauth;
        ASSERT_EQ(session_write(conf.get(), s), 1);
        // Removed after session_write, so the stored session lacks its key field and the check
        // stops at missing parameter.
        if (c.drop_key_field) CONF_delete(conf.get(), "s", "key");

        int status = session_status(conf.get(), "s", "pw", "des3", c.check_user);
        EXPECT_EQ(status, c.expected) << c.why;
        EXPECT_STREQ(session_status_text(status), c.text) << c.why;
        // Even a verdict reached through a failed decode must leave no library error queued.
        EXPECT_EQ(ERR_peek_error(), 0u) << c.why;
    }
    // A session that does not exist in an empty configuration counts as missing a required
    // parameter.
    EXPECT_EQ(session_status(CONF_new().get(), "nosuch", "pw", "des3", 0),
              kSessionMissingParameter);
}

TEST_F(EngineFixture, PrintNamesOfTheFixture) {
    // Each of the four kinds gets a heading, a dashed rule as long as the heading, one name per
    // line and a blank line.
    ASSERT_EQ(b.run(Command::kPrintNames, ObjectKind::kKeys), 1);
    EXPECT_EQ(*b.block.output,
              "Keys:\n-----\nkey\n\n"
              "User Certificates:\n------------------\ncertificate\n\n"
              "Root Certificates:\n------------------\nca\n\n"
              "Sessions:\n---------\nweb\n\n");
}

TEST(ReportNames, EmptyConfigurationGivesTheFourHeadings) {
    Block b;
    b.empty();
    // The stale output is replaced. With a null configuration, print_names writes only a single
    // newline.
    b.block.output = "stale";
    ASSERT_EQ(b.run(Command::kPrintNames, ObjectKind::kKeys), 1);
    EXPECT_EQ(*b.block.output,
              "Keys:\n-----\n\n"
              "User Certificates:\n------------------\n\n"
              "Root Certificates:\n------------------\n\n"
              "Sessions:\n---------\n\n");
    std::string out;
    print_names(out, nullptr);
    EXPECT_EQ(out, "\n");
}

TEST_F(EngineFixture, PrintAllReportsEveryObject) {
    // A certificate that does not decode keeps its name and rule only.
    PUT_STRING(b.block.config.get(), "certs", "broken", "3082");
    // Each certificate is listed as its name, an equals rule, its report and a blank line.
    // Sessions reuse the full session report followed by two newlines.
    ASSERT_EQ(b.run(Command::kPrintAll, ObjectKind::kKeys), 1);
    const std::string& out = *b.block.output;

    std::string cert_report, root_report;
    ossl::X509Ptr cert = cert_get(b.block.config.get(), "certificate");
    ossl::X509Ptr root = root_get(b.block.config.get(), "ca");
    // The expected text is built with print_certificate itself, so the comparison checks the
    // layout around the reports, not the library's own certificate text.
    ASSERT_EQ(print_certificate(cert_report, cert.get()), 1);
    ASSERT_EQ(print_certificate(root_report, root.get()), 1);
    std::string expected =
        "Keys:\n-----\nkey\n\n"
        "User Certificates:\n------------------\n"
        "certificate\n==================\n" +
        cert_report +
        "\n"
        "broken\n==================\n\n"
        "\n"
        "Root Certificates:\n------------------\n"
        "ca\n==================\n" +
        root_report +
        "\n"
        "\n"
        "Sessions:\n---------\n" +
        kWebReport + "\n\n";
    EXPECT_EQ(out, expected);
}

TEST_F(EngineFixture, CertificateReportIsLibraryTextThenFingerprints) {
    // The report begins with the library's text dump of the certificate and ends with its MD5 and
    // SHA1 fingerprints, each on its own line.
    ASSERT_EQ(b.run(Command::kView, ObjectKind::kRoots, "ca"), 1);
    const std::string& out = *b.block.output;
    EXPECT_EQ(out.rfind("Certificate:\n", 0), 0u);
    EXPECT_NE(out.find("Subject: C=EE, O=Fixture Firm, CN=Fixture Root\n"), std::string::npos);
    // Values the independent tool printed for certs/root.pem.
    const std::string tail =
        "MD5 Fingerprint=4C:CE:2E:C9:5A:DE:D6:3F:50:DC:43:4C:B4:37:65:87\n"
        "SHA1 Fingerprint=AF:74:B2:2F:77:C6:84:38:0E:DA:CC:2A:FF:91:86:3D:E7:69:DD:A6\n";
    // Makes sure the output is longer than the tail before substr takes its end.
    ASSERT_GT(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

}  // namespace
