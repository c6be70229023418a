/*
 * Moves a session between its stored record and the editor's form. session_form_open reads the
 * record, and session_form_fill turns it into texts, marks and list selections. After editing,
 * session_form_check decides whether OK may close, session_form_record turns the form back into a
 * record and session_form_store writes it. The two SSL marks share one stored sslmode, and the
 * single-connection mark is multicall inverted, so fill and record must stay mirror images.
 */
#include "forms/session_form.h"

#include "forms/decimal.h"
#include "forms/object_name.h"

namespace {

// The list of entries with the one equal to wanted selected, else the first (none
// when the list is empty).
FormList list_selecting(std::vector<std::string> entries,
                        const std::optional<std::string>& wanted) {
    // The list starts with no selection, which an empty list keeps; a wanted entry missing from
    // the list leaves the first one selected.
    FormList list{std::move(entries), -1};
    if (list.entries.empty()) return list;
    list.selected = 0;
    if (!wanted) return list;
    for (size_t i = 0; i < list.entries.size(); ++i) {
        if (list.entries[i] == *wanted) {
            list.selected = static_cast<int>(i);
            break;
        }
    }
    return list;
}

std::string text_of(const std::optional<std::string>& value) {
    return value.value_or("");
}

// This is the inverse of the marks session_form_fill derives: ssl2 only gives 0, both give 1, ssl3
// only gives 2 and neither gives 100; a stored value outside 0 to 2 fills with both marks clear.
int sslmode_of(bool ssl2, bool ssl3) {
    if (ssl2) return ssl3 ? 1 : 0;
    return ssl3 ? 2 : 100;
}

}  // namespace

std::string FormList::selected_text() const {
    // Any index outside the entries, -1 included, reads as the empty text.
    if (selected < 0 || static_cast<size_t>(selected) >= entries.size()) return "";
    return entries[static_cast<size_t>(selected)];
}

SessionForm session_form_fill(const SessionRecord* record, const NameList& roots) {
    SessionForm form;
    // The key and certificate lists always hold their one fixed entry, selected, whatever the
    // record says.
    form.key_list = FormList{{kSessionKeyName}, 0};
    form.cert_list = FormList{{kSessionCertName}, 0};
    // An empty optional, so a new session selects the first root and the empty protocol entry.
    const std::optional<std::string> none;
    form.root_list = list_selecting(roots, record ? record->root : none);
    form.login_list = list_selecting({kApplicationProtocols.begin(), kApplicationProtocols.end()},
                                     record ? record->login : none);
    if (!record) {
        form.timeout = "0";
        form.accept_timeout = "0";
        return form;
    }
    form.name = text_of(record->name);
    form.port = text_of(record->port);
    form.server = text_of(record->server);
    form.serverport = text_of(record->serverport);
    form.cipherlist = text_of(record->cipherlist);
    form.bindaddr = text_of(record->bindaddr);
    form.command = text_of(record->command);
    form.timeout = std::to_string(record->timeout);
    form.accept_timeout = std::to_string(record->accept_timeout);
    form.autoclose = record->autoclose != 0;
    form.minres = record->minres != 0;
    form.cache = record->cache != 0;
    form.nodelay = record->nodelay != 0;
    form.noclientauth = record->noclientauth != 0;
    // Stored multicall 0 means the single-connection mark is ticked; session_form_record writes it
    // back inverted.
    form.single = record->multicall == 0;
    form.ssl2 = record->sslmode == 0 || record->sslmode == 1;
    form.ssl3 = record->sslmode == 1 || record->sslmode == 2;
    return form;
}

SessionForm session_form_open(const Configuration& ca, std::string_view name) {
    NameList roots = object_names(&ca, "roots");
    std::optional<SessionRecord> record;
    // When the name is empty or the read fails, record stays empty and the form is a new
    // session's.
    if (!name.empty()) record = session_read(&ca, std::string(name).c_str());
    return session_form_fill(record ? &*record : nullptr, roots);
}

std::optional<Refusal> session_form_check(const SessionForm& form) {
    // The first failing check wins, so the name is judged before any port or host.
    if (auto refusal = session_name_check(form.name)) return refusal;
    if (form.port.empty()) return refusal_of(kMsgLocalPortEmpty);
    if (form.serverport.empty()) return refusal_of(kMsgServerPortEmpty);
    if (form.server.empty()) return refusal_of(kMsgServerHostEmpty);
    return std::nullopt;
}

SessionRecord session_form_record(const SessionForm& form) {
    SessionRecord record;
    record.name = form.name;
    record.port = form.port;
    record.server = form.server;
    record.serverport = form.serverport;
    record.cipherlist = form.cipherlist;
    record.bindaddr = form.bindaddr;
    record.command = form.command;
    record.cert = form.cert_list.selected_text();
    record.root = form.root_list.selected_text();
    record.key = form.key_list.selected_text();
    record.login = form.login_list.selected_text();
    record.autoclose = form.autoclose ? 1 : 0;
    record.minres = form.minres ? 1 : 0;
    record.cache = form.cache ? 1 : 0;
    record.nodelay = form.nodelay ? 1 : 0;
    record.noclientauth = form.noclientauth ? 1 : 0;
    record.multicall = form.single ? 0 : 1;
    record.timeout = decimal_int(form.timeout);
    record.accept_timeout = decimal_int(form.accept_timeout);
    record.sslmode = sslmode_of(form.ssl2, form.ssl3);
    return record;
}

std::optional<Refusal> session_form_store(Configuration& ca, const SessionForm& form) {
    if (session_write(&ca, session_form_record(form))) return std::nullopt;
    return refusal_of(kMsgAddSession);
}
