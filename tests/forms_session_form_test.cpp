/*
 * Covers the mapping between a stored SessionRecord and the SessionForm that the dialog edits.
 * session_form_fill and session_form_open build the form, session_form_record turns it back into a
 * record, session_form_check gives the first refusal, and session_form_store writes the form into
 * the configuration. The form holds numbers as decimal text, holds multicall and sslmode as marks,
 * and holds choices as lists with a selected index. Records are compared through their saved
 * configuration text.
 */
#include <gtest/gtest.h>

#include <string>

#include "forms/session_form.h"
#include "store/conf.h"
#include "store/sessions.h"

namespace {

// Login list entries. The empty first entry is what an unmatched or missing login selects, and it
// is what gets stored when index 0 is chosen.
const std::vector<std::string> kProtocolEntries = {"",      "ftp",  "progress",
                                                   "mssql", "http", "oracle"};

// A CA configuration with two roots and one fully set session.
ConfigPtr ca_with_session() {
    auto conf = CONF_load(
        "sessions=web\n"
        "[roots]\nfirst=00\nsecond=00\n"
        "[web]\nport=8080\nbindaddr=127.0.0.1\nserver=gw.example.org\nserverport=443\n"
        "cipherlist=RC4-MD5\ncert=theircert\nroot=second\nmulticall=0\nnodelay=1\n"
        "minres=1\nautoclose=1\ncommand=run\nlogin=http\ncache=1\ntimeout=30\n"
        "accept_timeout=15\nkey=theirkey\nsslmode=1\nnoclientauth=1\n");
    // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions that
    // return void and this one returns the configuration.
    EXPECT_TRUE(conf);
    return conf;
}

// A record as its configuration text, so that two records compare field by field.
std::string written(const SessionRecord& record) {
    auto conf = CONF_new();
    // session_write must report 1; the saved text then holds every field of the record, so equal
    // texts mean equal records.
    EXPECT_EQ(session_write(conf.get(), record), 1);
    return CONF_save(*conf);
}

// Fills on a blank form the four fields that session_form_check requires, so the record it yields
// shows the defaults of a new session.
SessionForm typed_new_session(const NameList& roots) {
    SessionForm form = session_form_fill(nullptr, roots);
    form.name = "web";
    form.port = "8080";
    form.server = "gw.example.org";
    form.serverport = "443";
    return form;
}

TEST(FormsSessionForm, RecordFillsEveryField) {
    auto conf = ca_with_session();
    SessionForm form = session_form_open(*conf, "web");
    EXPECT_EQ(form.name, "web");
    EXPECT_EQ(form.port, "8080");
    EXPECT_EQ(form.server, "gw.example.org");
    EXPECT_EQ(form.serverport, "443");
    EXPECT_EQ(form.cipherlist, "RC4-MD5");
    EXPECT_EQ(form.bindaddr, "127.0.0.1");
    EXPECT_EQ(form.command, "run");
    EXPECT_EQ(form.timeout, "30");
    EXPECT_EQ(form.accept_timeout, "15");
    // The key and certificate lists offer only the user file's own names.
    EXPECT_EQ(form.key_list, (FormList{{"key"}, 0}));
    EXPECT_EQ(form.cert_list, (FormList{{"certificate"}, 0}));
    // root=second selects index 1 of the [roots] names; login=http is index 4 of kProtocolEntries.
    EXPECT_EQ(form.root_list, (FormList{{"first", "second"}, 1}));
    EXPECT_EQ(form.login_list, (FormList{kProtocolEntries, 4}));
    EXPECT_TRUE(form.autoclose && form.minres && form.cache && form.nodelay && form.noclientauth);
    EXPECT_TRUE(form.single);  // multicall 0
    EXPECT_TRUE(form.ssl2 && form.ssl3);

    // Back to a record: the same values, except that an edit always names the user
    // file's own key and certificate.
    SessionRecord back = session_form_record(form);
    SessionRecord stored = *session_read(conf.get(), "web");
    stored.cert = "certificate";
    stored.key = "key";
    EXPECT_EQ(written(back), written(stored));
}

// sslmode 0, 1 and 2 map to ssl2 only, both marks and ssl3 only. Any other value clears both
// marks, and no marks are stored back as 100, so 7 and -1 come back as 100.
TEST(FormsSessionForm, SslModeBothWays) {
    struct Case {
        int sslmode;
        bool ssl2, ssl3;
        int stored;  // what the marks give back
    };
    const Case cases[] = {
        {0, true, false, 0},      {1, true, true, 1},     {2, false, true, 2},
        {100, false, false, 100}, {7, false, false, 100}, {-1, false, false, 100},
    };
    for (const Case& c : cases) {
        SessionRecord record;
        record.sslmode = c.sslmode;
        SessionForm form = session_form_fill(&record, {});
        EXPECT_EQ(form.ssl2, c.ssl2) << c.sslmode;
        EXPECT_EQ(form.ssl3, c.ssl3) << c.sslmode;
        EXPECT_EQ(session_form_record(form).sslmode, c.stored) << c.sslmode;
    }
}

// Timeouts are shown with their sign, and the largest int is shown in full.
TEST(FormsSessionForm, TimeOutsShownAsSignedDecimals) {
    SessionRecord record;
    record.timeout = -30;
    record.accept_timeout = 2147483647;
    SessionForm form = session_form_fill(&record, {});
    EXPECT_EQ(form.timeout, "-30");
    EXPECT_EQ(form.accept_timeout, "2147483647");
}

// Any nonzero multicall clears single, and a cleared single is stored as 1, so 5 comes back as 1.
TEST(FormsSessionForm, MulticallIsTheInvertedSingleConnectionMark) {
    for (int multicall : {0, 1, 5}) {
        SessionRecord record;
        record.multicall = multicall;
        SessionForm form = session_form_fill(&record, {});
        EXPECT_EQ(form.single, multicall == 0);
        EXPECT_EQ(session_form_record(form).multicall, multicall == 0 ? 0 : 1);
    }
}

// A list selects the entry equal to the record's value, case included, or else index 0. With no
// roots the root list selects -1 and the stored root is empty. Storing index 0 of the login list
// gives the empty login, so an unknown login is dropped.
TEST(FormsSessionForm, ListsSelectTheRecordsEntryOrTheFirst) {
    struct Case {
        const char* why;
        std::optional<std::string> login, root;
        NameList roots;
        int login_selected, root_selected;
        const char* login_stored;
        const char* root_stored;
    };
    const Case cases[] = {
        {"known entries", "oracle", "b", {"a", "b"}, 5, 1, "oracle", "b"},
        {"login not in the protocol list", "telnet", "a", {"a"}, 0, 0, "", "a"},
        {"login in other case", "FTP", std::nullopt, {"a", "b"}, 0, 0, "", "a"},
        {"root that no longer exists", "", "gone", {"a", "b"}, 0, 0, "", "a"},
        {"no roots at all", std::nullopt, "gone", {}, 0, -1, "", ""},
    };
    for (const Case& c : cases) {
        SessionRecord record;
        record.login = c.login;
        record.root = c.root;
        SessionForm form = session_form_fill(&record, c.roots);
        EXPECT_EQ(form.login_list.selected, c.login_selected) << c.why;
        EXPECT_EQ(form.root_list.selected, c.root_selected) << c.why;
        SessionRecord back = session_form_record(form);
        EXPECT_EQ(back.login, c.login_stored) << c.why;
        EXPECT_EQ(back.root, c.root_stored) << c.why;
    }
}

// Timeout text is read as optional leading blanks, then an optional sign that must be directly
// followed by digits. Reading stops at the first other character. Text with no number gives 0, and
// values beyond int are held at its limits, so -99999999999 gives -2147483648.
TEST(FormsSessionForm, TimeOutsReadAsLeadingDecimalNumbers) {
    struct Case {
        const char* text;
        int value;
    };
    const Case cases[] = {
        {"30x", 30},
        {"x", 0},
        {"", 0},
        {"0", 0},
        {"  42", 42},
        {"-5", -5},
        {"+7", 7},
        {"- 5", 0},
        {"1 2", 1},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483648},
    };
    for (const Case& c : cases) {
        SessionForm form = session_form_fill(nullptr, {});
        form.timeout = c.text;
        form.accept_timeout = c.text;
        SessionRecord record = session_form_record(form);
        EXPECT_EQ(record.timeout, c.value) << c.text;
        EXPECT_EQ(record.accept_timeout, c.value) << c.text;
    }
}

