// The cipher list picker through its list and buttons, alone and from the session
// editor's "..." button.
#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "dialogs/cipher_picker.h"
#include "dialogs/session_editor.h"
#include "forms/cipher_list.h"
#include "forms/session_form.h"
#include "gui/help_context.h"

namespace {

// Collects the indices of the selected items, walking from row 0 upwards, so the list is always in
// ascending row order and is empty when nothing is selected. The "selected" column of pick_data is
// written in that same order.
QList<int> selected_rows(const QListWidget* list) {
    QList<int> rows;
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->isSelected()) rows << i;
    }
    return rows;
}

// Clicks the centre of the row's own rectangle on the viewport. The click therefore goes through
// the list's selection handling as a person's would, which is what lets the pick rows show that a
// click toggles one row and leaves the other selected rows alone. The row needs a laid-out
// rectangle, so the list must be shown first.
void click_row(QListWidget* list, int row) {
    const QRect rect = list->visualItemRect(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
}

// Uses a real mouse click on the first button box's button, so the press runs through the same
// signal path as a person's click.
void press(QDialog* d, QDialogButtonBox::StandardButton which) {
    QTest::mouseClick(d->findChild<QDialogButtonBox*>()->button(which), Qt::LeftButton);
}

// Calls click() directly rather than sending a mouse event, so it works on dialogs that were never
// shown, as in help_buttons.
void help(QDialog* d) {
    d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Help)->click();
}

}  // namespace

class TestCipherPicker : public QObject {
    Q_OBJECT

  private slots:
    // Runs before each test function and each data row, so a help topic left by one test cannot
    // satisfy the help_context() checks of the next.
    void init() { set_help_context(kNoHelpContext); }

    // Each row reads as the cipher name followed by its label in parentheses. Only constructing
    // the dialog, without showing it, is enough to make its topic the current help context.
    void rows_show_name_and_label() {
        CipherPickerDialog d("", nullptr);
        auto* list = d.findChild<QListWidget*>("cipherList");
        QVERIFY(list);
        QCOMPARE(list->count(), static_cast<int>(kCipherRows));
        QCOMPARE(list->item(0)->text(), "EDH-RSA-DES-CBC3-SHA (SSLv3)");
        QCOMPARE(list->item(6)->text(), "RC4-MD5 (SSLv23)");
        QCOMPARE(list->item(15)->text(), "EXP-RC2-CBC-MD5 (SSLv23)");
        QCOMPARE(help_context(), CipherPickerDialog::kHelpContext);
    }

    // Help asks for the topic of the dialog on top, and the previous topic returns
    // when that dialog goes.
    void help_buttons() {
        // Starts at kNoHelpContext so that a handler that never fired fails the first comparison.
        int shown = kNoHelpContext;
        // The handler holds `shown` by reference; it is cleared at the end, before `shown` leaves
        // scope.
        set_context_help_handler([&](int topic) { shown = topic; });
        {
            SessionEditorDialog editor(session_form_fill(nullptr, {}), nullptr);
            help(&editor);
            QCOMPARE(shown, SessionEditorDialog::kHelpContext);
            {
                // The braces set the lifetimes. The picker dies at the inner closing brace, so the
                // next help() shows the editor's topic back; once the editor is gone too, no topic
                // is left.
                CipherPickerDialog picker("", &editor);
                help(&picker);
                QCOMPARE(shown, CipherPickerDialog::kHelpContext);
            }
            help(&editor);
            QCOMPARE(shown, SessionEditorDialog::kHelpContext);
        }
        QCOMPARE(help_context(), kNoHelpContext);
        set_context_help_handler({});
    }

