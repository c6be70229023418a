// krandle: the desktop program of Krandle, the Telvo User Manager.
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "app/main_window.h"
#include "app/splash.h"
#include "app/start_up.h"
#include "dialogs/desktop_prompter.h"
#include "store/process_protection.h"

int main(int argc, char** argv) {
    protect_process();
    QString file;
    {
        // The command line is read before the window system is reached, so that --help
        // and --version also work where there is no display.
        QCoreApplication reader(argc, argv);
        set_application_names();
        const StartUp start = read_command_line(QCoreApplication::arguments());
        if (start.then != StartUp::Then::kRun) {
            std::fputs(start.text.toLocal8Bit().constData(), stdout);
            return 0;
        }
        file = start.file;
    }
    QApplication app(argc, argv);
    set_application_identity();
    install_translations(QLocale());
    set_prompter(&desktop_prompter());

    // No splash when a file is to be opened: the password is asked at once.
    if (file.isEmpty()) show_splash();
    MainWindow window;
    window.show_from_settings();
    if (!file.isEmpty())
        QTimer::singleShot(0, &window, [&window, file] { window.open_by_name(file); });
    return app.exec();
}
