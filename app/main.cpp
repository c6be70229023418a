// krandle: the desktop program of Krandle, the Telvo User Manager.
#include <QApplication>
#include <QTimer>

#include "app/main_window.h"
#include "app/splash.h"
#include "app/start_up.h"
#include "dialogs/desktop_prompter.h"
#include "store/process_protection.h"

int main(int argc, char** argv) {
    protect_process();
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
