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

void cli_fail(const std::string& headline, ErrorSink& errors) {
    if (!headline.empty()) std::cerr << headline << "\n";
    std::cerr << sink_text(errors);
    std::cerr << library_errors_take();
    sink_reset(errors);
    g_exit = 1;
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
    // at once, where the library's own clean-up would walk and free every one.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    CLI::App app{"krandle-cli: the Telvo User Manager's command-line tool"};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Show every command's options");
    // Only the named command is built; options and help before a command get all
    // of them, so that the tool's help lists every command.
    std::string_view first = argc > 1 ? argv[1] : "";
    if (first.empty() || first[0] == '-') {
        add_all_commands(app, {});
    } else if (add_all_commands(app, first) == 0) {
        std::cerr << "krandle-cli: unknown command \"" << first
                  << "\"\nRun with --help for the list of commands.\n";
        return 2;
    }
    try {
        app.parse(arguments.count(), arguments.pointers());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    } catch (const UsageError& e) {
        std::cerr << "krandle-cli: " << e.what() << "\n";
        return 2;
    } catch (const PromptInterrupted& e) {
        // The terminal is back as it was: now end the way the signal would have.
        std::cerr << std::flush;
        ::signal(e.signal, SIG_DFL);
        ::raise(e.signal);
        return 128 + e.signal;
    }
    return g_exit;
}
