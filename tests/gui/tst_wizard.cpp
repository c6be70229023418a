// The create-CA wizard driven through its buttons, and the shared pages' checks at
// their boundaries.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTabWidget>
#include <QtTest>

#include "dialogs/create_ca_wizard.h"
#include "dialogs/wizard_pages.h"
#include "forms/messages.h"
#include "gui/help_context.h"
#include "gui/prompter.h"
#include "support/driving.h"
#include "support/scripted_prompter.h"

namespace {

// What passes each page, in page order.
const QStringList kPassing[] = {
    {"keyLength=1024"},
    {"password=secret12", "passwordCheck=secret12"},
    {"country=EE", "common=Name"},
    {"validity=365"},
};

}  // namespace

class TestWizard : public QObject {
    Q_OBJECT

  private slots:
    // Each test starts from no help context, because help_number_for_its_life checks that the
    // wizard replaces the number and puts it back.
    void init() { set_help_context(kNoHelpContext); }

    void page_checks_data() {
        QTest::addColumn<int>("page");
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<QString>("shown");  // empty: the page passes
        add_new_user_page_rows();

        const QString key = error_box(kMsgKeyLength);
        // The edit takes digits only: the letters never arrive.
        QTest::newRow("key letters dropped") << 0 << QStringList{"keyLength=1a0b2c4"} << QString();
        // "abc" arrives as an empty field, which the key length check refuses.
        QTest::newRow("key letters only") << 0 << QStringList{"keyLength=abc"} << key;

        const QString short_pw = error_box(kMsgPasswordShort);
        // Only the short-password box is expected, so the page checks length first and stops there
        // without going on to the mismatch.
        QTest::newRow("password short and different")
            << 1 << QStringList{"password=abc", "passwordCheck=xyz"} << short_pw;
        // The comparison is case-sensitive: "Secret12" and "secret12" count as different.
        QTest::newRow("password case differs")
            << 1 << QStringList{"password=Secret12", "passwordCheck=secret12"}
            << error_box(kMsgPasswordMismatch);

        const QString country = error_box(kMsgCountryCode);
        QTest::newRow("country empty") << 2 << QStringList{"common=Name"} << country;
        // The page accepts a lower-case code, and the finished run keeps it as typed ("/C=ee"
        // below).
        QTest::newRow("country 2 lower-case") << 2 << QStringList{"country=ee"} << QString();
        // The core's own refusal of a value the one-line name cannot carry.
        QTest::newRow("slash in a name") << 2 << QStringList{"country=EE", "common=A/CN=B"}
                                         << "ask:Error:Common name cannot contain \"/\"";

        const QString validity = error_box(kMsgValidity);
        QTest::newRow("validity empty") << 3 << QStringList{"validity="} << validity;
    }

    void page_checks() {
        QFETCH(int, page);
        QFETCH(QStringList, typed);
        QFETCH(QString, shown);

        ScriptedPrompter p;
        CreateCaWizard w;
        check_wizard_page(w, p, kPassing, page, typed, shown, CreateCaWizard::kCertvalidityId);
    }

    // A refused password empties the page's fields; the edits keep what was typed.
    void refused_password_keeps_the_edits() {
        ScriptedPrompter p;
        CreateCaWizard w;
        // "stale" is set first so the test can show that a refused password clears the stored
        // field, not just leaves it unset.
        w.enterpass_page()->password = "stale";
        w.show();
        type_all(w, kPassing[0]);
        press(w, QWizard::NextButton);
        type_all(w, {"password=secret12", "passwordCheck=secret21"});
        // The queued Ok answers the box whose text holds "Passwords do not match"; VERIFY_PROMPTS
        // then checks that this box was asked.
        p.answer(QMessageBox::Ok, "Passwords do not match");
        press(w, QWizard::NextButton);
        VERIFY_PROMPTS(p);
        // After the refusal the stored fields are empty, while the edits still hold the typed text
        // and keep masking it.
        QCOMPARE(w.enterpass_page()->password, std::string());
        QCOMPARE(w.enterpass_page()->passwordCheck, std::string());
        QCOMPARE(edit(w, "password")->text(), QString("secret12"));
        QCOMPARE(edit(w, "passwordCheck")->text(), QString("secret21"));
        QCOMPARE(edit(w, "password")->echoMode(), QLineEdit::Password);
    }

