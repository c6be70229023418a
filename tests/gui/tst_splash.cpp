// The splash window: its size from the picture, where it opens, and the two ways it
// closes (a left click, the time-out).
#include <QPointer>
#include <QScreen>
#include <QtTest>

#include "app/splash.h"
#include "gui/icons.h"

namespace {
// A solid dark blue picture of the asked size; the tests below depend only on its size, not on
// what it shows.
QPixmap picture(int w, int h) {
    QPixmap p(w, h);
    p.fill(Qt::darkBlue);
    return p;
}
}  // namespace

class TestSplash : public QObject {
    Q_OBJECT

  private slots:
    void size_data() {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("window");
        // The rows expect each side to be capped on its own at 400 by 300: 800x600 becomes
        // 400x300, 640x120 becomes 400x120, and 200x100 stays as it is.
        QTest::newRow("the program's picture") << splash_pixmap().size() << QSize(400, 300);
        QTest::newRow("smaller picture") << QSize(200, 100) << QSize(200, 100);
        QTest::newRow("larger picture") << QSize(800, 600) << QSize(400, 300);
        QTest::newRow("wider only") << QSize(640, 120) << QSize(400, 120);
    }

    void size() {
        QFETCH(QSize, picture);
        SplashWindow splash(::picture(picture.width(), picture.height()));
        // This window lives on the stack, so deletion on close is switched off here, while the
        // other tests rely on it to null their QPointer.
        splash.setAttribute(Qt::WA_DeleteOnClose, false);
        QTEST(splash.size(), "window");
    }

    void centred_on_top() {
        QPointer<SplashWindow> splash = show_splash();
        QVERIFY(QTest::qWaitForWindowExposed(splash));
        QVERIFY(splash->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(splash->windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(splash->geometry().center(), splash->screen()->geometry().center());
        splash->close();
        // The QPointer turns null only once the closed window has deleted itself, which happens
        // later in the event loop, so the check waits for it.
        QTRY_VERIFY(splash.isNull());
    }

    void closing_data() {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<bool>("closes");
        QTest::newRow("left click") << Qt::LeftButton << true;
        QTest::newRow("right click") << Qt::RightButton << false;
    }

    void closing() {
        QFETCH(Qt::MouseButton, button);
        QFETCH(bool, closes);
        // A time-out of 60'000 ms, a full minute, keeps the timer from closing the window during
        // the test, so only the click can close it.
        QPointer<SplashWindow> splash = new SplashWindow(picture(400, 300), 60'000);
        splash->show();
        QVERIFY(QTest::qWaitForWindowExposed(splash));
        QTest::mouseClick(splash, button, {}, QPoint(390, 290));
        QCOMPARE(splash->isVisible(), !closes);
        if (closes) QTRY_VERIFY(splash.isNull());
        // This deletes the window a right click left open; after a left click the pointer is
        // already null and the delete does nothing.
        delete splash;
    }

    void closes_after_timeout() {
        QPointer<SplashWindow> splash = new SplashWindow(picture(400, 300), 50);
        splash->show();
        QVERIFY(QTest::qWaitForWindowExposed(splash));
        // The 50 ms time-out should close the window long before the 5000 ms this check allows for
        // its deletion.
        QTRY_VERIFY_WITH_TIMEOUT(splash.isNull(), 5000);
    }
};

QTEST_MAIN(TestSplash)
#include "tst_splash.moc"
