#include "dialogs/key_progress.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>

#include "forms/placement.h"
#include "store/error_sink.h"

namespace {

WindowRect rect_of(const QRect& r) {
    return {r.x(), r.y(), r.width(), r.height()};
}

// The shared placement rule, over a window that is not our parent.
void place_over(QWidget* window, QWidget* owner) {
    QScreen* screen = owner ? owner->screen() : window->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect desktop = screen->availableGeometry();
    std::optional<ParentWindow> parent;
    if (owner && owner->isVisible())
        parent = ParentWindow{rect_of(owner->frameGeometry()), owner->isMinimized()};
    const WindowRect placed =
        dialog_placement(rect_of(window->frameGeometry()), parent, rect_of(desktop),
                         desktop.x() + desktop.width(), desktop.y() + desktop.height());
    window->move(placed.left, placed.top);
}

// Keeps a window open: a Close sent to it is refused before its own handler sees it.
class CloseRefuser : public QObject {
  public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::Close) return false;
        event->ignore();  // close() looks at the flag, not at the filter's answer
        return true;
    }
};

}  // namespace

KeyProgressWindow::KeyProgressWindow(QWidget* owner)
    : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      owner_(owner ? owner->window() : nullptr) {
    setObjectName(QStringLiteral("Tkeybox"));
    setWindowTitle(tr("Generating new key"));

    gauge_ = new QProgressBar(this);
    gauge_->setObjectName(QStringLiteral("gauge"));
    gauge_->setRange(kLowest, kHighest);
    gauge_->setValue(kLowest);
    gauge_->setTextVisible(false);
    gauge_->setFixedHeight(22);
    // Segments: blocks 45 percent as wide as the bar is high, 5 pixels apart.
    gauge_->setStyleSheet(
        QStringLiteral("QProgressBar#gauge { border: 1px solid palette(mid); border-radius: 2px;"
                       " background: palette(base); padding: 2px; }"
                       "QProgressBar#gauge::chunk { background-color: palette(highlight);"
                       " width: 10px; margin-right: 5px; }"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->addWidget(gauge_);
    setFixedSize(360, 50);
    place_over(this, owner_);
    // Kept above the main window by the window manager, without being its child.
    if (owner_ && owner_->windowHandle()) {
        winId();
        windowHandle()->setTransientParent(owner_->windowHandle());
    }
}

void KeyProgressWindow::step() {
    const int next = gauge_->value() + kStep;
    gauge_->setValue(next < kHighest ? next : kLowest);
}

int KeyProgressWindow::value() const {
    return gauge_->value();
}

void KeyProgressWindow::closeEvent(QCloseEvent* event) {
    // It goes when the key is made, not before.
    event->ignore();
}

int run_with_key_progress(QWidget* main_window, const KeyJob& job) {
    QWidget* owner = main_window ? main_window->window() : nullptr;
    KeyProgressWindow window(owner);
    // Undone however the job ends, an exception from it included.
    struct OwnerLock {
        QWidget* owner;
        bool was_enabled = owner && owner->isEnabled();
        CloseRefuser refuser;
        explicit OwnerLock(QWidget* w) : owner(w) {
            if (!owner) return;
            owner->installEventFilter(&refuser);
            owner->setEnabled(false);
        }
        ~OwnerLock() {
            if (!owner) return;
            if (was_enabled) owner->setEnabled(true);
            owner->removeEventFilter(&refuser);
        }
    } lock(owner);
    window.show();

    KeyProgressWindow* gauge = &window;
    const ProgressCallback progress = [gauge](int, int) {
        // Runs on the worker; the step is posted to the window, and dropped if the
        // window has gone by then.
        QMetaObject::invokeMethod(
            gauge, [gauge] { gauge->step(); }, Qt::QueuedConnection);
        return true;
    };

    // The steps are posted before the worker's finished notice, so the loop ends
    // after the last of them has been shown.
    QEventLoop loop;
    QFutureWatcher<int> watcher;
    QObject::connect(&watcher, &QFutureWatcher<int>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(QtConcurrent::run([&job, &progress] { return job(progress); }));
    loop.exec();
    return watcher.result();
}

KeyJob collecting_library_errors(ErrorSink& sink, KeyJob job) {
    return [&sink, job = std::move(job)](const ProgressCallback& progress) {
        const int result = job(progress);
        sink_take_library_errors(&sink);
        return result;
    };
}
