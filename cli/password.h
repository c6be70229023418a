// Password arguments of the command-line tool: pass:TEXT, env:VAR, file:PATH,
// fd:N or stdin; without one, a prompt on the terminal without echo.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the password that spec names. An empty spec prompts on the terminal with
// prompt (twice, comparing, when confirm is set); with no terminal it throws
// UsageError. A spec that cannot be read throws UsageError too.
std::string password_from_spec(const std::string& spec, const std::string& prompt,
                               bool confirm = false);
