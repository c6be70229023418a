// The file page in both of its modes.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "app/prompter.h"
#include "dialogs/saveas_page.h"
#include "forms/messages.h"
#include "support/scripted_prompter.h"

Q_DECLARE_METATYPE(SaveasMode)

namespace {

QString box(int message_id) { return "ask:Error:" + catalogue_text(message_id); }

}  // namespace

class TestNewUser : public QObject {
    Q_OBJECT

  private slots:
    void saveas_modes_data() {
        QTest::addColumn<SaveasMode>("mode");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("configuration")
            << SaveasMode::kConfiguration << "Save Telvo configuration"
            << "Enter name of the new Telvo configuation file. \nThe file should have extension .TELVO"
            << "Save Telvo configuration to..." << "Telvo configuration files (*.telvo)" << "telvo";
        QTest::newRow("certificate")
            << SaveasMode::kCertificate << "Save Certificate"
            << "Enter name of the new certificate file. \nThe file should have extension .CRT"
            << "Save certificate to..." << "Certificate files (*.crt)" << "crt";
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
        page.outputFile = "start/name";
        page.show();
        QCOMPARE(page.title(), title);
        QCOMPARE(page.findChild<QLabel*>("hint")->text(), hint);
        QCOMPARE(page.findChild<QGroupBox*>()->title(), group);
        auto* edit = page.findChild<QLineEdit*>("outputFile");
        QCOMPARE(edit->text(), QString("start/name"));
        QCOMPARE(edit->maxLength(), 254);

        ScriptedPrompter p;
        p.save_file("/chosen/file." + suffix).save_file("");
        auto* browse = page.findChild<QPushButton*>("browse");
        QTest::mouseClick(browse, Qt::LeftButton);
        QCOMPARE(edit->text(), "/chosen/file." + suffix);
        QTest::mouseClick(browse, Qt::LeftButton);
        QCOMPARE(edit->text(), "/chosen/file." + suffix);
        VERIFY_PROMPTS(p);
        QCOMPARE(p.file_specs.size(), 2);
        QCOMPARE(p.file_specs[0].filter, filter);
        QCOMPARE(p.file_specs[0].default_suffix, suffix);
        QCOMPARE(p.file_specs[0].start_name, QString("start/name"));
        QCOMPARE(p.file_specs[1].start_name, "/chosen/file." + suffix);
        // Browse only changes the edit; the field follows at the check.
        QCOMPARE(page.outputFile, std::string("start/name"));
    }

    void saveas_check_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("passes");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("blank is a name") << " " << true;
        // No extension is added and the path is not tested.
        QTest::newRow("no extension") << "user" << true;
        QTest::newRow("other extension") << "dir/user.txt" << true;
    }

    void saveas_check() {
        QFETCH(QString, typed);
        QFETCH(bool, passes);
        ScriptedPrompter p;
        if (!passes) p.answer(QMessageBox::Ok, "Output file name cannot be empty");
        SaveasPage page(SaveasMode::kConfiguration);
        page.outputFile = "old";
        page.show();
        page.findChild<QLineEdit*>("outputFile")->setText(typed);
        QCOMPARE(page.apply(), passes);
        VERIFY_PROMPTS(p);
        QCOMPARE(page.outputFile, typed.toStdString());
        if (!passes) QVERIFY(p.log.last().startsWith(box(kMsgOutputFileEmpty)));
    }
};

QTEST_MAIN(TestNewUser)
#include "tst_new_user.moc"
