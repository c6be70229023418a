// The create-user batch on an open CA: every row of a users file checked, the keys
// made on every core, the users issued in row order, the made-up passwords kept in
// passwords.csv beside the users' files. Users that a stopped run of the same batch
// issued are completed or reported, not issued twice. The command
// (run_create_user_batch) reads the file, opens and saves the CA around it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "ca/ca_document.h"
#include "cli/batch_report.h"
#include "cli/user_rows.h"

struct UserBatchSettings {
    std::string ca_path;  // named in the line of a user whose key was lost
    std::string out_dir;  // the users' files and passwords.csv
    bool force = false;   // an existing user's file is replaced
    std::string bits;     // empty: the CA's default
    std::string days;     // empty: the CA's default
};

struct UserBatchCounts {
    size_t created = 0;  // by this run
    size_t earlier = 0;  // found done by a run before this one
};

// Creates the users of users on doc (open for change, with its database). Every row
// gets one line in report; a stop seen by InterruptGuard ends the batch between users,
// with the rest dropped from the report. The users file's fields are wiped. The CA is
// left modified for the caller to save. None when no user was tried because the
// made-up passwords would have nowhere to go (report notes why).
std::optional<UserBatchCounts> create_users(CaDocument& doc, UsersFile& users,
                                            const UserBatchSettings& settings, BatchReport& report);
