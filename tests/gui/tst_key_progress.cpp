// The key progress window: its cycling gauge, and a job run on a worker while the
// main window is locked.
#include <openssl/err.h>

#include <QApplication>
#include <QProgressBar>
#include <QtTest>
#include <atomic>
#include <stdexcept>

#include "commands/insert.h"
#include "dialogs/key_progress.h"
#include "store/conf.h"
#include "store/error_sink.h"

namespace {

KeyProgressWindow* showing_window() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* k = qobject_cast<KeyProgressWindow*>(w)) return k;
    return nullptr;
}

// What the window thread looked like from inside a job, read on that thread.
struct Seen {
    bool main_enabled = true;
    bool main_closed = true;
    bool window_usable = false;
    int gauge = -1;
};

void look(QWidget* main, Seen& seen) {
    QMetaObject::invokeMethod(
        main,
        [main, &seen] {
            seen.main_enabled = main->isEnabled();
            seen.main_closed = main->close();
            KeyProgressWindow* k = showing_window();
            seen.window_usable = k && k->isVisible() && k->isEnabled();
            seen.gauge = k ? k->value() : -1;
        },
        Qt::BlockingQueuedConnection);
}

}  // namespace

class TestKeyProgress : public QObject {
    Q_OBJECT

  private slots:
    void steps_data() {
        QTest::addColumn<int>("steps");
        QTest::addColumn<int>("value");
        QTest::newRow("none") << 0 << 0;
        QTest::newRow("one") << 1 << 2;
        QTest::newRow("nine reach 18") << 9 << 18;
        QTest::newRow("tenth wraps") << 10 << 0;
        QTest::newRow("eleventh") << 11 << 2;
        QTest::newRow("twice round") << 20 << 0;
    }

    void steps() {
        QFETCH(int, steps);
        QFETCH(int, value);
        KeyProgressWindow window;
        for (int i = 0; i < steps; ++i) window.step();
        QCOMPARE(window.value(), value);
        auto* gauge = window.findChild<QProgressBar*>("gauge");
        QVERIFY(gauge);
        QCOMPARE(gauge->value(), value);
        QCOMPARE(gauge->minimum(), 0);
        QCOMPARE(gauge->maximum(), 19);
    }

    void window_over_its_owner() {
        QWidget main;
        main.setGeometry(100, 100, 600, 400);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        KeyProgressWindow window(&main);
        QCOMPARE(window.windowTitle(), QString("Generating new key"));
        QVERIFY(window.isWindow());
        QVERIFY(!window.parent());  // disabling main must not reach it
        const QRect m = main.frameGeometry();
        const QRect k = window.frameGeometry();
        QCOMPARE(k.center().x() / 4, m.center().x() / 4);
        QCOMPARE(k.center().y() / 4, m.center().y() / 4);
    }

    void job_data() {
        QTest::addColumn<int>("calls");
        QTest::addColumn<int>("result");
        QTest::newRow("no progress, success") << 0 << 1;
        QTest::newRow("nine steps") << 9 << 1;
        QTest::newRow("ten steps wrap") << 10 << 1;
        QTest::newRow("failure") << 3 << 0;
    }

    // The job runs while main is disabled and cannot close, the gauge is stepped once
    // per call, and main comes back whatever the result.
    void job() {
        QFETCH(int, calls);
        QFETCH(int, result);
        QWidget main;
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        Seen seen;
        std::atomic<bool> went_on{true};
        const int got = run_with_key_progress(&main, [&](const ProgressCallback& progress) {
            for (int i = 0; i < calls; ++i) went_on = went_on && progress(0, i);
            look(&main, seen);
            return result;
        });
        QCOMPARE(got, result);
        QVERIFY(went_on);
        QVERIFY(!seen.main_enabled);
        QVERIFY(!seen.main_closed);
        QVERIFY(seen.window_usable);
        QCOMPARE(seen.gauge, calls % 10 * 2);
        QVERIFY(main.isEnabled());
        QVERIFY(main.isVisible());
        QVERIFY(!showing_window());
        QVERIFY(main.close());  // closing works again
    }

    void job_that_throws_unlocks() {
        QWidget main;
        main.show();
        // QtConcurrent hands a foreign exception on as QUnhandledException.
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 run_with_key_progress(&main, [](const ProgressCallback&) -> int {
                                     throw std::runtime_error("boom");
                                 }));
        QVERIFY(main.isEnabled());
        QVERIFY(!showing_window());
    }

    // A real key generation: the library's refusal, queued on the worker, reaches the
    // sink; a good one steps the gauge through the callback.
    void key_generation_data() {
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("result");
        QTest::newRow("below the library's floor") << 400 << 0;
        QTest::newRow("512 bits") << 512 << 1;
    }

    void key_generation() {
        QFETCH(int, bits);
        QFETCH(int, result);
        QWidget main;
        main.show();
        ErrorSink sink;
        Configuration conf;
        std::atomic<int> events{0};
        const int got = run_with_key_progress(
            &main, collecting_library_errors(sink, [&](const ProgressCallback& progress) {
                const ProgressCallback counted = [&](int a, int b) {
                    ++events;
                    return progress(a, b);
                };
                return key_generate(&conf, "key", bits, "password", "des3", counted);
            }));
        QCOMPARE(got, result);
        QCOMPARE(sink.text.empty(), result == 1);
        QCOMPARE(ERR_peek_error(), 0ul);  // nothing was left on this thread's queue
        if (result == 1) {
            QVERIFY(events > 0);
        }
        QVERIFY(main.isEnabled());
    }

    // A picture for a person to look at: KRANDLE_SCREENSHOTS=<dir>.
    void screenshot() {
        const QString dir = qEnvironmentVariable("KRANDLE_SCREENSHOTS");
        if (dir.isEmpty()) QSKIP("KRANDLE_SCREENSHOTS not set");
        KeyProgressWindow window;
        for (int i = 0; i < 6; ++i) window.step();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(window.grab().save(dir + "/key_progress.png"));
    }
};

QTEST_MAIN(TestKeyProgress)
#include "tst_key_progress.moc"
