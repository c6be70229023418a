/*
 * Reports a batch while it runs. BatchReport counts successes and failures and writes each item's
 * line. On stderr it keeps a one-line progress bar, which is erased before any other output and
 * redrawn after it, at most every 100 ms unless a redraw is forced. InterruptGuard installs a
 * handler for the stop signals that only records the signal number in an atomic. The batch loop
 * reads signal() between items, and the guard's destructor puts the previous handlers back.
 */
#include "cli/batch_report.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "cli/commands.h"
#include "x509/dn.h"

namespace {

// text with the tool's name before each of its lines, as every stderr line has it.
std::string named_lines(const std::string& text) {
    std::string out;
    // Each stretch of text up to a line end gets kCliPrefix in front and its own line end after
    // it.
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.append(kCliPrefix).append(text, at, end - at).append("\n");
        at = end + 1;
    }
    return out;
}

bool stderr_is_terminal() {
    // The bar relies on carriage return and an erase-line escape, so it is drawn only on a
    // terminal whose TERM is not "dumb"; an unset TERM counts as a capable terminal.
    if (!::isatty(STDERR_FILENO)) return false;
    const char* term = std::getenv("TERM");
    return !term || std::strcmp(term, "dumb") != 0;
}

int terminal_width() {
    struct winsize size {};
    // A failed size query, or a width under 20 columns, falls back to 80.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
    return 80;
}

std::string clock_text(double seconds) {
    // The time is rounded to whole seconds: 65.6 gives "1:06" and 3725.4 gives "1:02:05".
    long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// Read by the key-making threads too, so an atomic (lock-free, so the handler may
// write it) rather than a volatile sig_atomic_t.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_signal(int number) {
    // errno is kept so that the code the signal interrupted sees it unchanged.
    const int saved = errno;
    g_signal.store(number, std::memory_order_relaxed);
    errno = saved;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The previous handlers are kept at the same index as kStopSignals, so that ~InterruptGuard can
// restore each one.
struct sigaction g_previous[3];

}  // namespace

BatchReport::BatchReport(size_t total, bool quiet)
    : total_(total),
      quiet_(quiet),
      bar_(!quiet && stderr_is_terminal()),
      start_(std::chrono::steady_clock::now()) {
    // The empty bar is drawn at once, so it is already there before the first item finishes.
    draw_bar(true);
}

BatchReport::~BatchReport() {
    clear_bar();
}

void BatchReport::clear_bar() {
    if (!bar_shown_) return;
    // Carriage return and erase-line leave the cursor at the start of an empty line, ready for the
    // next output.
    std::cerr << "\r\033[K" << std::flush;
    bar_shown_ = false;
}

void BatchReport::draw_bar(bool force) {
    if (!bar_) return;
    const auto now = std::chrono::steady_clock::now();
    // Unforced draws come at most every 100 ms, so tick may be called often without flooding the
    // terminal.
    if (!force && now - drawn_ < std::chrono::milliseconds(100)) return;
    drawn_ = now;
    const size_t finished = done_ + failed_;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    std::string tail = " " + std::to_string(finished) + "/" + std::to_string(total_);
    if (failed_) tail += " (" + std::to_string(failed_) + " failed)";
    char rate[64] = "";
    // A rate from the first moments would only flicker.
    if (finished > 0 && elapsed >= 0.5) {
        const double per_second = finished / elapsed;
        std::snprintf(rate, sizeof rate, "  %.1f/s  ", per_second);
        tail += rate;
        tail += finished < total_ ? clock_text((total_ - finished) / per_second) + " left"
                                  : "in " + clock_text(elapsed);
    } else {
        tail += "  " + clock_text(elapsed);
    }
    // The line is kept one column narrower than the terminal.
    const int width = terminal_width() - 1;
    // The bar gets what the tail leaves, from 10 to 40 characters. At width 79 with a 30-character
    // tail, 47 is cut to 40, and 25 of 100 finished then fills 10. A total of 0 shows a full bar.
    const int bar_width = std::max(10, std::min(40, width - static_cast<int>(tail.size()) - 2));
    const int filled =
        total_ ? static_cast<int>(bar_width * static_cast<double>(finished) / total_) : bar_width;
    std::string line =
        "[" + std::string(filled, '#') + std::string(bar_width - filled, '-') + "]" + tail;
    // On a narrow terminal the end of the tail is cut off instead of letting the line grow past
    // the width.
    if (static_cast<int>(line.size()) > width) line.resize(width);
    std::cerr << "\r\033[K" << line << std::flush;
    bar_shown_ = true;
}

void BatchReport::succeeded(const std::string& line) {
    ++done_;
    if (!quiet_) {
        clear_bar();
        std::cout << line << "\n" << std::flush;
    }
    // The draw is forced when the last item finishes, so the bar ends on the final count.
    draw_bar(done_ + failed_ == total_);
}

void BatchReport::failed(const std::string& name, const std::string& reasons) {
    ++failed_;
    // Failures are reported even when quiet. stdout is flushed first so its lines come out before
    // this one when both streams go to the same place.
    clear_bar();
    std::cout << std::flush;
    // One line per item, so that a script can take the failures line by line.
    std::string line = std::string(kCliPrefix) + printable_text(name) + ":";
    const char* separator = " ";
    size_t at = 0;
    while (at < reasons.size()) {
        size_t end = reasons.find('\n', at);
        if (end == std::string::npos) end = reasons.size();
        // Empty lines among the reasons are skipped: "a\n\nb\n" gives "NAME: a; b" after the
        // prefix.
        if (end > at) {
            line += separator + reasons.substr(at, end - at);
            separator = "; ";
        }
        at = end + 1;
    }
    std::cerr << line << "\n" << std::flush;
    draw_bar(true);
}

void BatchReport::drop(size_t items) {
    // The total is clamped at zero so that the unsigned count cannot wrap.
    total_ = items > total_ ? 0 : total_ - items;
    draw_bar(true);
}

void BatchReport::note(const std::string& text) {
    clear_bar();
    std::cerr << named_lines(text) << std::flush;
    draw_bar(true);
}

void BatchReport::tick() {
    draw_bar(false);
}

void BatchReport::summary(const std::string& text) {
    clear_bar();
    // The bar stays cleared after the summary.
    if (!quiet_) std::cerr << named_lines(text) << std::flush;
}

InterruptGuard::InterruptGuard() {
    // A signal left over from an earlier guard is cleared, so each batch starts unstopped.
    g_signal.store(0);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // a write in progress completes; the loop looks at the flag
    // The old handlers are saved in g_previous as the new ones go in.
    for (size_t i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &action, &g_previous[i]);
}

InterruptGuard::~InterruptGuard() {
    for (size_t i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
}

int InterruptGuard::signal() {
    return g_signal.load(std::memory_order_relaxed);
}
