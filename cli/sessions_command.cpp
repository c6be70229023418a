// sessions: the tunnel sessions the CA offers to new users.
#include <algorithm>
#include <iostream>
#include <memory>
#include <string>

#include "ca/ca_document.h"
#include "cli/ca_command_parts.h"
#include "cli/output_format.h"
#include "cli/password.h"
#include "forms/session_form.h"
#include "store/objects.h"
#include "store/sessions.h"

// ---------------------------------------------------------------------------
// sessions

namespace {

// The add options as parsed. root_option tells whether --root was given at all, which an empty
// root string alone cannot tell.
struct SessionArgs {
    std::string name;
    std::string port, server, serverport, root, cipher, listen, command, protocol;
    // The timeouts default to "0", which the help text describes as no timeout.
    std::string timeout = "0", accept_timeout = "0";
    bool single = false, autoclose = false, minres = false, cache = false, nodelay = false,
         noclientauth = false, ssl2 = false, ssl3 = false, replace = false;
    CLI::Option* root_option = nullptr;
};

// The session editor's form as the options fill it, over the CA's roots (none before
// the CA is open: the checks do not look at them).
SessionForm session_form_of(const SessionArgs& s, const NameList& roots) {
    // Starts from the form the session editor fills for a new session (nullptr) over roots, so
    // fields no option sets keep those defaults. Each option then overwrites its field.
    SessionForm form = session_form_fill(nullptr, roots);
    form.name = s.name;
    form.port = s.port;
    form.server = s.server;
    form.serverport = s.serverport;
    form.cipherlist = s.cipher;
    form.bindaddr = s.listen;
    form.command = s.command;
    form.timeout = s.timeout;
    form.accept_timeout = s.accept_timeout;
    form.single = s.single;
    form.autoclose = s.autoclose;
    form.minres = s.minres;
    form.cache = s.cache;
    form.nodelay = s.nodelay;
    form.noclientauth = s.noclientauth;
    form.ssl2 = s.ssl2;
    form.ssl3 = s.ssl3;
    const auto& protocols = form.login_list.entries;
    // The protocol's index in the form's list. A protocol that is not in the list gives the list's
    // size. run_sessions_add checks the protocol against kApplicationProtocols before any form is
    // built.
    form.login_list.selected = static_cast<int>(
        std::find(protocols.begin(), protocols.end(), s.protocol) - protocols.begin());
    // Without --root the form's own default selection stays. With it, the selection is the named
    // root's index, or the list size when the root is absent, which run_sessions_add refuses
    // before storing.
    if (s.root_option->count() > 0) {
        const auto& entries = form.root_list.entries;
        form.root_list.selected =
            static_cast<int>(std::find(entries.begin(), entries.end(), s.root) - entries.begin());
    }
    return form;
}

void run_sessions_add(CaArgs& ca, const SessionArgs& s) {
    for (const std::string* text : {&s.name, &s.port, &s.server, &s.serverport, &s.cipher,
                                    &s.listen, &s.command, &s.timeout, &s.accept_timeout}) {
        // Length and protocol are checked before the form and before the CA is opened, so these
        // usage errors are reported without opening the CA.
        if (text->size() > kSessionFieldLimit)
            throw UsageError("a session field is longer than 254 characters");
    }
    if (std::find(kApplicationProtocols.begin(), kApplicationProtocols.end(), s.protocol) ==
        kApplicationProtocols.end())
        throw UsageError("--protocol must be empty or one of ftp, progress, mssql, http, oracle");
    // The form's checks run over an empty root list, which they do not consult. A refusal ends the
    // command before the CA is opened.
    if (auto refusal = session_form_check(session_form_of(s, {})))
        return cli_refuse(refusal->message);

    CaDocument doc;
    if (!cli_open_ca(doc, ca.file, ca.pass, CaUse::kChange)) return;
    Configuration* conf = doc.block().config.get();
    NameList sessions = session_names(conf);
    // An existing name is an error unless --replace is given. A new name must fit within the
    // kSessionPlaces the CA offers, while a replacement takes no new place.
    if (has_name(sessions, s.name)) {
        if (!s.replace) {
            sink_print(&doc.errors(), "session \"%s\" already exists (--replace replaces it)\n",
                       s.name.c_str());
            return cli_fail(kAddSessionMessage, doc.errors());
        }
    } else if (sessions.size() >= static_cast<size_t>(kSessionPlaces)) {
        sink_print(&doc.errors(), "the CA already offers %d sessions\n", kSessionPlaces);
        return cli_fail(kAddSessionMessage, doc.errors());
    }
    // The CA certificate list offers the CA's roots; the first is selected by default.
    NameList roots = object_names(conf, "roots");
    // Only an explicit --root is looked up among the CA's roots; without it the form's default
    // stands.
    if (s.root_option->count() > 0 && !has_name(roots, s.root)) {
        sink_print(&doc.errors(), "no root certificate \"%s\"\n", printable_text(s.root).c_str());
        return cli_fail(kAddSessionMessage, doc.errors());
    }
    // The document is marked modified before storing. A store that returns a failure ends in
    // cli_fail, and cli_save_ca is not reached.
    doc.mark_modified();
    if (session_form_store(*conf, session_form_of(s, roots)))
        return cli_fail(kAddSessionMessage, doc.errors());
    cli_save_ca(doc);
}

}  // namespace

