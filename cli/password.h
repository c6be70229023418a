// Password arguments of the command-line tool: pass:TEXT, env:VAR, file:PATH,
// fd:N or stdin; without one, a prompt on the terminal without echo.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the password that source names. An empty source prompts on the terminal with
// prompt (twice, comparing, when confirm is set); with no terminal it throws
// UsageError. A source that cannot be read throws UsageError too. From a file, a
// descriptor or stdin the password is the first line; a descriptor is read no further,
// so the next password can follow on the next line.
std::string password_from_source(const std::string& source, const std::string& prompt,
                               bool confirm = false);
