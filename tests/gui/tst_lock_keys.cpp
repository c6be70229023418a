// The lock-key panes: one for each key whose state the platform tells, following it.
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <QtTest>
#include <map>

#include "app/lock_keys.h"

class TestLockKeys : public QObject {
    Q_OBJECT

  private slots:
    void panes_follow_the_keys() {
        std::map<LockKey, bool> on = {{LockKey::kCaps, false}, {LockKey::kScroll, true}};
        auto reader = [&on](LockKey key) -> std::optional<bool> {
            auto it = on.find(key);
            if (it == on.end()) return std::nullopt;  // this platform cannot tell NUM
            return it->second;
        };
        QMainWindow w;
        new LockKeyIndicators(w.statusBar(), reader);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* caps = w.statusBar()->findChild<QLabel*>("CAPS");
        auto* scroll = w.statusBar()->findChild<QLabel*>("SCRL");
        QVERIFY(caps && scroll);
        QVERIFY(!w.statusBar()->findChild<QLabel*>("NUM"));
        QVERIFY(!caps->isEnabled());
        QVERIFY(scroll->isEnabled());
        // A lock key pressed in the program shows at once, without waiting for the poll.
        on[LockKey::kCaps] = true;
        QTest::keyRelease(w.windowHandle(), Qt::Key_CapsLock);
        QTRY_VERIFY_WITH_TIMEOUT(caps->isEnabled(), 300);
        on[LockKey::kScroll] = false;
        QTRY_VERIFY(!scroll->isEnabled());  // one pressed elsewhere: the poll
    }
};

QTEST_MAIN(TestLockKeys)
#include "tst_lock_keys.moc"
