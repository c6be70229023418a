/*
 * Lets GUI tests act like a user: it finds edits by object name, types into them with key events,
 * clicks wizard buttons and runs code once a modal window opens. check_wizard_page combines these
 * with a ScriptedPrompter to walk a wizard to one page, type, press Next or Finish and check the
 * prompter's log. add_new_user_page_rows supplies its data rows.
 */
#include "driving.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

#include "forms/messages.h"
#include "gui/prompter.h"
#include "scripted_prompter.h"

QString error_box(int message_id) {
    // Matches the entry that ScriptedPrompter::ask logs, which is "ask:", then the caption, then
    // the text.
    return "ask:Error:" + catalogue_text(message_id);
}

QLineEdit* edit(QWidget& w, const QString& name) {
    auto* e = w.findChild<QLineEdit*>(name);
    if (!e) qWarning("no edit %s", qPrintable(name));
    return e;
}

void type(QWidget& w, const QString& name, const QString& text) {
    QLineEdit* e = edit(w, name);
    QVERIFY2(e, qPrintable(name));
    // Clearing and then sending key clicks replaces the text while firing the same edit signals as
    // real typing.
    e->clear();
    QTest::keyClicks(e, text);
}

void type_all(QWidget& w, const QStringList& typed) {
    for (const QString& entry : typed) {
        // Splits at the first '=', so the typed text may itself contain '='.
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        type(w, entry.left(eq), entry.mid(eq + 1));
    }
}

void press(QWizard& w, QWizard::WizardButton which) {
    QTest::mouseClick(w.button(which), Qt::LeftButton);
}

void when_modal(std::function<void(QWidget*)> fn) {
    // A zero-delay timer runs once an event loop turns, which happens inside the next modal
    // dialog's own loop. QTRY_VERIFY then processes events until a modal widget is active; if it
    // times out, it returns without calling fn.
    QTimer::singleShot(0, [fn] {
        QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);
        fn(QApplication::activeModalWidget());
    });
}

void check_wizard_page(QWizard& w, ScriptedPrompter& p, const QStringList passing[], int page,
                       const QStringList& typed, const QString& shown, int last_page) {
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    for (int i = 0; i < page; ++i) {
        type_all(w, passing[i]);
        press(w, QWizard::NextButton);
    }
    // The page reached is compared with its index, so page ids must equal their order.
    QCOMPARE(w.currentId(), page);

    type_all(w, typed);
    // The box must be queued before the press, because the prompter refuses, and records a failure
    // for, any box that was not queued.
    if (!shown.isEmpty()) p.answer(QMessageBox::Ok);
    const bool last = page == last_page;
    press(w, last ? QWizard::FinishButton : QWizard::NextButton);
    VERIFY_PROMPTS(p);
    if (shown.isEmpty()) {
        if (last) {
            QCOMPARE(w.result(), int(QDialog::Accepted));
        } else {
            QCOMPARE(w.currentId(), page + 1);
        }
    } else {
        QVERIFY2(p.log.last().startsWith(shown), qPrintable(p.log.last()));
        QCOMPARE(w.currentId(), page);
        QVERIFY(w.isVisible());
    }
}

void add_new_user_page_rows() {
    const QString key = error_box(kMsgKeyLength);
    // Boundary rows: key length 512 passes while 511 or empty is refused; passwords pass at 8
    // characters and are refused at 7.
    QTest::newRow("key 511") << 0 << QStringList{"keyLength=511"} << key;
    QTest::newRow("key 512") << 0 << QStringList{"keyLength=512"} << QString();
    QTest::newRow("key empty") << 0 << QStringList{"keyLength="} << key;
    const QString short_pw = error_box(kMsgPasswordShort);
    QTest::newRow("password 7") << 1 << QStringList{"password=secret1", "passwordCheck=secret1"}
                                << short_pw;
    QTest::newRow("password 8") << 1 << QStringList{"password=secret12", "passwordCheck=secret12"}
                                << QString();
    QTest::newRow("password mismatch")
        << 1 << QStringList{"password=secret12", "passwordCheck=Secret12"}
        << error_box(kMsgPasswordMismatch);
    const QString country = error_box(kMsgCountryCode);
    QTest::newRow("country 1") << 2 << QStringList{"country=E"} << country;
    QTest::newRow("country 2 digits") << 2 << QStringList{"country=12"} << QString();
    QTest::newRow("country 3") << 2 << QStringList{"country=EST"} << country;
    const QString validity = error_box(kMsgValidity);
    QTest::newRow("validity 0") << 3 << QStringList{"validity=0"} << validity;
    QTest::newRow("validity 1") << 3 << QStringList{"validity=1"} << QString();
}