    // Back checks nothing and both pages keep what was typed; Cancel checks nothing.
    void back_and_cancel_without_check() {
        ScriptedPrompter p;  // any box would fail the test
        CreateCaWizard w;
        w.show();
        type_all(w, kPassing[0]);
        press(w, QWizard::NextButton);
        type_all(w, {"password=abc"});  // would be refused
        press(w, QWizard::BackButton);
        // Back returned to the key page without refusing the three-letter password typed on the
        // page it left.
        QCOMPARE(w.currentId(), int(CreateCaWizard::kKeygenId));
        QCOMPARE(edit(w, "keyLength")->text(), QString("1024"));
        press(w, QWizard::NextButton);
        QCOMPARE(w.currentId(), int(CreateCaWizard::kEnterpassId));
        QCOMPARE(edit(w, "password")->text(), QString("abc"));
        press(w, QWizard::CancelButton);
        // Cancel rejects and hides the wizard without checking the page, so no box is asked.
        QCOMPARE(w.result(), int(QDialog::Rejected));
        QVERIFY(!w.isVisible());
        VERIFY_PROMPTS(p);
    }

    void buttons_per_page() {
        ScriptedPrompter p;
        CreateCaWizard w;
        w.show();
        QCOMPARE(w.windowTitle(), QString("Create new CA"));
        QCOMPARE(w.wizardStyle(), QWizard::ModernStyle);
        const QString titles[] = {"Key generation", "Password entry", "Distinguished Name",
                                  "Certificate validity"};
        // The page ids run 0 to 3 in page order, so the loop index doubles as the expected current
        // id.
        for (int page = 0; page < 4; ++page) {
            QCOMPARE(w.currentId(), page);
            QCOMPARE(w.currentPage()->title(), titles[page]);
            const bool last = page == 3;
            QCOMPARE(w.button(QWizard::FinishButton)->isVisible(), last);
            QCOMPARE(w.button(QWizard::NextButton)->isVisible(), !last);
            QCOMPARE(w.button(QWizard::BackButton)->isEnabled(), page > 0);
            QVERIFY(w.button(QWizard::HelpButton)->isVisible());
            // Every page opens empty: a new authority has no defaults.
            for (QLineEdit* e : w.currentPage()->findChildren<QLineEdit*>()) {
                QVERIFY2(e->text().isEmpty(), qPrintable(e->objectName()));
                // Every line edit on every page is expected to be limited to 254 characters.
                QCOMPARE(e->maxLength(), 254);
            }
            if (!last) {
                type_all(w, kPassing[page]);
                press(w, QWizard::NextButton);
            }
        }
        VERIFY_PROMPTS(p);
    }

    void help_number_for_its_life() {
        // 7 stands for whatever context was active before; while the wizard exists it must report
        // its own number, and afterwards 7 again.
        set_help_context(7);
        QList<int> topics;
        // The handler captures a local list, so it is reset to nullptr at the end; otherwise it
        // would outlive topics.
        set_context_help_handler([&topics](int topic) { topics << topic; });
        {
            CreateCaWizard w;
            QCOMPARE(help_context(), 24331);
            w.show();
            press(w, QWizard::HelpButton);
            QCOMPARE(topics, QList<int>{24331});
        }
        QCOMPARE(help_context(), 7);
        set_context_help_handler(nullptr);
    }

    void finished_input_data() {
        QTest::addColumn<QStringList>("name");
        QTest::addColumn<QString>("subject");
        QTest::newRow("three parts")
            << QStringList{"country=EE", "organization=Firm", "common=Name"}
            << "/C=EE/O=Firm/CN=Name";
        QTest::newRow("all seven")
            << QStringList{"country=EE", "state=Harju", "locality=Tallinn", "organization=Firm",
                           "unit=Sales", "common=Name", "mail=ca@firm.ee"}
            << "/C=EE/ST=Harju/L=Tallinn/O=Firm/OU=Sales/CN=Name/Email=ca@firm.ee";
        // The country alone is enough, and it is passed into the subject unchanged.
        QTest::newRow("country only") << QStringList{"country=ee"} << "/C=ee";
    }

    // The run: the modal wizard driven through its buttons, its fields returned.
    void finished_input() {
        QFETCH(QStringList, name);
        QFETCH(QString, subject);
        ScriptedPrompter p;
        QPointer<EnterpassPage> enterpass;
        // run_create_ca_wizard blocks in the modal wizard's event loop, so this zero-delay timer
        // fires inside that loop and drives the wizard that is then the active modal widget.
        QTimer::singleShot(0, this, [&] {
            auto* w = qobject_cast<CreateCaWizard*>(QApplication::activeModalWidget());
            QVERIFY(w);
            // The QPointer keeps track of the page so the test can check, once the run has
            // returned, that it was deleted along with the wizard.
            enterpass = w->enterpass_page();
            const QStringList pages[] = {kPassing[0], kPassing[1], name, {"validity=730"}};
            for (const QStringList& typed : pages) {
                type_all(*w, typed);
                // Page id 3 is the last page, which shows Finish in place of Next.
                press(*w, w->currentId() == 3 ? QWizard::FinishButton : QWizard::NextButton);
            }
        });
        CreateCaInput out;
        QVERIFY(run_create_ca_wizard(nullptr, out));
        QVERIFY(!enterpass);  // the wizard and its copies are gone
        QCOMPARE(out.keyLength, std::string("1024"));
        QCOMPARE(out.password, std::string("secret12"));
        QCOMPARE(out.passwordCheck, std::string("secret12"));
        QCOMPARE(QString::fromStdString(out.subject), subject);
        QCOMPARE(out.validity, std::string("730"));
        // wipe() clears both passwords in the returned input, as the next line checks.
        out.wipe();
        QVERIFY(out.password.empty() && out.passwordCheck.empty());
        VERIFY_PROMPTS(p);
    }

