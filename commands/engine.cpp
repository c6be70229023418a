/*
 * Dispatches a command block to its handler after two checks that every command shares: a
 * configuration must be open, and any object name must be valid. List, delete, view and change
 * password are handled here; insert, generate, request and the reports come from the included
 * command files. Each handler here reads the block's kind to choose between plain section calls
 * and session or partner calls, and writes at most one line to `errors`. Delete, and a change
 * password that succeeds, set `modified`.
 */
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_block.h"
#include "commands/insert.h"
#include "commands/reports.h"
#include "store/objects.h"
#include "store/ossl.h"
#include "store/sessions.h"

namespace {

// Maps the three object kinds kept as plain sections to their section name. Every other kind gives
// null, which tells the callers to use the session and partner calls instead.
const char* section_of(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::kKeys:
            return "keys";
        case ObjectKind::kCerts:
            return "certs";
        case ObjectKind::kRoots:
            return "roots";
        default:
            return nullptr;
    }
}

int illegal_mode(CommandBlock& block) {
    sink_print(block.errors, "illegal operation mode\n");
    return 0;
}

int list_command(CommandBlock& block) {
    // Cleared first so that a failed list leaves no names from an earlier run.
    block.names.reset();
    const Configuration* conf = block.config.get();
    if (const char* section = section_of(block.kind)) {
        block.names = object_names(conf, section);
        return 1;
    }
    switch (block.kind) {
        case ObjectKind::kSessions:
            block.names = session_names(conf);
            return 1;
        case ObjectKind::kPartners:
            if (!block.session.name) {
                sink_print(block.errors, "partner list sub-command requires session name (-N)\n");
                return 0;
            }
            block.names = partner_list(conf, block.session.name->c_str());
            return 1;
        default:
            return illegal_mode(block);
    }
}

int delete_command(CommandBlock& block) {
    if (!block.session.name) {
        sink_print(block.errors, "delete sub-command requires object name (-N)\n");
        return 0;
    }
    Configuration* conf = block.config.get();
    const char* name = block.session.name->c_str();
    int removed;
    if (const char* section = section_of(block.kind)) {
        removed = object_delete(conf, section, name);
    } else if (block.kind == ObjectKind::kSessions) {
        removed = session_remove(conf, name);
    } else if (block.kind == ObjectKind::kPartners) {
        if (!block.partner) {
            sink_print(block.errors, "partner delete sub-command requires partner name (-J)\n");
            return 0;
        }
        removed = partner_remove(conf, name, block.partner->c_str());
    } else {
        return illegal_mode(block);
    }
    // Set whatever `removed` reports, so a delete that removed nothing still marks the
    // configuration as changed.
    block.modified = 1;
    return removed;
}

int view_command(CommandBlock& block) {
    if (!block.session.name) {
        sink_print(block.errors, "view sub-command requires object name (-N)\n");
        return 0;
    }
    // The report starts empty even when the lookup below fails; a missing certificate returns 0
    // with no line of its own.
    block.output.emplace();
    const char* name = block.session.name->c_str();
    switch (block.kind) {
        case ObjectKind::kCerts:
        case ObjectKind::kRoots: {
            ossl::X509Ptr cert = block.kind == ObjectKind::kCerts
                                     ? cert_get(block.config.get(), name)
                                     : root_get(block.config.get(), name);
            if (!cert) return 0;
            return print_certificate(*block.output, cert.get());
        }
        case ObjectKind::kSessions:
            return print_session(block, name);
        default:
            return illegal_mode(block);
    }
}

// Re-encrypts every key. Either all keys change or none: on a failure the stored
// texts are put back, so the configuration never mixes keys under two passwords.
int password_command(CommandBlock& block) {
    if (block.kind != ObjectKind::kPassword) return illegal_mode(block);
    // The new password must fit the caller's buffer whole; a cut-off copy would save
    // the file under a password the keys were not encrypted with.
    const char* refusal = nullptr;
    // With kPasswordSize 255, a password of 254 bytes fits with its terminator, and one of 255
    // bytes is refused.
    if (block.new_password.size() >= kPasswordSize)
        refusal = "new password is too long\n";
    else if (block.new_password.find('\0') != std::string::npos)
        refusal = "new password contains a zero byte\n";
    if (refusal) sink_print(block.errors, "%s", refusal);
    // A block without a password buffer fails here with no line, and the new password is still
    // wiped.
    if (refusal || !block.password) {
        wipe_string(block.new_password);
        return 0;
    }
    Configuration* conf = block.config.get();
    // Snapshot of every stored key text by name, taken before keys_rekey can change any of them.
    std::vector<std::pair<std::string, std::string>> saved;
    if (const ConfEntryList* keys = CONF_section(conf, "keys")) {
        for (const ConfEntry& entry : *keys) saved.emplace_back(entry.name, entry.value);
    }
    // The same cipher is passed as old and new; only the password changes.
    if (!keys_rekey(conf, block.password, block.cipher.c_str(), block.new_password.c_str(),
                    block.cipher.c_str())) {
        // Writes each saved text back under its name, undoing whatever keys_rekey had already
        // replaced.
        for (const auto& [name, text] : saved) PUT_STRING(conf, "keys", name.c_str(), text.c_str());
        wipe_string(block.new_password);
        return 0;
    }
    block.modified = 1;
    // The whole buffer is cleared first. Because the length is below kPasswordSize, at least one
    // zero byte follows the copy and terminates the new password, and no tail of the old one
    // remains.
    OPENSSL_cleanse(block.password, kPasswordSize);
    std::memcpy(block.password, block.new_password.data(), block.new_password.size());
    wipe_string(block.new_password);
    return 1;
}

}  // namespace

int run_command(CommandBlock& block) {
    // With no configuration open the result is 0, with no line in `errors`.
    if (!block.config) return 0;
    // Checked once here, so every handler can treat session.name as a valid object name whenever
    // it is present.
    if (block.session.name && !object_name_valid(*block.session.name)) {
        sink_print(block.errors, "illegal object name: \"%s\"\n", block.session.name->c_str());
        return 0;
    }
    switch (block.command) {
        case Command::kList:
            return list_command(block);
        case Command::kDelete:
            return delete_command(block);
        case Command::kInsert:
            return insert_command(block);
        case Command::kGenerate:
            return generate_command(block);
        case Command::kRequest:
            return request_command(block);
        case Command::kView:
            return view_command(block);
        case Command::kPrintAll:
            return print_all_command(block);
        case Command::kPrintNames:
            return print_names_command(block);
        case Command::kPassword:
            return password_command(block);
    }
    // Reached by any value outside the enumerators, since the switch has no default.
    sink_print(block.errors, "illegal command\n");
    return 0;
}
