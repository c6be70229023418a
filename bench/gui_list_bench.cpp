// krandle_gui_bench: the desktop program's certificate list on a CA of 100,000
// certificates against one of 10 (time to the first painted rows), its scrolling and
// its filter field against `krandle-cli list --match`, and the memory of the program
// with that CA open. Run through `scripts/bench L1`; see docs/performance.md.
//
//   krandle_gui_bench [--runs R] [--sizes 10,100000] [--data DIR] [--work DIR] [--cli PATH]
//   krandle_gui_bench child CAFILE TYPED   one measurement in a fresh process (offscreen)
//
// Every measurement runs in a process of its own, so each one opens the CA cold in
// the program's own sense (nothing of the list cached) and its peak memory is its own.
#include <time.h>

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/cert_list_model.h"
#include "app/cert_list_view.h"
#include "bench/dataset.h"
#include "bench/harness.h"
#include "ca/ca_document.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

// What the filter field is given, a letter at a time: the subjects are
// ".../CN=User 000001" and so on, so 100 of 100,000 rows match.
constexpr const char* kTyped = "user 0012";

// CPU time of the whole process, all threads, in milliseconds; unlike now_ms, it leaves out time
// spent waiting.
double process_cpu_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// VmHWM in /proc/self/status is the peak resident set so far, in kB. atol skips the blanks after
// the colon, and the result is 0 when the file or the line is missing.
long peak_rss_kb() {
    long peak_kb = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) peak_kb = std::atol(line.c_str() + 6);
    return peak_kb;
}

