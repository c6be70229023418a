/*
 * Turns the program's arguments into a StartUp record with Qt's command-line parser, and sets up
 * the application's names, icon and translations. read_command_line chooses between help, version
 * and a run with an optional start-up file, and startup_file wraps it for argument lists that lack
 * the program's name. The window icon needs a GUI application, and the translators are parented to
 * the application object, so one must exist before set_application_identity and
 * install_translations are called.
 */
#include "app/start_up.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "gui/icons.h"
#include "krandle_version_block.h"

// Help is checked before version, and both before any file, so "--help -f a.ca" still gives kHelp.
// Example: "krandle x.ca -f a.ca b.ca" gives a.ca, since a -f value is used before any lone name
// is looked at.
StartUp read_command_line(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QCoreApplication::translate("StartUp", "Telvo User Manager"));
    // "-fa.ca" is no "-f": only the exact "-f" takes a file.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption file_option(
        QStringList{QStringLiteral("f")},
        QCoreApplication::translate("StartUp", "Open the CA file FILE at start-up."),
        QStringLiteral("FILE"));
    parser.addOption(file_option);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("FILE.ca"),
        QCoreApplication::translate("StartUp", "A CA file to open at start-up, as with -f."),
        QStringLiteral("[FILE.ca]"));
    // Unknown options and a "-f" without its file are errors to the parser; they are
    // ignored, as every other argument is.
    parser.parse(arguments);

    StartUp start;
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        start.then = StartUp::Then::kHelp;
        start.text = parser.helpText();
        return start;
    }
    if (parser.isSet(version)) {
        start.then = StartUp::Then::kVersion;
        start.text = QStringLiteral("krandle " KRANDLE_VERSION_FULL "\n");
        return start;
    }
    // When -f is given more than once, the last one's file is used.
    if (const QStringList files = parser.values(file_option); !files.isEmpty()) {
        start.file = files.last();
        return start;
    }
    // Only names ending in ".ca", matched case-sensitively, count; a later one overwrites an
    // earlier one, so "a.ca notes.txt b.ca" gives b.ca and "A.CA" gives none.
    for (const QString& name : parser.positionalArguments())
        if (name.endsWith(QStringLiteral(".ca"))) start.file = name;
    return start;
}

QString startup_file(const QStringList& arguments) {
    // The parser takes the first argument as the program's name and skips it, so without this the
    // first real argument would be lost.
    return read_command_line(QStringList{QStringLiteral("krandle")} + arguments).file;
}

void set_application_names() {
    QCoreApplication::setApplicationName(QStringLiteral("krandle"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KRANDLE_VERSION_FULL));
}

void set_application_identity() {
    set_application_names();
    QGuiApplication::setWindowIcon(app_icon());
    QGuiApplication::setDesktopFileName(QStringLiteral("org.varnholt.krandle"));
}

// Both paths are relative to the executable's folder: the installed layout is searched first, then
// a translations folder beside the program.
QStringList translation_folders() {
    const QString bin = QCoreApplication::applicationDirPath();
    return {bin + QStringLiteral("/../share/krandle/translations"),
            bin + QStringLiteral("/translations")};
}

// Qt's catalogue is looked for in Qt's own translations path. A translator that fails to load
// stays owned by the application object. The program's catalogue is installed from the first
// folder it loads from; when none loads, its translator is deleted and false is returned, whether
// or not Qt's own was installed.
bool install_translations(const QLocale& locale) {
    auto* qt = new QTranslator(QCoreApplication::instance());
    if (qt->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
    auto* own = new QTranslator(QCoreApplication::instance());
    for (const QString& folder : translation_folders()) {
        if (own->load(locale, QStringLiteral("krandle"), QStringLiteral("_"), folder)) {
            QCoreApplication::installTranslator(own);
            return true;
        }
    }
    delete own;
    return false;
}
