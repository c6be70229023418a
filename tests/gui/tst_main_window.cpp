// The main window: the commands' enable rules in each document state, the File flows
// with their questions and captions, the settings, the start-up arguments and F1.
#include <QAbstractButton>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSettings>
#include <QStatusBar>
#include <QToolBar>
#include <QTreeView>
#include <QWizard>
#include <QtTest>
#include <memory>

#include "app/cert_list_model.h"
#include "app/cert_list_view.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "app/start_up.h"
#include "ca/new_user.h"
#include "forms/messages.h"
#include "gui/help_context.h"
#include "store/conf.h"
#include "support/driving.h"
#include "support/scripted_prompter.h"
#include "support/shell_ca.h"

namespace {
// The caption before any CA is opened. Once a CA has been opened, the tests expect this text
// followed by " - " and the path, and by " - " alone after closing.
const QString kTitle = QStringLiteral("Telvo User Manager");

// An unreadable or missing file gives an empty array, so the comparisons treat it as having no
// content.
QByteArray file_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Enable rules are evaluated first, then only commands that sit in a menu are collected. The ids
// are sorted, so the result can be compared with a sorted expected list whatever order
// command_table uses.
QList<int> enabled_commands(MainWindow& w) {
    w.update_actions();
    QList<int> ids;
    for (const CommandSpec& c : command_table())
        if (c.menu != MenuId::kNone && w.action(c.id)->isEnabled()) ids << c.id;
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Triggers a command as a person would: its enable rule is evaluated first, as it is
// when a menu opens or the program goes idle.
void trigger(MainWindow& w, int id) {
    w.update_actions();
    // The message on failure is the command id; a failure returns from this helper before the
    // command is triggered.
    QVERIFY2(w.action(id)->isEnabled(), qPrintable(QString::number(id)));
    w.action(id)->trigger();
}

}  // namespace

// dir_ lives as long as the test object, so it is shared by every test function, and each window
// gets its own settings file inside it.
class TestMainWindow : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // The settings file of the most recently made window; settings() reads it back after that
    // window has been destroyed.
    QString settings_path_;

    std::unique_ptr<MainWindow> make_window(const QString& settings_text = {}) {
        // The counter gives settings-1.ini, settings-2.ini and so on, so what one window writes on
        // closing never feeds the next window.
        settings_path_ = dir_.filePath(QStringLiteral("settings-%1.ini").arg(++windows_));
        // The text is written before set_settings_file and before the window is built, so the
        // window reads it on start-up. Empty text leaves no file, which is the first-run case.
        if (!settings_text.isEmpty()) {
            QFile f(settings_path_);
            f.open(QIODevice::WriteOnly);
            f.write(settings_text.toUtf8());
        }
        set_settings_file(settings_path_);
        auto w = std::make_unique<MainWindow>();
        w->show_from_settings();
        return w;
    }
    int windows_ = 0;

    // Opens path in w with the test CA's password.
    void open_ca(MainWindow& w, const QString& path) {
        // Only the password prompt is scripted; any further question or error while opening fails
        // VERIFY_PROMPTS.
        ScriptedPrompter p;
        p.password(kShellCaPassword);
        w.open_by_name(path);
        QVERIFY(ca_is_open(w.document()));
        VERIFY_PROMPTS(p);
    }