// Counts the paints of the list's viewport.
class PaintCounter : public QObject {
  public:
    int paints = 0;
    // Returns false, so every paint still reaches the viewport; the filter only counts.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// Runs the event loop until the viewport has been painted once more; a paint happens
// inside processEvents, so on return it is complete.
void until_painted(PaintCounter& counter) {
    const int before = counter.paints;
    // After 60 s it throws, so a list that never paints fails the run instead of hanging it.
    const double give_up = now_ms() + 60000;
    while (counter.paints == before) {
        // Each call waits at most 10 ms for events, so the count and the deadline are checked
        // between calls.
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        if (now_ms() > give_up) throw std::runtime_error("the list was never painted");
    }
}

// One run: open the CA, fill the list, first paint; scroll to the end; type into the
// filter. Prints one line of figures for the parent.
int child(char** argv) {
    // argv[2] and argv[3] exist, because main calls child only when argc is 4.
    const std::string ca_file = argv[2];
    const std::string typed = argv[3];
    // QApplication sees only the program's name, so the CA path and the typed text are never taken
    // as Qt options; it keeps a reference to this count, which lives as long as app.
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    // A fixed style and font keep row heights, and so the number of rows that fit the 700-pixel
    // window, the same from one run to the next.
    QApplication::setStyle("Fusion");
    QFont font("DejaVu Sans");
    font.setPointSize(9);
    QApplication::setFont(font);
    // Peak memory before the CA is opened, the base figure the later peaks are set against.
    const long rss_before_kb = peak_rss_kb();

    CaDocument doc;
    CertListView view(doc);
    view.resize(1000, 700);
    PaintCounter counter;
    // The filter sits on the viewport, where the rows are painted, not on the view around it.
    view.tree()->viewport()->installEventFilter(&counter);

    // Time to the first painted rows: the CA file and its database opened, the list
    // filled and its visible rows painted.
    const double start = now_ms(), start_cpu = process_cpu_ms();
    require(ca_read(doc, ca_file, kCaPassword) == 1, "cannot open " + ca_file);
    const double opened = now_ms();
    view.fill();
    const double filled = now_ms();
    view.show();
    until_painted(counter);
    const double painted = now_ms(), painted_cpu = process_cpu_ms();
    // The model's count of rows made so far; a first paint that made none fails the run.
    require(view.model()->rows_computed() > 0, "the first paint showed no rows");
    const long first_rows = view.model()->rows_computed();
    const long rss_open_kb = peak_rss_kb();

    // To the end of the list, as Ctrl+End does.
    const double scroll_start = now_ms();
    QScrollBar* bar = view.tree()->verticalScrollBar();
    const int top = bar->value();
    view.tree()->scrollToBottom();
    if (bar->value() != top) until_painted(counter);  // a short list has nowhere to go
    const double scrolled = now_ms() - scroll_start;

    // The filter: each letter until its rows are painted.
    std::vector<double> keys, keys_cpu;
    // Sets the whole prefix each time ("u", "us", and so on up to all nine characters), so each
    // step adds one letter as typing does, and each waits for its repaint.
    for (size_t n = 1; n <= typed.size(); ++n) {
        const double key_start = now_ms(), key_cpu = process_cpu_ms();
        view.filter_edit()->setText(QString::fromStdString(typed.substr(0, n)));
        until_painted(counter);
        keys.push_back(now_ms() - key_start);
        keys_cpu.push_back(process_cpu_ms() - key_cpu);
    }
    // Taken after the last letter: the number of rows that match the whole text.
    const int found = view.model()->shown();
    const long rss_all_kb = peak_rss_kb();

    // One space-separated line, in the order run_child reads it: twelve figures, then a wall time
    // and a CPU time for each letter.
    std::printf("%.3f %.3f %.3f %.3f %.3f %ld %d %.3f %d %ld %ld %ld", painted - start,
                painted_cpu - start_cpu, opened - start, filled - opened, painted - filled,
                first_rows, view.model()->total(), scrolled, found, rss_before_kb, rss_open_kb,
                rss_all_kb);
    for (size_t k = 0; k < keys.size(); ++k) std::printf(" %.3f %.3f", keys[k], keys_cpu[k]);
    std::printf("\n");
    return 0;
}

// Defaults: seven counted runs and the sizes 10 and 100000; parse sets the data, work and CLI
// paths beside this executable.
struct Options {
    int runs = 7;
    std::vector<long> sizes{10, 100000};
    std::string data, work, cli;
};

// Exits with status 2 at once, without unwinding to main's handler.
[[noreturn]] void usage(const std::string& why) {
    std::cerr << "krandle_gui_bench: " << why
              << "\nusage: krandle_gui_bench [--runs R] [--sizes SMALL,LARGE] [--data DIR] "
                 "[--work DIR] [--cli PATH]\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    const fs::path here = fs::path(self_path()).parent_path();
    o.data = (here / "bench-data").string();
    o.work = (here / "bench-work").string();
    o.cli = (here / "krandle-cli").string();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // value takes the next argument and advances i past it, or stops with usage when the
        // option is the last argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--runs") {
            // atoi gives 0 for text that is not a number, which the check refuses.
            o.runs = std::atoi(value().c_str());
            if (o.runs < 1) usage("--runs must be at least 1");
        } else if (arg == "--sizes") {
            o.sizes.clear();
            std::stringstream in(value());
            for (std::string s; std::getline(in, s, ',');) {
                char* end = nullptr;
                // The whole item must be a number: "10k" leaves end at 'k' and is refused, and an
                // empty item gives 0, also refused.
                const long n = std::strtol(s.c_str(), &end, 10);
                if (*end || n < 1) usage("a size is a number of certificates, not \"" + s + "\"");
                o.sizes.push_back(n);
            }
            // After sorting, front is the small size and back the large one, whatever order they
            // were given in.
            std::sort(o.sizes.begin(), o.sizes.end());
            if (o.sizes.size() != 2) usage("--sizes takes two sizes: the small and the large");
        } else if (arg == "--data") {
            o.data = value();
        } else if (arg == "--work") {
            o.work = value();
        } else if (arg == "--cli") {
            o.cli = value();
        } else {
            usage("unknown argument " + arg);
        }
    }
    return o;
}

