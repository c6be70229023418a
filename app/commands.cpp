#include "app/commands.h"

#include <QtGlobal>
#include <array>

#include "app/main_window.h"

namespace {
using enum EnableRule;
using enum MenuId;
using M = MainWindow;

const std::array kCommands = {
    CommandSpec{24331, kFile, "&New", "", 1, "Creates a new CA", kAlways, &M::file_new},
    CommandSpec{24332, kFile, "&Open...", "", 2, "Opens a CA file", kAlways, &M::file_open},
    CommandSpec{24333, kFile, "&Save", "", 3, "Saves the CA file", kOpenModified, &M::file_save},
    CommandSpec{24334, kFile, "Save &As...", "", 0, "Saves the CA file with new name", kOpen,
                &M::file_save_as},
    CommandSpec{1, kFile, "&Close", "", 0, "Closes the CA file", kOpen, &M::file_close},
    CommandSpec{2, kFile, "Change &password...", "", 0, "Changes the password of the CA file",
                kOpen, &M::file_change_password},
    // Exit closes the main window as its close box does, asking to save first.
    CommandSpec{24310, kFile, "E&xit", "Alt+F4", 0,
                "Quits Telvo and prompts to save the active CA file", kAlways, &M::file_exit},
    CommandSpec{24321, kEdit, "&Undo", "Alt+BkSp", 0, "Reverses the last operation", kNever,
                nullptr},
    CommandSpec{24322, kEdit, "Cu&t", "Shift+Del", 0,
                "Cuts the selection and puts it on the Clipboard", kNever, nullptr},
    CommandSpec{24323, kEdit, "&Copy", "Ctrl+Ins", 0,
                "Copies the selection and puts it on the Clipboard", kNever, nullptr},
    CommandSpec{24324, kEdit, "&Paste", "Shift+Ins", 0,
                "Inserts the Clipboard contents at the insertion point", kNever, nullptr},
    CommandSpec{24326, kEdit, "Clear &All", "Ctrl+Del", 0, "Clears the active document", kNever,
                nullptr},
    CommandSpec{24325, kEdit, "&Delete", "Del", 0, "Deletes the selection", kNever, nullptr},
    CommandSpec{4, kTools, "&Create user...", "", 4, "Create Telvo configuration file for new user",
                kOpen, &M::tools_create_user},
    CommandSpec{5, kTools, "Certify &user...", "", 5, "Issue certificate for Telvo user", kOpen,
                &M::tools_certify_user},
    // The lifecycle's commands are the program's own: their texts go through the message
    // catalogue (the window translates every command text in the "Commands" context).
    CommandSpec{13, kTools, QT_TRANSLATE_NOOP("Commands", "&Renew certificate..."), "", 0,
                QT_TRANSLATE_NOOP("Commands",
                                  "Issue a new certificate in place of the selected "
                                  "one, which is marked superseded"),
                kRenewable, &M::tools_renew},
    CommandSpec{14, kTools, QT_TRANSLATE_NOOP("Commands", "Revo&ke certificate..."), "", 0,
                QT_TRANSLATE_NOOP("Commands",
                                  "Mark the selected certificates revoked, so that "
                                  "they are no longer trusted"),
                kSelection, &M::tools_revoke},
    CommandSpec{15, kTools, QT_TRANSLATE_NOOP("Commands", "Export revocation &list..."), "", 0,
                QT_TRANSLATE_NOOP("Commands",
                                  "Save the list of revoked certificates, signed by "
                                  "the CA, into a file"),
                kOpen, &M::tools_export_crl},
    CommandSpec{12, kTools, "&Manage CA certificates...", "", 0,
                "Manage certificates of other certification authorities", kOpen,
                &M::tools_manage_ca},
    CommandSpec{6, kTools, "&Export self-signed certificate...", "", 0,
                "Save self-signed certificate of the current CA into file", kOpen,
                &M::tools_export},
    CommandSpec{7, kTools, "&View user certificate...", "", 0,
                "Display the certificate issued to selected user", kSelection, &M::tools_view},
    CommandSpec{3, kTools, "&Defaults...", "", 0, "Default values for new user", kOpen,
                &M::tools_defaults},
    CommandSpec{2001, kHelp, "&Contents", "", 6, "Help table of contents", kAlways,
                &M::help_contents},
    CommandSpec{2002, kHelp, "&Using help", "", 0, "Help on using online Help", kAlways,
                &M::help_using},
    CommandSpec{2009, kHelp, "&About...", "", 0, "About the Telvo User Manager", kAlways,
                &M::help_about},
    CommandSpec{2089, kNone, "", "F1", 0, "", kAlways, &M::help_contents},
};

constexpr std::array kFileLayout = {24331, 24332, 0, 24333, 24334, 1, 0, 2, 0, 24310};
constexpr std::array kEditLayout = {24321, 0, 24322, 24323, 24324, 0, 24326, 24325};
constexpr std::array kToolsLayout = {4, 5, 0, 13, 14, 15, 0, 12, 0, 6, 7, 0, 3};
constexpr std::array kHelpLayout = {2001, 2002, 0, 2009};

struct ExtraHint {
    int id;
    std::string_view text;
};
// Strings that are no command's hint: the popup titles'.
constexpr std::array kExtraHints = {ExtraHint{24320, "Edit operations"},
                                    ExtraHint{2000, "Access online help"}};
}  // namespace

std::span<const CommandSpec> command_table() {
    return kCommands;
}

const CommandSpec* find_command(int id) {
    for (const CommandSpec& c : kCommands)
        if (c.id == id) return &c;
    return nullptr;
}

std::span<const int> menu_layout(MenuId menu) {
    switch (menu) {
        case kFile:
            return kFileLayout;
        case kEdit:
            return kEditLayout;
        case kTools:
            return kToolsLayout;
        case kHelp:
            return kHelpLayout;
        case kNone:
            break;
    }
    return {};
}

std::string_view menu_title(MenuId menu) {
    switch (menu) {
        case kFile:
            return "&File";
        case kEdit:
            return "&Edit";
        case kTools:
            return "&Tools";
        case kHelp:
            return "&Help";
        case kNone:
            break;
    }
    return {};
}

std::string_view hint_text(int id) {
    for (const ExtraHint& h : kExtraHints)
        if (h.id == id) return h.text;
    if (const CommandSpec* c = find_command(id); c && c->menu != kNone) return c->hint;
    return {};
}

std::string_view popup_hint(MenuId menu) {
    std::span<const int> layout = menu_layout(menu);
    return layout.empty() ? std::string_view{} : hint_text(layout.front() - 1);
}
