// The file page in both of its modes, the new-user wizard driven through its buttons,
// and Tools / Create user from the wizard to the user's file.
#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>

#include "app/cert_list_model.h"
#include "app/cert_list_view.h"
#include "ca/ca_document.h"
#include "ca/new_user.h"
#include "ca/serial.h"
#include "dialogs/new_user_flow.h"
#include "dialogs/new_user_wizard.h"
#include "dialogs/saveas_page.h"
#include "dialogs/seslist_page.h"
#include "dialogs/wizard_pages.h"
#include "forms/messages.h"
#include "forms/user_defaults.h"
#include "gui/help_context.h"
#include "gui/prompter.h"
#include "store/sessions.h"
#include "support/driving.h"
#include "support/scripted_prompter.h"
#include "support/shell_ca.h"

// Drives the new-user wizard page by page through its buttons, with a ScriptedPrompter answering
// every message box and save dialog. It also tests SaveasPage alone in both of its modes, and runs
// create_user_flow from a main window through to the written user file. Every test that builds a
// wizard first opens its own copy of the shell CA in a temporary directory through open_test_ca.
// kPassing holds, for each page in page order, the typed values that pass that page's check. A
// test can reach any page by typing row i and pressing Next for each page before it.
Q_DECLARE_METATYPE(SaveasMode)

namespace {

// The CA's session that its defaults install, and the CA's defaults.
const char* const kSession = "alpha";

// The shell CA, opened, with the session kSession and defaults for new users, saved
// so that it starts unmodified.
void open_test_ca(CaDocument& doc, const QTemporaryDir& dir) {
    const QString path = shell_ca(dir);
    // QVERIFY in a void helper only returns from the helper, so a failed step here shows up in the
    // calling test as later failures rather than stopping it.
    QVERIFY(ca_read(doc, path.toStdString(), kShellCaPassword));
    // The session and the defaults below go into the document's configuration in memory; ca_write
    // at the end saves them with the rest of the CA.
    Configuration& ca = *doc.block().config;
    SessionRecord s;
    s.name = kSession;
    s.port = "8080";
    s.server = "tunnel.example";
    s.serverport = "443";
    s.cert = "certificate";
    s.root = "";
    s.key = "key";
    // The session is named kSession so that the defaults below can name it. Its root is left empty
    // while cert and key are set.
    QVERIFY(session_write(&ca, s));
    UserDefaults d;
    // The key length 768 and validity 30 differ from kPassing's 512 and 365, so
    // prefilled_from_the_defaults can tell a prefilled value from a typed one.
    d.keyLength = "768";
    d.name.country = "EE";
    d.name.organization = "Default Firm";
    d.validity = "30";
    // Only the first session place is filled, which is why the sessions page shows kSession,
    // ticked, in its first row.
    d.sessions[0] = kSession;
    // The modified count from defaults_store is never read. mark_modified sets the document
    // modified whatever it reported, and the write then has to clear that, as the last line
    // checks.
    int modified = 0;
    QVERIFY(defaults_store(ca, d, &modified));
    doc.mark_modified();
    QVERIFY(ca_write(doc));
    QVERIFY(!ca_is_modified(doc));
}

// What passes each page, in page order (the sessions page has nothing to type).
const QStringList kPassing[] = {
    {"keyLength=512"},
    {"password=secret12", "passwordCheck=secret12"},
    {"country=EE", "common=Name"},
    {"validity=365"},
    {},
    {"outputFile=user.telvo"},
};

}  // namespace

