// What a batch command tells while it runs. Every item gets one report line: a
// success on standard output, a failure (its name and reasons) on standard error;
// with quiet only the failures. When standard error is a terminal, a progress bar
// stays on its last line (done/total, rate, time left) and the report lines scroll
// above it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

class BatchReport {
  public:
    // A report on total items.
    BatchReport(size_t total, bool quiet);
    ~BatchReport();  // takes the bar away
    BatchReport(const BatchReport&) = delete;
    BatchReport& operator=(const BatchReport&) = delete;

    // An item done: line (without line end) to standard output unless quiet.
    void succeeded(const std::string& line);
    // An item refused or failed: one line on standard error, its name and then its
    // reasons (the lines of reasons) separated by "; ".
    void failed(const std::string& name, const std::string& reasons);
    // Items that will not be tried (the batch was stopped) leave the total.
    void drop(size_t items);
    // A line for standard error that belongs to no item.
    void note(const std::string& text);
    // Redraws the bar when it is due (a long item still shows the time going on).
    void tick();
    // The last line, on standard error (not when quiet).
    void summary(const std::string& text);

    size_t done() const { return done_; }
    size_t failures() const { return failed_; }

  private:
    void clear_bar();
    void draw_bar(bool force);

    size_t total_;
    bool quiet_;
    bool bar_ = false;  // a progress bar is drawn on standard error
    bool bar_shown_ = false;
    size_t done_ = 0;
    size_t failed_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point drawn_;
};

// Stops a batch at the next item when SIGINT, SIGTERM or SIGHUP arrives, instead of
// ending the process in the middle of it: what is done is then recorded and saved.
// The handlers are installed while the guard lives.
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // The signal that arrived, or 0.
    static int signal();
};
