// Tunnel sessions and their partners. Each session is a section of its own, and
// "default"/"sessions" lists the session names joined by "," in the order added.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/conf.h"
#include "store/objects.h"

// One tunnel session. Optional texts are none when absent.
struct SessionRecord {
    std::optional<std::string> name;
    std::optional<std::string> bindaddr;
    std::optional<std::string> port;
    std::optional<std::string> server;
    std::optional<std::string> serverport;
    std::optional<std::string> cipherlist;
    std::optional<std::string> cert;
    std::optional<std::string> root;
    std::optional<std::string> key;
    int multicall = 0;
    std::optional<std::string> command;
    int minres = 0;
    int autoclose = 0;
    std::optional<std::string> login;
    int cache = 0;
    int timeout = 0;
    int accept_timeout = 0;
    int nodelay = 0;
    int sslmode = 0;
    int noclientauth = 0;
};

// Sessions listed in "default"/"sessions" whose section exists, in list order.
NameList session_names(const Configuration* conf);

// The session's record, or none when its section does not exist. Absent keys give
// none or 0 after the usual fallback to "default".
std::optional<SessionRecord> session_read(const Configuration* conf, const char* name);

// Adds or updates the session; 1 on success. A record missing a required text
// (port, server, serverport, cert, root, key) fails and leaves no trace of it.
int session_write(Configuration* conf, const SessionRecord& record);

// 1 when the session's section existed and is removed.
int session_remove(Configuration* conf, const char* name);

// The values of the session's partner entries (name, then tab-separated fields).
std::vector<std::string> partner_list(const Configuration* conf, const char* session);
int partner_put(Configuration* conf, const char* session, const char* partner,
                const std::vector<std::string>& fields);
int partner_remove(Configuration* conf, const char* session, const char* partner);
