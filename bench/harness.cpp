/*
 * Runs other programs and measures them, and supplies the timing, median and copying helpers that
 * the benchmark driver uses. run_process spawns a child with posix_spawn, sends its stdin to
 * /dev/null and its stdout and stderr to per-process temporary files named by temp_name. It then
 * waits with wait4, so the kernel hands back the child's CPU time and peak memory, and reads and
 * deletes those files through take_file. now_ms reads the steady clock, and require turns a failed
 * check into std::runtime_error.
 */
#include "bench/harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace bench {

double now_ms() {
    using namespace std::chrono;
    // The steady clock's epoch is unspecified, so a reading means something only when subtracted
    // from another.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Takes the vector by value, so sorting never reorders the caller's data. Example: {4, 1, 3, 2}
// sorts to 1, 2, 3, 4 with n = 4, giving (2 + 3) / 2 = 2.5, while {5, 1, 3} gives the middle value
// 3.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

namespace {

// Reads a file that a finished child wrote, then removes it.
std::string take_file(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // When the file cannot be opened the result is empty, but the path is still unlinked below.
    if (fd >= 0) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
        ::close(fd);
    }
    ::unlink(path.c_str());
    return out;
}

std::string temp_name(const char* what) {
    // The counter lasts for the whole process and the pid tells concurrent benchmark processes
    // apart, giving names such as krandle-bench-<pid>-1.out and then krandle-bench-<pid>-2.err.
    static int counter = 0;
    return (fs::temp_directory_path() / ("krandle-bench-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(++counter) + "." + what))
        .string();
}

}  // namespace

ProcessRun run_process(const std::vector<std::string>& argv, const std::string& cwd,
                       const std::vector<std::string>& extra_env) {
    require(!argv.empty(), "nothing to run");
    // The child's output goes to files, so a chatty program never blocks on a pipe
    // while we wait for it.
    const std::string out_path = temp_name("out");
    const std::string err_path = temp_name("err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order they were added: descriptors 0, 1 and 2 are
    // replaced first, and the directory change comes after them.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
#else
#error "posix_spawn_file_actions_addchdir_np is needed"
#endif
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    // The child gets this process's environment with the extra entries appended after it. The
    // pointers refer to strings that outlive the spawn call.
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (const std::string& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    ProcessRun run;
    pid_t pid = 0;
    const double start = now_ms();
    // posix_spawnp searches PATH, so it is used only when argv[0] has no slash. A name with a
    // slash is taken as a path as it stands.
    int rc = argv[0].find('/') == std::string::npos
                 ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data())
                 : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The spawn functions report failure through their return value, not errno, hence
    // strerror(rc).
    if (rc != 0) {
        ::unlink(out_path.c_str());
        ::unlink(err_path.c_str());
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    int status = 0;
    struct rusage usage {};
    // Retries when a signal interrupts the wait. wait4 also fills usage with the child's resource
    // use.
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw std::runtime_error("wait4 failed");
    }
    run.wall_ms = now_ms() - start;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Example: user 1 s 200000 us plus system 0 s 50000 us gives 1000 + 250 = 1250 ms.
    run.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    // On Linux ru_maxrss is in kilobytes.
    run.peak_rss_kb = usage.ru_maxrss;
    run.output = take_file(out_path);
    run.errors = take_file(err_path);
    return run;
}

std::string self_path() {
    // Linux-specific: /proc/self/exe is a link to the running executable.
    return fs::read_symlink("/proc/self/exe").string();
}

void copy_tree(const std::string& from, const std::string& to) {
    std::error_code ec;
    // Removing the target first keeps files that are not in `from` from surviving in `to`. Only
    // the copy's error code reaches the check below.
    fs::remove_all(to, ec);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    require(!ec, "cannot copy " + from + " to " + to + ": " + ec.message());
}

}  // namespace bench
