// Password sources of krandle-cli: what each source yields, that a descriptor is read
// no further than the password's line (two passwords on one standard input), and that
// reading leaves no copy of the password in freed memory or in dead stack frames.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cli/password.h"
#include "store/ossl.h"
#include "test_util.h"

namespace {

using testutil::run_cli;
using testutil::TempDir;

// A pipe whose read end carries `input`, closed for writing.
struct Pipe {
    explicit Pipe(const char* input, size_t size) {
        EXPECT_EQ(0, ::pipe(fds));
        EXPECT_EQ(static_cast<ssize_t>(size), ::write(fds[1], input, size));
        ::close(fds[1]);
    }
    explicit Pipe(const std::string& input) : Pipe(input.data(), input.size()) {}
    ~Pipe() { ::close(fds[0]); }
    std::string source() const { return "fd:" + std::to_string(fds[0]); }
    int fds[2] = {-1, -1};
};

void write_raw(const std::string& path, const char* bytes, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(size), ::write(fd, bytes, size));
    ::close(fd);
}

TEST(PasswordSource, EachSourceGivesTheFirstLine) {
    TempDir dir;
    const std::string long_line(1000, 'p');
    ::setenv("KRANDLE_TEST_PASSWORD", "from the environment", 1);
    struct Case {
        const char* what;
        std::string file;  // written to a file and to a pipe; unused when source is set
        std::string source;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"line feed", "secret\nnext line\n", "", "secret"},
        {"carriage return and line feed", "secret\r\nnext\r\n", "", "secret"},
        {"no line end", "secret", "", "secret"},
        {"empty input", "", "", ""},
        {"empty first line", "\nsecret\n", "", ""},
        {"spaces kept", " se cret \n", "", " se cret "},
        {"longer than any buffer", long_line + "\n" + long_line, "", long_line},
        {"pass:", "", "pass:as given\nwith all", "as given\nwith all"},
        {"env:", "", "env:KRANDLE_TEST_PASSWORD", "from the environment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.source.empty()) {
            EXPECT_EQ(c.expected, password_from_source(c.source, "unused"));
            continue;
        }
        std::string path = dir.path("password");
        testutil::write_file(path, c.file);
        EXPECT_EQ(c.expected, password_from_source("file:" + path, "unused"));
        Pipe pipe(c.file);
        EXPECT_EQ(c.expected, password_from_source(pipe.source(), "unused"));
    }
}

// Each read from a descriptor takes one line and leaves the rest for the next one.
TEST(PasswordSource, OneDescriptorGivesOneLineEach) {
    Pipe pipe("first\nsecond\r\n\nlast");
    for (const char* expected : {"first", "second", "", "last", ""})
        EXPECT_EQ(expected, password_from_source(pipe.source(), "unused"));
}

TEST(PasswordSource, UnreadableSourcesAreUsageErrors) {
    TempDir dir;
    ::unsetenv("KRANDLE_TEST_UNSET");
    int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(closed);
    const std::vector<std::string> sources = {
        "file:" + dir.path("missing"),
        "file:" + dir.dir(),  // a directory opens, but does not read
        "fd:" + std::to_string(closed),
        "fd:",
        "fd:x1",
        "fd:-1",
        "fd:99999999999",
        "env:KRANDLE_TEST_UNSET",
        "password",
    };
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        EXPECT_THROW(password_from_source(source, "unused"), UsageError);
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define KRANDLE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KRANDLE_TEST_SANITIZED 1
#endif
#endif

// Where a forgotten copy would lie: the heap of the process, and the stack frames that
// the last call made deep (KRANDLE_TEST_GO_DEEP) left below itself.
uintptr_t g_deep_top = 0;

class MemoryScan {
  public:
    MemoryScan() {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            uintptr_t begin = std::strtoull(line.c_str(), nullptr, 16);
            if (line.find("[heap]") != std::string::npos) heap_ = begin;
            if (line.find("[stack]") != std::string::npos) stack_ = begin;
        }
    }
    bool ready() const { return heap_ && stack_; }

    // Whether the secret, or a part of a long one, occurs there. Of a long one its
    // bytes 33 to 64 are looked for: the allocator keeps its own pointers at the start
    // of a freed block, and a partial copy holds them as well as a whole one.
    bool holds(const char* secret, size_t size) const {
        if (size > 64) {
            secret += 32;
            size = 32;
        }
        auto search = [secret, size](uintptr_t begin, uintptr_t end) {
            const auto* p = reinterpret_cast<const volatile char*>(begin);
            const auto* last = reinterpret_cast<const volatile char*>(end - size);
            for (; p <= last; ++p) {
                size_t i = 0;
                while (i < size && p[i] == secret[i]) ++i;
                if (i == size) return true;
            }
            return false;
        };
        return search(heap_, reinterpret_cast<uintptr_t>(::sbrk(0))) ||
               (g_deep_top > stack_ + size && search(stack_, g_deep_top));
    }

  private:
    uintptr_t heap_ = 0;
    uintptr_t stack_ = 0;
};

