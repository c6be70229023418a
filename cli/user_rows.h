// The users file of `create-user --batch`: a CSV file whose header row names the
// columns (country, state, locality, organization, unit, common, mail, days, bits,
// sessions, password, file) and whose every other row is one user. The rows are
// checked as the new-user wizard's pages would check them, and against each other.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "ca/new_user.h"
#include "cli/csv.h"
#include "store/output_file.h"

// The columns a users file may name, in the order of a row's checks.
enum class UserColumn {
    kCountry,
    kState,
    kLocality,
    kOrganization,
    kUnit,
    kCommon,
    kMail,
    kDays,
    kBits,
    kSessions,
    kPassword,
    kFile
};
inline constexpr size_t kUserColumns = 12;

// A users file read whole. It may hold passwords: its fields are wiped when it goes
// (and by wipe()).
struct UsersFile {
    UsersFile() = default;
    ~UsersFile() { wipe(); }
    UsersFile(const UsersFile&) = delete;
    UsersFile& operator=(const UsersFile&) = delete;

    void wipe();

    std::string where;  // the file's name as the report lines print it
    CsvRecord header;
    std::vector<CsvRecord> rows;
    std::array<int, kUserColumns> column_at{};  // field index of each column, or -1
};

// Reads the users file at path into file (which must be fresh). False with the line
// to print (without line end) when it cannot be read, is not CSV, has no header row,
// or its header names an unknown column or one twice.
bool read_users_file(const std::string& path, UsersFile& file, std::string& error);

// One user of the file that passed every check, waiting for its key.
struct BatchUser {
    int line = 0;
    NewUserRequest request;
    std::string file;  // the name in the output directory
    bool random_password = false;
    bool password_reused = false;     // from the passwords file's line for file
    std::optional<int32_t> recorded;  // the user's serial when a run before issued it
    int bits = 0;
    // Filled by the key makers.
    bool key_done = false;
    std::string key_text;
    std::string key_failure;
};

// What the command's options set for every row (empty: the CA's defaults).
struct UserRowSettings {
    std::string out_dir;
    std::string bits;
    std::string days;
};

// Checks every row of file against doc's CA (open, with its database), in row order:
// a row that breaks a rule is refused through refuse(line, reason) and costs no key.
// A row without a password gets a made-up one. The password fields are wiped in file
// as they are taken; the other fields stay until file.wipe().
std::vector<BatchUser> check_user_rows(UsersFile& file, CaDocument& doc,
                                       const UserRowSettings& settings, const OutputPolicy& policy,
                                       const std::function<void(int, const std::string&)>& refuse);

// The serial of the certificate that a run before this one issued for subject, if any.
std::optional<int32_t> recorded_serial(CaDocument& doc, const std::string& subject);