// A form with no record has empty texts, timeouts shown as 0, no marks set and index 0 selected in
// every list.
TEST(FormsSessionForm, NewSessionDefaults) {
    SessionForm form = session_form_fill(nullptr, {"first", "second"});
    EXPECT_EQ(form.name, "");
    EXPECT_EQ(form.timeout, "0");
    EXPECT_EQ(form.accept_timeout, "0");
    EXPECT_FALSE(form.autoclose || form.minres || form.cache || form.nodelay || form.noclientauth ||
                 form.single || form.ssl2 || form.ssl3);
    EXPECT_EQ(form.root_list, (FormList{{"first", "second"}, 0}));
    EXPECT_EQ(form.login_list, (FormList{kProtocolEntries, 0}));

    SessionRecord r = session_form_record(typed_new_session({"first", "second"}));
    // An unmarked single stores multicall 1, and no SSL marks store sslmode 100.
    EXPECT_EQ(r.multicall, 1);
    EXPECT_EQ(r.sslmode, 100);
    EXPECT_EQ(r.timeout, 0);
    EXPECT_EQ(r.accept_timeout, 0);
    EXPECT_EQ(r.autoclose + r.minres + r.cache + r.nodelay + r.noclientauth, 0);
    EXPECT_EQ(r.login, "");
    EXPECT_EQ(r.cert, "certificate");
    EXPECT_EQ(r.key, "key");
    EXPECT_EQ(r.root, "first");
    // Empty texts are stored as empty values, not left out.
    EXPECT_EQ(r.cipherlist, "");
    EXPECT_EQ(r.bindaddr, "");
    EXPECT_EQ(r.command, "");

    // With no roots the root list selects nothing, so the stored root is empty.
    EXPECT_EQ(session_form_record(typed_new_session({})).root, "");
}

