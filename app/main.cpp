// krandle: the desktop program of Krandle, the Telvo User Manager.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Telvo User Manager"));
    window.show();
    return app.exec();
}