// One child's figures, with fields in the order of its output line; keys and keys_cpu hold one
// wall time and one CPU time per letter typed.
struct Run {
    double first_ms = 0, first_cpu_ms = 0, open_ms = 0, fill_ms = 0, paint_ms = 0;
    long first_rows = 0;
    int total = 0;
    double scroll_ms = 0;
    int found = 0;
    long rss_start_kb = 0, rss_open_kb = 0, rss_all_kb = 0;
    std::vector<double> keys, keys_cpu;
};

// Runs this same executable as a child on the offscreen platform, inside the working copy's
// folder; a non-zero exit throws with the child's output and errors.
Run run_child(const std::string& ca_file, const std::string& work) {
    const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"};
    ProcessRun run = run_process({self_path(), "child", ca_file, kTyped}, work, env);
    if (run.exit_code != 0)
        throw std::runtime_error("the list run failed (exit " + std::to_string(run.exit_code) +
                                 "):\n" + run.output + run.errors);
    Run r;
    std::istringstream in(run.output);
    in >> r.first_ms >> r.first_cpu_ms >> r.open_ms >> r.fill_ms >> r.paint_ms >> r.first_rows >>
        r.total >> r.scroll_ms >> r.found >> r.rss_start_kb >> r.rss_open_kb >> r.rss_all_kb;
    // The pairs after the twelve figures are the per-letter times; their count must equal the
    // length of kTyped, 9, or the child's output is reported as it came.
    for (double k, c; in >> k >> c;) {
        r.keys.push_back(k);
        r.keys_cpu.push_back(c);
    }
    require(r.keys.size() == std::strlen(kTyped), "the list run said: " + run.output);
    return r;
}

// Formats one value with a printf format into at most 63 characters.
std::string fmt(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Gathers one field from every run and returns the median of those values.
template <typename F>
double median_of(const std::vector<Run>& runs, F field) {
    std::vector<double> values;
    for (const Run& r : runs) values.push_back(field(r));
    return median(values);
}

}  // namespace