  private slots:
    void startup_arguments_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("file");
        QTest::newRow("none") << QStringList{} << "";
        // -f takes the next argument as the file.
        QTest::newRow("-f file") << QStringList{"-f", "a.ca"} << "a.ca";
        // A -f with nothing after it names no file.
        QTest::newRow("-f last") << QStringList{"x", "-f"} << "";
        // For repeated -f options, the last one decides.
        QTest::newRow("two -f, the second wins")
            << QStringList{"-f", "a.ca", "-f", "b.ca"} << "b.ca";
        QTest::newRow("-F is not -f") << QStringList{"-F", "a.txt"} << "";
        // Only an argument that is exactly -f counts, not -f with text joined to it.
        QTest::newRow("-fa.ca is not -f") << QStringList{"-fa.ca"} << "";
        // A lone argument counts only as a CA file: "a.ca" is taken, and "notes.txt" in the next
        // row is not.
        QTest::newRow("a lone CA file") << QStringList{"a.ca"} << "a.ca";
        QTest::newRow("a lone other file") << QStringList{"notes.txt"} << "";
        QTest::newRow("-f wins over a lone file") << QStringList{"-f", "b.ca", "a.ca"} << "b.ca";
        QTest::newRow("-f takes the next argument even if it is -f")
            << QStringList{"-f", "-f", "c.ca"} << "-f";
        QTest::newRow("other arguments ignored") << QStringList{"--x", "-f", "a.ca", "y"} << "a.ca";
    }
    void startup_arguments() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, file);
        QCOMPARE(startup_file(arguments), file);
    }

    void help_and_version_data() {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<int>("then");
        QTest::addColumn<QString>("shows");
        QTest::newRow("--help") << "--help" << int(StartUp::Then::kHelp) << "-f <FILE>";
        QTest::newRow("-h") << "-h" << int(StartUp::Then::kHelp) << "FILE.ca";
        QTest::newRow("--version") << "--version" << int(StartUp::Then::kVersion) << "krandle ";
    }
    void help_and_version() {
        QFETCH(QString, argument);
        // -f a.ca comes before the flag in every row, and file is then checked empty, so help or
        // version replaces opening the file.
        const StartUp start = read_command_line({"krandle", "-f", "a.ca", argument});
        QTEST(int(start.then), "then");
        QFETCH(QString, shows);
        QVERIFY2(start.text.contains(shows), qPrintable(start.text));
        QVERIFY(start.file.isEmpty());
    }

    void caption_is_exactly_the_title_and_path() {
        // Qt appends a display name, when one is set, to every caption it shows.
        set_application_identity();
        // With the display name equal to the application name, the caption tests below see exactly
        // the window's own title.
        QCOMPARE(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
        QTemporaryDir dir;
        const QString path = shell_ca(dir);
        auto w = make_window();
        QCOMPARE(w->windowTitle(), kTitle);
        open_ca(*w, path);
        trigger(*w, cmd::kClose);
        // After Close, the caption keeps the separator with an empty path instead of going back to
        // kTitle alone.
        QCOMPARE(w->windowTitle(), QString("Telvo User Manager - "));
    }

    // A mistyped start-up file leaves nothing beside it, before and after the password.
    void missing_ca_path_makes_nothing() {
        QTemporaryDir dir;
        auto w = make_window();
        ScriptedPrompter p;
        p.password(kShellCaPassword);
        // The path does not exist, yet the password prompt is still expected and the document
        // counts as open afterwards.
        w->open_by_name(dir.filePath("missing.ca"));
        VERIFY_PROMPTS(p);
        QVERIFY(ca_is_open(w->document()));
        // Hidden entries are listed too, so lock files or temporary files beside the missing path
        // would also fail the check.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
        trigger(*w, cmd::kClose);
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    }

    void menus_in_order() {
        auto w = make_window();
        QStringList titles;
        for (QAction* a : w->menuBar()->actions()) titles << a->text();
        QCOMPARE(titles, (QStringList{"&File", "&Edit", "&Tools", "&Help"}));
        QStringList file;
        for (QAction* a : w->menu(MenuId::kFile)->actions())
            file << (a->isSeparator() ? QStringLiteral("-") : a->text());
        QCOMPARE(file, (QStringList{"&New", "&Open...", "-", "&Save", "Save &As...", "&Close", "-",
                                    "Change &password...", "-", "E&xit\tAlt+F4"}));
        QStringList tools;
        for (QAction* a : w->tool_bar()->actions())
            tools << (a->isSeparator() ? QStringLiteral("-") : a->data().toString());
        // Toolbar buttons are identified by the command id kept in their data rather than by text;
        // the "-" entries are separators.
        QCOMPARE(tools, (QStringList{"24331", "24332", "24333", "-", "4", "5", "-", "2001"}));
        QCOMPARE(w->menu(MenuId::kEdit)->menuAction()->statusTip(), QString("Edit operations"));
        QCOMPARE(w->menu(MenuId::kHelp)->menuAction()->statusTip(), QString("Access online help"));
        QCOMPARE(w->menu(MenuId::kTools)->menuAction()->statusTip(),
                 QString("Default values for new user"));
        // The File menu is the only top-level menu without a status tip.
        QCOMPARE(w->menu(MenuId::kFile)->menuAction()->statusTip(), QString());
    }

    void enable_rules_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QList<int>>("enabled");
        // always is the set enabled with any CA open. "no CA" is a smaller set, and each further
        // state adds its own ids to always.
        const QList<int> always{1,     2,     3,     4,     5,    6,    12,  15,
                                24331, 24332, 24334, 24310, 2001, 2002, 2009};
        QTest::newRow("no CA") << "none" << QList<int>{24331, 24332, 24310, 2001, 2002, 2009};
        QTest::newRow("open") << "open" << always;
        QTest::newRow("open and modified") << "modified" << (always + QList<int>{24333});
        QTest::newRow("untitled") << "untitled" << (always + QList<int>{24333});
        // One selected row adds three commands; two selected rows add only two of the same three.
        QTest::newRow("open with a selection") << "selection" << (always + QList<int>{7, 13, 14});
        QTest::newRow("open with two selected") << "two selected" << (always + QList<int>{7, 14});
    }
    void enable_rules() {
        QFETCH(QString, state);
        QFETCH(QList<int>, enabled);
        QTemporaryDir dir;
        auto w = make_window();
        if (state == "untitled") {
            // A CA made with ca_create has no file yet, so it is untitled and, like a modified
            // one, adds 24333.
            QVERIFY(ca_create(w->document(), "password", "512", "/C=EE/CN=X", "10", nullptr));
        } else if (state != "none") {
            open_ca(*w, shell_ca(dir, 2));
            if (state == "modified") w->document().mark_modified();
            QTreeView* tree = w->list()->tree();
            // The selection is made through the selection model directly, with whole rows selected
            // as a click would select them.
            for (int row : state == "selection"      ? QList<int>{1}
                           : state == "two selected" ? QList<int>{0, 1}
                                                     : QList<int>{})
                tree->selectionModel()->select(
                    tree->model()->index(row, 0),
                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        // enabled_commands returns its ids sorted, so the expected list is sorted the same way.
        std::sort(enabled.begin(), enabled.end());
        QCOMPARE(enabled_commands(*w), enabled);
    }

    void password_loop_data() {
        QTest::addColumn<QStringList>("answers");  // "" cancels
        QTest::addColumn<int>("errors");
        QTest::addColumn<bool>("open");
        QTest::newRow("cancel at once") << QStringList{""} << 0 << false;
        QTest::newRow("wrong twice, then cancel") << QStringList{"bad", "worse", ""} << 2 << false;
        QTest::newRow("wrong, then right") << QStringList{"bad", kShellCaPassword} << 1 << true;
    }
    void password_loop() {
        QFETCH(QStringList, answers);
        QFETCH(int, errors);
        QFETCH(bool, open);
        QTemporaryDir dir;
        const QString path = shell_ca(dir, 1);
        auto w = make_window();
        ScriptedPrompter p;
        for (const QString& a : answers) {
            p.password(a, !a.isEmpty());
            // Each wrong password that is not empty is followed by one read error, so the number
            // of errors matches the count of wrong answers.
            if (a != kShellCaPassword && !a.isEmpty()) p.error(kMsgReadFile);
        }
        // While the dialog waits, another program may take the CA; the window holds it
        // once it is open.
        auto another_program_locks = [&] {
            // A separate CaLock stands for another program trying to take the CA exclusively; the
            // result is whether that attempt succeeded.
            CaLock other;
            ErrorSink errors;
            return other.acquire(ca_real_path(path.toStdString()), CaLockMode::kExclusive, 0,
                                 &errors);
        };
        int free_while_asked = 0;
        // The lock is tried each time the password is asked. All attempts have to succeed, so the
        // window holds no lock on the file while it waits.
        p.while_password_asked = [&] { free_while_asked += another_program_locks(); };
        w->open_by_name(path);
        VERIFY_PROMPTS(p);
        QCOMPARE(free_while_asked, static_cast<int>(answers.size()));
        // Afterwards the outside lock must fail only when the CA opened, because the window then
        // holds it.
        QCOMPARE(another_program_locks(), !open);
        QCOMPARE(p.error_details.size(), errors);
        QCOMPARE(ca_is_open(w->document()), open);
        QCOMPARE(w->windowTitle(), open ? kTitle + " - " + path : kTitle + " - ");
        // The test CA has one user, so an opened CA shows one row and a cancelled one shows none.
        QCOMPARE(w->list()->model()->rowCount(), open ? 1 : 0);
    }

    // A CA file saved before the last certificates it issued (their program ended
    // first) opens modified, with a word on why in the status bar.
    void ca_file_behind_its_database() {
        QTemporaryDir dir;
        const QString path = shell_ca(dir, 1);
        {
            CaDocument doc;
            QVERIFY(ca_read(doc, path.toStdString(), kShellCaPassword));
            NewUserRequest r;
            r.keyLength = "512";
            r.password = r.passwordCheck = "user-password";
            r.subject = "/C=EE/CN=Unsaved";
            r.validity = "30";
            r.outputFile = dir.filePath(QStringLiteral("unsaved.telvo")).toStdString();
            QVERIFY(user_create(doc, r, nullptr));
        }  // not saved
        auto w = make_window();
        open_ca(*w, path);
        QVERIFY(ca_is_modified(w->document()));
        // The counter in the "userdefaults" section is moved up to 2 when the file is opened, past
        // the unsaved certificate, which is why the document counts as modified.
        QCOMPARE(
            QString(CONF_value(w->document().block().config.get(), "userdefaults", "serialnr")),
            QStringLiteral("2"));
        QVERIFY(w->statusBar()->currentMessage().startsWith("Next serial number moved past"));
        // Both certificates are listed: the one issued by shell_ca and the unsaved one.
        QCOMPARE(w->list()->model()->rowCount(), 2);
    }

    void ca_in_use_elsewhere() {
        QTemporaryDir dir;
        const QString path = shell_ca(dir);
        CaDocument other;
        // other keeps the exclusive lock until the end of the test, for the whole of the open
        // attempt.
        QVERIFY(ca_lock(other, path.toStdString(), CaLockMode::kExclusive));
        auto w = make_window();
        ScriptedPrompter p;
        // No password is scripted, so a password prompt would fail the test; the lock is found
        // before any question is asked.
        p.error(kMsgReadFile);  // before any password is asked
        w->open_by_name(path);
        VERIFY_PROMPTS(p);
        QVERIFY(p.error_details.first().contains("in use by another program"));
        QCOMPARE(w->windowTitle(), kTitle + " - ");
    }

    void ask_to_save_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("stays_open");
        QTest::addColumn<bool>("written");
        QTest::newRow("Cancel") << "cancel" << true << false;
        QTest::newRow("No") << "no" << false << false;
        QTest::newRow("Yes") << "yes" << false << true;
        QTest::newRow("Yes, write fails") << "yes-fail" << true << false;
    }
    void ask_to_save() {
        QFETCH(QString, script);
        QFETCH(bool, stays_open);
        QFETCH(bool, written);
        QTemporaryDir dir;
        const QString path = shell_ca(dir);
        auto w = make_window();
        open_ca(*w, path);
        const QByteArray before = file_bytes(path);
        w->document().mark_modified();
        ScriptedPrompter p;
        const QMessageBox::StandardButton button = script == "cancel" ? QMessageBox::Cancel
                                                   : script == "no"   ? QMessageBox::No
                                                                      : QMessageBox::Yes;
        p.answer(button, "Configuration file has changed.\nSave changes before closing?");
        if (script == "yes-fail") {
            // The directory goes away under the open CA: the save cannot be written.
            QVERIFY(QDir(dir.path()).removeRecursively());
            p.error(kMsgWriteFile);
        }
        trigger(*w, cmd::kClose);
        VERIFY_PROMPTS(p);
        // The log records each prompt as kind, title and text joined by colons, and the save
        // question comes first.
        QCOMPARE(p.log.first(), QString("ask:Are you sure?:Configuration file has changed.\n"
                                        "Save changes before closing?"));
        QCOMPARE(p.last_buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        QCOMPARE(p.last_default, QMessageBox::Cancel);
        QCOMPARE(ca_is_open(w->document()), stays_open);
        if (stays_open) {
            QVERIFY(ca_is_modified(w->document()));
            QCOMPARE(w->windowTitle(), kTitle + " - " + path);
        } else {
            QCOMPARE(w->windowTitle(), kTitle + " - ");
        }
        if (script != "yes-fail") QCOMPARE(file_bytes(path) != before, written);
    }

    void untitled_save_question_opens_save_as() {
        QTemporaryDir dir;
        auto w = make_window();
        QVERIFY(ca_create(w->document(), "password", "512", "/C=EE/CN=X", "10", nullptr));
        {
            ScriptedPrompter p;
            // Yes to the save question opens Save As, because the CA has no file; cancelling that
            // dialog cancels the Open too and leaves the CA modified.
            p.answer(QMessageBox::Yes).save_file("");  // the file dialog cancelled
            trigger(*w, cmd::kOpen);
            VERIFY_PROMPTS(p);
            QVERIFY(ca_is_modified(w->document()));
        }
        const QString path = dir.filePath("new.ca");
        {
            ScriptedPrompter p;
            // This time Save As gets a path, so the CA is saved, and the Open dialog that follows
            // is cancelled.
            p.answer(QMessageBox::Yes).save_file(path).open_file("");
            trigger(*w, cmd::kOpen);
            VERIFY_PROMPTS(p);
            // The first file dialog recorded is the Save As dialog, shown before the Open dialog.
            QCOMPARE(p.file_options.first().filter, QString("CA configuration files (*.ca)"));
            QCOMPARE(p.file_options.first().default_suffix, QString("ca"));
        }
        QVERIFY(QFile::exists(path));
        // Saving writes the certificate database next to the CA file, as the path plus ".db".
        QVERIFY(QFile::exists(path + ".db"));
        QVERIFY(!ca_is_modified(w->document()));
    }

    void save_follows_changes() {
        QTemporaryDir dir;
        auto w = make_window();
        open_ca(*w, shell_ca(dir));
        // Save is offered only while the titled document is modified, and again not once it has
        // been saved.
        QVERIFY(!enabled_commands(*w).contains(cmd::kSave));
        w->document().mark_modified();
        QVERIFY(enabled_commands(*w).contains(cmd::kSave));
        // The prompter has no script, so saving a titled CA must not ask anything.
        ScriptedPrompter p;
        trigger(*w, cmd::kSave);
        VERIFY_PROMPTS(p);
        QVERIFY(!enabled_commands(*w).contains(cmd::kSave));
    }

    // New through the wizard, then Save As: krandle-cli opens the result with the typed
    // password, and the certificate database is beside it.
    void new_ca_through_the_wizard() {
        QTemporaryDir dir;
        auto w = make_window();
        bool driven = false;
        when_modal([&](QWidget* modal) {
            auto* wizard = qobject_cast<QWizard*>(modal);
            QVERIFY(wizard);
            QCOMPARE(wizard->windowTitle(), QString("Create new CA"));
            // While the wizard is open, the help context is the New command.
            QCOMPARE(help_context(), cmd::kNew);
            const auto type = [&](const char* name, const QString& text) {
                auto* edit = wizard->findChild<QLineEdit*>(name);
                QVERIFY2(edit, name);
                // Every field must start empty, so nothing typed here gets added to a default
                // value.
                QVERIFY(edit->text().isEmpty());
                QTest::keyClicks(edit, text);
            };
            type("keyLength", "512");
            wizard->next();
            type("password", "new-ca-password");
            type("passwordCheck", "new-ca-password");
            wizard->next();
            type("country", "EE");
            type("organization", "Wizard Firm");
            type("common", "Wizard CA");
            wizard->next();
            type("validity", "100");
            wizard->button(QWizard::FinishButton)->click();
            driven = true;
        });
        trigger(*w, cmd::kNew);
        QVERIFY(driven);
        QVERIFY(ca_is_modified(w->document()));
        QCOMPARE(w->windowTitle(), kTitle + " - ");
        // The window must be usable again once the wizard closes.
        QVERIFY(w->isEnabled());
        const QString path = dir.filePath("wizard.ca");
        ScriptedPrompter p;
        p.save_file(path);
        trigger(*w, cmd::kSave);  // untitled: Save runs Save As
        VERIFY_PROMPTS(p);
        QCOMPARE(w->windowTitle(), kTitle + " - " + path);
        QVERIFY(QFile::exists(path + ".db"));
        trigger(*w, cmd::kClose);
        QString out;
        // "-" sends the exported CA to standard output, which is captured in out. The CLI succeeds
        // only with the password typed in the wizard, which shows that the saved file uses it.
        QCOMPARE(run_cli({"export-ca", path, "-", "--pass", "pass:new-ca-password"}, &out), 0);
        QVERIFY2(out.contains("O=Wizard Firm, CN=Wizard CA"), qPrintable(out));
    }

    // Tools / Create user from the menu: the wizard, the key made on a worker, then the
    // new certificate on top and the window usable again.
    void create_user_command() {
        QTemporaryDir dir;
        auto w = make_window();
        open_ca(*w, shell_ca(dir, 1));
        const QString telvo = dir.filePath("new.telvo");
        bool driven = false;
        when_modal([&](QWidget* modal) {
            auto* wizard = qobject_cast<QWizard*>(modal);
            QVERIFY(wizard);
            QCOMPARE(wizard->windowTitle(), QString("New User"));
            const auto type = [&](const char* name, const QString& text) {
                auto* edit = wizard->findChild<QLineEdit*>(name);
                QVERIFY2(edit, name);
                // Unlike the CA wizard, these fields are cleared first, so they may hold default
                // values.
                edit->clear();
                QTest::keyClicks(edit, text);
            };
            type("keyLength", "512");
            wizard->next();
            type("password", "user-password");
            type("passwordCheck", "user-password");
            wizard->next();
            type("country", "EE");
            type("common", "Menu User");
            wizard->next();
            type("validity", "10");
            wizard->next();
            wizard->next();  // no sessions
            type("outputFile", telvo);
            wizard->button(QWizard::FinishButton)->click();
            driven = true;
        });
        trigger(*w, cmd::kCreateUser);
        QVERIFY(driven);
        QVERIFY(QFile::exists(telvo));
        QVERIFY(w->isEnabled());
        // The key is made off the GUI thread, so the new row appears only later and the count has
        // to be polled.
        QTRY_COMPARE(w->list()->model()->rowCount(), 2);
        // Column 1 holds the subject, and the new certificate is listed first.
        QVERIFY(w->list()->model()->index(0, 1).data().toString().contains("CN=Menu User"));
        QVERIFY(ca_is_modified(w->document()));
    }

    void change_password() {
        QTemporaryDir dir;
        const QString path = shell_ca(dir);
        auto w = make_window();
        open_ca(*w, path);
        ScriptedPrompter p;
        p.new_password_answer("changed-password");
        trigger(*w, cmd::kChangePassword);
        trigger(*w, cmd::kSave);
        VERIFY_PROMPTS(p);
        trigger(*w, cmd::kClose);
        // Save ran before Close, so the CLI opening the file with the new password shows the
        // change was written.
        QCOMPARE(run_cli({"list", path, "--pass", "pass:changed-password"}), 0);
    }

    void export_and_view() {
        QTemporaryDir dir;
        const QString path = shell_ca(dir, 3);
        auto w = make_window();
        open_ca(*w, path);
        const QString crt = dir.filePath("ca.crt");
        {
            ScriptedPrompter p;
            p.save_file(crt);
            trigger(*w, cmd::kExport);
            VERIFY_PROMPTS(p);
            // The first file dialog is the export's save dialog, filtered to .crt.
            QCOMPARE(p.file_options.first().filter, QString("Certificate files (*.crt)"));
            QVERIFY(file_bytes(crt).contains("-----BEGIN CERTIFICATE-----"));
        }
        QTreeView* tree = w->list()->tree();
        // All three rows are selected, so the view gets three certificates and Renew, which takes
        // only one row, must be disabled.
        tree->selectAll();
        QString shown;
        when_modal([&](QWidget* view) {
            QCOMPARE(help_context(), cmd::kView);
            auto* text = view->findChild<QPlainTextEdit*>();
            if (text) shown = text->toPlainText();
            view->close();
        });
        // Through the list's context menu, whose first item is "View...". Renewing takes
        // one row; revoking takes any.
        auto* context = w->list()->findChild<QMenu*>("certListMenu");
        QVERIFY(context);
        QStringList items;
        for (QAction* a : context->actions()) items << a->text();
        QCOMPARE(items,
                 (QStringList{"&View...", "&Renew certificate...", "Revo&ke certificate..."}));
        w->update_actions();
        QCOMPARE(context->actions()[1]->isEnabled(), false);
        QCOMPARE(context->actions()[2]->isEnabled(), true);
        context->actions().first()->trigger();
        QCOMPARE(shown.count("-----BEGIN CERTIFICATE-----"), 3);
        // The view lists the certificates in shown order, newest first, so User 3 comes before
        // User 1.
        QVERIFY(shown.indexOf("User 3") < shown.indexOf("User 1"));
    }

    void desktop_keys_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("command");
        QTest::newRow("Ctrl+N") << "Ctrl+N" << int(cmd::kNew);
        QTest::newRow("Ctrl+O") << "Ctrl+O" << int(cmd::kOpen);
        QTest::newRow("Ctrl+S") << "Ctrl+S" << int(cmd::kSave);
        QTest::newRow("Ctrl+Shift+S") << "Ctrl+Shift+S" << int(cmd::kSaveAs);
        QTest::newRow("Ctrl+W") << "Ctrl+W" << int(cmd::kClose);
        QTest::newRow("Ctrl+Q") << "Ctrl+Q" << int(cmd::kExit);
        QTest::newRow("Alt+F4 stays") << "Alt+F4" << int(cmd::kExit);
    }
    void desktop_keys() {
        QFETCH(QString, key);
        QFETCH(int, command);
        auto w = make_window();
        QList<int> owners;
        // Every command's action is checked, so a key bound to two commands would fail the
        // comparison; commands without an action are skipped.
        for (const CommandSpec& c : command_table())
            if (QAction* a = w->action(c.id); a && a->shortcuts().contains(QKeySequence(key)))
                owners << c.id;
        QCOMPARE(owners, QList<int>{command});
    }

    // The keys work: Enter on a row views it, Ctrl+W closes the CA.
    void keys_at_work() {
        QTemporaryDir dir;
        const QString path = shell_ca(dir, 2);
        auto w = make_window();
        open_ca(*w, path);
        // Keys go to the active window, so the test waits for activation before sending any.
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        QTreeView* tree = w->list()->tree();
        tree->setFocus();
        tree->setCurrentIndex(tree->model()->index(0, 0));
        QString shown;
        when_modal([&](QWidget* view) {
            auto* text = view->findChild<QPlainTextEdit*>();
            if (text) shown = text->toPlainText();
            view->close();
        });
        QTest::keyClick(tree, Qt::Key_Return);
        // The view opens from the key event, so the captured text is polled for rather than read
        // at once.
        QTRY_COMPARE(shown.count("-----BEGIN CERTIFICATE-----"), 1);
        w->activateWindow();
        // Closing the view can leave another window active, so the main window is activated again
        // before Ctrl+W is sent.
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        QTest::keyClick(w.get(), Qt::Key_W, Qt::ControlModifier);
        QVERIFY(!ca_is_open(w->document()));
    }

    // The last column takes what the others leave of the window.
    void last_column_takes_the_rest() {
        auto w = make_window();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QHeaderView* header = w->list()->tree()->header();
        const int last = header->count() - 1;
        for (int width : {500, 900}) {
            w->resize(width, 400);
            // The header is laid out again later through the event loop after a resize, so the
            // right edge of the last section is polled until it reaches the viewport width.
            QTRY_COMPARE(header->sectionViewportPosition(last) + header->sectionSize(last),
                         header->viewport()->width());
        }
    }

    void settings_data() {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QString>("expect");
        QTest::newRow("first run") << ""
                                   << "normal default bars";
        QTest::newRow("WindowMode 0")
            << "WindowMode=0\nWindowX=10\nWindowY=20\nWindowW=500\nWindowH=400"
            << "minimised";
        QTest::newRow("WindowMode 1") << "WindowMode=1"
                                      << "maximised";
        QTest::newRow("WindowMode 2, four values")
            << "WindowMode=2\nWindowX=30\nWindowY=40\nWindowW=700\nWindowH=400"
            << "placed";
        // Without WindowH the saved placement is not used, and the window opens as on a first run.
        QTest::newRow("WindowMode 2, three values")
            << "WindowMode=2\nWindowX=30\nWindowY=40\nWindowW=520"
            << "normal default bars";
        QTest::newRow("Toolbar 0") << "Toolbar=0\nStatusbar=0"
                                   << "no bars";
        // Values that are not plain 0 or 1, such as "off" and "1.0", are not taken, and the bars
        // are shown as by default.
        QTest::newRow("Toolbar as text") << "Toolbar=off\nStatusbar=1.0"
                                         << "normal default bars";
    }
    void settings() {
        QFETCH(QString, ini);
        QFETCH(QString, expect);
        // The keys are written under [General], the section QSettings uses for keys with no group.
        auto w = make_window(ini.isEmpty() ? QString() : "[General]\n" + ini + "\n");
        // A minimised window may never be exposed, so the wait is not required for that row.
        QVERIFY(QTest::qWaitForWindowExposed(w.get()) || expect == "minimised");
        if (expect == "minimised") QVERIFY(w->isMinimized());
        if (expect == "maximised") QVERIFY(w->isMaximized());
        if (expect == "placed") QCOMPARE(w->frameGeometry(), QRect(30, 40, 700, 400));
        if (expect == "placed" || expect.startsWith("normal"))
            QVERIFY(!w->isMinimized() && !w->isMaximized());
        const bool bars = expect != "no bars";
        QCOMPARE(w->tool_bar()->isVisible(), bars);
        QCOMPARE(w->statusBar()->isVisible(), bars);
        // The geometry is taken before closing, because the values written on close are compared
        // with it.
        const QRect placed = w->frameGeometry();
        w->close();
        w.reset();
        QSettings s(settings_path_, QSettings::IniFormat);
        // The mode expected back follows the row: 0 minimised, 1 maximised, 2 for placed and
        // normal windows.
        const int mode = expect == "minimised" ? 0 : expect == "maximised" ? 1 : 2;
        QCOMPARE(s.value("WindowMode").toString(), QString::number(mode));
        QCOMPARE(s.value("Toolbar").toString(), bars ? QString("1") : QString("0"));
        QCOMPARE(s.value("Statusbar").toString(), bars ? QString("1") : QString("0"));
        if (mode == 2) {
            QCOMPARE(s.value("WindowX").toInt(), placed.x());
            QCOMPARE(s.value("WindowW").toInt(), placed.width());
            QCOMPARE(s.value("WindowH").toInt(), placed.height());
        } else if (mode == 0) {
            // A minimised window keeps the position read on start-up in the file, so WindowX is
            // still the 10 from the row's input.
            QCOMPARE(s.value("WindowX").toString(), QString("10"));  // not rewritten
        }
        // Column1 has the same value in every row, including first run.
        QCOMPARE(s.value("Column1").toString(), QString("110"));
    }

    void help_key_data() {
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("topic");  // -1: no help shown
        QTest::newRow("no menu open: contents") << "window" << int(cmd::kHelpContents);
        QTest::newRow("menu item Open highlighted") << "item" << int(cmd::kOpen);
        QTest::newRow("disabled item Save highlighted") << "disabled item" << int(cmd::kSave);
        QTest::newRow("popup title") << "title" << -1;
        QTest::newRow("dialog with help number 11") << "dialog" << 11;
    }
    void help_key() {
        QFETCH(QString, where);
        QFETCH(int, topic);
        auto w = make_window();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->activateWindow();
        // Clearing the last topic keeps a help request from an earlier step from being counted
        // here.
        w->reset_last_help_topic();
        if (where == "window") {
            QTest::keyClick(w.get(), Qt::Key_F1);
        } else if (where == "dialog") {
            QDialog dialog(w.get());
            // The scope is in effect while the dialog runs, so F1 inside it reports 11, not the
            // main window's topic.
            HelpContextScope scope(11);
            when_modal([](QWidget* d) {
                QTest::keyClick(d, Qt::Key_F1);
                d->close();
            });
            dialog.exec();
        } else {
            QMenu* file = w->menu(MenuId::kFile);
            const QPoint title = w->menuBar()->actionGeometry(file->menuAction()).center();
            // Clicking the File title opens the menu; the check below waits until it is visible.
            QTest::mouseClick(w->menuBar(), Qt::LeftButton, {}, title);
            QTRY_VERIFY(file->isVisible());
            if (where != "title") {
                QAction* item = w->action(topic);
                // Save is disabled here because no CA is open, yet highlighting it and pressing F1
                // still gives its topic.
                QCOMPARE(item->isEnabled(), where == "item");
                const QPoint at = file->actionGeometry(item).center();
                // Moving one pixel aside first makes the second move a real change of position, so
                // the menu sees the pointer arrive on the item.
                QTest::mouseMove(file->windowHandle(), at + QPoint(1, 0));
                QTest::mouseMove(file->windowHandle(), at);
                QTRY_COMPARE(file->activeAction(), item);
                // Highlighting an item shows its status tip in the status bar.
                QCOMPARE(w->statusBar()->currentMessage(), item->statusTip());
            }
            // With only the title clicked, no item is highlighted, so F1 shows no help and the
            // topic stays at -1.
            QTest::keyClick(file, Qt::Key_F1);
            file->close();
        }
        QCOMPARE(w->last_help_topic(), topic);
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