// An empty or unknown name gives the same form as a new session over the configuration's [roots]
// names.
TEST(FormsSessionForm, OpenWithoutAReadableSessionIsANewSession) {
    auto conf = ca_with_session();
    SessionForm fresh = session_form_fill(nullptr, {"first", "second"});
    EXPECT_EQ(session_form_open(*conf, ""), fresh);
    EXPECT_EQ(session_form_open(*conf, "absent"), fresh);  // the name field stays empty
}

TEST(FormsSessionForm, ChecksInTheirOrder) {
    struct Case {
        const char* why;
        const char* name;
        const char* port;
        const char* serverport;
        const char* server;
        std::optional<Refusal> refusal;
    };
    const Refusal name_empty{4009, "Object name cannot be empty"};
    const Refusal name_chars{4030, "Object name should consist of alphanumeric characters"};
    const Refusal port{4011, "Local port cannot be empty"};
    const Refusal serverport{4013, "Server port cannot be empty"};
    const Refusal server{4012, "Server host name cannot be empty"};
    // Checks run in this order: name empty, then name characters or reserved section, local port,
    // server port and server host. Only the first failure is returned. Ports and host are checked
    // only for being empty, so "x" and a single blank pass.
    const Case cases[] = {
        {"all set", "web_1", "80", "443", "gw", std::nullopt},
        {"everything empty", "", "", "", "", name_empty},
        {"hyphen in name", "web-1", "", "", "", name_chars},
        {"space in name", "web 1", "80", "443", "gw", name_chars},
        {"a store section", "keys", "80", "443", "gw", name_chars},
        {"the defaults section", "userdefaults", "80", "443", "gw", name_chars},
        {"the environment", "ENV", "80", "443", "gw", name_chars},
        {"local port", "web", "", "", "", port},
        {"server port before host", "web", "80", "", "", serverport},
        {"server host", "web", "80", "443", "", server},
        {"any text in ports", "web", "x", "y", " ", std::nullopt},
    };
    for (const Case& c : cases) {
        SessionForm form = session_form_fill(nullptr, {});
        form.name = c.name;
        form.port = c.port;
        form.serverport = c.serverport;
        form.server = c.server;
        EXPECT_EQ(session_form_check(form), c.refusal) << c.why;
    }
}

TEST(FormsSessionForm, StoreReplacesUnderTheFormsNameAndARenameAddsACopy) {
    auto conf = ca_with_session();
    SessionForm form = session_form_open(*conf, "web");
    form.port = "9090";
    // ASSERT, because the reads below rely on the store having happened; no value means success.
    ASSERT_EQ(session_form_store(*conf, form), std::nullopt);
    EXPECT_EQ(session_read(conf.get(), "web")->port, "9090");
    EXPECT_EQ(session_read(conf.get(), "web")->key, "key");

    // A new name writes a second section and keeps web, and the session list grows in order.
    form.name = "copy";
    ASSERT_EQ(session_form_store(*conf, form), std::nullopt);
    EXPECT_EQ(session_names(conf.get()), (NameList{"web", "copy"}));
    EXPECT_EQ(session_form_open(*conf, "copy").port, "9090");
}

}  // namespace
