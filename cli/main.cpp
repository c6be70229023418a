// krandle-cli: the scriptable front of Krandle, the Telvo User Manager.
#include <iostream>

#include "cli/ca_cli.h"
#include "cli/commands.h"
#include "cli/password.h"
#include "store/ossl.h"

namespace {
int g_exit = 0;
}

void cli_exit(int code) { g_exit = code; }
int cli_exit_code() { return g_exit; }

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

int main(int argc, char** argv) {
    CLI::App app{"krandle-cli: the Telvo User Manager's command-line tool"};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Show every command's options");
    add_cat_command(app);
    add_seal_command(app);
    add_conf_command(app);
    add_ca_commands(app);
    add_issue_commands(app);
    try {
        app.parse(argc, argv);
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
    }
    return g_exit;
}
