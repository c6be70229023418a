/*
 * Holds the main window's commands as constant data and answers lookups on it. kCommands carries
 * each command's id, menu, text, key label, toolbar place, hint, enable rule and handler. The
 * per-menu layout arrays list ids in display order, with 0 for a separator. find_command and
 * hint_text search the tables linearly by id, and popup_hint takes a popup title's hint from the
 * id just below the first id of that menu's layout. Every table is a namespace-scope constant, so
 * the spans and string views handed out stay valid for the whole run.
 */
#include "app/commands.h"

#include <QtGlobal>
#include <array>

#include "app/main_window.h"

// The texts are marked for the translation template (context "Commands"); the main
// window translates them where it shows them.
namespace {
using enum EnableRule;
using enum MenuId;
using M = MainWindow;

// Ids should stay distinct, because find_command returns the first entry with a matching id. The
// Edit entries have no handler and rule kNever, so they are shown but stay disabled. The last
// entry has no menu, text or hint; it only binds F1 to the same handler as Help / Contents.
// hint_text gives it no hint because its menu is kNone.
const std::array kCommands = {
    CommandSpec{24331, kFile, QT_TRANSLATE_NOOP("Commands", "&New"), "", 1,
                QT_TRANSLATE_NOOP("Commands", "Creates a new CA"), kAlways, &M::file_new},
    CommandSpec{24332, kFile, QT_TRANSLATE_NOOP("Commands", "&Open..."), "", 2,
                QT_TRANSLATE_NOOP("Commands", "Opens a CA file"), kAlways, &M::file_open},
    CommandSpec{24333, kFile, QT_TRANSLATE_NOOP("Commands", "&Save"), "", 3,
                QT_TRANSLATE_NOOP("Commands", "Saves the CA file"), kOpenModified, &M::file_save},
    CommandSpec{24334, kFile, QT_TRANSLATE_NOOP("Commands", "Save &As..."), "", 0,
                QT_TRANSLATE_NOOP("Commands", "Saves the CA file with new name"), kOpen,
                &M::file_save_as},
    CommandSpec{1, kFile, QT_TRANSLATE_NOOP("Commands", "&Close"), "", 0,
                QT_TRANSLATE_NOOP("Commands", "Closes the CA file"), kOpen, &M::file_close},
    CommandSpec{2, kFile, QT_TRANSLATE_NOOP("Commands", "Change &password..."), "", 0,
                QT_TRANSLATE_NOOP("Commands", "Changes the password of the CA file"), kOpen,
                &M::file_change_password},
    // Exit closes the main window as its close box does, asking to save first.
    CommandSpec{24310, kFile, QT_TRANSLATE_NOOP("Commands", "E&xit"), "Alt+F4", 0,
                QT_TRANSLATE_NOOP("Commands", "Quits Telvo and prompts to save the active CA file"),
                kAlways, &M::file_exit},
    CommandSpec{24321, kEdit, QT_TRANSLATE_NOOP("Commands", "&Undo"), "Alt+BkSp", 0,
                QT_TRANSLATE_NOOP("Commands", "Reverses the last operation"), kNever, nullptr},
    CommandSpec{24322, kEdit, QT_TRANSLATE_NOOP("Commands", "Cu&t"), "Shift+Del", 0,
                QT_TRANSLATE_NOOP("Commands", "Cuts the selection and puts it on the Clipboard"),
                kNever, nullptr},
    CommandSpec{24323, kEdit, QT_TRANSLATE_NOOP("Commands", "&Copy"), "Ctrl+Ins", 0,
                QT_TRANSLATE_NOOP("Commands", "Copies the selection and puts it on the Clipboard"),
                kNever, nullptr},
    CommandSpec{
        24324, kEdit, QT_TRANSLATE_NOOP("Commands", "&Paste"), "Shift+Ins", 0,
        QT_TRANSLATE_NOOP("Commands", "Inserts the Clipboard contents at the insertion point"),
        kNever, nullptr},
    CommandSpec{24326, kEdit, QT_TRANSLATE_NOOP("Commands", "Clear &All"), "Ctrl+Del", 0,
                QT_TRANSLATE_NOOP("Commands", "Clears the active document"), kNever, nullptr},
    CommandSpec{24325, kEdit, QT_TRANSLATE_NOOP("Commands", "&Delete"), "Del", 0,
                QT_TRANSLATE_NOOP("Commands", "Deletes the selection"), kNever, nullptr},
    CommandSpec{4, kTools, QT_TRANSLATE_NOOP("Commands", "&Create user..."), "", 4,
                QT_TRANSLATE_NOOP("Commands", "Create Telvo configuration file for new user"),
                kOpen, &M::tools_create_user},
    CommandSpec{5, kTools, QT_TRANSLATE_NOOP("Commands", "Certify &user..."), "", 5,
                QT_TRANSLATE_NOOP("Commands", "Issue certificate for Telvo user"), kOpen,
                &M::tools_certify_user},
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
    CommandSpec{
        12, kTools, QT_TRANSLATE_NOOP("Commands", "&Manage CA certificates..."), "", 0,
        QT_TRANSLATE_NOOP("Commands", "Manage certificates of other certification authorities"),
        kOpen, &M::tools_manage_ca},
    CommandSpec{
        6, kTools, QT_TRANSLATE_NOOP("Commands", "&Export self-signed certificate..."), "", 0,
        QT_TRANSLATE_NOOP("Commands", "Save self-signed certificate of the current CA into file"),
        kOpen, &M::tools_export},
    CommandSpec{7, kTools, QT_TRANSLATE_NOOP("Commands", "&View user certificate..."), "", 0,
                QT_TRANSLATE_NOOP("Commands", "Display the certificate issued to selected user"),
                kSelection, &M::tools_view},
    CommandSpec{3, kTools, QT_TRANSLATE_NOOP("Commands", "&Defaults..."), "", 0,
                QT_TRANSLATE_NOOP("Commands", "Default values for new user"), kOpen,
                &M::tools_defaults},
    CommandSpec{2001, kHelp, QT_TRANSLATE_NOOP("Commands", "&Contents"), "", 6,
                QT_TRANSLATE_NOOP("Commands", "Help table of contents"), kAlways,
                &M::help_contents},
    CommandSpec{2002, kHelp, QT_TRANSLATE_NOOP("Commands", "&Using help"), "", 0,
                QT_TRANSLATE_NOOP("Commands", "Help on using online Help"), kAlways,
                &M::help_using},
    CommandSpec{2009, kHelp, QT_TRANSLATE_NOOP("Commands", "&About..."), "", 0,
                QT_TRANSLATE_NOOP("Commands", "About the Telvo User Manager"), kAlways,
                &M::help_about},
    CommandSpec{2089, kNone, "", "F1", 0, "", kAlways, &M::help_contents},
};

// Each array gives one menu's item ids from top to bottom, with 0 marking a separator. The first
// id also decides the popup's hint, because popup_hint subtracts one from it.
constexpr std::array kFileLayout = {24331, 24332, 0, 24333, 24334, 1, 0, 2, 0, 24310};
constexpr std::array kEditLayout = {24321, 0, 24322, 24323, 24324, 0, 24326, 24325};
constexpr std::array kToolsLayout = {4, 5, 0, 13, 14, 15, 0, 12, 0, 6, 7, 0, 3};
constexpr std::array kHelpLayout = {2001, 2002, 0, 2009};

// Pairs an id with a hint string, for ids that no entry of kCommands uses.
struct ExtraHint {
    int id;
    std::string_view text;
};
// Strings that are no command's hint: the popup titles'.
constexpr std::array kExtraHints = {
    ExtraHint{24320, QT_TRANSLATE_NOOP("Commands", "Edit operations")},
    ExtraHint{2000, QT_TRANSLATE_NOOP("Commands", "Access online help")}};
}  // namespace

