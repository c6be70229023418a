// roots: the certificates of other authorities that the CA trusts.
#include <algorithm>
#include <iostream>
#include <memory>
#include <string>

#include "ca/ca_document.h"
#include "cli/ca_command_parts.h"
#include "cli/output_format.h"
#include "cli/password.h"
#include "store/objects.h"
#include "store/sessions.h"

// ---------------------------------------------------------------------------
// roots

namespace {

// Who needs the root `name`: the CA itself (its own certificate is the root "myself",
// which every session of its users trusts) and the sessions that name it. Empty when
// nobody does.
std::string root_needed_by(const Configuration* conf, const std::string& name) {
    // Collects the sessions whose record names this root, joined by ", ". A session whose record
    // cannot be read, or that names no root, is passed over.
    std::string sessions;
    for (const std::string& session : session_names(conf)) {
        std::optional<SessionRecord> record = session_read(conf, session.c_str());
        if (record && record->root && *record->root == name)
            sessions += (sessions.empty() ? "" : ", ") + printable_text(session);
    }
    // With plain names, "myself" named by sessions a and b gives "the CA (its own certificate) and
    // sessions a, b". Another root named only by a gives "session a". The plural is chosen by
    // whether the joined list holds a comma.
    std::string needed = name == "myself" ? "the CA (its own certificate)" : "";
    if (!sessions.empty())
        needed += (needed.empty() ? "" : " and ") + std::string("session") +
                  (sessions.find(',') != std::string::npos ? "s " : " ") + sessions;
    return needed;
}

}  // namespace

void add_roots_command(CLI::App& app) {
    struct Args : CaArgs {
        std::string name;
        std::string in_file;
        bool force = false;
        OutputOptions output;
    };
    // The subcommand callbacks share these arguments through this shared_ptr. The parser fills
    // them before the chosen callback runs, after this function has returned.
    auto args = std::make_shared<Args>();
    CLI::App* cmd = add_ca_command(
        app, "roots", "Manage the certificates of certification authorities (roots)", *args);
    // Exactly one of list, show, add or delete must be given; roots alone does nothing.
    cmd->require_subcommand(1);

    CLI::App* list = cmd->add_subcommand("list", "Names of the roots, sorted");
    // fallthrough lets the parent's options, such as the CA file and password from add_ca_command,
    // also be given after the subcommand.
    list->fallthrough();
    add_output_options(list, args->output);
    list->callback([args] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kRead)) return;
        NameList names = object_names(doc.block().config.get(), "roots");
        // Sorted here, so the output order does not depend on how the roots are stored.
        std::sort(names.begin(), names.end());
        // With quiet output the CA is still opened, so a wrong file or password still fails; only
        // the printing is skipped.
        if (args->output.quiet) return;
        if (args->output.json()) return void(std::cout << json_list(names));
        for (const std::string& name : names) std::cout << name << '\n';
    });

    CLI::App* show = cmd->add_subcommand("show", "The report of one root");
    show->fallthrough();
    show->add_option("NAME", args->name, "root name")->required();
    add_output_options(show, args->output);
    show->callback([args] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kRead)) return;
        // A valid name that is not among the roots gets its own message. An invalid name goes on
        // to run_on_block, whose refusal is left in doc.errors() and reaches cli_fail below.
        if (object_name_valid(args->name) &&
            !has_name(object_names(doc.block().config.get(), "roots"), args->name))
            sink_print(&doc.errors(), "no root certificate \"%s\"\n",
                       printable_text(args->name).c_str());
        else if (run_on_block(doc, ObjectKind::kRoots, Command::kView, args->name))
            return print_shown(std::cout, args->output, args->name, *doc.block().output);
        cli_fail(kDisplayObjectHeadline, doc.errors());
    });

    CLI::App* add = cmd->add_subcommand("add", "Add a root from a PEM or DER file");
    add->fallthrough();
    add->add_option("NAME", args->name, "root name: letters, digits and _")->required();
    add->add_option("FILE", args->in_file, "certificate file")->required();
    add->callback([args] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kChange)) return;
        // Reading and storing the certificate is left to run_on_block with kInsert. The CA is
        // saved only when that succeeds.
        if (!run_on_block(doc, ObjectKind::kRoots, Command::kInsert, args->name, args->in_file))
            return cli_fail(kReadCaHeadline, doc.errors());
        cli_save_ca(doc);
    });

    CLI::App* del = cmd->add_subcommand("delete", "Delete a root");
    del->fallthrough();
    del->add_option("NAME", args->name, "root name")->required();
    del->add_flag("--force", args->force,
                  "delete it even when it is the CA's own root or a session names it");
    del->callback([args] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kChange)) return;
        if (object_name_valid(args->name) &&
            !has_name(object_names(doc.block().config.get(), "roots"), args->name)) {
            sink_print(&doc.errors(), "no root certificate \"%s\"\n",
                       printable_text(args->name).c_str());
            return cli_fail(kDeleteObjectHeadline, doc.errors());
        }
        // Without --force, a root that the CA itself or any session still needs is kept. The
        // message names who needs it, for example "is needed by session a".
        if (!args->force) {
            std::string needed = root_needed_by(doc.block().config.get(), args->name);
            if (!needed.empty()) {
                sink_print(&doc.errors(),
                           "root certificate \"%s\" is needed by %s; --force deletes it "
                           "anyway\n",
                           printable_text(args->name).c_str(), needed.c_str());
                return cli_fail(kDeleteObjectHeadline, doc.errors());
            }
        }
        if (!run_on_block(doc, ObjectKind::kRoots, Command::kDelete, args->name))
            return cli_fail(kDeleteObjectHeadline, doc.errors());
        // Reached only after the delete succeeded; on any earlier failure cli_save_ca is never
        // called.
        cli_save_ca(doc);
    });
}