// QtTest runs each private slot as one test, calling init before each. dir_ lives as long as the
// test object and is the working directory, so relative output names such as user.telvo and u are
// created in it.
class TestNewUser : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

  private slots:
    // Resets the help context so that each test can watch the wizard set kCreateUserHelpId and put
    // kNoHelpContext back.
    void init() {
        set_help_context(kNoHelpContext);
        QDir::setCurrent(dir_.path());  // typed relative names land here
    }

    // Every page opens with the CA's defaults; the wizard's frame and help number.
    void prefilled_from_the_defaults() {
        QTemporaryDir dir;
        CaDocument doc;
        open_test_ca(doc, dir);
        Configuration& ca = *doc.block().config;
        NewUserRequest initial;
        // new_user_initial fills the request from the CA's defaults. set_initial then carries it
        // into the pages, which is where the 768, EE, Default Firm and 30 checked below come from.
        new_user_initial(ca, initial);
        {
            // This first wizard lives only inside the block, so its destruction can be observed:
            // the help context is kCreateUserHelpId while it exists and kNoHelpContext once it is
            // gone.
            ScriptedPrompter p;
            NewUserWizard w(ca, {});
            // The help context is already set by the constructor, before set_initial or show.
            QCOMPARE(help_context(), kCreateUserHelpId);
            w.set_initial(initial);
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            QCOMPARE(w.windowTitle(), QString("New User"));
            QCOMPARE(w.wizardStyle(), QWizard::ModernStyle);
            QVERIFY(w.testOption(QWizard::IndependentPages));
            VERIFY_PROMPTS(p);
        }
        QCOMPARE(help_context(), kNoHelpContext);

        ScriptedPrompter p;
        NewUserWizard w(ca, {});
        w.set_initial(initial);
        w.show();
        const QString titles[] = {"Key generation",     "Password entry",
                                  "Distinguished Name", "Certificate validity",
                                  "Sessions",           "Save Telvo configuration"};
        // Page ids run 0 to 5 in page order, so page serves at once as the expected currentId and
        // as the index into titles and kPassing.
        for (int page = 0; page < 6; ++page) {
            QCOMPARE(w.currentId(), page);
            QCOMPARE(w.currentPage()->title(), titles[page]);
            const bool last = page == NewUserWizard::kSaveasId;
            QCOMPARE(w.button(QWizard::FinishButton)->isVisible(), last);
            QCOMPARE(w.button(QWizard::NextButton)->isVisible(), !last);
            QCOMPARE(w.button(QWizard::BackButton)->isEnabled(), page > 0);
            QVERIFY(w.button(QWizard::HelpButton)->isVisible());
            for (QLineEdit* e : w.currentPage()->findChildren<QLineEdit*>())
                QCOMPARE(e->maxLength(), 254);
            if (page == NewUserWizard::kKeygenId)
                QCOMPARE(edit(w, "keyLength")->text(), QString("768"));
            if (page == NewUserWizard::kEnterpassId)
                QCOMPARE(edit(w, "password")->text(), QString());
            if (page == NewUserWizard::kDnameId) {
                QCOMPARE(edit(w, "country")->text(), QString("EE"));
                QCOMPARE(edit(w, "organization")->text(), QString("Default Firm"));
                QCOMPARE(edit(w, "common")->text(), QString());
            }
            if (page == NewUserWizard::kCertvalidityId)
                QCOMPARE(edit(w, "validity")->text(), QString("30"));
            if (page == NewUserWizard::kSeslistId) {
                auto* list = w.findChild<QListWidget*>("sessionList");
                QCOMPARE(list->item(0)->text(), QString(kSession));
                QCOMPARE(list->item(0)->checkState(), Qt::Checked);
            }
            if (page == NewUserWizard::kSaveasId)
                QCOMPARE(edit(w, "outputFile")->text(), QString());
            // Only the password, its repeat and the common name are typed, because these are the
            // fields the defaults leave empty; every other page goes on with its prefilled values.
            if (page == NewUserWizard::kEnterpassId) type_all(w, kPassing[page]);
            if (page == NewUserWizard::kDnameId) type(w, "common", "Name");
            if (!last) press(w, QWizard::NextButton);
        }
        VERIFY_PROMPTS(p);
        // Walking the wizard without finishing it must not touch the CA document.
        QCOMPARE(ca_is_modified(doc), false);
    }

    // add_new_user_page_rows adds the shared rows, and the rows below add this wizard's own cases.
    // page is the wizard id: 2 is the distinguished name, 4 the sessions page and 5 the save page.
    void page_checks_data() {
        QTest::addColumn<int>("page");
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<QString>("shown");  // empty: the page passes
        add_new_user_page_rows();

        // error_box gives the prompter log text of that message shown as an error box, which is
        // what shown is compared against.
        const QString country = error_box(kMsgCountryCode);
        QTest::newRow("country empty") << 2 << QStringList{"country=", "common=N"} << country;
        QTest::newRow("sessions never refuse") << 4 << QStringList{} << QString();
        QTest::newRow("file empty")
            << 5 << QStringList{"outputFile="} << error_box(kMsgOutputFileEmpty);
        QTest::newRow("file named") << 5 << QStringList{"outputFile=u"} << QString();
    }

    // Next runs the page's check and stays on a refusal; Finish only on the last page.
    void page_checks() {
        QFETCH(int, page);
        QFETCH(QStringList, typed);
        QFETCH(QString, shown);

        QTemporaryDir dir;
        CaDocument doc;
        open_test_ca(doc, dir);
        ScriptedPrompter p;
        NewUserWizard w(*doc.block().config, {});
        // kPassing lets the helper fill the pages before page so the wizard can reach it.
        // kSaveasId names the page where Finish, not Next, runs the check.
        check_wizard_page(w, p, kPassing, page, typed, shown, NewUserWizard::kSaveasId);
    }

    // Back checks nothing and keeps what was typed; Cancel checks nothing.
    void back_and_cancel_without_check() {
        QTemporaryDir dir;
        CaDocument doc;
        open_test_ca(doc, dir);
        ScriptedPrompter p;  // any box would fail the test
        NewUserWizard w(*doc.block().config, {});
        w.show();
        // Fills and passes pages 0 to 4, ending on the save page.
        for (int i = 0; i < NewUserWizard::kSaveasId; ++i) {
            type_all(w, kPassing[i]);
            press(w, QWizard::NextButton);
        }
        QCOMPARE(w.currentId(), int(NewUserWizard::kSaveasId));
        // Three Backs lead from the save page (5) to the distinguished name page (2). There a
        // country is typed that Next would refuse, and the fourth Back must still leave without a
        // check.
        press(w, QWizard::BackButton);
        press(w, QWizard::BackButton);
        press(w, QWizard::BackButton);
        type_all(w, {"country=E"});  // would be refused
        press(w, QWizard::BackButton);
        QCOMPARE(w.currentId(), int(NewUserWizard::kEnterpassId));
        // The password typed on the way forward survives the way back.
        QCOMPARE(edit(w, "password")->text(), QString("secret12"));
        press(w, QWizard::CancelButton);
        // Cancel rejects the dialog without running any page check.
        QCOMPARE(w.result(), int(QDialog::Rejected));
        VERIFY_PROMPTS(p);
    }

    void existing_file_data() {
        // answer holds a QMessageBox::StandardButton as an int. finished is whether Finish closes
        // the wizard and sets replace_agreed.
        QTest::addColumn<bool>("browsed");
        QTest::addColumn<int>("answer");  // to the question; NoButton: none asked
        QTest::addColumn<bool>("finished");
        QTest::newRow("chosen in the dialog") << true << int(QMessageBox::NoButton) << true;
        QTest::newRow("typed, replace") << false << int(QMessageBox::Yes) << true;
        QTest::newRow("typed, keep") << false << int(QMessageBox::No) << false;
    }

    // A typed name of an existing file is taken only when the user agrees to replace
    // it; the save dialog asked already for a file chosen there.
    void existing_file() {
        QFETCH(bool, browsed);
        QFETCH(int, answer);
        QFETCH(bool, finished);
        QTemporaryDir dir;
        CaDocument doc;
        open_test_ca(doc, dir);
        const QString existing = dir.filePath("old.telvo");
        {
            QFile f(existing);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        ScriptedPrompter p;
        NewUserWizard w(*doc.block().config, {});
        w.show();
        for (int i = 0; i < NewUserWizard::kSaveasId; ++i) {
            type_all(w, kPassing[i]);
            press(w, QWizard::NextButton);
        }
        if (browsed) {
            // The scripted save dialog returns the existing path and Browse puts it into the edit.
            // No replace question is scripted, so a second question about the same file would fail
            // the test.
            p.save_file(existing);
            QTest::mouseClick(w.findChild<QPushButton*>("browse"), Qt::LeftButton);
        } else {
            type(w, "outputFile", existing);
            // The question names the file by its base name only; the scripted answer decides
            // whether Finish closes the wizard.
            p.answer(QMessageBox::StandardButton(answer), "old.telvo already exists.");
        }
        press(w, QWizard::FinishButton);
        VERIFY_PROMPTS(p);
        if (!browsed) {
            // No is the default of Yes and No, so pressing Return at the question keeps the old
            // file.
            QCOMPARE(p.last_default, QMessageBox::No);
            QCOMPARE(p.last_buttons, QMessageBox::Yes | QMessageBox::No);
        }
        QCOMPARE(w.isVisible(), !finished);
        // replace_agreed is true after a Yes and also after the file was chosen in the save
        // dialog, in step with whether the wizard closed.
        QCOMPARE(w.replace_agreed(), finished);
    }

    // Tools / Create user from the wizard to the user's file: the file opens with the
    // typed password and holds the ticked session; the certificate is the list's
    // first row under the serial it took; the document is modified.
    void create_user_through_the_wizard() {
        QTemporaryDir dir;
        CaDocument doc;
        open_test_ca(doc, dir);
        // The tests call serial_take again later and expect the same value when no user was made,
        // so it reads the next serial without consuming it. Here it names the serial the new
        // certificate must carry.
        const std::optional<int32_t> serial = serial_take(*doc.block().config, &doc.errors());
        QVERIFY(serial);
        QWidget main_window;
        CertListView list(doc, &main_window);
        main_window.show();
        const QString out = dir.filePath("anna.telvo");
        bool driven = false;
        ScriptedPrompter p;
        // when_modal sets the handler for the next modal window. create_user_flow shows the wizard
        // and returns only after the wizard closes, so the handler runs within that call, and
        // driven proves it did.
        when_modal([&](QWidget* modal) {
            auto* w = qobject_cast<NewUserWizard*>(modal);
            QVERIFY(w);
            QCOMPARE(help_context(), kCreateUserHelpId);
            // The key, validity and sessions pages keep the CA's defaults, so the user gets 768
            // bits, 30 days and the session alpha that the file check below looks for.
            w->next();
            type_all(*w, {"password=anna-password", "passwordCheck=anna-password"});
            w->next();
            type_all(*w, {"common=Anna"});
            w->next();
            w->next();
            w->next();
            type(*w, "outputFile", out);
            press(*w, QWizard::FinishButton);
            driven = true;
        });
        create_user_flow(&main_window, doc);
        QVERIFY(driven);
        VERIFY_PROMPTS(p);
        QVERIFY(main_window.isEnabled());
        QVERIFY(ca_is_modified(doc));
        // The new certificate is the list's first row and carries the serial read before the flow.
        QCOMPARE(list.model()->serial_at(0), *serial);
        QString text;
        QCOMPARE(run_cli({"cat", out, "--pass", "pass:anna-password"}, &text), 0);
        QVERIFY2(text.contains("[ alpha ]"), qPrintable(text));
        QVERIFY2(text.contains("tunnel.example"), qPrintable(text));
        // secret12, the password kPassing types elsewhere, must not open this file: the command
        // exits with 1.
        QCOMPARE(run_cli({"cat", out, "--pass", "pass:secret12"}), 1);
    }

    // A failure of the operation: the error dialog with its headline and the core's
    // line; no file is written and the serial is not used up.
    void create_user_refused() {
        QTemporaryDir dir;
        CaDocument doc;
        open_test_ca(doc, dir);
        QWidget main_window;
        CertListView list(doc, &main_window);
        main_window.show();
        // Each run drives a new wizard through the same steps with the same common name Twin; only
        // the output file differs.
        const auto run = [&](const QString& out) {
            when_modal([&, out](QWidget* modal) {
                auto* w = qobject_cast<QWizard*>(modal);
                QVERIFY(w);
                w->next();
                type_all(*w, {"password=twin-password", "passwordCheck=twin-password"});
                w->next();
                type_all(*w, {"common=Twin"});
                // Three checked Nexts lead from the distinguished name page through validity and
                // sessions to the save page.
                for (int i = 0; i < 3; ++i) w->next();
                type(*w, "outputFile", out);
                press(*w, QWizard::FinishButton);
            });
            create_user_flow(&main_window, doc);
        };
        run(dir.filePath("first.telvo"));
        // The first run succeeds, so one certificate is listed.
        QCOMPARE(list.model()->total(), 1);
        const std::optional<int32_t> next = serial_take(*doc.block().config, &doc.errors());
        ScriptedPrompter p;
        // The second user repeats the first one's name. The error box is scripted for that run
        // only, and its detail line, kept in error_details, carries the core's reason.
        p.error(kMsgCreateUserFile);
        run(dir.filePath("second.telvo"));
        VERIFY_PROMPTS(p);
        QVERIFY2(p.error_details.first().contains("duplicate"),
                 qPrintable(p.error_details.first()));
        QVERIFY(!QFile::exists(dir.filePath("second.telvo")));
        QCOMPARE(list.model()->total(), 1);
        QCOMPARE(serial_take(*doc.block().config, &doc.errors()), next);
        QVERIFY(main_window.isEnabled());
    }

    // Cancel after a session was added on the sessions page: the session stays in
    // the CA and the document is modified; no user is made.
    void cancel_keeps_a_new_session() {
        QTemporaryDir dir;
        CaDocument doc;
        open_test_ca(doc, dir);
        const std::optional<int32_t> serial = serial_take(*doc.block().config, &doc.errors());
        QWidget main_window;
        main_window.show();
        bool driven = false;
        ScriptedPrompter p;
        when_modal([&](QWidget* modal) {
            auto* w = qobject_cast<QWizard*>(modal);
            QVERIFY(w);
            // Fills and passes pages 0 to 3 to stand on the sessions page.
            for (int i = 0; i < NewUserWizard::kSeslistId; ++i) {
                type_all(*w, kPassing[i]);
                press(*w, QWizard::NextButton);
            }
            QCOMPARE(w->currentId(), int(NewUserWizard::kSeslistId));
            // This handler is set before New is clicked, so it runs inside the session editor's
            // own modal loop, nested in the wizard's.
            when_modal([&, w](QWidget* editor) {
                QCOMPARE(editor->objectName(), QString("Tnewsession"));
                type_all(*editor,
                         {"name=beta", "port=9090", "server=beta.example", "serverport=443"});
                editor->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
                // If OK left the editor open, it is rejected here so that the wizard's handler can
                // go on; QFAIL then ends this handler.
                if (editor->isVisible()) {
                    qobject_cast<QDialog*>(editor)->reject();
                    QFAIL("the session editor refused the session");
                }
            });
            QTest::mouseClick(w->findChild<QPushButton*>("newSession"), Qt::LeftButton);
            auto* list = w->findChild<QListWidget*>("sessionList");
            // The new session follows alpha in the second row.
            QCOMPARE(list->item(1)->text(), QString("beta"));
            press(*w, QWizard::CancelButton);
            driven = true;
        });
        create_user_flow(&main_window, doc);
        QVERIFY(driven);
        VERIFY_PROMPTS(p);
        // The session stays in the CA although the wizard was cancelled.
        QVERIFY(session_read(doc.block().config.get(), "beta"));
        QVERIFY(ca_is_modified(doc));
        // No user was made, so the next serial is still the one read before the flow.
        QCOMPARE(serial_take(*doc.block().config, &doc.errors()), serial);
    }

    void saveas_modes_data() {
        QTest::addColumn<SaveasMode>("mode");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("suffix");
        // One row per SaveasMode, holding its page title, hint, group title, file filter and
        // default suffix.
        QTest::newRow("configuration") << SaveasMode::kConfiguration << "Save Telvo configuration"
                                       << "Enter name of the new Telvo configuration file. \nThe "
                                          "file should have extension .TELVO"
                                       << "Save Telvo configuration to..."
                                       << "Telvo configuration files (*.telvo)"
                                       << "telvo";
        QTest::newRow("certificate")
            << SaveasMode::kCertificate << "Save Certificate"
            << "Enter name of the new certificate file. \nThe file should have extension .CRT"
            << "Save certificate to..."
            << "Certificate files (*.crt)"
            << "crt";
    }

    // The texts of each mode, and Browse: the dialog starts from the edit's text, its
    // choice replaces the text, a cancelled dialog leaves it.
    void saveas_modes() {
        QFETCH(SaveasMode, mode);
        QFETCH(QString, title);
        QFETCH(QString, hint);
        QFETCH(QString, group);
        QFETCH(QString, filter);
        QFETCH(QString, suffix);

        SaveasPage page(mode);
        // outputFile is set before show so that the edit starts from it.
        page.outputFile = "start/name";
        page.show();
        QCOMPARE(page.title(), title);
        QCOMPARE(page.findChild<QLabel*>("hint")->text(), hint);
        QCOMPARE(page.findChild<QGroupBox*>()->title(), group);
        auto* edit = page.findChild<QLineEdit*>("outputFile");
        QCOMPARE(edit->text(), QString("start/name"));
        QCOMPARE(edit->maxLength(), 254);

        ScriptedPrompter p;
        // Two save dialogs are scripted: the first returns a path, the second an empty name, which
        // the page treats as a cancelled dialog.
        p.save_file("/chosen/file." + suffix).save_file("");
        auto* browse = page.findChild<QPushButton*>("browse");
        QTest::mouseClick(browse, Qt::LeftButton);
        QCOMPARE(edit->text(), "/chosen/file." + suffix);
        QTest::mouseClick(browse, Qt::LeftButton);
        QCOMPARE(edit->text(), "/chosen/file." + suffix);
        VERIFY_PROMPTS(p);
        // file_options records the options of each dialog in order. The second dialog starts from
        // the first one's choice.
        QCOMPARE(p.file_options.size(), 2);
        QCOMPARE(p.file_options[0].filter, filter);
        QCOMPARE(p.file_options[0].default_suffix, suffix);
        QCOMPARE(p.file_options[0].start_name, QString("start/name"));
        QCOMPARE(p.file_options[1].start_name, "/chosen/file." + suffix);
        // Browse only changes the edit; the field follows at the check.
        QCOMPARE(page.outputFile, std::string("start/name"));
    }

    void saveas_check_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("passes");
        QTest::newRow("empty") << "" << false;
        // Only the empty text is refused: a single blank counts as a name.
        QTest::newRow("blank is a name") << " " << true;
        // No extension is added and the path is not tested.
        QTest::newRow("no extension") << "user" << true;
        QTest::newRow("other extension") << "dir/user.txt" << true;
    }

    void saveas_check() {
        QFETCH(QString, typed);
        QFETCH(bool, passes);
        ScriptedPrompter p;
        // A refusing row expects a single error box answered with OK; passing rows script no box.
        if (!passes) p.answer(QMessageBox::Ok, "Output file name cannot be empty");
        SaveasPage page(SaveasMode::kConfiguration);
        page.outputFile = "old";
        page.show();
        page.findChild<QLineEdit*>("outputFile")->setText(typed);
        // apply runs the page's check and returns its result.
        QCOMPARE(page.apply(), passes);
        VERIFY_PROMPTS(p);
        // apply copies the edit into outputFile even when it refuses, so an empty text replaces
        // "old".
        QCOMPARE(page.outputFile, typed.toStdString());
        if (!passes) QVERIFY(p.log.last().startsWith(error_box(kMsgOutputFileEmpty)));
    }
};

// QTEST_MAIN creates the application object and runs every private slot of TestNewUser.
QTEST_MAIN(TestNewUser)
#include "tst_new_user.moc"