std::span<const CommandSpec> command_table() {
    return kCommands;
}

// Scans in table order and returns nullptr for an id that no entry has, including 0, which marks
// separators in the layouts.
const CommandSpec* find_command(int id) {
    for (const CommandSpec& c : kCommands)
        if (c.id == id) return &c;
    return nullptr;
}

// kNone, which has no menu of its own, yields an empty span; every other menu gets a span over its
// constant array.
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

// Returns the untranslated source text; the QT_TRANSLATE_NOOP markers only put it in the
// translation template, so the caller must translate it under context "Commands". kNone gives an
// empty view.
std::string_view menu_title(MenuId menu) {
    switch (menu) {
        case kFile:
            return QT_TRANSLATE_NOOP("Commands", "&File");
        case kEdit:
            return QT_TRANSLATE_NOOP("Commands", "&Edit");
        case kTools:
            return QT_TRANSLATE_NOOP("Commands", "&Tools");
        case kHelp:
            return QT_TRANSLATE_NOOP("Commands", "&Help");
        case kNone:
            break;
    }
    return {};
}

// The popup strings are searched first, so 24320 yields "Edit operations" even though the ids
// around it belong to commands. A command with menu kNone, such as the F1 entry 2089, counts as
// having no hint, and an unknown id gives an empty view.
std::string_view hint_text(int id) {
    for (const ExtraHint& h : kExtraHints)
        if (h.id == id) return h.text;
    if (const CommandSpec* c = find_command(id); c && c->menu != kNone) return c->hint;
    return {};
}

// Example: Edit's layout starts with 24321, so its hint is the string of 24320, "Edit operations".
// File's layout starts with 24331, and 24330 matches neither table, so File's hint is empty.
std::string_view popup_hint(MenuId menu) {
    std::span<const int> layout = menu_layout(menu);
    // The empty check keeps front() off the empty span that kNone gets.
    return layout.empty() ? std::string_view{} : hint_text(layout.front() - 1);
}
