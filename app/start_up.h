// The desktop program's command line, read with Qt's parser: "-f FILE" names a CA file
// to open at start-up, and so does a lone argument naming a ".ca" file (what a file
// manager passes); a later one replaces an earlier one and "-f" wins over a lone name.
// "--help" and "--version" print their text and end the program. Every other argument,
// and a "-f" in last place, is ignored.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

struct StartUp {
    enum class Then { kRun, kHelp, kVersion };
    Then then = Then::kRun;
    QString file;  // the start-up file; empty when none
    QString text;  // what --help or --version prints
};

// Reads arguments, the program's name first. Needs an application object (any kind):
// the help text names the program.
StartUp read_command_line(const QStringList& arguments);

// The start-up file of the arguments after the program's name; empty when none.
QString startup_file(const QStringList& arguments);

// Loads and installs, for the system's language, the program's translation
// (krandle_<language>.qm in share/krandle/translations beside the program's bin
// folder, or in translations/ next to the program) and Qt's own (for the standard
// buttons); each only when one is installed. The translators live as long as the
// application. True when the program's own was found.
bool install_translations(const QLocale& locale);
// The folders searched for the program's translation, in order.
QStringList translation_folders();

// The application's names and version. No display name is set: Qt would append it to
// every window's caption, and each window carries its full caption itself.
void set_application_names();
// The rest of the identity that needs the window system: the icon and desktop file.
void set_application_identity();
