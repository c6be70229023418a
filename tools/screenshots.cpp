// Writes the pictures of docs/screenshots/: the main window with a CA of a few users,
// the filter in use, an open menu, each page of the create-CA wizard, the error
// dialog, a password dialog, the About box and the help window. Run by
// scripts/screenshots on the offscreen platform.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPalette>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <QWizard>
#include <cstdio>
#include <optional>

#include "app/cert_list_view.h"
#include "app/help_window.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "ca/ca_document.h"
#include "ca/clock.h"
#include "ca/new_user.h"
#include "dialogs/about_dialog.h"
#include "dialogs/create_ca_wizard.h"
#include "dialogs/error_dialog.h"
#include "dialogs/password_dialogs.h"
#include "gui/prompter.h"
#include "store/conf.h"
#include "store/sessions.h"
#include "tools/shots.h"

// A function-local static is built on its first call, so steps appended from other files' static
// initializers find the vector ready whatever order those files are initialized in; main later
// runs the entries in the order they were appended.
std::vector<std::pair<std::string, ShotStep>>& shot_steps() {
    static std::vector<std::pair<std::string, ShotStep>> steps;
    return steps;
}

namespace {
// Set by main before the first save; every picture goes into this folder.
QString g_out;

// Pending events are processed first so layout and painting have settled before the grab. A failed
// write is only reported on stderr and the run goes on; each written picture's path is printed on
// stdout.
void save(QWidget* w, const QString& name) {
    QApplication::processEvents();
    const QString path = g_out + "/" + name + ".png";
    if (!w->grab().save(path))
        std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(path));
    else
        std::printf("%s\n", qPrintable(path));
}

// Answers the one password question of opening the demo CA.
class DemoPrompter final : public Prompter {
  public:
    // Each question gets its default button back, so no message box ever waits for a click.
    QMessageBox::StandardButton ask(QWidget*, const QString&, const QString&,
                                    QMessageBox::StandardButtons,
                                    QMessageBox::StandardButton d) override {
        return d;
    }
    // Errors go to stderr instead of a dialog, so a failure shows in the run's output without
    // stopping it.
    void show_error(QWidget*, int, const QString& detail) override {
        std::fprintf(stderr, "screenshots: %s\n", qPrintable(detail));
    }
    void show_error_headline(QWidget*, const QString& headline, const QString& detail) override {
        std::fprintf(stderr, "screenshots: %s: %s\n", qPrintable(headline), qPrintable(detail));
    }
    // The same password demo_ca creates the CA with, so opening the demo CA succeeds without a
    // dialog.
    bool enter_password(QWidget*, std::string& password) override {
        password = "demo-ca-password";
        return true;
    }
    // These prompts give no answer, returning false or an empty name.
    bool new_password(QWidget*, std::string&) override { return false; }
    bool object_name(QWidget*, std::string&) override { return false; }
    QString open_file_name(QWidget*, const FileDialogOptions&) override { return {}; }
    QString save_file_name(QWidget*, const FileDialogOptions&) override { return {}; }
};

// A dark desktop's colours, as a dark theme of the Fusion style sets them.
QPalette dark_palette() {
    QPalette p;
    const QColor window(0x35, 0x35, 0x35), base(0x24, 0x24, 0x24), text(0xe8, 0xe8, 0xe8);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Light, QColor(0x50, 0x50, 0x50));
    p.setColor(QPalette::Midlight, QColor(0x45, 0x45, 0x45));
    p.setColor(QPalette::Mid, QColor(0x5a, 0x5a, 0x5a));
    p.setColor(QPalette::Dark, QColor(0x20, 0x20, 0x20));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Link, QColor(0x6c, 0xb4, 0xff));
    p.setColor(QPalette::Highlight, QColor(0x2a, 0x6f, 0xc9));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x90));
    // Only the three text roles get a grey in the Disabled group, so disabled text stands apart
    // from the light enabled text.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
    return p;
}