    // initial is the text handed to the constructor, selected the rows already selected at
    // opening, clicked the rows clicked in order, and result what cipherlist() gives after OK.
    void pick_data() {
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QList<int>>("selected");  // at opening
        QTest::addColumn<QList<int>>("clicked");
        QTest::addColumn<QString>("result");

        // Row 3 is DES-CBC3-SHA and row 6 is RC4-MD5. The result joins the selected names with ':'
        // in row order, so 3 comes before 6 whatever order was typed.
        QTest::newRow("table order, not typed order")
            << "RC4-MD5:DES-CBC3-SHA" << QList<int>{3, 6} << QList<int>() << "DES-CBC3-SHA:RC4-MD5";
        // Tokens are split on ':', blanks around them are trimmed, and empty tokens are skipped;
        // this picks rows 2 and 5.
        QTest::newRow("spaces and empty tokens")
            << " RC4-SHA ::  IDEA-CBC-MD5 :" << QList<int>{2, 5} << QList<int>()
            << "IDEA-CBC-MD5:RC4-SHA";
        // Matching is case-sensitive and names not in the table are dropped silently, so only the
        // exact "RC4-MD5" selects row 6.
        QTest::newRow("unknown and other case dropped")
            << "AES128-SHA:rc4-md5:RC4-MD5" << QList<int>{6} << QList<int>() << "RC4-MD5";
        QTest::newRow("a name twice")
            << "RC4-SHA:RC4-SHA" << QList<int>{5} << QList<int>() << "RC4-SHA";
        // Only spaces are trimmed, so "\tRC4-SHA" matches no row and the result is empty.
        QTest::newRow("tab is not a space") << "\tRC4-SHA" << QList<int>() << QList<int>() << "";
        QTest::newRow("empty stays empty") << "" << QList<int>() << QList<int>() << "";
        // The result carries the bare name; row 0's label "(SSLv3)" is not part of it.
        QTest::newRow("row 0 without its label")
            << "" << QList<int>() << QList<int>{0} << "EDH-RSA-DES-CBC3-SHA";
        QTest::newRow("a click clears a selected row")
            << "RC4-SHA:RC4-MD5" << QList<int>{5, 6} << QList<int>{5} << "RC4-MD5";
        QTest::newRow("two clicks give it back")
            << "RC4-SHA" << QList<int>{5} << QList<int>{5, 5} << "RC4-SHA";
        QTest::newRow("clearing all gives the empty text")
            << "EXP-RC4-MD5" << QList<int>{14} << QList<int>{14} << "";
        // Clicking rows 15, 1 and 9 still gives the names in row order 1, 9, 15.
        QTest::newRow("several clicks") << "" << QList<int>() << QList<int>{15, 1, 9}
                                        << "IDEA-CBC-SHA:RC4-64-MD5:EXP-RC2-CBC-MD5";
    }

    // The dialog is shown and exposed before clicking, because click_row needs laid-out row
    // rectangles.
    void pick() {
        QFETCH(QString, initial);
        QFETCH(QList<int>, clicked);
        CipherPickerDialog d(initial.toStdString(), nullptr);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        auto* list = d.findChild<QListWidget*>("cipherList");
        QTEST(selected_rows(list), "selected");
        for (int row : clicked) click_row(list, row);
        press(&d, QDialogButtonBox::Ok);
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QTEST(QString::fromStdString(d.cipherlist()), "result");
    }

    // From the editor: OK replaces the cipher edit's text, Cancel leaves it.
    void from_editor_data() {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("after");
        // Row 3 is clicked on top of the typed RC4-MD5 (row 6). " junk" matches nothing and
        // disappears from the new text.
        QTest::newRow("OK") << true << "DES-CBC3-SHA:RC4-MD5";
        // Cancel leaves the edit exactly as typed, junk included.
        QTest::newRow("Cancel") << false << "RC4-MD5: junk";
    }

    void from_editor() {
        QFETCH(bool, accept);
        SessionEditorDialog editor(session_form_fill(nullptr, {}), nullptr);
        editor.show();
        auto* cipher = editor.findChild<QLineEdit*>("cipherlist");
        // Typed, not yet taken in by OK: "..." reads the edit as it is now.
        QTest::keyClicks(cipher, "RC4-MD5: junk");
        int help_inside = kNoHelpContext;
        QList<int> shown;
        // A zero timer fires once an event loop turns, which here is inside the picker's modal
        // loop started by the click below. Pressing OK or Cancel ends that loop, so the click
        // returns.
        QTimer::singleShot(0, [&] {
            auto* picker = qobject_cast<CipherPickerDialog*>(QApplication::activeModalWidget());
            if (!picker) QFAIL("the picker is not open");
            help_inside = help_context();
            auto* list = picker->findChild<QListWidget*>("cipherList");
            shown = selected_rows(list);
            click_row(list, 3);
            press(picker, accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
        });
        // This click blocks until the lambda has closed the picker; only then are the values it
        // recorded read.
        QTest::mouseClick(editor.findChild<QPushButton*>("pickCiphers"), Qt::LeftButton);
        QCOMPARE(help_inside, CipherPickerDialog::kHelpContext);
        QCOMPARE(help_context(), SessionEditorDialog::kHelpContext);
        // Of the typed text, only RC4-MD5 matches a row, so the picker opens with row 6 alone
        // selected.
        QCOMPARE(shown, QList<int>{6});
        QTEST(cipher->text(), "after");
    }
};

// QTEST_MAIN creates the QApplication and runs every private slot. The .moc include is needed
// because the Q_OBJECT class lives in this .cpp file.
QTEST_MAIN(TestCipherPicker)
#include "tst_cipher_picker.moc"