void add_sessions_command(CLI::App& app) {
    // The CA arguments, the session options and the output options are separate shared objects.
    // Each callback captures the ones it needs, so every subcommand's NAME fills the same s->name.
    auto args = std::make_shared<CaArgs>();
    auto s = std::make_shared<SessionArgs>();
    auto output = std::make_shared<OutputOptions>();
    CLI::App* cmd =
        add_ca_command(app, "sessions", "Manage the tunnel sessions offered to new users", *args);
    cmd->require_subcommand(1);

    CLI::App* list = cmd->add_subcommand("list", "Names of the sessions, in stored order");
    list->fallthrough();
    add_output_options(list, *output);
    list->callback([args, output] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kRead)) return;
        const NameList names = session_names(doc.block().config.get());
        if (output->quiet) return;
        if (output->json()) return void(std::cout << json_list(names));
        for (const std::string& name : names) std::cout << name << '\n';
    });

    CLI::App* show = cmd->add_subcommand("show", "The report of one session");
    show->fallthrough();
    show->add_option("NAME", s->name, "session name")->required();
    add_output_options(show, *output);
    show->callback([args, s, output] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kRead)) return;
        // Only listed sessions: a section such as "userdefaults" is not a session.
        if (!has_name(session_names(doc.block().config.get()), s->name))
            sink_print(&doc.errors(), "no session \"%s\"\n", printable_text(s->name).c_str());
        else if (run_on_block(doc, ObjectKind::kSessions, Command::kView, s->name))
            return print_shown(std::cout, *output, s->name, *doc.block().output);
        cli_fail(kDisplayObjectHeadline, doc.errors());
    });

    CLI::App* add = cmd->add_subcommand("add", "Add a session (as the session editor does)");
    add->fallthrough();
    add->add_option("NAME", s->name, "session name: letters, digits and _")->required();
    add->add_option("--port,-L", s->port, "local port");
    add->add_option("--server,-H", s->server, "server host");
    add->add_option("--server-port,-P", s->serverport, "server port");
    s->root_option =
        add->add_option("--root,-X", s->root, "CA certificate (default: the first root)");
    add->add_option("--cipher,--cipherlist", s->cipher, "cipher list");
    add->add_option("--listen,--bindaddr", s->listen, "listen address");
    add->add_option("--command", s->command, "command to execute");
    add->add_option("--protocol,--login", s->protocol,
                    "application protocol: ftp, progress, mssql, http or oracle");
    add->add_option("--timeout", s->timeout, "server idle timeout (0: none)");
    add->add_option("--accept-timeout", s->accept_timeout, "secondary timeout (0: none)");
    // --multicall stands only for the default (single off) and sets nothing. It excludes --single
    // so that both cannot be given.
    auto* single = add->add_flag("--single", s->single, "serve a single connection");
    add->add_flag("--multicall")
        ->description("accept multiple connections (the default)")
        ->excludes(single);
    add->add_flag("--close,--autoclose", s->autoclose, "close Telvo on deactivation");
    add->add_flag("--minimize,--minres", s->minres, "minimize/restore");
    add->add_flag("--cache", s->cache, "cache sessions");
    add->add_flag("--nodelay", s->nodelay, "TCP no delay");
    add->add_flag("--no-client-auth,--noclientauth", s->noclientauth, "no client authentication");
    auto* ssl2 = add->add_flag("--ssl2", s->ssl2, "SSL2");
    auto* ssl3 = add->add_flag("--ssl3", s->ssl3, "SSL3");
    // conf's spelling of the two boxes.
    add->add_option_function<int>(
           "--sslmode",
           [s](const int& mode) {
               // Maps the mode onto the two flags: 0 gives ssl2 only, 1 gives both, 2 gives ssl3
               // only. CLI::Range refuses any other value, and --sslmode cannot be combined with
               // --ssl2 or --ssl3.
               s->ssl2 = mode == 0 || mode == 1;
               s->ssl3 = mode == 1 || mode == 2;
           },
           "SSL version: 0 SSL2, 1 SSL2+SSL3, 2 SSL3")
        ->check(CLI::Range(0, 2))
        ->excludes(ssl2)
        ->excludes(ssl3);
    add->add_flag("--replace", s->replace, "replace a session of that name");
    // Every check, the CA's opening and the store happen in run_sessions_add.
    add->callback([args, s] { run_sessions_add(*args, *s); });

    CLI::App* del = cmd->add_subcommand("delete", "Delete a session");
    del->fallthrough();
    del->add_option("NAME", s->name, "session name")->required();
    del->callback([args, s] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kChange)) return;
        // Checked against the session list, as show does, so a section that is not a session is
        // never deleted.
        if (!has_name(session_names(doc.block().config.get()), s->name)) {
            sink_print(&doc.errors(), "no session \"%s\"\n", printable_text(s->name).c_str());
            return cli_fail(kDeleteObjectHeadline, doc.errors());
        }
        if (!run_on_block(doc, ObjectKind::kSessions, Command::kDelete, s->name))
            return cli_fail(kDeleteObjectHeadline, doc.errors());
        cli_save_ca(doc);
    });
}
