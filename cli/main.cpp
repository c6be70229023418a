// krandle-cli: the scriptable front of Krandle, the Telvo User Manager.
#include <openssl/crypto.h>
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/ca_cli.h"
#include "cli/commands.h"
#include "cli/password.h"
#include "store/ossl.h"
#include "store/process_protection.h"

namespace {
int g_exit = 0;
}

void cli_exit(int code) {
    g_exit = code;
}
int cli_exit_code() {
    return g_exit;
}

void cli_error_text(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.append(kCliPrefix).append(text, at, end - at).append("\n");
        at = end + 1;
    }
    std::cerr << out << std::flush;
}

void cli_fail(const std::string& headline, ErrorSink& errors) {
    std::string text = headline.empty() ? "" : headline + "\n";
    text.append(sink_text(errors));
    // The file layer's line for content whose digest did not match once decrypted:
    // what a wrong password gives, unless the file was damaged.
    if (sink_text(errors).find("Unable to read secure config file ") != std::string_view::npos)
        text += "wrong password, or the file is damaged\n";
    cli_error_text(text + library_errors_take());
    sink_reset(errors);
    g_exit = kExitFailure;
}

void add_pass_option(CLI::App* cmd, PassOption& opt, const std::string& name) {
    auto* pass = cmd->add_option(name, opt.source,
                                 "password: pass:TEXT, env:VAR, file:PATH, fd:N or stdin "
                                 "(default: ask on the terminal)");
    if (name == "--pass") {
        auto* none = cmd->add_flag("--nopass", opt.none, "the file has no encryption layer");
        pass->excludes(none);
    }
}

int add_commands(CLI::App& app, std::span<const CliCommand> commands, std::string_view only) {
    int added = 0;
    for (const CliCommand& command : commands) {
        if (!only.empty() && only != command.name) continue;
        command.add(app);
        ++added;
    }
    return added;
}

namespace {

// The deepest command the arguments chose.
const CLI::App* chosen_command(const CLI::App& app) {
    for (const CLI::App* sub : app.get_subcommands()) return chosen_command(*sub);
    return &app;
}

std::string command_path(const CLI::App* command) {
    std::string path;
    for (; command && command->get_parent(); command = command->get_parent())
        path = command->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

// The parser's line, said of the command it concerns; a command that needs a
// subcommand and got a word it does not know names the word and the known ones.
std::string parse_error_text(const CLI::App& app, const CLI::ParseError& e) {
    const CLI::App* command = chosen_command(app);
    const std::string path = command_path(command);
    std::string text = e.what();
    const bool needs_subcommand = command->get_require_subcommand_min() > 0 &&
                                  command->get_subcommands().empty() &&
                                  text.find("subcommand") != std::string::npos;
    if (needs_subcommand) {
        std::vector<std::string> left = command->remaining();
        std::string known;
        for (const CLI::App* sub : command->get_subcommands({}))
            known += (known.empty() ? "" : ", ") + sub->get_name();
        if (!left.empty() && !left.front().empty() && left.front()[0] == '-')
            text = "unknown option \"" + left.front() + "\"";
        else if (path.empty())
            text = "a command is required";
        else if (!left.empty())
            text = "unknown subcommand \"" + left.front() + "\" of " + path + " (one of " + known +
                   ")";
        else
            text = path + " needs a subcommand: one of " + known;
    } else if (!path.empty()) {
        text = path + ": " + text;
    }
    const std::string help = path.empty() ? "--help" : path + " --help";
    return text + "\nrun 'krandle-cli " + help + "' for more information";
}

int add_all_commands(CLI::App& app, std::string_view only) {
    return add_store_commands(app, only) + add_conf_command(app, only) +
           add_ca_commands(app, only) + add_issue_commands(app, only) +
           add_lifecycle_commands(app, only);
}

}  // namespace

namespace {

// The parser's copy of the arguments. main's own argv has its pass:TEXT wiped before
// anything else happens, rather than when the password is used: a command may first
// wait for the CA's lock or for another password, and all that time the command line
// is readable by every user.
class Arguments {
  public:
    Arguments(int argc, char** argv) : texts_(argv, argv + argc) {
        hide_password_arguments(argc, argv);
        for (std::string& text : texts_) pointers_.push_back(text.data());
    }
    ~Arguments() {
        for (std::string& text : texts_) wipe_string(text);
    }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    int count() const { return static_cast<int>(pointers_.size()); }
    const char* const* pointers() const { return pointers_.data(); }

  private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

}  // namespace

int main(int argc, char** argv) {
    protect_process();
    const Arguments arguments(argc, argv);
    // One command per process: at exit the system takes back the library's tables
    // at once, where the library's own clean-up would walk and free every one. The
    // system's openssl.cnf is not read: nothing here is configured by it, and reading
    // it (and starting what it names) is a good part of a short command's time.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    // Named here, or the usage line would show the path the program was started by.
    CLI::App app{"krandle-cli: the Telvo User Manager's command-line tool", "krandle-cli"};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Show every command's options");
    app.set_version_flag("--version", "krandle-cli " KRANDLE_VERSION);
    app.footer(kExitStatusHelp);
    // Only the named command is built; options and help before a command get all
    // of them, so that the tool's help lists every command.
    std::string_view first = argc > 1 ? argv[1] : "";
    if (first.empty() || first[0] == '-') {
        add_all_commands(app, {});
    } else if (add_all_commands(app, first) == 0) {
        cli_error_text("unknown command \"" + std::string(first) +
                       "\"\nrun 'krandle-cli --help' for the list of commands");
        return kExitUsage;
    }
    try {
        app.parse(arguments.count(), arguments.pointers());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        cli_error_text(parse_error_text(app, e));
        return kExitUsage;
    } catch (const UsageError& e) {
        cli_error_text(e.what());
        return kExitUsage;
    } catch (const PromptInterrupted& e) {
        // The terminal is back as it was: now end the way the signal would have.
        std::cerr << std::flush;
        ::signal(e.signal, SIG_DFL);
        ::raise(e.signal);
        return 128 + e.signal;
    }
    return g_exit;
}
