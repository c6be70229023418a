// A small timing harness: wall clocks, medians, running other programs with their
// time and peak memory, and copying files. Benchmarks are run by scripts/bench.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Milliseconds on a monotonic clock.
double now_ms();

// The median of the values (the mean of the middle two for an even count); 0 when
// there are none.
double median(std::vector<double> values);

// What one run of another program cost.
struct ProcessRun {
    int exit_code = -1;    // the program's exit status; -1 when it did not exit normally
    double wall_ms = 0;    // from just before the start to its exit
    double cpu_ms = 0;     // its user plus system time
    long peak_rss_kb = 0;  // its largest resident set
    std::string output;    // what it wrote to stdout
    std::string errors;    // what it wrote to stderr
};

// Runs argv[0] (looked up on PATH when it has no slash) in directory cwd, with stdin
// from /dev/null and its output collected, and waits for it. extra_env entries
// ("NAME=value") are added to this process's environment for it. Throws
// std::runtime_error when it cannot be started.
ProcessRun run_process(const std::vector<std::string>& argv, const std::string& cwd,
                       const std::vector<std::string>& extra_env = {});

// The path of this program, for running itself in a fresh process.
std::string self_path();

// Copies a file or a directory tree to `to`, replacing what was there.
void copy_tree(const std::string& from, const std::string& to);

// Throws std::runtime_error with the text when the condition is false.
void require(bool condition, const std::string& what);

}  // namespace bench