    void cancelled_run_returns_nothing() {
        ScriptedPrompter p;
        // The run is cancelled on the password page with valid input already typed, so nothing
        // that passed the checks may reach out.
        QTimer::singleShot(0, this, [&] {
            auto* w = qobject_cast<CreateCaWizard*>(QApplication::activeModalWidget());
            QVERIFY(w);
            type_all(*w, kPassing[0]);
            press(*w, QWizard::NextButton);
            type_all(*w, kPassing[1]);
            press(*w, QWizard::CancelButton);
        });
        CreateCaInput out;
        QVERIFY(!run_create_ca_wizard(nullptr, out));
        // A cancelled run leaves out as it was: the key length and the password stay empty.
        QVERIFY(out.keyLength.empty() && out.password.empty());
        VERIFY_PROMPTS(p);
    }

    // After Finish the wizard's passwords can be wiped: fields and edits.
    void wipe_secrets_after_finish() {
        ScriptedPrompter p;
        CreateCaWizard w;
        w.show();
        for (const QStringList& typed : kPassing) {
            type_all(w, typed);
            press(w, w.currentId() == 3 ? QWizard::FinishButton : QWizard::NextButton);
        }
        QCOMPARE(w.result(), int(QDialog::Accepted));
        QCOMPARE(w.enterpass_page()->password, std::string("secret12"));
        // wipe_secrets clears the page's stored passwords and the text in both password edits.
        w.wipe_secrets();
        QVERIFY(w.enterpass_page()->password.empty());
        QVERIFY(w.enterpass_page()->passwordCheck.empty());
        QVERIFY(edit(w, "password")->text().isEmpty());
        QVERIFY(edit(w, "passwordCheck")->text().isEmpty());
        VERIFY_PROMPTS(p);
    }

    // A page outside any wizard, as the defaults sheet shows it: filled from its
    // fields when first shown, checked without a wizard around it.
    void page_in_a_tab() {
        ScriptedPrompter p;
        QTabWidget tabs;
        // The pages are created with new; addTab reparents them to the tab widget, which deletes
        // them.
        auto* keygen = new KeygenPage;
        auto* dname = new DnamePage;
        keygen->keyLength = "512 bits";  // a stored default may carry more than digits
        dname->name.country = "EE";
        dname->name.common = "Old";
        tabs.addTab(keygen, keygen->windowTitle());
        tabs.addTab(dname, dname->windowTitle());
        tabs.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tabs));
        QCOMPARE(tabs.tabText(1), QString("Distinguished Name"));
        // The name page has not been shown yet, so its edits have not yet been filled from its
        // fields.
        QVERIFY(!dname->is_set_up());
        QCOMPARE(edit(*keygen, "keyLength")->text(), QString("512 bits"));
        // The check refuses "512 bits" but leaves the stored field as it was.
        QVERIFY(!keygen->check());
        QCOMPARE(keygen->keyLength, std::string("512 bits"));
        tabs.setCurrentWidget(dname);
        QCOMPARE(edit(*dname, "common")->text(), QString("Old"));
        // Typing "E" leaves a country that is not two letters, so apply() refuses it with the ISO
        // 3166 box queued below.
        type(*dname, "country", "E");
        p.answer(QMessageBox::Ok, "ISO 3166");
        QVERIFY(!dname->apply());
        VERIFY_PROMPTS(p);
    }

    // Pictures for a person to look at: KRANDLE_SCREENSHOTS=<dir>.
    void screenshots() {
        const QString dir = qEnvironmentVariable("KRANDLE_SCREENSHOTS");
        // Skipped unless the variable names a directory, so an ordinary test run writes no files.
        if (dir.isEmpty()) QSKIP("KRANDLE_SCREENSHOTS not set");
        ScriptedPrompter p;
        CreateCaWizard w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const char* names[] = {"keygen", "enterpass", "dname", "certvalidity"};
        for (int page = 0; page < 4; ++page) {
            type_all(w, kPassing[page]);
            // The picture is taken after typing and before Next, so each saved image shows its
            // page filled in.
            QVERIFY(w.grab().save(dir + "/create_ca_" + names[page] + ".png"));
            if (page < 3) press(w, QWizard::NextButton);
        }
    }
};

QTEST_MAIN(TestWizard)
#include "tst_wizard.moc"
