// The command engine's parameter block: one operation on an open configuration,
// described by which command, which kind of object, the object's name and whatever
// else the command needs. The same block opens, saves and closes the file.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/progress.h"
#include "store/conf.h"
#include "store/error_sink.h"
#include "store/objects.h"
#include "store/ossl.h"
#include "store/sessions.h"

// What run_command does. Any other value is refused with "illegal command".
enum class Command : int {
    kList = 1,        // names of one kind into `names`
    kDelete = 2,      // delete one object
    kInsert = 3,      // insert a certificate, session or partner
    kGenerate = 4,    // generate an RSA key into "keys"
    kRequest = 5,     // write a certificate request for a stored key
    kView = 6,        // report one certificate or session into `output`
    kPrintAll = 7,    // report every object into `output`
    kPrintNames = 8,  // every object's name into `output`
    kPassword = 9,    // re-encrypt every key under a new password
};

// Which objects a command works on.
enum class ObjectKind : int {
    kKeys = 1,
    kCerts = 2,
    kRoots = 3,
    kSessions = 4,
    kPartners = 5,  // partner entries of the session named by `session.name`
    kPassword = 6,  // only for Command::kPassword
};

// Size of the caller's password buffer, terminator included.
inline constexpr size_t kPasswordSize = 255;

struct CommandBlock {
    CommandBlock() = default;
    CommandBlock(const CommandBlock&) = delete;
    CommandBlock& operator=(const CommandBlock&) = delete;
    ~CommandBlock() { wipe_string(new_password); }

    std::string file;  // path of the secure configuration file
    ObjectKind kind{};
    Command command{};
    // session.name (-N) is the object name of every command; the other fields are
    // read when a session is inserted (-L port, -H server, -P serverport, -B cert,
    // -A key, -X root, and the rest without letters).
    SessionRecord session;
    int key_bits = 0;                    // generate: 0 or less means 512
    std::optional<std::string> subject;  // -D, one-line distinguished name
    // The caller's buffer of kPasswordSize bytes holding the zero-terminated password
    // of the file and of its keys; change password copies the new one into it. None
    // means a file without the encryption layer (keys cannot be handled then).
    char* password = nullptr;
    std::string new_password;  // change password; wiped once used
    std::string cipher = "des3";
    std::string digest = "md5";
    std::optional<std::string> partner;       // -J
    std::vector<std::string> partner_fields;  // further partner fields, for insert
    std::optional<std::string> io_file;       // -I (insert) or -O (request)
    // request: -O may replace an existing file, and "-" is standard output. The file
    // itself, its database and lock and their temporary files are never written.
    bool io_replace = false;
    ErrorSink* errors = nullptr;        // not owned; receives every failure line
    std::optional<NameList> names;      // result of list
    std::optional<std::string> output;  // report of view, print all, print names
    ConfigPtr config;                   // the open configuration
    int modified = 0;
    ProgressCallback progress;  // may be empty
};

// Performs the block's command on its configuration. Returns 1 on success, 0 on
// failure with at most one line of its own in `errors` (none when no configuration
// is open). What the command changed before a failure stays changed, except for
// change password, which re-encrypts every key or none: on a failure the stored key
// texts are put back. A new password of kPasswordSize bytes or more, or one holding a
// zero byte, is refused before any key is touched; a block without a password buffer
// cannot change it. `new_password` is wiped either way.
int run_command(CommandBlock& block);

// Opens `file` with the block's password, cipher and digest into `config`, replacing
// (and discarding) a configuration the block held. A file that does not exist gives a
// new, empty configuration and no message. Returns 1 when the block then holds a
// configuration; on failure `config` is none and `errors` has the file layer's line.
// `modified` is cleared either way.
int config_open(CommandBlock& block);

// Writes the configuration to `file` when the block holds one and `modified` is set,
// replacing the old file only when the new one is complete; clears `modified` on
// success. Returns 1 on success or when there is nothing to write, else 0 (the
// configuration and `modified` stay as they were).
int config_save(CommandBlock& block);

// Destroys the configuration without saving; clears `config` and `modified`.
// Returns 0 when the block held no configuration, else 1.
int config_close(CommandBlock& block);
