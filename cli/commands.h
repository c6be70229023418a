// The commands of krandle-cli. Each add_*_command registers one subcommand whose
// callback sets the tool's exit status through cli_exit().
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "store/error_sink.h"

// Exit statuses: 0 success, 1 the operation failed, 2 usage error.
void cli_exit(int code);
int cli_exit_code();

// Prints the headline (when not empty), the collected sink lines and the crypto
// library's queued errors to stderr, resets the sink, and sets exit status 1.
void cli_fail(const std::string& headline, ErrorSink& errors);

// Adds --pass SPEC and --nopass to a command.
struct PassOption {
    std::string source;
    bool none = false;
};
void add_pass_option(CLI::App* cmd, PassOption& opt, const std::string& name = "--pass");

void add_cat_command(CLI::App& app);
void add_seal_command(CLI::App& app);
void add_conf_command(CLI::App& app);
