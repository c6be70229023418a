/*
 * Stores tunnel sessions and their partners in a Configuration: each session is a section named
 * after it, and a comma-joined list under "default"/"sessions" records the names. session_names
 * and session_read only query; session_write first makes sure the name is in the list and then
 * puts every field, and on any failed put it calls session_remove, which rebuilds the list without
 * the name and deletes the section. Partner entries sit in a session's section under "partner"
 * plus the hex of the partner's name, each value being that name followed by tab-separated fields.
 */
#include "store/sessions.h"

#include <cstring>

namespace {

constexpr const char* kList = "sessions";

// Splits at every comma and keeps empty pieces. "a,b" gives "a" then "b", the last piece being
// taken when find returns npos; "a,,b" gives "a", "", "b"; "" gives one empty item; a null list
// gives none.
std::vector<std::string> split_list(const char* list) {
    std::vector<std::string> items;
    if (!list) return items;
    std::string_view rest(list);
    for (;;) {
        size_t comma = rest.find(',');
        items.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return items;
}

// Copies the value so the record does not point into the configuration; an absent key gives none
// rather than an empty text.
std::optional<std::string> text_of(const Configuration* conf, const char* section,
                                   const char* key) {
    const char* v = CONF_value(conf, section, key);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Hex-encoding keeps any character of the partner name out of the key itself: "ab" gives
// "partner6162".
std::string partner_key(const char* partner) {
    return "partner" +
           hex_encode(reinterpret_cast<const unsigned char*>(partner), std::strlen(partner));
}

}  // namespace

NameList session_names(const Configuration* conf) {
    NameList names;
    for (std::string& item : split_list(CONF_value(conf, "default", kList))) {
        // Overlong names and names listed without a section are skipped, so a stale list entry
        // never reaches callers.
        if (item.size() >= 256) continue;
        if (!CONF_section(conf, item.c_str())) continue;
        names.push_back(std::move(item));
    }
    return names;
}

std::optional<SessionRecord> session_read(const Configuration* conf, const char* name) {
    if (!conf || !name || !CONF_section(conf, name)) return std::nullopt;
    SessionRecord r;
    r.name = name;
    r.bindaddr = text_of(conf, name, "bindaddr");
    r.port = text_of(conf, name, "port");
    r.server = text_of(conf, name, "server");
    r.serverport = text_of(conf, name, "serverport");
    r.cipherlist = text_of(conf, name, "cipherlist");
    r.cert = text_of(conf, name, "cert");
    r.root = text_of(conf, name, "root");
    r.key = text_of(conf, name, "key");
    r.command = text_of(conf, name, "command");
    r.login = text_of(conf, name, "login");
    // CONF_number's result is narrowed to int for every flag and number field.
    auto number = [&](const char* key) { return static_cast<int>(CONF_number(conf, name, key)); };
    r.multicall = number("multicall");
    r.minres = number("minres");
    r.autoclose = number("autoclose");
    r.cache = number("cache");
    r.timeout = number("timeout");
    r.accept_timeout = number("accept_timeout");
    r.nodelay = number("nodelay");
    r.sslmode = number("sslmode");
    r.noclientauth = number("noclientauth");
    return r;
}

int session_write(Configuration* conf, const SessionRecord& r) {
    if (!conf || !r.name) return 0;
    const char* name = r.name->c_str();
    // Checked before anything is stored, so that a bad record can neither leave a
    // half-written session nor cost an existing one.
    if (!r.port || !r.server || !r.serverport || !r.cert || !r.root || !r.key) return 0;

    // An existing name is not appended again, so rewriting a session keeps its place in the list.
    const char* list = CONF_value(conf, "default", kList);
    if (!list) {
        if (PUT_STRING(conf, "default", kList, name) != 0) return 0;
    } else {
        bool listed = false;
        for (const std::string& item : split_list(list)) listed = listed || item == *r.name;
        if (!listed) {
            // An empty list value becomes just the name, so the list never starts with a comma.
            std::string joined = *list ? std::string(list) + "," + *r.name : *r.name;
            if (PUT_STRING(conf, "default", kList, joined.c_str()) != 0) return 0;
        }
    }

    // Required texts fail when absent; optional ones are skipped, which leaves any value already
    // stored under that key as it is.
    auto put_text = [&](const char* key, const std::optional<std::string>& v) {
        return v && PUT_STRING(conf, name, key, v->c_str()) == 0;
    };
    auto put_optional = [&](const char* key, const std::optional<std::string>& v) {
        return !v || PUT_STRING(conf, name, key, v->c_str()) == 0;
    };
    // Any nonzero flag is stored as "1".
    auto put_flag = [&](const char* key, int v) {
        return PUT_STRING(conf, name, key, v ? "1" : "0") == 0;
    };
    auto put_int = [&](const char* key, int v) {
        return PUT_STRING(conf, name, key, std::to_string(v).c_str()) == 0;
    };
    // The && chain stops at the first failing put, and the keys are put in this order.
    bool ok = put_text("port", r.port) && put_optional("bindaddr", r.bindaddr) &&
              put_text("server", r.server) && put_text("serverport", r.serverport) &&
              put_optional("cipherlist", r.cipherlist) && put_text("cert", r.cert) &&
              put_text("root", r.root) && put_flag("multicall", r.multicall) &&
              put_flag("nodelay", r.nodelay) && put_flag("minres", r.minres) &&
              put_flag("autoclose", r.autoclose) && put_optional("command", r.command) &&
              put_optional("login", r.login) && put_flag("cache", r.cache) &&
              put_int("timeout", r.timeout) && put_int("accept_timeout", r.accept_timeout) &&
              put_text("key", r.key) && put_int("sslmode", r.sslmode) &&
              put_flag("noclientauth", r.noclientauth);
    if (!ok) {
        // A failure here removes the whole session and its list entry, an existing session
        // included.
        session_remove(conf, name);
        return 0;
    }
    return 1;
}

// Rebuilds the list without the name and without empty items: removing "a" from "a,,b,a" leaves
// "b". With no list at all it returns 0 before deleting anything; the rebuilt list's put result is
// not checked, so the return value reflects only CONF_delete.
int session_remove(Configuration* conf, const char* name) {
    if (!conf || !name) return 0;
    const char* list = CONF_value(conf, "default", kList);
    if (!list) return 0;
    std::string rebuilt;
    for (const std::string& item : split_list(list)) {
        if (item.empty() || item == name) continue;
        if (!rebuilt.empty()) rebuilt += ',';
        rebuilt += item;
    }
    PUT_STRING(conf, "default", kList, rebuilt.c_str());
    return CONF_delete(conf, name, nullptr) == 0 ? 1 : 0;
}

// Matches any entry whose name begins with "partner"; a shorter name compares unequal. Values come
// in section order.
std::vector<std::string> partner_list(const Configuration* conf, const char* session) {
    std::vector<std::string> values;
    if (const ConfEntryList* entries = CONF_section(conf, session)) {
        for (const auto& e : *entries)
            if (e.name.compare(0, 7, "partner") == 0) values.push_back(e.value);
    }
    return values;
}

// Partner "ab" with fields {"x","y"} is stored as "ab\tx\ty" under "partner6162"; since the key
// depends only on the name, putting the same partner again replaces its entry.
int partner_put(Configuration* conf, const char* session, const char* partner,
                const std::vector<std::string>& fields) {
    if (!conf || !session || !partner) return 0;
    std::string value = partner;
    for (const std::string& f : fields) {
        value += '\t';
        value += f;
    }
    return PUT_STRING(conf, session, partner_key(partner).c_str(), value.c_str()) == 0 ? 1 : 0;
}

int partner_remove(Configuration* conf, const char* session, const char* partner) {
    if (!conf || !session || !partner) return 0;
    return CONF_delete(conf, session, partner_key(partner).c_str()) == 0 ? 1 : 0;
}
