// Tools / Certify user: the wizard's pre-fill from the defaults and the request, its
// page checks and buttons, and whole runs of the flow through the wizard.
#include <QAbstractButton>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWizard>
#include <QtTest>
#include <functional>
#include <memory>

#include "ca/ca_document.h"
#include "ca/certify.h"
#include "ca/export.h"
#include "dialogs/certify_flow.h"
#include "dialogs/certify_wizard.h"
#include "dialogs/saveas_page.h"
#include "dialogs/wizard_pages.h"
#include "forms/messages.h"
#include "forms/user_defaults.h"
#include "gui/help_context.h"
#include "gui/prompter.h"
#include "support/driving.h"
#include "support/scripted_prompter.h"
#include "support/shell_ca.h"

namespace {

// Runs the certify-user flow against a fresh shell-built CA in each test. A scripted prompter
// answers the file and message prompts, and when_modal callbacks press the wizard's buttons once
// it is modal. Data-driven slots pair a _data table of rows with a body that fetches its columns.
// Each test sets up its prompter script and modal callback before calling certify_user_flow,
// because the flow only returns once the wizard has been dealt with. The openssl helpers build
// requests from a subject and check the issued certificate outside the program. Fixture names are
// appended directly to this directory path.
const QString kFixtures = QStringLiteral(KRANDLE_FIXTURES "/requests/");
// Object names of the name page's edits, in the order prefill reads them into its list, so that
// index i here matches index i of kDefaults and of each expected row (0 country, 3 organization, 5
// common name, 6 mail).
const QStringList kNameEdits{"country", "state",  "locality", "organization",
                             "unit",    "common", "mail"};
// The CA's defaults in the tests: every field set, so that each one taken from the
// request shows.
const QStringList kDefaults{"DE",           "Bayern",       "Munich",         "Default Org",
                            "Default Unit", "Default Name", "def@example.org"};

// Gives an empty array when the file cannot be opened, so a missing output file fails the
// startsWith checks instead of erroring.
QByteArray file_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs openssl; its standard output, or a null array when it failed.
QByteArray openssl(const QStringList& arguments) {
    // A timeout after 60 s, a crash or a non-zero exit all count as failure and log openssl's
    // standard error. Success with no output becomes a non-null "", so isNull tells failure from
    // empty output.
    QProcess p;
    p.start(QStringLiteral("openssl"), arguments);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("openssl %s: %s", qPrintable(arguments.join(' ')),
                 p.readAllStandardError().data());
        return {};
    }
    QByteArray out = p.readAllStandardOutput();
    return out.isNull() ? QByteArray("") : out;
}

// A request for a new key with this subject, written to dir; its path.
QString make_request(const QTemporaryDir& dir, const QString& subject) {
    // The key is 1024-bit RSA and unencrypted (-nodes), written beside the request. Both file
    // names are fixed, so a second call in the same dir overwrites them. An empty path means
    // openssl failed, and prefill verifies against that.
    const QString path = dir.filePath(QStringLiteral("made.req"));
    if (openssl({"req", "-new", "-newkey", "rsa:1024", "-nodes", "-keyout",
                 dir.filePath("made.key"), "-subj", subject, "-out", path})
            .isNull())
        return {};
    return path;
}

// A missing edit gives the text "<no name>" instead of an empty string, so a failed comparison
// names the edit that was absent.
QString text_of(QWidget& w, const QString& name) {
    auto* e = w.findChild<QLineEdit*>(name);
    return e ? e->text() : QStringLiteral("<no %1>").arg(name);
}

}  // namespace

