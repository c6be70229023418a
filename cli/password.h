// Password arguments of the command-line tool: pass:TEXT, env:VAR, file:PATH,
// fd:N or stdin; without one, a prompt on the terminal without echo.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// SIGINT, SIGTERM or SIGHUP arrived while the terminal was asked for a password. The
// terminal is as it was before the prompt; main ends the process by the signal.
struct PromptInterrupted : std::runtime_error {
    explicit PromptInterrupted(int number) : std::runtime_error("interrupted"), signal(number) {}
    int signal;
};

// Reads the password that source names. An empty source prompts on the terminal with
// prompt (twice, comparing, when confirm is set); with no terminal it throws
// UsageError, and when a stop signal arrives during the prompt PromptInterrupted. A
// source that cannot be read throws UsageError. From a file, a
// descriptor or stdin the password is the first line; a descriptor is read no further,
// so the next password can follow on the next line.
std::string password_from_source(const std::string& source, const std::string& prompt,
                                 bool confirm = false);

// Whether name ("--pass", "--user-pass", "--new-pass") is an option that takes a
// password source.
bool is_password_option(std::string_view name);

// Overwrites with zero bytes, in argv itself, the TEXT of every pass:TEXT that is the
// value of a password option ("--pass pass:TEXT" or "--pass=pass:TEXT"; "pass:" stays),
// so that it leaves the command line that other users can read in /proc. Arguments
// after "--" are not options and are left alone. Call it after the arguments have been
// copied for the parser: the pointers in argv stay valid, their text does not.
void hide_password_arguments(int argc, char** argv);
