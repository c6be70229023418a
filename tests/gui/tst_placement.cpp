// The placement rule applied to real windows, and the prompter's box shapes.
#include <QDialog>
#include <QScreen>
#include <QtTest>

#include "forms/messages.h"
#include "gui/placement.h"
#include "gui/prompter.h"
#include "support/scripted_prompter.h"

class TestPlacement : public QObject {
    Q_OBJECT

  private slots:
    void centred_over_parent() {
        QWidget parent;
        parent.setGeometry(100, 100, 400, 300);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        QDialog dialog(&parent);
        dialog.resize(200, 100);
        place_on_show(&dialog);
        dialog.show();
        const QRect p = parent.frameGeometry();
        const QRect d = dialog.frameGeometry();
        QCOMPARE(d.left(), p.left() + (p.width() - d.width()) / 2);
        QCOMPARE(d.top(), p.top() + (p.height() - d.height()) / 2);
    }

    void box_shapes() {
        ScriptedPrompter p;
        p.answer(QMessageBox::Ok).answer(QMessageBox::Yes);
        validation_box(nullptr, kMsgCountryCode);
        QCOMPARE(p.last_buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(p.log.last(), QString("ask:Error:Country code must conform to ISO 3166 standard.\n"
                                       "Country codes consist of two capital letters."));
        QVERIFY(confirmation_box(nullptr, kMsgDeleteSession));
        QCOMPARE(p.last_buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(p.last_default, QMessageBox::No);
        QCOMPARE(p.log.last(),
                 QString("ask:Are you sure?:Do you want to delete selected session?"));
        VERIFY_PROMPTS(p);
    }
};

QTEST_MAIN(TestPlacement)
#include "tst_placement.moc"