// Builds a CA with two sessions and eight users in dir and saves it as demo.ca; any failure ends
// the program through qFatal.
QString demo_ca(const QTemporaryDir& dir) {
    CaDocument doc;
    if (!ca_create(doc, "demo-ca-password", "512", "/C=EE/O=Demo Firm/CN=Demo CA", "3650", nullptr))
        qFatal("screenshots: no CA: %s", sink_text(doc.errors()).data());
    // Two tunnel sessions offered to new users, the web one ticked by default.
    struct Offer {
        const char* name;
        const char* port;
        const char* server;
        const char* server_port;
    };
    for (const Offer& o : {Offer{"web", "8080", "gw.demo.example", "443"},
                           Offer{"mail", "1143", "mail.demo.example", "993"}}) {
        SessionRecord record;
        record.name = o.name;
        record.port = o.port;
        record.server = o.server;
        record.serverport = o.server_port;
        record.cert = "certificate";
        record.key = "key";
        record.root = "myself";
        record.multicall = 1;
        record.sslmode = 2;
        session_write(doc.block().config.get(), record);
    }
    PUT_STRING(doc.block().config.get(), "userdefaults", "ises0", "web");
    // Each row is a common name, a unit and a validity in days.
    const char* people[][3] = {{"Anna Example", "Sales", "30"},  {"Bob Builder", "Ops", "365"},
                               {"Carla Jensen", "Sales", "20"},  {"Dmitri Ivanov", "R&D", "365"},
                               {"Eve Martin", "Ops", "365"},     {"Farid Haddad", "R&D", "730"},
                               {"Grete Tamm", "Finance", "365"}, {"Hugo Lind", "Sales", "10"}};
    int n = 0;
    for (auto& p : people) {
        NewUserRequest r;
        r.keyLength = "512";
        r.password = r.passwordCheck = "user-password";
        r.name = {"EE", "Harju", "Tallinn", "Demo Firm", p[1], p[0], ""};
        r.subject = "/C=EE/ST=Harju/L=Tallinn/O=Demo Firm/OU=" + std::string(p[1]) + "/CN=" + p[0];
        r.validity = p[2];
        // n is raised before use, so the files run from user1.telvo to user8.telvo.
        r.outputFile = dir.filePath(QStringLiteral("user%1.telvo").arg(++n)).toStdString();
        // One user's certificate was issued a year and a half ago and has expired.
        std::optional<CaClockSetting> past;
        // The fifth user, Eve Martin, is valid for 365 days but is issued 540 days, or 46,656,000
        // seconds, before now, so her certificate has expired. past is declared inside the loop
        // body, so it ends with this iteration, after user_create.
        if (n == 5) past.emplace(ca_clock_now() - 540L * 86400);
        if (!user_create(doc, r, nullptr))
            qFatal("screenshots: no user: %s", sink_text(doc.errors()).data());
    }
    // The file lives in the temporary folder, so it lasts only as long as dir.
    const QString path = dir.filePath("demo.ca");
    if (!ca_write_as(doc, path.toStdString())) qFatal("screenshots: not saved");
    return path;
}
}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // A fixed style and font keep the pictures independent of the desktop they are made on.
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    // The first argument names the output folder, otherwise docs/screenshots under the working
    // directory.
    g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots");
    QDir().mkpath(g_out);
    QTemporaryDir dir;
    // The list as an administrator has widened it; a first run starts from the narrow
    // default widths.
    {
        // Written before set_settings_file points at it and before the window is made.
        QFile ini(dir.filePath("settings.ini"));
        if (ini.open(QIODevice::WriteOnly))
            ini.write(
                "[General]\nColumn0=50\nColumn1=470\nColumn2=178\nColumn3=178\nColumn4=125\n");
    }
    set_settings_file(dir.filePath("settings.ini"));
    // Declared before window, so it outlives it; the password question of opening the CA is
    // answered here.
    DemoPrompter answers;
    set_prompter(&answers);

    MainWindow window;
    window.resize(1060, 480);
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
    // The CA is made after the window is shown and opened by name, which asks its password through
    // the prompter.
    const QString ca_path = demo_ca(dir);
    window.open_by_name(ca_path);
    // Selecting the third row gives the picture a highlighted row.
    window.list()->tree()->setCurrentIndex(window.list()->tree()->model()->index(2, 0));
    save(&window, "main-window");

    // An open menu with its item's hint in the status bar.
    QMenu* tools = window.menu(MenuId::kFile);
    QTest::mouseClick(window.menuBar(), Qt::LeftButton, {},
                      window.menuBar()->actionGeometry(tools->menuAction()).center());
    QTest::qWait(50);
    // Moving two pixels off the item and back makes a real pointer move onto Save As, so it is
    // highlighted and its hint reaches the status bar.
    const QPoint at = tools->actionGeometry(window.action(cmd::kSaveAs)).center();
    QTest::mouseMove(tools->windowHandle(), at + QPoint(2, 0));
    QTest::mouseMove(tools->windowHandle(), at);
    QTest::qWait(50);
    // The open menu is a window of its own and is not part of the main window's grab, so it is
    // grabbed separately and painted at its position mapped into the window. The painter's scope
    // ends before the picture is saved.
    QPixmap shot = window.grab();
    {
        QPainter p(&shot);
        p.drawPixmap(window.mapFromGlobal(tools->pos()), tools->grab());
    }
    // Saved directly rather than through save, so this path is not printed.
    shot.save(g_out + "/menu-file.png");
    tools->close();

    QLineEdit* filter = window.list()->filter_edit();
    QTest::keyClicks(filter, "sales");
    save(&window, "filter");
    // Cleared so the later pictures show the whole list.
    filter->clear();

    {
        // The wizard lives in its own block and is destroyed before the next dialog.
        CreateCaWizard wizard(&window);
        wizard.show();
        (void)QTest::qWaitForWindowExposed(&wizard);
        const char* names[] = {"wizard-1-key", "wizard-2-password", "wizard-3-name",
                               "wizard-4-validity"};
        // Each page is grabbed empty, then its fields are filled by object name and next moves on,
        // so the following page is reached with valid input.
        for (int page = 0; page < 4; ++page) {
            save(&wizard, names[page]);
            if (page == 0) QTest::keyClicks(wizard.findChild<QLineEdit*>("keyLength"), "2048");
            if (page == 1) {
                QTest::keyClicks(wizard.findChild<QLineEdit*>("password"), "correct horse");
                QTest::keyClicks(wizard.findChild<QLineEdit*>("passwordCheck"), "correct horse");
            }
            if (page == 2) {
                QTest::keyClicks(wizard.findChild<QLineEdit*>("country"), "EE");
                QTest::keyClicks(wizard.findChild<QLineEdit*>("organization"), "Demo Firm");
                QTest::keyClicks(wizard.findChild<QLineEdit*>("common"), "Demo CA");
            }
            wizard.next();
        }
    }
    {
        ErrorDialog error(&window, 4005,
                          QStringLiteral("unable to decrypt configuration file demo.ca: wrong "
                                         "password or damaged file\r\n"));
        error.show();
        (void)QTest::qWaitForWindowExposed(&error);
        save(&error, "error-dialog");
    }
    {
        NewPasswordDialog password(&window);
        password.show();
        (void)QTest::qWaitForWindowExposed(&password);
        save(&password, "password-dialog");
    }
    {
        AboutDialog about(&window);
        about.show();
        (void)QTest::qWaitForWindowExposed(&about);
        save(&about, "about");
    }
    show_help_topic(&window, 24331);
    // help_window may give null, so the help is grabbed only when a window is open; close_help
    // runs either way.
    if (QWidget* help = help_window()) {
        (void)QTest::qWaitForWindowExposed(help);
        save(help, "help");
    }
    close_help();

    // The pictures of the Tools dialogs, in the order their files registered them.
    ShotContext context{window, dir.path(), ca_path,
                        [](QWidget* w, const QString& name) { save(w, name); }};
    // Each step gets the window, the temporary folder, the demo CA's path and a callback that goes
    // through save, so its pictures land in g_out and are printed like the others.
    for (auto& [name, step] : shot_steps()) {
        std::printf("screenshots: %s\n", name.c_str());
        step(context);
    }
    // The same window and the help on a dark desktop: the list's marks and the help's
    // tables take their colours from the palette.
    QApplication::setPalette(dark_palette());
    // The third row is selected again before the grab, so the dark picture shows the same row as
    // main-window.
    window.list()->tree()->setCurrentIndex(window.list()->tree()->model()->index(2, 0));
    save(&window, "main-window-dark");
    show_help_topic(&window, 3);  // a topic with a table
    if (QWidget* help = help_window()) {
        (void)QTest::qWaitForWindowExposed(help);
        save(help, "help-dark");
    }
    close_help();

    // The open CA is discarded and the prompter cleared before window and answers go out of scope.
    ca_discard(window.document());
    set_prompter(nullptr);
    return 0;
}
