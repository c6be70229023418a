// Tkeybox: the small window that shows a key is being made. Its gauge cycles with the
// generator's progress events; it measures nothing, it only shows activity. While it
// shows, the main window takes no input and cannot be closed.
#pragma once

#include <QWidget>
#include <functional>

#include "commands/progress.h"

class QProgressBar;
struct ErrorSink;

class KeyProgressWindow : public QWidget {
    Q_OBJECT

  public:
    // Range of the gauge and its step: 0, 2, ... 18, then 0 again.
    static constexpr int kLowest = 0;
    static constexpr int kHighest = 19;
    static constexpr int kStep = 2;

    // A top-level window of its own, placed over owner (the desktop when none). It is
    // not owner's child: disabling owner must leave the gauge alive.
    explicit KeyProgressWindow(QWidget* owner = nullptr);

    // One progress event: the value grows by the step while that stays below the
    // upper end of the range, else returns to the lower end.
    void step();
    int value() const;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QWidget* owner_;
    QProgressBar* gauge_;
};

// A key-making job: it runs on a worker thread, gets the progress callback to hand to
// the key generator, and returns the operation's result.
using KeyJob = std::function<int(const ProgressCallback&)>;

// Shows the progress window over main_window, disables main_window and refuses its
// closing, runs job on a worker thread while the window keeps painting, and returns
// job's result once main_window is enabled again and the window is gone. Each call of
// the callback steps the gauge once (on the window's thread) and returns true.
//
// The crypto library queues its errors per thread: job runs on the worker, so it
// must move what the library queued there into its error sink before it returns
// (sink_take_library_errors), or wrap itself with collecting_library_errors. job must
// not touch widgets.
int run_with_key_progress(QWidget* main_window, const KeyJob& job);

// job, followed on the same worker thread by moving the library's queued errors into
// sink. Nothing else may use sink while the job runs.
KeyJob collecting_library_errors(ErrorSink& sink, KeyJob job);
