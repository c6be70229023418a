/*
 * Holds small building blocks for the CA subcommands: CLI11 validators for digits and for bounded
 * whole numbers, and a file-existence test. It also adds the common CA argument and password
 * options, provides a runner that points the document's command block at one named object, and
 * holds the registration table for the CA commands.
 */
#include "cli/ca_command_parts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

const CLI::Validator kDigits(
    [](std::string& text) -> std::string {
        // An empty text passes, since it has no character outside the digits.
        if (text.find_first_not_of("0123456789") != std::string::npos)
            return "digits expected, not \"" + text + "\"";
        return "";
    },
    "DIGITS");

CLI::Validator whole_number(long long min, long long max) {
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            errno = 0;
            char* end = nullptr;
            const long long value = std::strtoll(text.c_str(), &end, 10);
            // A value is accepted only when strtoll used the whole text without overflow and the
            // value is in range. The character check also refuses the leading spaces that strtoll
            // would skip: " 5" and "5x" both fail, and with min 1 so does "0".
            if (!text.empty() && !*end && errno == 0 && value >= min && value <= max &&
                text.find_first_not_of("+-0123456789") == std::string::npos)
                return {};
            return "\"" + text + "\" is not a whole number from " + std::to_string(min) + " to " +
                   std::to_string(max);
        },
        "NUMBER");
}

bool file_exists(const std::string& path) {
    struct stat info;
    // lstat is used, so a symlink counts as existing even when its target is missing.
    return ::lstat(path.c_str(), &info) == 0;
}

CLI::App* add_ca_command(CLI::App& app, const char* name, const char* help, CaArgs& args) {
    CLI::App* cmd = app.add_subcommand(name, help);
    cmd->add_option("CA", args.file, "CA file (.ca)")->required();
    add_ca_pass_option(cmd, args.pass);
    return cmd;
}

int run_on_block(CaDocument& doc, ObjectKind kind, Command command, const std::string& name,
                 const std::optional<std::string>& io_file) {
    CommandBlock& block = doc.block();
    block.kind = kind;
    block.command = command;
    block.session.name = name;
    block.io_file = io_file;
    int ok = run_command(block);
    // The name and io_file are cleared after the run so the next command on the block does not
    // inherit them; kind and command stay as they were set.
    block.session.name.reset();
    block.io_file.reset();
    return ok;
}

bool has_name(const NameList& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

int add_ca_commands(CLI::App& app, std::string_view only) {
    static constexpr CliCommand kCommands[] = {
        {"new-ca", add_new_ca_command},     {"list", add_list_command},
        {"view", add_view_command},         {"export-ca", add_export_command},
        {"passwd", add_passwd_command},     {"roots", add_roots_command},
        {"defaults", add_defaults_command}, {"sessions", add_sessions_command},
    };
    return add_commands(app, kCommands, only);
}