int main(int argc, char** argv) {
    // The child form is recognised only with exactly four arguments; anything else is parsed as
    // the parent's options.
    if (argc == 4 && std::strcmp(argv[1], "child") == 0) {
        try {
            return child(argv);
        } catch (const std::exception& e) {
            std::cerr << "krandle_gui_bench: " << e.what() << "\n";
            return 1;
        }
    }
    // Bad options end the program inside parse, before the try block.
    Options o = parse(argc, argv);
    try {
        Dataset data{o.data};
        for (long n : o.sizes) dataset_prepare(data, n);
        const long small = o.sizes.front(), large = o.sizes.back();
        fs::create_directories(o.work);
        std::vector<std::string> work;
        for (long n : o.sizes) {
            work.push_back(o.work + "/l1-n" + std::to_string(n));
            // Measurements run on copies, so the prepared data stays as it was; because the sizes
            // are sorted, work[0] is the small size and work[1] the large one.
            copy_tree(data.size_dir(n), work.back());
            // A copy's index is stale: whichever run met it first would make it afresh,
            // which a user's CA needs only once, after it was copied or restored.
            dataset_index_current(work.back() + "/ca.ca.db");
        }
        // The CLI runs only on the large copy, with the password given as "pass:" followed by the
        // text and the same text that is typed into the filter.
        const std::vector<std::string> cli_match = {
            o.cli,     "list", work[1] + "/ca.ca", "--pass", std::string("pass:") + kCaPassword,
            "--match", kTyped};
        std::cerr << "bench: measuring the list\n";
        std::vector<Run> runs[2];
        std::vector<double> cli_ms, cli_cpu_ms;
        long cli_rows = 0;
        // Round 0 warms the caches and is not counted; the three take turns, and each
        // round starts with another of them.
        for (int r = 0; r <= o.runs; ++r) {
            for (int k = 0; k < 3; ++k) {
                // 0 is the small list, 1 the large one and 2 the CLI. Round 1 runs large, CLI,
                // small; round 2 runs CLI, small, large.
                const int which = (k + r) % 3;
                if (which < 2) {
                    Run run = run_child(work[which] + "/ca.ca", work[which]);
                    if (r > 0) runs[which].push_back(run);
                } else {
                    ProcessRun run = run_process(cli_match, work[1]);
                    if (run.exit_code != 0)
                        throw std::runtime_error("krandle-cli list failed:\n" + run.errors);
                    // The output's line count minus one is reported as the rows the CLI listed.
                    cli_rows = std::count(run.output.begin(), run.output.end(), '\n') - 1;
                    if (r > 0) {
                        cli_ms.push_back(run.wall_ms);
                        cli_cpu_ms.push_back(run.cpu_ms);
                    }
                }
            }
        }
        // o.runs is at least 1, so each size has a last counted run; only that run is checked.
        require(runs[0].back().total == small && runs[1].back().total == large,
                "the lists did not show every certificate");

        // Wraps median_of so that it can be called with the lambdas below.
        auto med = [](const std::vector<Run>& rs, auto field) { return median_of(rs, field); };
        std::vector<std::string> lines;
        bool all_met = true;
        char line[240];
        lines.push_back("L1  the desktop list, offscreen in a 1000x700 window (median of " +
                        std::to_string(o.runs) + " runs, each in a fresh process); judged on");
        lines.push_back(
            "    CPU time, which other load on the machine disturbs less than wall time");
        lines.push_back(
            "    first painted rows: open the CA file and its database, fill the list, "
            "paint the visible rows");
        lines.push_back(
            "    N          wall ms   cpu ms   open ms   fill ms   paint ms   rows made"
            "   peak MB");
        for (int i = 0; i < 2; ++i) {
            const std::vector<Run>& rs = runs[i];
            // Rows made comes from the last run, not a median; peak MB is the peak once the first
            // rows are shown.
            std::snprintf(line, sizeof line, "    %-8ld %9.1f %8.1f %9.1f %9.1f %10.1f %11ld %9.1f",
                          o.sizes[i], med(rs, [](const Run& r) { return r.first_ms; }),
                          med(rs, [](const Run& r) { return r.first_cpu_ms; }),
                          med(rs, [](const Run& r) { return r.open_ms; }),
                          med(rs, [](const Run& r) { return r.fill_ms; }),
                          med(rs, [](const Run& r) { return r.paint_ms; }), rs.back().first_rows,
                          med(rs, [](const Run& r) { return r.rss_open_kb / 1024.0; }));
            lines.push_back(line);
        }
        // Large size over small size for the same field. Example: a median of 30 ms CPU at 100,000
        // against 25 ms at 10 gives 1.2, within the 1.5 goal.
        auto ratio_of = [&](auto field) { return med(runs[1], field) / med(runs[0], field); };
        const double first_cpu = ratio_of([](const Run& r) { return r.first_cpu_ms; });
        const double first_wall = ratio_of([](const Run& r) { return r.first_ms; });
        const bool first_ok = first_cpu <= 1.5;
        all_met = all_met && first_ok;
        lines.push_back("    cpu time ratio " + fmt("%.2f", first_cpu) + " (wall " +
                        fmt("%.2f", first_wall) + ")   goal <= 1.5   " +
                        (first_ok ? "met" : "MISSED"));

        const std::vector<Run>& big = runs[1];
        lines.push_back("    scrolling to the end of " + std::to_string(large) + " rows: " +
                        fmt("%.1f", med(big, [](const Run& r) { return r.scroll_ms; })) + " ms");
        // Medians over the counted CLI runs only; round 0 is not among them.
        const double cli_wall = median(cli_ms), cli_cpu = median(cli_cpu_ms);
        lines.push_back(std::string("    typing \"") + kTyped + "\" into the filter at " +
                        std::to_string(large) + " rows, each letter until painted, against");
        lines.push_back(std::string("    krandle-cli list --match '") + kTyped +
                        "' of the same CA: " + fmt("%.1f", cli_wall) + " ms, cpu " +
                        fmt("%.1f", cli_cpu) + " ms (" + std::to_string(cli_rows) + " rows)");
        lines.push_back("    typed            wall ms    cpu ms   cpu ratio   goal <= 1.2");
        bool keys_ok = true;
        for (size_t k = 0; k < std::strlen(kTyped); ++k) {
            const double ms = med(big, [k](const Run& r) { return r.keys[k]; });
            const double cpu = med(big, [k](const Run& r) { return r.keys_cpu[k]; });
            // Each letter's median CPU time is set against the CLI's median for the whole match.
            // Example: 40 ms against 36 ms gives 1.11, which meets the goal.
            const bool ok = cpu / cli_cpu <= 1.2;
            keys_ok = keys_ok && ok;
            std::snprintf(line, sizeof line, "    %-14s %9.1f %9.1f %11.3f   %s",
                          ("\"" + std::string(kTyped, k + 1) + "\"").c_str(), ms, cpu,
                          cpu / cli_cpu, ok ? "met" : "MISSED");
            lines.push_back(line);
        }
        all_met = all_met && keys_ok;
        // The first letter against the later ones: the first must not be the one that
        // pays for every row.
        std::vector<double> later_ms, later_cpu;
        // Letters 2 to 9 only; the first letter is compared with them below.
        for (size_t k = 1; k < std::strlen(kTyped); ++k) {
            later_ms.push_back(med(big, [k](const Run& r) { return r.keys[k]; }));
            later_cpu.push_back(med(big, [k](const Run& r) { return r.keys_cpu[k]; }));
        }
        const double first_key_ms = med(big, [](const Run& r) { return r.keys[0]; });
        const double first_key_cpu = med(big, [](const Run& r) { return r.keys_cpu[0]; });
        const double later_med_cpu = median(later_cpu);
        const double later_max_cpu = *std::max_element(later_cpu.begin(), later_cpu.end());
        // Example: a first letter at 90 ms CPU against a later median of 25 ms gives 3.6, above
        // the 3.0 goal.
        const double key_ratio = first_key_cpu / later_med_cpu;
        const bool first_key_ok = key_ratio <= 3.0;
        all_met = all_met && first_key_ok;
        lines.push_back(
            "    the first letter against the later ones (each the median of its runs): cpu " +
            fmt("%.1f", first_key_cpu) + " ms against a median of " + fmt("%.1f", later_med_cpu) +
            " ms, at most " + fmt("%.1f", later_max_cpu) + " ms");
        lines.push_back("    cpu time ratio to the median " + fmt("%.2f", key_ratio) +
                        " (to the largest " + fmt("%.2f", first_key_cpu / later_max_cpu) +
                        "; wall " + fmt("%.2f", first_key_ms / median(later_ms)) +
                        ")   goal <= 3.0   " + (first_key_ok ? "met" : "MISSED"));
        // Taken from the last run of the large size.
        lines.push_back("    rows found: " + std::to_string(big.back().found));
        lines.push_back(
            "    peak memory at " + std::to_string(large) + ": " +
            fmt("%.1f", med(big, [](const Run& r) { return r.rss_start_kb / 1024.0; })) +
            " MB before the CA is opened, " +
            fmt("%.1f", med(big, [](const Run& r) { return r.rss_open_kb / 1024.0; })) +
            " MB with its first rows shown, " +
            fmt("%.1f", med(big, [](const Run& r) { return r.rss_all_kb / 1024.0; })) +
            " MB once the filter has made every row");

        // The report begins with each size's preparation note, then the measured lines.
        std::cout << "Krandle desktop list benchmark\n\nData in " << o.data
                  << " (made once, then reused):\n";
        for (long n : o.sizes)
            std::cout << "    " << n << " certificates: " << dataset_note(data, n) << "\n";
        std::cout << "\n";
        for (const std::string& line : lines) std::cout << line << "\n";
        std::cout << "\nall goals " << (all_met ? "met" : "NOT met") << "\n";
        std::error_code ec;
        // The working copies are removed after a complete run, and removal errors are ignored;
        // when an exception ends the run, they are left in place.
        for (const std::string& w : work) fs::remove_all(w, ec);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "krandle_gui_bench: " << e.what() << "\n";
        return 1;
    }
}
