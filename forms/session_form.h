// The session editor `Tnewsession`: its form, how a session record fills it, how the
// form becomes a record again, and the checks made before it may close with OK.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forms/messages.h"
#include "store/conf.h"
#include "store/objects.h"
#include "store/sessions.h"

// What each of the editor's text fields holds at most.
inline constexpr size_t kSessionFieldLimit = 254;

// The entries of the application protocol list, in the order shown.
inline constexpr std::array<std::string_view, 6> kApplicationProtocols = {
    "", "ftp", "progress", "mssql", "http", "oracle"};

// The single entries of the (disabled) key and certificate lists: a user's file
// holds its own key and certificate under these names.
inline constexpr const char* kSessionKeyName = "key";
inline constexpr const char* kSessionCertName = "certificate";

// A drop-down list of the form: its entries in the order shown, and the selection.
struct FormList {
    std::vector<std::string> entries;
    int selected = -1;  // index into entries; -1 when nothing is selected

    // The selected entry's text; the empty text when nothing is selected.
    std::string selected_text() const;

    bool operator==(const FormList&) const = default;
};

// The editor's form (`sesdata`): the fields of the transfer record `TnewsessionXfer`
// in its order, each list with its selection. Marks are true when ticked.
struct SessionForm {
    std::string port;            // 102 "Local port:"
    FormList key_list;           // 107 "Key:"
    std::string serverport;      // 104 "Server port:"
    std::string command;         // 112 "Command to execute:"
    bool autoclose = false;      // 114 "Close Telvo on deactivation "
    FormList cert_list;          // 106 "Certificate:"
    bool minres = false;         // 115 "Minimize/Restore"
    std::string name;            // 101 "Session:"
    FormList root_list;          // 108 "CA cert:"
    std::string server;          // 103 "Server host:"
    bool cache = false;          // 116 "Cache sessions"
    std::string timeout;         // 105 "Server idle timeout:"
    std::string accept_timeout;  // 113 "Secondary timeout:"
    bool nodelay = false;        // 117 "TCP no delay"
    std::string cipherlist;      // 109 "Cipher:"
    std::string bindaddr;        // 118 "Listen on:"
    bool ssl2 = false;           // 120 "SSL2"
    bool ssl3 = false;           // 121 "SSL3"
    bool single = false;         // 110 "Serve single connection": `multicall` inverted
    FormList login_list;         // 111 "Application protocol:"
    bool noclientauth = false;   // 122 "No client authentication"

    bool operator==(const SessionForm&) const = default;
};

// The form for a session record, or for a new session when there is none. roots are
// the names of the CA's section "roots" in stored order; the CA certificate list
// selects the record's root, else the first entry, and nothing when there are none.
// The protocol list selects the record's `login`, else the empty first entry. A new
// session has empty texts, "0" in both time-outs and every mark clear.
SessionForm session_form_fill(const SessionRecord* record, const NameList& roots);

// The form that New (empty name) or Edit opens on the CA configuration: the session of
// that name, or a new session when the name is empty or no such session can be read.
SessionForm session_form_open(const Configuration& ca, std::string_view name);

// The checks on OK, in order: name empty (4009), name refused (4030; see
// session_name_check), local port empty (4011), server port empty (4013), server
// host empty (4012). None when the form may close; ports, time-outs and addresses
// may hold any text.
std::optional<Refusal> session_form_check(const SessionForm& form);

// The record the form describes. Texts are taken as they are (an empty text gives an
// empty value, not none); `cert`, `root`, `key` and `login` are the selected entries'
// texts; the time-outs are read as decimal numbers (leading white space, an optional
// sign, digits up to the first other character, no digits giving 0; clamped to int);
// `sslmode` is 0 for SSL2 alone, 1 for both, 2 for SSL3 alone and 100 for neither.
SessionRecord session_form_record(const SessionForm& form);

// Stores the form's record in the CA configuration under its name; an existing
// session of that name is replaced, one under another name stays. Refusal 50020 when
// the configuration does not take it. The caller marks the document modified and
// refreshes the sessions page whatever the outcome.
std::optional<Refusal> session_form_store(Configuration& ca, const SessionForm& form);
