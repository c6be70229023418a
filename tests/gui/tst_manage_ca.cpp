// Manage CA certificates: adding (PEM, DER, replacing a root of the same name),
// refused names and unreadable files, deleting, and the state the engine's block is
// left in. The name dialog's own check (a blank refused before the engine sees the
// name) is tested with the real dialog in tst_dialogs; here the prompter hands over
// what a person typed.
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include "ca/ca_document.h"
#include "dialogs/manage_ca_dialog.h"
#include "forms/messages.h"
#include "gui/help_context.h"
#include "store/conf.h"
#include "store/objects.h"
#include "support/scripted_prompter.h"

namespace {

const QString kFixtureRoot = QStringLiteral("Fixture Root");
const QString kOwnRoot = QStringLiteral("Test CA");

// Relies on compile-time string-literal concatenation with the KRANDLE_FIXTURES macro, so the
// fixture directory is fixed at build time rather than at run time.
QString fixture(const char* name) {
    return QStringLiteral(KRANDLE_FIXTURES "/certs/") + QLatin1String(name);
}

}  // namespace

class TestManageCa : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Rebuilt for every test function by init and dropped in cleanup, so no root added or deleted
    // in one test is seen by the next.
    std::unique_ptr<CaDocument> doc_;

    // Returns the config owned by doc_'s block, so the pointer is only usable between init and
    // cleanup.
    Configuration* conf() { return doc_->block().config.get(); }

    // The engine's -N and -I are left cleared after every action of the dialog.
    void verify_block_clean() {
        QVERIFY(!doc_->block().session.name);
        QVERIFY(!doc_->block().io_file);
    }

  private slots:
    void init() {
        set_help_context(kNoHelpContext);
        // Each test starts from a fresh CA whose own root is listed as "myself" and whose report
        // names kOwnRoot.
        doc_ = std::make_unique<CaDocument>();
        QVERIFY(
            ca_create(*doc_, "ca-password", "512", "/C=EE/O=Test Firm/CN=Test CA", "365", nullptr));
        // Clearing the flag after creation lets each test read ca_is_modified as the effect of the
        // dialog alone.
        doc_->block().modified = 0;
    }
    void cleanup() { doc_.reset(); }

    void opens_on_first_root_with_its_report() {
        ScriptedPrompter p;
        ManageCaDialog d(nullptr, *doc_);
        QCOMPARE(d.names(), QStringList{"myself"});
        QCOMPARE(d.selected_name(), QStringLiteral("myself"));
        QVERIFY(d.report().contains(kOwnRoot));
        // Opening the dialog switches the help context to the dialog's own one.
        QCOMPARE(help_context(), ManageCaDialog::kHelpContext);
        verify_block_clean();
        VERIFY_PROMPTS(p);
    }

    void add_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("report_of");

        // Each row adds one fixture root; names is the expected sorted list and report_of the
        // subject expected in the shown report.
        QTest::newRow("PEM file") << fixture("root.pem") << "partner"
                                  << QStringList{"myself", "partner"} << kFixtureRoot;
        // "Alpha_1" sorts ahead of "myself", so the new entry becomes index 0 while the selection
        // must still follow it.
        QTest::newRow("DER file") << fixture("root.der") << "Alpha_1"
                                  << QStringList{"Alpha_1", "myself"} << kFixtureRoot;
        // The list sorts without case, the selection follows the exact name.
        QTest::newRow("sorted without case")
            << fixture("root.pem") << "Zeta" << QStringList{"myself", "Zeta"} << kFixtureRoot;
        // Adding under an existing name keeps a single entry; since every row checks below that
        // kOwnRoot has left the report, this row proves the old root was overwritten.
        QTest::newRow("replaces the root of that name")
            << fixture("root.pem") << "myself" << QStringList{"myself"} << kFixtureRoot;
    }
    void add() {
        QFETCH(QString, file);
        QFETCH(QString, name);
        QFETCH(QStringList, names);
        QFETCH(QString, report_of);

        ScriptedPrompter p;
        ManageCaDialog d(nullptr, *doc_);
        p.open_file(file).name(name);
        // The add tests go through the button click; add_fails and add_cancelled call add_root
        // directly.
        QTest::mouseClick(d.findChild<QPushButton*>("add"), Qt::LeftButton);
        VERIFY_PROMPTS(p);

        QCOMPARE(d.names(), names);
        QCOMPARE(d.selected_name(), name);
        QVERIFY(d.report().contains(report_of));
        QVERIFY(!d.report().contains(kOwnRoot));
        QVERIFY(ca_is_modified(*doc_));
        // Exactly one file prompt is made, offering only .crt files and defaulting to that suffix.
        QCOMPARE(p.file_options.size(), 1);
        QCOMPARE(p.file_options[0].filter, QStringLiteral("Certificate files (*.crt)"));
        QCOMPARE(p.file_options[0].default_suffix, QStringLiteral("crt"));
        verify_block_clean();
    }

    void add_fails_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("detail");

        // Only the refused-name row checks the wording; the other rows pass an empty detail and so
        // only require that some detail was shown.
        QTest::newRow("name with a blank") << fixture("root.pem") << "root ca"
                                           << "illegal object name: \"root ca\"";
        QTest::newRow("not a certificate")
            << QStringLiteral(KRANDLE_FIXTURES "/README.md") << "readme"
            << "";
        // dir_ is an empty temporary directory and nothing creates gone.crt, so the open fails on
        // a missing file.
        QTest::newRow("file gone") << dir_.filePath("gone.crt") << "gone"
                                   << "";
    }
    void add_fails() {
        QFETCH(QString, file);
        QFETCH(QString, name);
        QFETCH(QString, detail);

        ScriptedPrompter p;
        ManageCaDialog d(nullptr, *doc_);
        p.open_file(file).name(name).error(kMsgReadFile);
        d.add_root();
        VERIFY_PROMPTS(p);

        // With an empty detail, contains() is true for any text, which is why the next check is
        // needed.
        QVERIFY2(p.error_details[0].contains(detail), qPrintable(p.error_details[0]));
        QVERIFY(!p.error_details[0].isEmpty());
        // After a failure the list, selection and report are those of the freshly created CA.
        QCOMPARE(d.names(), QStringList{"myself"});
        QCOMPARE(d.selected_name(), QStringLiteral("myself"));
        QVERIFY(d.report().contains(kOwnRoot));
        verify_block_clean();
        // Nothing was stored, so nothing new needs saving.
        QVERIFY(!ca_is_modified(*doc_));
    }

    void add_cancelled_data() {
        QTest::addColumn<bool>("at_file");
        QTest::newRow("file dialog") << true;
        QTest::newRow("name dialog") << false;
    }
    void add_cancelled() {
        QFETCH(bool, at_file);
        ScriptedPrompter p;
        ManageCaDialog d(nullptr, *doc_);
        if (at_file) {
            p.open_file(QString());
        } else {
            // The file is chosen, then the name prompt returns an empty name with false, so the
            // add stops before anything is stored.
            p.open_file(fixture("root.pem")).name(QString(), false);
        }
        d.add_root();
        VERIFY_PROMPTS(p);
        QCOMPARE(d.names(), QStringList{"myself"});
        QVERIFY(!ca_is_modified(*doc_));
    }

    void delete_root_data() {
        QTest::addColumn<QString>("select");
        QTest::addColumn<QMessageBox::StandardButton>("answer");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("modified");

        // Every row first adds "partner" from root.pem, giving two roots before the delete.
        QTest::newRow("yes") << "partner" << QMessageBox::Yes << QStringList{"myself"} << true;
        QTest::newRow("no") << "partner" << QMessageBox::No << QStringList{"myself", "partner"}
                            << false;
        QTest::newRow("first of two")
            << "myself" << QMessageBox::Yes << QStringList{"partner"} << true;
    }
    void delete_root() {
        QFETCH(QString, select);
        QFETCH(QMessageBox::StandardButton, answer);
        QFETCH(QStringList, names);
        QFETCH(bool, modified);

        ScriptedPrompter p;
        ManageCaDialog d(nullptr, *doc_);
        p.open_file(fixture("root.pem")).name("partner");
        d.add_root();
        // Resetting the flag after the add means the modified column reflects only the delete.
        doc_->block().modified = 0;

        auto* roots = d.findChild<QComboBox*>("roots");
        roots->setCurrentIndex(roots->findText(select));
        p.answer(answer, catalogue_text(kMsgDeleteCaCert));
        QTest::mouseClick(d.findChild<QPushButton*>("delete"), Qt::LeftButton);
        VERIFY_PROMPTS(p);
        // The delete confirmation has No as its default button.
        QCOMPARE(p.last_default, QMessageBox::No);

        QCOMPARE(d.names(), names);
        // After a delete the first entry is shown; after No the selection stays.
        QCOMPARE(d.selected_name(), modified ? names.first() : select);
        // The report follows whichever entry is selected after the action.
        QVERIFY(d.report().contains(d.selected_name() == "myself" ? kOwnRoot : kFixtureRoot));
        QCOMPARE(ca_is_modified(*doc_), modified);
        verify_block_clean();
    }

    // Deleting the only root leaves no selection, an empty report, a disabled delete button and no
    // "roots" objects in the configuration.
    void delete_the_last_root() {
        ScriptedPrompter p;
        ManageCaDialog d(nullptr, *doc_);
        p.answer(QMessageBox::Yes);
        d.delete_root();
        VERIFY_PROMPTS(p);
        QVERIFY(d.names().isEmpty());
        QVERIFY(d.selected_name().isEmpty());
        QVERIFY(d.report().isEmpty());
        QVERIFY(!d.findChild<QPushButton*>("delete")->isEnabled());
        QVERIFY(object_names(conf(), "roots").empty());
        QVERIFY(ca_is_modified(*doc_));
    }

    void root_that_does_not_decode() {
        // The stored value under "roots" is not a certificate, and the test requires PUT_STRING to
        // return 0 when writing it. "broken" sorts ahead of "myself", so it is the entry shown
        // first.
        QCOMPARE(PUT_STRING(conf(), "roots", "broken", "0badc0de"), 0);
        ScriptedPrompter p;
        // The first entry is shown as the dialog is set up.
        p.error(kMsgDisplayObject);
        ManageCaDialog d(nullptr, *doc_);
        VERIFY_PROMPTS(p);
        QCOMPARE(d.selected_name(), QStringLiteral("broken"));
        // When the shown root cannot be displayed, the report stays empty rather than keeping
        // stale text.
        QVERIFY(d.report().isEmpty());

        // Index 1 is "myself"; switching to it shows the own root again, so one bad entry does not
        // block the others.
        d.findChild<QComboBox*>("roots")->setCurrentIndex(1);
        QVERIFY(d.report().contains(kOwnRoot));
        verify_block_clean();
    }

    void help_context_returns_when_closed() {
        // Whatever help context was set before the dialog opened comes back once the dialog is
        // destroyed at the end of the inner block.
        set_help_context(24310);
        {
            ManageCaDialog d(nullptr, *doc_);
            QCOMPARE(help_context(), 12);
        }
        QCOMPARE(help_context(), 24310);
    }
};

QTEST_MAIN(TestManageCa)
#include "tst_manage_ca.moc"