// The calls below run 4 KB deeper than their caller, so that the frames they leave
// behind lie below whatever the test and the scan use afterwards.
#define KRANDLE_TEST_GO_DEEP() \
    volatile char pad[4096];   \
    pad[0] = 0;                \
    g_deep_top = reinterpret_cast<uintptr_t>(const_cast<char*>(pad))

__attribute__((noinline)) std::string read_deep(const std::string& source) {
    KRANDLE_TEST_GO_DEEP();
    return password_from_source(source, "unused");
}

__attribute__((noinline)) void copy_to_stack(const char* secret) {
    char copy[128];
    std::strcpy(copy, secret);
    asm volatile("" : : "r"(copy) : "memory");
}

__attribute__((noinline)) void leave_deep(const char* secret) {
    KRANDLE_TEST_GO_DEEP();
    copy_to_stack(secret);
}

// Secrets live in static storage, so that the test's own copies are not found.
char g_short_secret[] = "Sh0rt-S3cret";  // kept inside a std::string object
char g_long_secret[700];                 // grows every read buffer twice
char g_control[] =
    "a control secret: long enough for its middle to outlast the allocator's pointers";
char g_environment[sizeof "KRANDLE_TEST_SECRET=" + sizeof g_long_secret];

TEST(PasswordSource, NoCopyIsLeftBehind) {
#ifdef KRANDLE_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizer keeps freed memory and stack frames apart";
#endif
    for (size_t i = 0; i + 1 < sizeof g_long_secret; ++i)
        g_long_secret[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
    const MemoryScan scan;
    ASSERT_TRUE(scan.ready());

    // The scan finds what is left: a string freed unwiped, a dead frame's array.
    const size_t control = std::strlen(g_control);
    {
        std::string leak(g_control);
        asm volatile("" : : "r"(leak.data()) : "memory");
    }
    EXPECT_TRUE(scan.holds(g_control, control));
    g_control[40] = '!';  // another control, the heap's copy aside
    leave_deep(g_control);
    EXPECT_TRUE(scan.holds(g_control, control));

    TempDir dir;
    const std::string path = dir.path("password");
    const std::string file = "file:" + path;
    // The first call of a library function binds it, and the binder saves the vector
    // registers on the stack, with whatever the test last had in them: the first round
    // only binds what reading calls.
    const char* const names[] = {"file", "fd", "stdin", "env"};
    for (int round = 0; round < 3; ++round) {
        char* secret = round == 1 ? g_short_secret : g_long_secret;
        const size_t size = std::strlen(secret);
        SCOPED_TRACE(size);
        for (int source = 0; source < 4; ++source) {
            SCOPED_TRACE(names[source]);
            // Each source its own secret, so that one's leftovers do not stand for another's.
            secret[size > 64 ? 40 : size - 1] = static_cast<char>((round ? '0' : 'a') + source);
            std::strcpy(g_environment, "KRANDLE_TEST_SECRET=");
            std::strcat(g_environment, secret);
            ::putenv(g_environment);  // not copied, unlike setenv
            write_raw(path, secret, size);
            Pipe pipe(secret, size);
            int saved_stdin = ::dup(STDIN_FILENO);
            ::dup2(pipe.fds[0], STDIN_FILENO);
            const std::string specs[] = {file, pipe.source(), "stdin", "env:KRANDLE_TEST_SECRET"};
            std::string password = read_deep(specs[source]);
            ::dup2(saved_stdin, STDIN_FILENO);
            ::close(saved_stdin);
            EXPECT_TRUE(password.size() == size && std::memcmp(password.data(), secret, size) == 0);
            wipe_string(password);
            if (round > 0) {
                EXPECT_FALSE(scan.holds(secret, size));
            }
        }
        ::unsetenv("KRANDLE_TEST_SECRET");
    }
}

// A CA made with the tool, password "ca-password".
std::string new_ca(const TempDir& dir) {
    std::string path = dir.path("test.ca");
    auto r = run_cli("new-ca " + path +
                     " --country EE --cn 'Test CA' --bits 512 --pass pass:ca-password");
    EXPECT_EQ(0, r.status) << r.err;
    return path;
}

// Two passwords on one standard input, one a line: the first read leaves the second.
TEST(PasswordSource, TwoPasswordsOnOneStandardInput) {
    TempDir dir;
    const std::string ca = new_ca(dir);
    const std::string user = dir.path("anna.telvo");
    struct Case {
        std::string command;
        std::string input;
        std::string check;  // opens with the second password
    };
    const std::vector<Case> cases = {
        {"create-user " + ca + " --out " + user +
             " --cn Anna --bits 512 --pass stdin --user-pass stdin",
         "ca-password\r\nuser-password\n", "cat " + user + " --pass pass:user-password"},
        {"passwd " + ca + " --pass stdin --new-pass stdin", "ca-password\nnew-password\n",
         "list " + ca + " --pass pass:new-password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = run_cli(c.command, c.input);
        ASSERT_EQ(0, r.status) << r.err;
        r = run_cli(c.check);
        EXPECT_EQ(0, r.status) << r.err;
    }
    EXPECT_EQ(1, run_cli("list " + ca + " --pass pass:ca-password").status);
}

}  // namespace