// host_ lives for the whole run from initTestCase, while the CA directory, its path and the
// document are replaced for each test by init.
class TestCertify : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> ca_dir_;
    QString ca_path_;
    std::unique_ptr<CaDocument> doc_;
    std::unique_ptr<QWidget> host_;  // stands for the main window

    // A new test CA for each test (its database keeps what was issued), opened with
    // kDefaults and a validity of 365 days.
    void open_ca() {
        // Assigning the new directory deletes the previous one; cleanup has already dropped the
        // document that was read from it.
        ca_dir_ = std::make_unique<QTemporaryDir>();
        ca_path_ = shell_ca(*ca_dir_);
        QVERIFY(!ca_path_.isEmpty());
        doc_ = std::make_unique<CaDocument>();
        QVERIFY(ca_read(*doc_, ca_path_.toStdString(), kShellCaPassword));
        UserDefaults d;
        // The stored defaults are loaded first, so every field except the name and the validity is
        // stored back unchanged.
        defaults_load(*doc_->block().config, d);
        // The same order as kDefaults and kNameEdits: country, state, locality, organization,
        // unit, common name, mail.
        d.name = {kDefaults[0].toStdString(), kDefaults[1].toStdString(),
                  kDefaults[2].toStdString(), kDefaults[3].toStdString(),
                  kDefaults[4].toStdString(), kDefaults[5].toStdString(),
                  kDefaults[6].toStdString()};
        d.validity = "365";
        QVERIFY(defaults_store(*doc_->block().config, d, nullptr));
    }

    // Builds the wizard straight from certify_initial's values, skipping the flow's open-file
    // prompt. The result is nullptr when the request cannot be read, and the wizard is parented to
    // the shown host.
    std::unique_ptr<CertifyWizard> wizard_for(const QString& request) {
        CertifyRequest values;
        if (!certify_initial(*doc_, request.toStdString(), values)) return nullptr;
        return std::make_unique<CertifyWizard>(values, host_.get());
    }

  private slots:
    void initTestCase() {
        host_ = std::make_unique<QWidget>();
        host_->resize(600, 400);
        host_->show();
    }
    void init() {
        // buttons_and_help changes the help context and checks that it is restored, so each test
        // starts from kNoHelpContext.
        set_help_context(kNoHelpContext);
        open_ca();
    }
    // Only the document is dropped here; the CA directory stays until the next init replaces it.
    void cleanup() { doc_.reset(); }

    // What the name page starts from: the defaults, then every component the request's
    // subject carries. A cancelled wizard leaves the document as it was.
    void prefill_data() {
        QTest::addColumn<QString>("request");  // a fixture, or "/..." a subject to request
        QTest::addColumn<QStringList>("shown");

        // Each expected list is kDefaults with the components the request carries written over it.
        // For example, rsa512.req carries only C=EE and CN=Small, so only indexes 0 and 5 change.
        QTest::newRow("every component from the request")
            << "good.req" << QStringList{"EE",  "Harju", "Tallinn",         "Fixture Firm",
                                         "Ops", "Anna",  "anna@example.org"};
        QStringList small = kDefaults;
        small[0] = "EE";
        small[5] = "Small";
        QTest::newRow("country and name from the request") << "rsa512.req" << small;
        QStringList three = kDefaults;
        three[0] = "FI";
        three[3] = "Made Firm";
        three[5] = "Made";
        QTest::newRow("C, O and CN: the unit from the defaults")
            << "/C=FI/O=Made Firm/CN=Made" << three;
        QStringList twice = kDefaults;
        twice[5] = "Second";
        // Both CN components reach the pre-fill, and index 5 shows "Second", not "First".
        QTest::newRow("a kind twice: the later wins") << "/CN=First/CN=Second" << twice;
        QStringList mail = kDefaults;
        mail[6] = "made@example.org";
        QTest::newRow("e-mail address") << "/emailAddress=made@example.org" << mail;
    }
    void prefill() {
        QFETCH(QString, request);
        QFETCH(QStringList, shown);
        QTemporaryDir work;
        // A leading '/' marks a subject that is turned into a new request in work. Any other value
        // names a fixture file.
        const QString path =
            request.startsWith('/') ? make_request(work, request) : kFixtures + request;
        QVERIFY(!path.isEmpty());

        ScriptedPrompter p;
        p.open_file(path);
        QStringList seen;
        QString request_text;
        QString validity;
        bool driven = false;
        // Everything is read while the wizard is up and driven is set last, so a callback that
        // never ran, or stopped at a failed check, fails the QVERIFY after the flow.
        when_modal([&](QWidget* modal) {
            auto* w = qobject_cast<CertifyWizard*>(modal);
            QVERIFY(w);
            QCOMPARE(w->currentId(), int(CertifyWizard::kShowreqId));
            request_text = w->findChild<QPlainTextEdit*>("requestText")->toPlainText();
            press(*w, QWizard::NextButton);
            for (const QString& name : kNameEdits) seen << text_of(*w, name);
            w->next();  // the name page as it was filled passes its check
            validity = text_of(*w, "validity");
            press(*w, QWizard::CancelButton);
            driven = true;
        });
        certify_user_flow(host_.get(), *doc_);
        QVERIFY(driven);
        VERIFY_PROMPTS(p);
        // The first recorded file options belong to the prompt that picked the request.
        QCOMPARE(p.file_options.first().filter, QString("Certificate request files (*.req)"));
        QCOMPARE(p.file_options.first().default_suffix, QString("req"));
        QCOMPARE(seen, shown);
        QCOMPARE(validity, QString("365"));
        // The request page shows a "Subject: /..." line and the modulus in indented hex lines
        // starting with 00.
        QVERIFY2(request_text.startsWith("Subject: /"), qPrintable(request_text));
        QVERIFY2(request_text.contains("\n    Modulus:\n      00:"), qPrintable(request_text));
        // Cancelled: nothing recorded, nothing to save.
        QVERIFY(!ca_is_modified(*doc_));
        QVERIFY(sink_text(doc_->errors()).empty());
    }

    void page_checks_data() {
        // Page ids counted from the request page at 0: 1 is the name page, 2 the validity page,
        // and 3 the save-as page, which is kSaveasId.
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");  // empty: the page passes

        const QString country = error_box(kMsgCountryCode);
        QTest::newRow("country empty") << 1 << "country"
                                       << "" << country;
        QTest::newRow("country 1") << 1 << "country"
                                   << "E" << country;
        QTest::newRow("country 3") << 1 << "country"
                                   << "EST" << country;
        // Lower-case "ee" passes the country check, and a cleared common name passes too; only the
        // length is refused for the country.
        QTest::newRow("country 2 lower-case") << 1 << "country"
                                              << "ee" << QString();
        QTest::newRow("slash in a name") << 1 << "common"
                                         << "A/CN=B"
                                         << "ask:Error:Common name cannot contain \"/\"";
        QTest::newRow("common name cleared") << 1 << "common"
                                             << "" << QString();
        const QString validity = error_box(kMsgValidity);
        QTest::newRow("validity empty") << 2 << "validity"
                                        << "" << validity;
        QTest::newRow("validity 0") << 2 << "validity"
                                    << "0" << validity;
        QTest::newRow("validity 1") << 2 << "validity"
                                    << "1" << QString();
        QTest::newRow("file empty") << 3 << "outputFile"
                                    << "" << error_box(kMsgOutputFileEmpty);
        QTest::newRow("file named") << 3 << "outputFile"
                                    << "new.crt" << QString();
    }
    void page_checks() {
        QFETCH(int, page);
        QFETCH(QString, edit);
        QFETCH(QString, typed);
        QFETCH(QString, shown);

        ScriptedPrompter p;
        // The wizard is shown directly here, without the flow, and Next is pressed page times from
        // the request page.
        auto w = wizard_for(kFixtures + "good.req");
        QVERIFY(w);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        for (int i = 0; i < page; ++i) press(*w, QWizard::NextButton);
        QCOMPARE(w->currentId(), page);

        type(*w, edit, typed);
        // A failing row scripts an Ok answer to the error box that is expected to appear.
        if (!shown.isEmpty()) p.answer(QMessageBox::Ok);
        // On the save-as page the button is Finish, and passing there means the dialog was
        // accepted.
        const bool last = page == CertifyWizard::kSaveasId;
        press(*w, last ? QWizard::FinishButton : QWizard::NextButton);
        VERIFY_PROMPTS(p);
        if (shown.isEmpty()) {
            if (last) {
                QCOMPARE(w->result(), int(QDialog::Accepted));
            } else {
                QCOMPARE(w->currentId(), page + 1);
            }
        } else {
            // The last logged prompt is compared by prefix with the expected text, and the wizard
            // must stay on the same page.
            QVERIFY2(p.log.last().startsWith(shown), qPrintable(p.log.last()));
            QCOMPARE(w->currentId(), page);
            QVERIFY(w->isVisible());
        }
    }

    // Title, help number, which buttons each page offers, and Back keeping what was
    // typed.
    void buttons_and_help() {
        // A distinct outer value shows that the wizard switches to kCertifyUserHelpId while it
        // exists and puts the outer value back once destroyed, as checked after the block.
        set_help_context(kCertifyUserHelpId + 100);
        {
            auto w = wizard_for(kFixtures + "good.req");
            QVERIFY(w);
            QCOMPARE(w->windowTitle(), QString("Certify user"));
            QCOMPARE(help_context(), kCertifyUserHelpId);
            int asked = -1;
            // The handler captures a local, so it is cleared right after the Help press.
            set_context_help_handler([&](int topic) { asked = topic; });
            w->show();
            QVERIFY(QTest::qWaitForWindowExposed(w.get()));
            press(*w, QWizard::HelpButton);
            set_context_help_handler({});
            QCOMPARE(asked, kCertifyUserHelpId);

            const auto shown = [&](QWizard::WizardButton b) { return w->button(b)->isVisible(); };
            QVERIFY(!w->button(QWizard::BackButton)->isEnabled());
            QVERIFY(shown(QWizard::NextButton) && !shown(QWizard::FinishButton));
            auto* text = w->findChild<QPlainTextEdit*>("requestText");
            QVERIFY(text->isReadOnly());
            QVERIFY(QFontInfo(text->font()).fixedPitch());
            // Three presses of Next go from the request page to the save-as page.
            for (int i = 0; i < 3; ++i) press(*w, QWizard::NextButton);
            QCOMPARE(w->currentId(), int(CertifyWizard::kSaveasId));
            QVERIFY(shown(QWizard::FinishButton) && !shown(QWizard::NextButton));
            QVERIFY(w->button(QWizard::BackButton)->isEnabled());

            // Going Back twice and Next twice must keep the file name and the validity typed on
            // the later pages, while the common name edited on the name page reaches the subject.
            type(*w, "outputFile", "kept.crt");
            press(*w, QWizard::BackButton);
            type(*w, "validity", "42");
            press(*w, QWizard::BackButton);
            type(*w, "common", "Changed");
            press(*w, QWizard::NextButton);
            QCOMPARE(text_of(*w, "validity"), QString("42"));
            press(*w, QWizard::NextButton);
            QCOMPARE(text_of(*w, "outputFile"), QString("kept.crt"));
            press(*w, QWizard::FinishButton);
            QCOMPARE(w->result(), int(QDialog::Accepted));
            CertifyRequest out;
            w->take_values(out);
            QCOMPARE(QString::fromStdString(out.subject),
                     QString("/C=EE/ST=Harju/L=Tallinn/O=Fixture Firm/OU=Ops/CN=Changed"
                             "/Email=anna@example.org"));
            QCOMPARE(out.validity, std::string("42"));
            QCOMPARE(out.outputFile, std::string("kept.crt"));
        }
        QCOMPARE(help_context(), kCertifyUserHelpId + 100);
    }

    // A whole run: the certificate carries the name typed on the name page, verifies
    // against the CA's certificate, and the same name is refused the second time.
    void certify_through_the_wizard() {
        QTemporaryDir work;
        const QString crt = work.filePath("anna.crt");
        int rows = 0;
        // rows counts the first observer callback, which fires once for the single issued
        // certificate and not again on the refused second run.
        doc_->add_observer({[&](int32_t) { ++rows; }, [] {}});
        // Kept as a lambda so that the second run scripts the same steps. Clearing the unit
        // removes OU from the issued subject.
        const auto drive = [&] {
            when_modal([&](QWidget* modal) {
                auto* w = qobject_cast<QWizard*>(modal);
                QVERIFY(w);
                press(*w, QWizard::NextButton);
                type(*w, "unit", "");
                type(*w, "common", "Anna Typed");
                press(*w, QWizard::NextButton);
                type(*w, "validity", "90");
                press(*w, QWizard::NextButton);
                type(*w, "outputFile", crt);
                press(*w, QWizard::FinishButton);
            });
        };
        {
            ScriptedPrompter p;
            p.open_file(kFixtures + "good.req");
            drive();
            certify_user_flow(host_.get(), *doc_);
            VERIFY_PROMPTS(p);
        }
        QCOMPARE(rows, 1);
        QVERIFY(ca_is_modified(*doc_));
        const QByteArray written = file_bytes(crt);
        QVERIFY2(written.startsWith("Certificate:"), written.left(80).data());
        QVERIFY(written.endsWith("-----END CERTIFICATE-----\n"));

        // Both certificates are rewritten as PEM with x509 before verify. -auth_level 0 sets the
        // lowest openssl security level for the chain check.
        const QString ca_crt = work.filePath("ca.crt");
        QVERIFY(ca_export(*doc_, ca_crt.toStdString()));
        const QString ca_pem = work.filePath("ca.pem"), user_pem = work.filePath("user.pem");
        QVERIFY(!openssl({"x509", "-in", ca_crt, "-out", ca_pem}).isNull());
        QVERIFY(!openssl({"x509", "-in", crt, "-out", user_pem}).isNull());
        QVERIFY(!openssl({"verify", "-auth_level", "0", "-CAfile", ca_pem, user_pem}).isNull());
        const QByteArray subject = openssl({"x509", "-in", user_pem, "-noout", "-subject"});
        QCOMPARE(subject.trimmed(),
                 QByteArray("subject=C = EE, ST = Harju, L = Tallinn, O = Fixture "
                            "Firm, CN = Anna Typed, emailAddress = anna@example.org"));
        // The key is the request's.
        QCOMPARE(openssl({"x509", "-in", user_pem, "-noout", "-pubkey"}),
                 openssl({"req", "-in", kFixtures + "good.req", "-noout", "-pubkey"}));

        // The old file is removed, so the final exists check shows the refused run wrote nothing.
        // The CA's database already holds this subject, so the second issue fails with the
        // duplicate-username detail under kMsgCreateUserFile.
        QFile::remove(crt);
        ScriptedPrompter p;
        p.open_file(kFixtures + "good.req").error(kMsgCreateUserFile);
        drive();
        certify_user_flow(host_.get(), *doc_);
        VERIFY_PROMPTS(p);
        QVERIFY2(p.error_details.first().contains("duplicate username. user \"/C=EE/ST=Harju"),
                 qPrintable(p.error_details.first()));
        QVERIFY(!QFile::exists(crt));
        QCOMPARE(rows, 1);
    }

    // A file at the output path is replaced only when agreed to: in the save dialog of
    // Browse, or in the question Finish asks about a typed name.
    void existing_output_file_data() {
        QTest::addColumn<bool>("browse");
        QTest::addColumn<int>("answer");  // to the question Finish asks; 0: none asked
        QTest::addColumn<bool>("replaced");
        QTest::newRow("typed, replace: No") << false << int(QMessageBox::No) << false;
        QTest::newRow("typed, replace: Yes") << false << int(QMessageBox::Yes) << true;
        QTest::newRow("chosen in the save dialog") << true << 0 << true;
    }
    // The file starts as "old\n", so startsWith("Certificate:") tells whether it was replaced.
    // Browse takes the path from the scripted save dialog and asks no question. A typed name gets
    // the scripted answer to "old.crt already exists.", and that question must default to No.
    void existing_output_file() {
        QFETCH(bool, browse);
        QFETCH(int, answer);
        QFETCH(bool, replaced);
        QTemporaryDir work;
        const QString crt = work.filePath("old.crt");
        {
            QFile f(crt);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("old\n");
        }
        ScriptedPrompter p;
        p.open_file(kFixtures + "rsa512.req");
        if (browse) p.save_file(crt);
        if (answer) p.answer(QMessageBox::StandardButton(answer), "old.crt already exists.");
        bool stayed = false;
        when_modal([&](QWidget* modal) {
            auto* w = qobject_cast<QWizard*>(modal);
            QVERIFY(w);
            for (int i = 0; i < 3; ++i) press(*w, QWizard::NextButton);
            if (browse) {
                QTest::mouseClick(w->findChild<QAbstractButton*>("browse"), Qt::LeftButton);
            } else {
                type(*w, "outputFile", crt);
            }
            press(*w, QWizard::FinishButton);
            // When the answer is No, Finish leaves the wizard on the save-as page, and it is
            // cancelled so that the flow can return.
            stayed = w->isVisible();
            if (stayed) {
                QCOMPARE(w->currentId(), int(CertifyWizard::kSaveasId));
                press(*w, QWizard::CancelButton);
            }
        });
        certify_user_flow(host_.get(), *doc_);
        VERIFY_PROMPTS(p);
        if (answer) QCOMPARE(p.last_default, QMessageBox::No);
        QCOMPARE(stayed, !replaced);
        QCOMPARE(file_bytes(crt).startsWith("Certificate:"), replaced);
        // The CA counts as modified exactly when a certificate was written.
        QCOMPARE(ca_is_modified(*doc_), replaced);
    }

    // A request that cannot be read is reported, and the wizard is not shown.
    void bad_request_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("line");
        QTest::newRow("signature of another key")
            << "badsig.req"
            << "Signature did not match the certificate request.";
        QTest::newRow("a certificate, no request") << "only-cert.req"
                                                   << "Error reading certificate request in";
        QTest::newRow("no such file") << "missing.req"
                                      << "Error reading certificate request in";
    }
    // The timer polls every 20 ms and rejects any modal widget that appears, so a wizard opened
    // for a bad request is recorded instead of blocking the test.
    void bad_request() {
        QFETCH(QString, file);
        QFETCH(QString, line);
        ScriptedPrompter p;
        p.open_file(kFixtures + file).error(kMsgCreateUserFile);
        bool wizard_shown = false;
        QTimer guard;
        connect(&guard, &QTimer::timeout, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                wizard_shown = true;
                qobject_cast<QDialog*>(modal)->reject();
            }
        });
        guard.start(20);
        certify_user_flow(host_.get(), *doc_);
        VERIFY_PROMPTS(p);
        QVERIFY(!wizard_shown);
        // The first error detail must carry both the specific reason and the general "problems
        // with certificate request" text.
        const QString detail = p.error_details.first();
        QVERIFY2(detail.contains(line), qPrintable(detail));
        QVERIFY2(detail.contains("problems with certificate request"), qPrintable(detail));
        QVERIFY(!ca_is_modified(*doc_));
    }

    void cancelled_file_dialog() {
        ScriptedPrompter p;
        // An empty path from the open-file prompt stands for a cancelled dialog; the flow ends
        // with no wizard shown and no change to the CA.
        p.open_file(QString());
        certify_user_flow(host_.get(), *doc_);
        VERIFY_PROMPTS(p);
        QVERIFY(!ca_is_modified(*doc_));
    }
};

QTEST_MAIN(TestCertify)
#include "tst_certify.moc"
