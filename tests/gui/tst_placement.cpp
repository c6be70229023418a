// The placement rule applied to real windows, and the prompter's box shapes.
#include <QDialog>
#include <QScreen>
#include <QtTest>

#include "forms/messages.h"
#include "gui/placement.h"
#include "gui/prompter.h"
#include "support/scripted_prompter.h"

namespace {
// A window manager that frames the window only after it is shown.
class LateFrame : public OuterPlacement {
  public:
    using OuterPlacement::OuterPlacement;
    // Checks three things on real windows: that place_on_show centres a dialog over its parent's
    // frame, that OuterPlacement keeps the outer rectangle it was given when the window frame
    // arrives only after show, and the buttons, default and log text of the prompter's validation
    // and confirmation boxes. LateFrame reports as its frame whatever margins the test stores,
    // which are empty until set.
    QMargins margins;

  protected:
    QMargins frame_margins() const override { return margins; }
};
}  // namespace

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
        // Centring uses the frame rectangles of both windows. With frame widths of 400 and 200,
        // the dialog's left edge is the parent's left plus 100.
        QCOMPARE(d.left(), p.left() + (p.width() - d.width()) / 2);
        QCOMPARE(d.top(), p.top() + (p.height() - d.height()) / 2);
    }

    void outer_size_kept_when_framed_late() {
        QWidget w;
        auto* placement = new LateFrame(&w, QRect(50, 60, 700, 400));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        placement->try_settle();
        // With no margins yet, try_settle does not settle and the window keeps the full 700 by
        // 400.
        QVERIFY(!placement->settled());
        QCOMPARE(w.size(), QSize(700, 400));
        placement->margins = QMargins(1, 24, 1, 1);
        w.move(51, 61);  // the frame arrives as a move
        QTRY_VERIFY(placement->settled());
        // Once framed, the client area shrinks by the margins so that the outer size stays 700 by
        // 400: 700−1−1 = 698 and 400−24−1 = 375. The move back puts the window at 50, 60.
        QCOMPARE(w.size(), QSize(698, 375));
        QCOMPARE(w.pos(), QPoint(50, 60));
    }

    void box_shapes() {
        ScriptedPrompter p;
        // The answers are used in order: OK for the validation box, then Yes for the confirmation.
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
