// The main window's commands as one table of data: every menu item, toolbar button
// and key enters the program through a numeric command id listed here.
#pragma once

#include <span>
#include <string_view>

class MainWindow;

// When a command is enabled; the rules read only the document state and the list's
// selection.
enum class EnableRule {
    kAlways,
    kOpen,          // a CA is open
    kOpenModified,  // a CA is open and modified
    kSelection,     // at least one row of the list is selected
    kRenewable,     // one row is selected, neither revoked nor superseded
    kNever,
};

enum class MenuId { kFile, kEdit, kTools, kHelp, kNone };

using CommandAction = void (MainWindow::*)();

struct CommandSpec {
    int id;
    MenuId menu;
    std::string_view text;       // with its mnemonic
    std::string_view key_label;  // shown after the text, separated by a tab
    int toolbar_place;           // 1-based place on the toolbar; 0 when not there
    std::string_view hint;       // the status bar's text while the item is highlighted
    EnableRule rule;
    CommandAction action;  // nullptr: nothing handles it, so it is always disabled
};

// Ids used by name elsewhere.
namespace cmd {
inline constexpr int kNew = 24331;
inline constexpr int kOpen = 24332;
inline constexpr int kSave = 24333;
inline constexpr int kSaveAs = 24334;
inline constexpr int kClose = 1;
inline constexpr int kChangePassword = 2;
inline constexpr int kExit = 24310;
inline constexpr int kCreateUser = 4;
inline constexpr int kCertifyUser = 5;
inline constexpr int kManageCa = 12;
inline constexpr int kExport = 6;
inline constexpr int kView = 7;
inline constexpr int kDefaults = 3;
inline constexpr int kRenew = 13;
inline constexpr int kRevoke = 14;
inline constexpr int kExportCrl = 15;
inline constexpr int kHelpContents = 2001;
inline constexpr int kUsingHelp = 2002;
inline constexpr int kAbout = 2009;
inline constexpr int kHelpKey = 2089;  // F1 with no menu or dialog: the contents
}  // namespace cmd

std::span<const CommandSpec> command_table();
const CommandSpec* find_command(int id);

// The order of each menu's items; 0 stands for a separator.
std::span<const int> menu_layout(MenuId menu);
// The menu titles in menu-bar order.
std::string_view menu_title(MenuId menu);
// The hint of a popup title: the string of its first item's id minus one (empty when
// there is none, as for File).
std::string_view popup_hint(MenuId menu);
// The hint string with that id (command hints and the popup strings); empty if none.
std::string_view hint_text(int id);
