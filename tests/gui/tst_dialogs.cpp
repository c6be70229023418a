// The program's own dialogs driven as a person would: typed text, Enter, Escape, the
// close box and the buttons; the boxes they raise are answered by a ScriptedPrompter,
// or, for the desktop prompter, by a timer that works the real window.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

#include "dialogs/desktop_prompter.h"
#include "dialogs/error_dialog.h"
#include "dialogs/name_dialog.h"
#include "dialogs/password_dialogs.h"
#include "dialogs/view_dialog.h"
#include "forms/messages.h"
#include "gui/help_context.h"
#include "gui/placement.h"
#include "gui/prompter.h"
#include "store/error_sink.h"
#include "support/scripted_prompter.h"

namespace {
// The log lines a ScriptedPrompter writes for validation boxes of these messages.
QStringList validation_log(const QList<int>& ids) {
    // p.log is compared with the whole list, so a test also fails on an extra box or boxes in
    // another order.
    QStringList lines;
    for (int id : ids) lines << "ask:Error:" + catalogue_text(id);
    return lines;
}

// Types text key by key, as keyClicks does, also for letters outside ASCII.
void type_text(QWidget* widget, const QString& text) {
    // ASCII goes through keyClick with its Latin-1 character. Other characters are sent as a key
    // event with Key_unknown carrying the character as text, which a line edit inserts.
    for (const QChar c : text) {
        if (c.unicode() < 0x80)
            QTest::keyClick(widget, c.toLatin1());
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Runs f on the modal window the code under test opens next, then makes sure that
// window goes away, so a failed check cannot leave exec() waiting for ever.
void on_next_modal(std::function<void(QWidget*)> f) {
    // A zero timer fires at the first turn of an event loop, which is inside the exec() of the
    // dialog opened next. With no modal window up, f is never called.
    QTimer::singleShot(0, [f] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal) f(modal);
        // The window is closed only if it is still the one on top; one that f already closed or
        // replaced is left alone.
        if (QApplication::activeModalWidget() == modal && modal) modal->close();
    });
}

// Whatever is shown through the same dialog kind by name: the dialogs a test builds.
std::unique_ptr<QDialog> make_dialog(const QString& kind) {
    // Unknown kinds give nullptr. The error dialog gets a fixed message id and a one-line detail
    // ending in CR LF.
    if (kind == "error") return std::make_unique<ErrorDialog>(nullptr, kMsgReadFile, "x\r\n");
    if (kind == "password") return std::make_unique<EnterPasswordDialog>(nullptr);
    if (kind == "password2") return std::make_unique<NewPasswordDialog>(nullptr);
    if (kind == "newcert") return std::make_unique<NameDialog>(nullptr);
    if (kind == "view") return std::make_unique<ViewDialog>(nullptr, "x");
    return nullptr;
}
}  // namespace

class TestDialogs : public QObject {
    Q_OBJECT

  private slots:
    void init() { set_help_context(kNoHelpContext); }

    // shown is the detail after line ends are normalised, and lines is the document's block count.
    void error_dialog_texts_data() {
        QTest::addColumn<int>("message_id");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("headline");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("lines");
        // "one\r\ntwo\r\n" becomes "one\ntwo\n". The trailing break leaves an empty third block,
        // hence 3.
        QTest::newRow("CR LF lines") << kMsgReadFile << "one\r\ntwo\r\n"
                                     << "Unable to read file"
                                     << "one\ntwo\n"
                                     << 3;
        QTest::newRow("bare LF") << kMsgWriteFile << "one\ntwo"
                                 << "Unable to write file"
                                 << "one\ntwo" << 2;
        // A bare CR and the pair LF CR each become a single line break: "a\rb\n\rc" turns into
        // "a\nb\nc", three lines.
        QTest::newRow("bare CR and LF CR") << kMsgWriteFile << "a\rb\n\rc"
                                           << "Unable to write file"
                                           << "a\nb\nc" << 3;
        // An empty detail still has one empty block.
        QTest::newRow("empty detail") << kMsgGenerateKey << ""
                                      << "Unable to generate new key"
                                      << "" << 1;
        QTest::newRow("headline with a line break")
            << kMsgSaveChanges << "x"
            << "Configuration file has changed.\nSave changes before closing?"
            << "x" << 1;
        // An id with no catalogue text leaves the headline empty while the detail is still shown.
        QTest::newRow("id without a text") << 1 << "x"
                                           << ""
                                           << "x" << 1;
    }
    void error_dialog_texts() {
        QFETCH(int, message_id);
        QFETCH(QString, detail);
        ErrorDialog dialog(nullptr, message_id, detail);
        QCOMPARE(dialog.windowTitle(), QString("Telvo Error"));
        QTEST(dialog.findChild<QLabel*>("headline")->text(), "headline");
        auto* box = dialog.findChild<QPlainTextEdit*>("detail");
        QVERIFY(box->isReadOnly());
        // The detail box uses a fixed-pitch font.
        QVERIFY(QFontInfo(box->font()).fixedPitch());
        QTEST(box->toPlainText(), "shown");
        QTEST(box->document()->blockCount(), "lines");
    }

