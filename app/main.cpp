// krandle: the desktop program of Krandle, the Telvo User Manager.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "app/main_window.h"
#include "app/splash.h"
#include "app/start_up.h"
#include "dialogs/desktop_prompter.h"
#include "krandle_version_block.h"
#include "store/process_protection.h"

int main(int argc, char** argv) {
    protect_process();
    // Answered before the window system is reached, so they work without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-f") == 0) {
            ++i;  // a file's name, whatever it looks like
            continue;
        }
        if (std::strcmp(argv[i], "--version") == 0)
            return std::printf("krandle %s\n", KRANDLE_VERSION_FULL) < 0;
        if (std::strcmp(argv[i], "--help") == 0)
            return std::printf(
                       "Usage: krandle [-f FILE]\n"
                       "The Telvo User Manager: a certification authority for Telvo "
                       "users.\n\n"
                       "  -f FILE    open the CA file FILE at start\n"
                       "  --help     print this help and exit\n"
                       "  --version  print the version and exit\n") < 0;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("krandle"));
    QApplication::setApplicationDisplayName(QStringLiteral("Telvo User Manager"));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.varnholt.krandle"));
    set_prompter(&desktop_prompter());
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    const QString file = startup_file(arguments);

    // No splash when a file is to be opened: the password is asked at once.
    if (file.isEmpty()) show_splash();
    MainWindow window;
    window.show_from_settings();
    if (!file.isEmpty())
        QTimer::singleShot(0, &window, [&window, file] { window.open_by_name(file); });
    return app.exec();
}
