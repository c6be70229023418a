// A save killed at any moment must leave the previous or the new complete file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "store/secure_file.h"
#include "test_util.h"

namespace {

constexpr const char* kPass = "crash-pass";

// Content number n: its size grows and shrinks with n so that blocks come and go.
ConfigPtr content(long n) {
    auto conf = CONF_new();
    PUT_STRING(conf.get(), "default", "generation", std::to_string(n).c_str());
    size_t len = static_cast<size_t>((n * 2731) % 20000);
    PUT_STRING(conf.get(), "data", "fill",
               std::string(len, static_cast<char>('a' + n % 26)).c_str());
    return conf;
}

TEST(CrashSafety, KilledSavesLeaveACompleteFile) {
    testutil::TempDir dir;
    const std::string path = dir.path("x.ca");
    ErrorSink errors;
    ASSERT_TRUE(secure_config_write(*content(0), path, kPass, "des3", "md5", &errors));
    std::mt19937 rng(99);
    long generation = 1;
    long previous = 0;
    for (int kill_round = 0; kill_round < 300; ++kill_round) {
        long start = generation;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ErrorSink child_errors;
            for (long n = start;; ++n) {
                if (!secure_config_write(*content(n), path, kPass, "des3", "md5", &child_errors))
                    _exit(3);
            }
        }
        usleep(rng() % 4000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself";

        auto read = secure_config_read(path, kPass, "des3", "md5", &errors);
        ASSERT_TRUE(read) << sink_text(errors) << " after kill " << kill_round;
        long got = CONF_number(read.get(), "default", "generation");
        // Exactly the content of one generation: the last one saved before the child
        // started, or one the child wrote completely.
        ASSERT_EQ(CONF_save(*read), CONF_save(*content(got))) << "kill " << kill_round;
        ASSERT_TRUE(got == previous || got >= start) << got << " " << start;
        generation = got + 1000;  // the next child starts on fresh numbers

        // A later save succeeds, whatever the kill left behind.
        ASSERT_TRUE(secure_config_write(*content(got), path, kPass, "des3", "md5", &errors))
            << sink_text(errors);
        previous = got;
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