    // Each error dialog shows only its own failure: the first one took the sink's
    // lines and the library's queue with it.
    void errors_in_a_row() {
        // The desktop prompter makes error_dialog open a real ErrorDialog, which on_next_modal
        // then reads.
        set_prompter(&desktop_prompter());
        QStringList headlines, details;
        QList<int> contexts;
        auto read_and_ok = [&](QWidget* modal) {
            auto* dialog = qobject_cast<ErrorDialog*>(modal);
            if (!dialog) return;
            headlines << dialog->findChild<QLabel*>("headline")->text();
            details << dialog->findChild<QPlainTextEdit*>("detail")->toPlainText();
            contexts << help_context();
            // Return accepts the dialog and ends its exec().
            QTest::keyClick(dialog, Qt::Key_Return);
        };
        // The sink collects printf-style lines, and ERR_raise queues an OpenSSL PEM error. The
        // first dialog's detail holds both, with the library's reason text "no start line".
        ErrorSink sink;
        sink_print(&sink, "Unable to read secure config file %s\n", "a.ca");
        ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
        on_next_modal(read_and_ok);
        error_dialog(nullptr, kMsgReadFile, sink);
        // Only this line is expected in the second dialog's detail, which checks that the first
        // dialog emptied the sink and the OpenSSL error queue.
        sink_print(&sink, "unable to write %s\n", "b.ca");
        on_next_modal(read_and_ok);
        error_dialog(nullptr, kMsgWriteFile, sink);

        QCOMPARE(headlines, QStringList({"Unable to read file", "Unable to write file"}));
        QCOMPARE(details.size(), 2);
        QVERIFY(details[0].startsWith("Unable to read secure config file a.ca\n"));
        QVERIFY2(details[0].contains("no start line"), qPrintable(details[0]));
        QCOMPARE(details[1], QString("unable to write b.ca\n"));
        QCOMPARE(contexts, QList<int>({ErrorDialog::kHelpContext, ErrorDialog::kHelpContext}));
        QCOMPARE(help_context(), kNoHelpContext);
    }

