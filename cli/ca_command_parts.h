// What the commands on a CA file share: the CA argument and its options, the
// headlines of the dialogs they stand in for, and running one engine command on the
// open CA. Each family of commands lives in a file of its own.
#pragma once

#include <optional>
#include <string>

#include "ca/ca_document.h"
#include "cli/ca_cli.h"
#include "commands/command_block.h"
#include "forms/messages.h"
#include "forms/session_form.h"
#include "store/objects.h"

// Headlines of the dialogs these commands stand in for.
inline const std::string kDisplayObjectHeadline{message_text(kMsgDisplayObject)};
inline const std::string kDeleteObjectHeadline{message_text(kMsgDeleteObject)};
inline const std::string kAddSessionMessage{message_text(kMsgAddSession)};
// Headlines of failures that no dialog has in these words: the command's own, so a
// failed export does not read as a failed user.
inline const std::string kNewCaHeadline{"Unable to create the CA"};
inline const std::string kExportCaHeadline{"Unable to export the CA certificate"};
inline const std::string kCertifyHeadline{"Unable to certify the request"};

// A whole number from min to max; the line names the option's value and what it
// must be, where the parser's own would speak of a range for any bad text.
CLI::Validator whole_number(long long min, long long max);

// The key-length and validity edits take digits only; anything else is not input the
// pages could have received.
extern const CLI::Validator kDigits;

bool file_exists(const std::string& path);

// A CA command's file and password; each command adds its own arguments.
struct CaArgs {
    std::string file;
    CaFileOptions pass;
};

// A subcommand with the CA argument, --pass and --wait.
CLI::App* add_ca_command(CLI::App& app, const char* name, const char* help, CaArgs& args);

// Runs one engine command on the document's block for the object `name` (and
// io_file), leaving the block's name and file cleared afterwards.
int run_on_block(CaDocument& doc, ObjectKind kind, Command command, const std::string& name,
                 const std::optional<std::string>& io_file = std::nullopt);

bool has_name(const NameList& names, const std::string& name);

// A serial number argument; throws UsageError for anything but a 32-bit decimal.
int32_t serial_argument(const std::string& text);

// The families: authority_commands.cpp, list_commands.cpp, roots_command.cpp,
// defaults_command.cpp, sessions_command.cpp.
void add_new_ca_command(CLI::App& app);
void add_export_command(CLI::App& app);
void add_passwd_command(CLI::App& app);
void add_list_command(CLI::App& app);
void add_view_command(CLI::App& app);
void add_roots_command(CLI::App& app);
void add_defaults_command(CLI::App& app);
void add_sessions_command(CLI::App& app);
