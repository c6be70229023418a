// The commands of krandle-cli. Each add_*_command registers one subcommand whose
// callback sets the tool's exit status through cli_exit().
#pragma once

#include <CLI/CLI.hpp>
#include <span>
#include <string>
#include <string_view>

#include "store/error_sink.h"

// Exit statuses. A script tells "try again later" (kExitTempFail, as sysexits.h's
// EX_TEMPFAIL) from "broken"; a signal ends the process as the signal would (128+N).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitTempFail = 75;
// The exit statuses as --help lists them.
inline constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0    success\n"
    "  1    the operation failed\n"
    "  2    usage error (unknown command or option, bad value)\n"
    "  75   the CA is in use by another program and --wait ran out; try again later\n"
    "  128+N  ended by signal N";
void cli_exit(int code);
int cli_exit_code();

// The tool's name before every line it writes to stderr, so that a line in a script's
// log says where it came from.
inline constexpr const char* kCliPrefix = "krandle-cli: ";
// Writes text to stderr, each of its lines after kCliPrefix (a last line without a
// line end gets one).
void cli_error_text(const std::string& text);

// Prints the headline (when not empty), the collected sink lines and the crypto
// library's queued errors to stderr, resets the sink, and sets exit status 1.
void cli_fail(const std::string& headline, ErrorSink& errors);

// Adds --pass SPEC and --nopass to a command.
struct PassOption {
    std::string source;
    bool none = false;
};
void add_pass_option(CLI::App* cmd, PassOption& opt, const std::string& name = "--pass");

// One command of the tool: its name and the function that registers it.
struct CliCommand {
    const char* name;
    void (*add)(CLI::App& app);
};

// Registers the commands of a table, or only the one named `only` when that is not
// empty; returns how many were registered. Building every command's option table is
// a good part of the start-up of a one-shot process, so main builds only the command
// it was asked for when the first argument names one.
int add_commands(CLI::App& app, std::span<const CliCommand> commands, std::string_view only);

// The command groups, each with the same `only` as above.
int add_store_commands(CLI::App& app, std::string_view only = {});  // cat, seal
int add_conf_command(CLI::App& app, std::string_view only = {});
