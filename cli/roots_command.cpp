// roots: the certificates of other authorities that the CA trusts.
#include <algorithm>
#include <iostream>
#include <memory>
#include <string>

#include "ca/ca_document.h"
#include "cli/ca_command_parts.h"
#include "cli/password.h"
#include "store/objects.h"

// ---------------------------------------------------------------------------
// roots

void add_roots_command(CLI::App& app) {
    struct Args : CaArgs {
        std::string name;
        std::string in_file;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = add_ca_command(
        app, "roots", "Manage the certificates of certification authorities (roots)", *args);
    cmd->require_subcommand(1);

    CLI::App* list = cmd->add_subcommand("list", "Names of the roots, sorted");
    list->fallthrough();
    list->callback([args] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kRead)) return;
        NameList names = object_names(doc.block().config.get(), "roots");
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) std::cout << name << '\n';
    });

    CLI::App* show = cmd->add_subcommand("show", "The report of one root");
    show->fallthrough();
    show->add_option("NAME", args->name, "root name")->required();
    show->callback([args] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kRead)) return;
        if (object_name_valid(args->name) &&
            !has_name(object_names(doc.block().config.get(), "roots"), args->name))
            sink_print(&doc.errors(), "no root certificate \"%s\"\n",
                       printable_text(args->name).c_str());
        else if (run_on_block(doc, ObjectKind::kRoots, Command::kView, args->name))
            return void(std::cout << *doc.block().output << std::flush);
        cli_fail(kDisplayObjectHeadline, doc.errors());
    });

    CLI::App* add = cmd->add_subcommand("add", "Add a root from a PEM or DER file");
    add->fallthrough();
    add->add_option("NAME", args->name, "root name: letters, digits and _")->required();
    add->add_option("FILE", args->in_file, "certificate file")->required();
    add->callback([args] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kChange)) return;
        if (!run_on_block(doc, ObjectKind::kRoots, Command::kInsert, args->name, args->in_file))
            return cli_fail(kReadCaHeadline, doc.errors());
        cli_save_ca(doc);
    });

    CLI::App* del = cmd->add_subcommand("delete", "Delete a root");
    del->fallthrough();
    del->add_option("NAME", args->name, "root name")->required();
    del->callback([args] {
        CaDocument doc;
        if (!cli_open_ca(doc, args->file, args->pass, CaUse::kChange)) return;
        if (object_name_valid(args->name) &&
            !has_name(object_names(doc.block().config.get(), "roots"), args->name)) {
            sink_print(&doc.errors(), "no root certificate \"%s\"\n",
                       printable_text(args->name).c_str());
            return cli_fail(kDeleteObjectHeadline, doc.errors());
        }
        if (!run_on_block(doc, ObjectKind::kRoots, Command::kDelete, args->name))
            return cli_fail(kDeleteObjectHeadline, doc.errors());
        cli_save_ca(doc);
    });
}