    // context is each dialog kind's expected help topic number.
    void help_context_while_open_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("context");
        QTest::newRow("telvoerror") << "error" << 24310;
        QTest::newRow("password") << "password" << 24332;
        QTest::newRow("password2") << "password2" << 11;
        QTest::newRow("newcert") << "newcert" << 12;
        QTest::newRow("Toview") << "view" << 7;
    }
    void help_context_while_open() {
        QFETCH(QString, kind);
        set_help_context(4711);  // a highlighted menu item's id, say
        {
            // The topic is restored only when the dialog is destroyed at the closing brace, not
            // when it is closed, as the second check inside shows.
            std::unique_ptr<QDialog> dialog = make_dialog(kind);
            dialog->show();
            QTEST(help_context(), "context");
            dialog->close();
            QTEST(help_context(), "context");  // closed, but not gone yet
        }
        QCOMPARE(help_context(), 4711);
    }

    void enter_password_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QList<int>>("refusals");
        QTest::addColumn<QString>("accepted");
        // An empty password is refused as too short; one character is enough.
        QTest::newRow("empty") << "" << QList<int>{kMsgPasswordShort} << "";
        QTest::newRow("one character") << "x" << QList<int>{} << "x";
        QTest::newRow("blanks kept") << " a " << QList<int>{} << " a ";
        QTest::newRow("254 characters") << QString(254, 'p') << QList<int>{} << QString(254, 'p');
        // The field keeps at most 254 characters, so 300 typed become 254.
        QTest::newRow("300 typed, 254 kept")
            << QString(300, 'q') << QList<int>{} << QString(254, 'q');
    }
    void enter_password() {
        QFETCH(QString, typed);
        QFETCH(QList<int>, refusals);
        QFETCH(QString, accepted);
        ScriptedPrompter p;
        // One OK answer is scripted per expected refusal, in the order the boxes come.
        for (int id : refusals) p.answer(QMessageBox::Ok, catalogue_text(id));
        EnterPasswordDialog dialog(nullptr);
        dialog.show();
        // Waiting for the window to be active, not just exposed, is needed for the focus check
        // that follows.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        auto* field = dialog.findChild<QLineEdit*>("password");
        QCOMPARE(field->echoMode(), QLineEdit::Password);
        QCOMPARE(QApplication::focusWidget(), field);
        QTest::keyClicks(field, typed);
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(p.log, validation_log(refusals));
        VERIFY_PROMPTS(p);
        // A refused dialog stays open with the text as typed; an accepted one closes.
        QCOMPARE(dialog.isVisible(), !refusals.isEmpty());
        if (!refusals.isEmpty()) {
            QCOMPARE(field->text(), typed);  // stays as typed
            return;
        }
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // After acceptance the field is emptied, and the password is reachable only through
        // take_password.
        QVERIFY(field->text().isEmpty());
        std::string out = "left over";
        // take_password overwrites "left over". The second call yields nothing, so the password is
        // handed out once.
        dialog.take_password(out);
        QCOMPARE(QString::fromStdString(out), accepted);
        std::string again;
        dialog.take_password(again);
        QVERIFY(again.empty());
    }

    void new_password_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("repeated");
        QTest::addColumn<QList<int>>("refusals");
        QTest::newRow("empty") << ""
                               << "" << QList<int>{kMsgPasswordShort};
        // Seven characters are too short even when both entries match; eight is the shortest
        // accepted.
        QTest::newRow("7 twice") << "abcdefg"
                                 << "abcdefg" << QList<int>{kMsgPasswordShort};
        // Short and different gives two boxes, too short first, then mismatch.
        QTest::newRow("7 and different")
            << "abcdefg"
            << "abcdefh" << QList<int>{kMsgPasswordShort, kMsgPasswordMismatch};
        // The comparison is case-sensitive, and a repetition with extra characters counts as
        // different.
        QTest::newRow("case differs") << "Password"
                                      << "password" << QList<int>{kMsgPasswordMismatch};
        QTest::newRow("repetition longer") << "abcdefgh"
                                           << "abcdefghi" << QList<int>{kMsgPasswordMismatch};
        QTest::newRow("8 matching") << "abcdefgh"
                                    << "abcdefgh" << QList<int>{};
        QTest::newRow("254 matching") << QString(254, 'z') << QString(254, 'z') << QList<int>{};
    }
    void new_password() {
        QFETCH(QString, typed);
        QFETCH(QString, repeated);
        QFETCH(QList<int>, refusals);
        ScriptedPrompter p;
        for (int id : refusals) p.answer(QMessageBox::Ok, catalogue_text(id));
        NewPasswordDialog dialog(nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        auto* first = dialog.findChild<QLineEdit*>("password");
        auto* second = dialog.findChild<QLineEdit*>("passwordCheck");
        QCOMPARE(second->echoMode(), QLineEdit::Password);
        QTest::keyClicks(first, typed);
        // Tab must move focus from the first field to the check field.
        QTest::keyClick(first, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), second);
        QTest::keyClicks(second, repeated);
        QTest::keyClick(second, Qt::Key_Return);
        QCOMPARE(p.log, validation_log(refusals));
        VERIFY_PROMPTS(p);
        QCOMPARE(dialog.isVisible(), !refusals.isEmpty());
        if (!refusals.isEmpty()) {
            QCOMPARE(first->text(), typed);
            QCOMPARE(second->text(), repeated);
            return;
        }
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // On acceptance both fields are emptied.
        QVERIFY(first->text().isEmpty() && second->text().isEmpty());
        std::string out;
        dialog.take_password(out);
        QCOMPARE(QString::fromStdString(out), typed);
    }

    // Neither password dialog has a Cancel button; Escape and the close box cancel
    // without a check and leave nothing in the fields.
    void password_cancel_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("escape");
        QTest::newRow("password, Escape") << "password" << true;
        QTest::newRow("password, close box") << "password" << false;
        QTest::newRow("password2, Escape") << "password2" << true;
        QTest::newRow("password2, close box") << "password2" << false;
    }
    // Each dialog has exactly one push button, the default. The fields are filled with "abc"
    // before cancelling; afterwards they must be empty, the result Rejected, and no box raised.
    void password_cancel() {
        QFETCH(QString, kind);
        QFETCH(bool, escape);
        ScriptedPrompter p;
        std::unique_ptr<QDialog> dialog = make_dialog(kind);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        const QList<QPushButton*> buttons = dialog->findChildren<QPushButton*>();
        QCOMPARE(buttons.size(), 1);
        QVERIFY(buttons[0]->isDefault());
        const QList<QLineEdit*> fields = dialog->findChildren<QLineEdit*>();
        for (QLineEdit* field : fields) QTest::keyClicks(field, "abc");
        if (escape)
            QTest::keyClick(fields[0], Qt::Key_Escape);
        else
            dialog->close();
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        for (QLineEdit* field : fields) QVERIFY(field->text().isEmpty());
        VERIFY_PROMPTS(p);
    }

    void name_dialog_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QList<int>>("refusals");
        // Only letters, digits and underscores are accepted; blanks, hyphens and letters outside
        // ASCII are refused with kMsgNameChars, while an empty name has its own message.
        QTest::newRow("empty") << "" << QList<int>{kMsgNameEmpty};
        QTest::newRow("blank") << "root ca" << QList<int>{kMsgNameChars};
        QTest::newRow("only a blank") << " " << QList<int>{kMsgNameChars};
        QTest::newRow("hyphen") << "root-ca" << QList<int>{kMsgNameChars};
        QTest::newRow("non-ASCII letter") << QString::fromUtf8(
                                                 "Gr\xc3\xb6\xc3\x9f"
                                                 "e")
                                          << QList<int>{kMsgNameChars};
        // "certs", though made only of allowed characters, is still refused with kMsgNameChars.
        QTest::newRow("a section name") << "certs" << QList<int>{kMsgNameChars};
        // Names of only underscores or only digits are accepted.
        QTest::newRow("underscores only") << "___" << QList<int>{};
        QTest::newRow("digits only") << "0123456789" << QList<int>{};
        QTest::newRow("letters, digits, underscore") << "Root_CA_2" << QList<int>{};
    }
    void name_dialog() {
        QFETCH(QString, typed);
        QFETCH(QList<int>, refusals);
        ScriptedPrompter p;
        for (int id : refusals) p.answer(QMessageBox::Ok, catalogue_text(id));
        NameDialog dialog(nullptr);
        QCOMPARE(dialog.windowTitle(), QString("Name of the new CA certificate"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* field = dialog.findChild<QLineEdit*>("name");
        // type_text is used because one row holds letters outside ASCII, which keyClicks cannot
        // send.
        type_text(field, typed);
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(p.log, validation_log(refusals));
        VERIFY_PROMPTS(p);
        QCOMPARE(dialog.isVisible(), !refusals.isEmpty());
        // An accepted name is read back through name(); a refused one stays in the field as typed.
        if (refusals.isEmpty())
            QCOMPARE(QString::fromStdString(dialog.name()), typed);
        else
            QCOMPARE(field->text(), typed);
    }

    // Help reports NameDialog's topic and leaves the dialog open. Cancel then rejects without
    // checking the invalid "not a name".
    void name_dialog_buttons() {
        ScriptedPrompter p;
        int topic = 0;
        // The handler holds `topic` by reference and is cleared before the dialog's checks end the
        // test.
        set_context_help_handler([&topic](int id) { topic = id; });
        NameDialog dialog(nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* buttons = dialog.findChild<QDialogButtonBox*>();
        QTest::keyClicks(dialog.findChild<QLineEdit*>("name"), "not a name");
        QTest::mouseClick(buttons->button(QDialogButtonBox::Help), Qt::LeftButton);
        QCOMPARE(topic, NameDialog::kHelpContext);
        QVERIFY(dialog.isVisible());
        QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        set_context_help_handler(nullptr);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        VERIFY_PROMPTS(p);  // Cancel checks nothing
    }

    void view_dialog_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("lines");
        QTest::newRow("empty") << ""
                               << "" << 1;
        QTest::newRow("bare LF") << "Certificate:\n    Data:\n"
                                 << "Certificate:\n    Data:\n"
                                 << 3;
        QTest::newRow("CR LF") << "a\r\nb"
                               << "a\nb" << 2;
        // A trailing bare CR becomes a line break, leaving an empty third block.
        QTest::newRow("bare CR") << "a\rb\r"
                                 << "a\nb\n"
                                 << 3;
    }
    void view_dialog() {
        QFETCH(QString, text);
        ViewDialog dialog(nullptr, text);
        QCOMPARE(dialog.windowTitle(), QString("View"));
        auto* box = dialog.findChild<QPlainTextEdit*>("text");
        QVERIFY(box->isReadOnly());
        // No wrapping, so wide printout lines keep their columns.
        QCOMPARE(box->lineWrapMode(), QPlainTextEdit::NoWrap);
        QTEST(box->toPlainText(), "shown");
        QTEST(box->document()->blockCount(), "lines");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Room for a printout line of 80 columns.
        const int columns =
            box->viewport()->width() / QFontMetrics(box->font()).horizontalAdvance('M');
        QVERIFY2(columns >= 80, qPrintable(QString::number(columns)));
        // Return from the read-only text box closes the dialog with OK.
        QTest::keyClick(box, Qt::Key_Return);  // Enter from the text closes with OK
        QVERIFY(!dialog.isVisible());
    }

    // The desktop prompter's message boxes: no icon, the default given, and Escape or
    // the close box give the most cautious button offered.
    void desktop_ask_data() {
        // buttons is a QMessageBox button mask, and key is the key pressed on the box, with 0
        // meaning the close box.
        QTest::addColumn<int>("buttons");
        QTest::addColumn<int>("default_button");
        QTest::addColumn<int>("key");  // 0: the close box
        QTest::addColumn<int>("result");
        const int ync = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        const int yn = QMessageBox::Yes | QMessageBox::No;
        const int oc = QMessageBox::Ok | QMessageBox::Cancel;
        // Escape and the close box give Cancel when it is offered, whatever the default is.
        QTest::newRow("Yes No Cancel, Escape")
            << ync << int(QMessageBox::Yes) << int(Qt::Key_Escape) << int(QMessageBox::Cancel);
        QTest::newRow("Yes No Cancel, close box")
            << ync << int(QMessageBox::Yes) << 0 << int(QMessageBox::Cancel);
        QTest::newRow("Yes No Cancel, Enter")
            << ync << int(QMessageBox::Yes) << int(Qt::Key_Return) << int(QMessageBox::Yes);
        // Without Cancel, No is the cautious answer; with only OK, Escape gives OK.
        QTest::newRow("Yes No, Escape")
            << yn << int(QMessageBox::No) << int(Qt::Key_Escape) << int(QMessageBox::No);
        QTest::newRow("Yes No, close box")
            << yn << int(QMessageBox::No) << 0 << int(QMessageBox::No);
        QTest::newRow("Yes No, Enter on default No")
            << yn << int(QMessageBox::No) << int(Qt::Key_Return) << int(QMessageBox::No);
        QTest::newRow("OK Cancel, Escape")
            << oc << int(QMessageBox::Ok) << int(Qt::Key_Escape) << int(QMessageBox::Cancel);
        QTest::newRow("OK, Escape") << int(QMessageBox::Ok) << int(QMessageBox::Ok)
                                    << int(Qt::Key_Escape) << int(QMessageBox::Ok);
    }
    void desktop_ask() {
        QFETCH(int, buttons);
        QFETCH(int, default_button);
        QFETCH(int, key);
        set_prompter(&desktop_prompter());
        // Starts as Critical so a box that was never seen fails the NoIcon check.
        QMessageBox::Icon icon = QMessageBox::Critical;
        QAbstractButton* shown_default = nullptr;
        QAbstractButton* expected_default = nullptr;
        QString shown_text;
        on_next_modal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box) return;
            icon = box->icon();
            shown_text = box->text();
            shown_default = box->defaultButton();
            // The expected default is looked up on the same box, so the two pointers can be
            // compared directly.
            expected_default = box->button(QMessageBox::StandardButton(default_button));
            if (key) QTest::keyClick(box, Qt::Key(key));
            // else on_next_modal closes it
        });
        // The second string is the caption and the third the text; the check below confirms the
        // box shows the third.
        const auto result = prompter().ask(nullptr, "Are you sure?", "Do it?",
                                           QMessageBox::StandardButtons(buttons),
                                           QMessageBox::StandardButton(default_button));
        QTEST(int(result), "result");
        QCOMPARE(icon, QMessageBox::NoIcon);
        QCOMPARE(shown_text, QString("Do it?"));
        QVERIFY(shown_default && shown_default == expected_default);
    }

    // The view and error dialogs open wide enough for a long certificate or library
    // line; a line wider than the screen keeps the scroll bar, and the dialog a grip.
    void report_dialogs_fit_their_lines_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("fits");
        QTest::newRow("view, 90 columns") << "view" << 90 << true;
        QTest::newRow("error, 90 columns") << "error" << 90 << true;
        QTest::newRow("view, 400 columns") << "view" << 400 << false;
    }
    // A long line of `length` characters sits between two short lines, so the dialog's width is
    // set by that line alone.
    void report_dialogs_fit_their_lines() {
        QFETCH(QString, kind);
        QFETCH(int, length);
        QFETCH(bool, fits);
        // For length 90 this is 89 'x' and a 'y', 90 characters in all.
        const QString text = "short\n" + QString(length - 1, u'x') + "y\nshort\n";
        std::unique_ptr<QDialog> dialog;
        if (kind == "view")
            dialog = std::make_unique<ViewDialog>(nullptr, text);
        else
            dialog = std::make_unique<ErrorDialog>(nullptr, kMsgReadFile, text);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        auto* box = dialog->findChild<QPlainTextEdit*>();
        // A scroll bar maximum of 0 means the line fits with no horizontal scrolling.
        QCOMPARE(box->horizontalScrollBar()->maximum() == 0, fits);
        QVERIFY(dialog->isSizeGripEnabled());
        // However long the line, the dialog is no wider than the screen's available area.
        QVERIFY(dialog->width() <= dialog->screen()->availableGeometry().width());
    }

    // A box with a short text still shows its whole caption, and offers no minimise or
    // maximise button; the password dialog carries the program's icon.
    void small_box_shapes_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("message box") << "box";
        QTest::newRow("password") << "password";
        QTest::newRow("newcert") << "newcert";
    }
    // Each kind is opened through the desktop prompter, and its shape is read while it is modal.
    void small_box_shapes() {
        QFETCH(QString, kind);
        set_prompter(&desktop_prompter());
        int width = 0, needed = 0;
        Qt::WindowFlags flags;
        bool has_icon = false;
        on_next_modal([&](QWidget* modal) {
            width = modal->width();
            // caption_width gives the width the window needs for its caption, and the window must
            // be at least that wide.
            needed = caption_width(modal);
            flags = modal->windowFlags();
            auto* icon = modal->findChild<QLabel*>("icon");
            has_icon = icon && !icon->pixmap().isNull();
        });
        std::string out;
        if (kind == "box")
            prompter().ask(nullptr, "A caption much longer than its text", "x", QMessageBox::Ok,
                           QMessageBox::Ok);
        if (kind == "password") prompter().enter_password(nullptr, out);
        if (kind == "newcert") prompter().object_name(nullptr, out);
        QVERIFY2(width >= needed, qPrintable(QString("%1 < %2").arg(width).arg(needed)));
        QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        // Only the password dialog has an "icon" label carrying a pixmap.
        QCOMPARE(has_icon, kind == "password");
    }

    // The desktop prompter runs the program's dialogs and hands back what was typed.
    void desktop_dialogs_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accept");
        QTest::newRow("password") << "password"
                                  << "secret" << true;
        QTest::newRow("password cancelled") << "password"
                                            << "secret" << false;
        QTest::newRow("password2") << "password2"
                                   << "longer secret" << true;
        QTest::newRow("password2 cancelled") << "password2"
                                             << "longer secret" << false;
        QTest::newRow("newcert") << "newcert"
                                 << "Root_2" << true;
        QTest::newRow("newcert cancelled") << "newcert"
                                           << "Root_2" << false;
    }
    // The modal's object name must equal the kind, which proves the prompter opened the program's
    // own dialog. Return accepts and Escape cancels.
    void desktop_dialogs() {
        QFETCH(QString, kind);
        QFETCH(QString, typed);
        QFETCH(bool, accept);
        set_prompter(&desktop_prompter());
        QString shown;
        on_next_modal([&](QWidget* modal) {
            shown = modal->objectName();
            for (QLineEdit* field : modal->findChildren<QLineEdit*>())
                QTest::keyClicks(field, typed);
            QTest::keyClick(modal, accept ? Qt::Key_Return : Qt::Key_Escape);
        });
        // "stale" shows that acceptance overwrites the output.
        std::string out = "stale";
        bool ok = false;
        if (kind == "password") ok = prompter().enter_password(nullptr, out);
        if (kind == "password2") ok = prompter().new_password(nullptr, out);
        if (kind == "newcert") ok = prompter().object_name(nullptr, out);
        QCOMPARE(shown, kind);
        QCOMPARE(ok, accept);
        // A cancelled password dialog leaves the output empty; for newcert the output is not
        // checked on cancel.
        if (accept)
            QCOMPARE(QString::fromStdString(out), typed);
        else if (kind != "newcert")
            QVERIFY(out.empty());
    }

    // File dialogs start in the open CA's folder, then in the folder of the last choice.
    void file_dialogs_start_where_the_files_are() {
        // The file must exist, because the open dialog accepts only existing files.
        set_prompter(&desktop_prompter());
        QTemporaryDir ca_dir, other;
        QFile chosen(other.filePath("x.ca"));
        QVERIFY(chosen.open(QIODevice::WriteOnly));
        chosen.close();
        set_ca_folder(ca_dir.path());
        // The options are used below as caption, filter, default suffix "ca" and start name; here
        // the start name is left empty.
        const FileDialogOptions options{"Pick", "CA configuration files (*.ca)", "ca", {}};
        QStringList started;
        for (int i = 0; i < 2; ++i) {
            on_next_modal([&](QWidget* modal) {
                auto* dialog = qobject_cast<QFileDialog*>(modal);
                if (!dialog) return;
                started << dialog->directory().absolutePath();
                dialog->selectFile(chosen.fileName());
                // QFileDialog::accept is a slot, so it is called by name through invokeMethod.
                QMetaObject::invokeMethod(dialog, "accept");
            });
            // The first round starts in the CA folder, and choosing a file in `other` moves the
            // second round there.
            QCOMPARE(prompter().open_file_name(nullptr, options), chosen.fileName());
        }
        // Reset so the folder does not carry over into later tests.
        set_ca_folder({});
        QCOMPARE(started, QStringList({QDir(ca_dir.path()).absolutePath(),
                                       QDir(other.path()).absolutePath()}));
    }

    void desktop_file_dialogs_data() {
        QTest::addColumn<bool>("save");
        QTest::newRow("open") << false;
        QTest::newRow("save") << true;
    }
    void desktop_file_dialogs() {
        QFETCH(bool, save);
        set_prompter(&desktop_prompter());
        QTemporaryDir dir;
        QFile existing(dir.filePath("old.ca"));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.close();
        // The save case starts at "new", with no suffix; the open case starts at the existing
        // "old.ca".
        const FileDialogOptions options{"Pick", "CA configuration files (*.ca)", "ca",
                                        dir.filePath(save ? "new" : "old.ca")};
        QFileDialog::AcceptMode mode{};
        QFileDialog::FileMode file_mode{};
        QString suffix;
        bool confirms = false;
        on_next_modal([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            if (!dialog) return;
            mode = dialog->acceptMode();
            file_mode = dialog->fileMode();
            suffix = dialog->defaultSuffix();
            // The save dialog asks before overwriting, because DontConfirmOverwrite is not set.
            confirms = !dialog->testOption(QFileDialog::DontConfirmOverwrite);
            QMetaObject::invokeMethod(dialog, "accept");  // the start name as it stands
        });
        const QString path = save ? prompter().save_file_name(nullptr, options)
                                  : prompter().open_file_name(nullptr, options);
        QCOMPARE(mode, save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        QCOMPARE(file_mode, save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
        QCOMPARE(suffix, QString("ca"));
        if (save) QVERIFY(confirms);
        // Saving "new" comes back as "new.ca" through the default suffix.
        QCOMPARE(path, dir.filePath(save ? "new.ca" : "old.ca"));
    }
};

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
