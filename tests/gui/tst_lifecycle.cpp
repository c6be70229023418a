// A certificate's later life in the desktop program: renew and revoke from the list's
// context menu, the revocation list, and the signing digest of a new CA.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>
#include <memory>

#include "app/cert_list_model.h"
#include "app/cert_list_view.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "ca/ca_document.h"
#include "ca/crl.h"
#include "ca/database.h"
#include "ca/record_marks.h"
#include "ca/renew.h"
#include "ca/revoke.h"
#include "ca/sign_digest.h"
#include "dialogs/create_ca_wizard.h"
#include "dialogs/lifecycle_dialogs.h"
#include "dialogs/renew_wizard.h"
#include "store/objects.h"
#include "store/secure_file.h"
#include "support/driving.h"
#include "support/scripted_prompter.h"
#include "support/shell_ca.h"

namespace {

// Walks the shown rows for the one whose serial matches and returns that row's status-column text.
// A serial not among the shown rows gives the "(not shown)" text, so a failed comparison prints
// something readable.
QString status_of(MainWindow& w, int32_t serial) {
    CertListModel* model = w.list()->model();
    for (int r = 0; r < model->shown(); ++r)
        if (model->serial_at(r) == serial)
            return model->data(model->index(r, CertListModel::kStatusColumn)).toString();
    return QStringLiteral("(not shown)");
}

// Selects these shown rows, as Ctrl+clicks would.
void select_rows(MainWindow& w, const QList<int>& rows) {
    // Clearing first makes the given rows the whole selection; without it, an earlier select_rows
    // call in the same test would add to this one (the revoke test selects {0, 2} and then {0}).
    QTreeView* tree = w.list()->tree();
    tree->clearSelection();
    for (int r : rows)
        tree->selectionModel()->select(w.list()->model()->index(r, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// Rows are counted as the list shows them, so after a renewal the new certificate at row 0 pushes
// every older row down by one.
int32_t serial_at(MainWindow& w, int row) {
    return w.list()->model()->serial_at(row);
}

// Opens the list's context menu over the first selected row; the item of command id.
QAction* context_item(MainWindow& w, int id) {
    // The event carries the centre of the first selected row's rectangle in viewport coordinates,
    // plus the same point mapped to global. The list then pops up its menu, which is picked up as
    // the active popup widget.
    QTreeView* tree = w.list()->tree();
    const QModelIndex first = tree->selectionModel()->selectedRows().value(0);
    const QPoint at = tree->visualRect(first).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
    QApplication::sendEvent(tree->viewport(), &event);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return nullptr;
    QAction* found = nullptr;
    // Items are matched by the command id kept in each action's data; if two items carried the
    // same id, the later one would be returned.
    for (QAction* a : menu->actions())
        if (a->data().toInt() == id) found = a;
    // Hiding the popup keeps it from staying active and catching the test's later input; hiding
    // does not delete it, so the returned action still belongs to a live menu.
    menu->hide();
    return found;
}

// Runs the openssl command-line tool and returns its standard output. Failing to finish within 60
// s or exiting non-zero both give an empty array, so the callers' contains() checks fail and print
// the empty text.
QByteArray openssl(const QStringList& arguments) {
    QProcess p;
    p.start(QStringLiteral("openssl"), arguments);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
    return p.readAllStandardOutput();
}

}  // namespace

// Each test builds its own window and temporary CA, and the cleanup slot tears them down again, so
// no state passes from one test to the next.
class TestLifecycle : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir_;
    // Declared after dir_, so even without cleanup the window would be destroyed before the
    // temporary directory that holds its CA files.
    std::unique_ptr<MainWindow> w_;
    QString ca_path_;

    // A window with a fresh CA of three users open: rows 0, 1, 2 are User 3, 2, 1.
    void open_window() {
        // A new directory for every test, so each CA, its database and its settings file start
        // fresh.
        dir_ = std::make_unique<QTemporaryDir>();
        set_settings_file(dir_->filePath(QStringLiteral("settings.ini")));
        // Three users are issued, and the list shows the newest first, which is why row 0 is User
        // 3.
        ca_path_ = shell_ca(*dir_, 3);
        w_ = std::make_unique<MainWindow>();
        w_->resize(760, 480);
        w_->show();
        // Waiting for exposure gives the tree a real layout, which context_item needs for
        // visualRect to point at the row.
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
        // Only the password prompt is scripted; any other question or error while opening makes
        // VERIFY_PROMPTS fail. A failing check in this helper returns only from the helper, and
        // the calling test goes on after it.
        ScriptedPrompter p;
        p.password(kShellCaPassword);
        w_->open_by_name(ca_path_);
        VERIFY_PROMPTS(p);
        QCOMPARE(w_->list()->model()->shown(), 3);
    }

  private slots:
    // Qt Test calls this after every test function, including new_ca_signing_digest, which fills
    // dir_ and w_ itself. The document is discarded while the window still owns it; then the
    // window goes, and only after it the directory.
    void cleanup() {
        if (w_) ca_discard(w_->document());
        w_.reset();
        dir_.reset();
    }

    void revoke_several_from_the_context_menu_data() {
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("Yes revokes both") << true;
        QTest::newRow("No revokes nothing") << false;
    }
    void revoke_several_from_the_context_menu() {
        QFETCH(bool, confirmed);
        open_window();
        // Rows 2, 1, 0 hold Users 1, 2, 3, so first is User 1, second is User 2 and third is User
        // 3.
        const int32_t first = serial_at(*w_, 2), second = serial_at(*w_, 1),
                      third = serial_at(*w_, 0);
        // Rows 0 and 2 are User 3 and User 1. User 2 stays unselected so the test can check that
        // it is left untouched.
        select_rows(*w_, {0, 2});
        // Enable states are worked out only when update_actions runs, so reading isEnabled without
        // this call would see stale values.
        w_->update_actions();
        QAction* revoke = context_item(*w_, cmd::kRevoke);
        QVERIFY(revoke && revoke->isEnabled());
        // Renewing is for one row only.
        QVERIFY(!w_->action(cmd::kRenew)->isEnabled());

        ScriptedPrompter p;
        // The confirmation names the count of rows selected, here 2. It is answered after the
        // RevokeDialog, which when_modal drives, has been accepted.
        p.answer(confirmed ? QMessageBox::Yes : QMessageBox::No, "Revoke these 2 certificates");
        QString names;
        when_modal([&](QWidget* modal) {
            auto* dialog = qobject_cast<RevokeDialog*>(modal);
            QVERIFY(dialog);
            names = dialog->findChild<QPlainTextEdit*>("revokedNames")->toPlainText();
            // The combo offers six reasons, and the enum value is used directly as the index, so
            // the combo's order has to follow RevokeReason's order.
            QCOMPARE(dialog->reason_combo()->count(), 6);
            dialog->reason_combo()->setCurrentIndex(int(RevokeReason::kKeyCompromise));
            QCOMPARE(dialog->reason_combo()->currentText(), QString("Key compromised"));
            QTest::mouseClick(dialog->findChild<QAbstractButton*>("revokeButton"), Qt::LeftButton);
        });
        revoke->trigger();
        VERIFY_PROMPTS(p);
        // Names appear in shown-row order, each as the serial, two spaces, then the subject.
        QCOMPARE(names, QString("%1  /C=EE/CN=User 3\n%2  /C=EE/CN=User 1").arg(third).arg(first));
        // "expires in 30 days" is the status the test CA gives every certificate that has not been
        // revoked, so a No answer must leave all three rows showing it.
        const QString expected = confirmed ? "revoked" : "expires in 30 days";
        QCOMPARE(status_of(*w_, third), expected);
        QCOMPARE(status_of(*w_, second), QString("expires in 30 days"));
        QCOMPARE(status_of(*w_, first), expected);
        // The database record is read directly rather than the list, which checks that the
        // revocation and its reason were stored.
        const RecordMarks marks = record_marks(*db_get(w_->document().database(), first));
        QCOMPARE(marks.revoked(), confirmed);
        if (confirmed) QCOMPARE(marks.reason, RevokeReason::kKeyCompromise);

        // A revoked row cannot be renewed; revoking it again says why it failed.
        select_rows(*w_, {0});
        w_->update_actions();
        QCOMPARE(w_->action(cmd::kRenew)->isEnabled(), !confirmed);
        if (!confirmed) return;
        ScriptedPrompter again;
        // The second attempt answers Yes to the question and accepts the dialog unchanged. It must
        // then end in an error under kRevokeHeadline whose details name User 3's serial, because
        // row 0 is User 3 again.
        again.answer(QMessageBox::Yes).error_headline(QString::fromStdString(kRevokeHeadline));
        when_modal([](QWidget* modal) { qobject_cast<QDialog*>(modal)->accept(); });
        w_->action(cmd::kRevoke)->trigger();
        VERIFY_PROMPTS(again);
        QVERIFY2(again.error_details.value(0).contains(
                     QString("certificate %1 is already revoked").arg(third)),
                 qPrintable(again.error_details.value(0)));
    }

    void renew_into_a_crt_from_the_context_menu() {
        open_window();
        // Row 1 is User 2.
        const int32_t old = serial_at(*w_, 1);
        select_rows(*w_, {1});
        w_->update_actions();
        QAction* renew = context_item(*w_, cmd::kRenew);
        QVERIFY(renew && renew->isEnabled());
        const QString crt = dir_->filePath("renewed.crt");
        ScriptedPrompter p;
        when_modal([&](QWidget* modal) {
            auto* w = qobject_cast<RenewWizard*>(modal);
            QVERIFY(w);
            QCOMPARE(edit(*w, "validity")->text(), QString("365"));  // the CA's default
            type(*w, "validity", "0");
            // A validity of 0 is rejected with a message the prompter answers with Ok, and the
            // wizard stays on the validity page.
            press(*w, QWizard::NextButton);  // refused, stays
            QCOMPARE(w->currentId(), int(RenewWizard::kValidityId));
            type(*w, "validity", "90");
            press(*w, QWizard::NextButton);
            w->findChild<QRadioButton*>("crtChoice")->click();
            press(*w, QWizard::FinishButton);  // no file named yet: refused
            QCOMPARE(w->currentId(), int(RenewWizard::kTargetId));
            type(*w, "crtPath", crt);
            press(*w, QWizard::FinishButton);
        });
        // Answers are consumed in the order the messages appear: the validity refusal first, then
        // the missing output file name.
        p.answer(QMessageBox::Ok, "validity").answer(QMessageBox::Ok, "Output file name");
        renew->trigger();
        VERIFY_PROMPTS(p);
        QCOMPARE(w_->list()->model()->shown(), 4);
        const int32_t renewed = serial_at(*w_, 0);  // the new one, at the top
        // The new serial is higher than that of User 3, which had been the newest until now.
        QVERIFY(renewed > serial_at(*w_, 1));
        QCOMPARE(status_of(*w_, old), QString("superseded"));
        QCOMPARE(status_of(*w_, renewed), QString("valid"));
        const QByteArray text = openssl({"x509", "-in", crt, "-noout", "-serial", "-subject"});
        // openssl prints the serial in hex with at least two digits. For example, serial 4 gives
        // "serial=04" and 10 gives "serial=0A"; both sides are upper-cased before comparing.
        const QByteArray serial_line =
            QString("serial=%1").arg(renewed, 2, 16, QChar('0')).toUpper().toLatin1();
        // "CN = User 2" is openssl's default subject layout, with spaces around the equals sign.
        QVERIFY2(text.toUpper().contains(serial_line) && text.contains("CN = User 2"), text.data());
        // After the renewal the rows are 0 new, 1 User 3, 2 User 2's old certificate, 3 User 1.
        select_rows(*w_, {3});  // User 1: still renewable
        w_->update_actions();
        QVERIFY(w_->action(cmd::kRenew)->isEnabled());
        select_rows(*w_, {2});  // User 2's old one
        w_->update_actions();
        QVERIFY(!w_->action(cmd::kRenew)->isEnabled());
    }

    void renew_a_telvo_file_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("new_key");
        // Only row 2 is the certificate held in the user file, so the row-1 case must be refused.
        QTest::addColumn<int>("row");          // the row renewed: 2 is User 1's, whose file it is
        QTest::addColumn<QString>("refusal");  // empty: renewed
        QTest::newRow("same key") << "user-password" << false << 2 << "";
        QTest::newRow("new key, made aside") << "user-password" << true << 2 << "";
        QTest::newRow("wrong password: no key made, nothing changes")
            << "not-it" << true << 2 << "unable to read configuration file";
        QTest::newRow("another user's file")
            << "user-password" << false << 1 << "holds certificate";
    }
    void renew_a_telvo_file() {
        QFETCH(QString, password);
        QFETCH(bool, new_key);
        QFETCH(int, row);
        QFETCH(QString, refusal);
        open_window();
        const QString telvo = dir_->filePath("user1.telvo");
        const int32_t old = serial_at(*w_, 2);
        // The file is read before the run so its key can be compared with the one held afterwards.
        ConfigPtr before =
            secure_config_read(telvo.toStdString(), "user-password", "des3", "md5", nullptr);
        QVERIFY(before);
        select_rows(*w_, {row});
        QAction* renew = context_item(*w_, cmd::kRenew);
        QVERIFY(renew);
        const bool right = refusal.isEmpty();
        ScriptedPrompter p;
        // A refusal must appear as one error under kRenewHeadline; the renewals that succeed
        // expect no prompt at all.
        if (!right) p.error_headline(QString::fromStdString(kRenewHeadline));
        when_modal([&](QWidget* modal) {
            auto* w = qobject_cast<RenewWizard*>(modal);
            QVERIFY(w);
            // The validity page is passed with its default, and the user-file target must then be
            // the one already chosen.
            press(*w, QWizard::NextButton);
            QVERIFY(w->findChild<QRadioButton*>("telvoChoice")->isChecked());
            type(*w, "telvoPath", telvo);
            type(*w, "userPassword", password);
            if (new_key) {
                w->findChild<QCheckBox*>("newKey")->setChecked(true);
                type(*w, "keyLength", "512");
            }
            press(*w, QWizard::FinishButton);
        });
        renew->trigger();
        VERIFY_PROMPTS(p);
        // The file is read again with the right password in every case, which proves that a
        // refused renewal, even one with a wrong password typed, leaves it readable and unchanged.
        ConfigPtr after =
            secure_config_read(telvo.toStdString(), "user-password", "des3", "md5", nullptr);
        QVERIFY(after);
        ossl::X509Ptr cert = cert_get(after.get(), "certificate");
        const long held = ASN1_INTEGER_get(X509_get0_serialNumber(cert.get()));
        // On success the file holds the serial of the new top row. On a refusal it still holds
        // User 1's old serial.
        QCOMPARE(held, long(right ? serial_at(*w_, 0) : old));
        // The key changes only when a new key was asked for and the renewal went through; "same
        // key" keeps it, and so does every refusal.
        QCOMPARE(QString(key_text(after.get(), "key")) != key_text(before.get(), "key"),
                 new_key && right);
        QCOMPARE(status_of(*w_, old), right ? QString("superseded") : "expires in 30 days");
        QCOMPARE(w_->list()->model()->shown(), right ? 4 : 3);
        if (!right)
            QVERIFY2(p.error_details.value(0).contains(refusal),
                     qPrintable(p.error_details.value(0)));
    }

    void export_revocation_list() {
        open_window();
        const int32_t revoked = serial_at(*w_, 1);
        // The revocation is done directly through the document API, so the test starts from a
        // revoked entry without driving the dialog.
        QVERIFY(cert_revoke(w_->document(), {revoked}, RevokeReason::kCessationOfOperation));
        // Revoking leaves the CA document unmodified; only the export below changes that.
        QVERIFY(!ca_is_modified(w_->document()));
        const QString out = dir_->filePath("ca.crl");
        ScriptedPrompter p;
        p.save_file(out);
        when_modal([](QWidget* modal) {
            auto* dialog = qobject_cast<CrlDialog*>(modal);
            QVERIFY(dialog);
            QCOMPARE(dialog->digest(), SignDigest::kSha256);  // the default
            // Index 1 of the format combo is DER, and the openssl call below reads the file with
            // -inform DER.
            dialog->format_combo()->setCurrentIndex(1);       // DER
            dialog->days_box()->setValue(7);
            dialog->accept();
        });
        w_->update_actions();
        w_->action(cmd::kExportCrl)->trigger();
        VERIFY_PROMPTS(p);
        const QByteArray text = openssl({"crl", "-inform", "DER", "-in", out, "-noout", "-text"});
        const QByteArray entry =
            QString("Serial Number: %1").arg(revoked, 2, 16, QChar('0')).toUpper().toLatin1();
        QVERIFY2(text.toUpper().contains(entry.toUpper()) &&
                     text.contains("Cessation Of Operation") &&
                     text.contains("sha256WithRSAEncryption"),
                 text.data());
        QVERIFY(ca_is_modified(w_->document()));  // its number advanced
    }

    void new_ca_signing_digest_data() {
        // With -1 the combo keeps whatever the wizard offers; otherwise the index given is
        // selected.
        QTest::addColumn<int>("choice");  // -1: left as offered
        QTest::addColumn<QString>("digest");
        QTest::newRow("offered: MD5") << -1 << "md5";
        QTest::newRow("SHA-256 chosen") << 1 << "sha256";
    }
    void new_ca_signing_digest() {
        QFETCH(int, choice);
        QFETCH(QString, digest);
        // No CA is opened and the window is never shown; the New command alone drives the wizard.
        dir_ = std::make_unique<QTemporaryDir>();
        set_settings_file(dir_->filePath("settings.ini"));
        w_ = std::make_unique<MainWindow>();
        ScriptedPrompter p;
        when_modal([&](QWidget* modal) {
            auto* w = qobject_cast<CreateCaWizard*>(modal);
            QVERIFY(w);
            // Each entry is "field=value" for type_all, one list per wizard page and in page
            // order.
            const QStringList pages[] = {{"keyLength=512"},
                                         {"password=secret12", "passwordCheck=secret12"},
                                         {"country=EE", "common=Name"},
                                         {"validity=365"}};
            for (const QStringList& typed : pages) {
                type_all(*w, typed);
                // Only the validity page has the digest combo and the Finish button; every earlier
                // page is left with Next.
                if (w->currentId() == CreateCaWizard::kCertvalidityId) {
                    QCOMPARE(w->digest_combo()->currentText(), QString("MD5"));
                    if (choice >= 0) w->digest_combo()->setCurrentIndex(choice);
                    press(*w, QWizard::FinishButton);
                } else {
                    press(*w, QWizard::NextButton);
                }
            }
        });
        w_->action(cmd::kNew)->trigger();
        VERIFY_PROMPTS(p);
        QVERIFY(ca_is_open(w_->document()));
        // The digest is read back from the new CA's configuration; an empty optional means none
        // was recorded.
        const std::optional<SignDigest> made = ca_sign_digest(*w_->document().block().config);
        QVERIFY(made);
        QCOMPARE(QString(sign_digest_name(*made)), digest);
    }
};

QTEST_MAIN(TestLifecycle)
#include "tst_lifecycle.moc"
