// Helpers shared by the fuzz targets.
#pragma once

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

// A property that must hold for every input; a violation is a finding like a crash.
#define FUZZ_CHECK(cond)                                                                       \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace fuzz {

inline std::string_view bytes(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input as a C string: the readers that take one stop at the first NUL byte,
// as they would on a text the program got from anywhere else.
inline std::string c_text(const uint8_t* data, size_t size) {
    std::string s(reinterpret_cast<const char*>(data), size);
    s.resize(std::char_traits<char>::length(s.c_str()));
    return s;
}

// The one file per process into which readers that take a path get their input.
// It lies in a private directory (in memory where /dev/shm exists) that goes away
// when the process exits normally.
class InputFile {
  public:
    static InputFile& get() {
        static InputFile file;
        return file;
    }
    // Replaces the file's content with the input and returns its path.
    const std::string& write(const uint8_t* data, size_t size) {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::perror(path_.c_str());
            std::abort();
        }
        while (size > 0) {
            ssize_t n = ::write(fd, data, size);
            if (n <= 0) {
                std::perror(path_.c_str());
                std::abort();
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        ::close(fd);
        return path_;
    }
    ~InputFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

  private:
    InputFile() {
        std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/krandle-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir_ = pattern;
        path_ = dir_ + "/input";
    }
    std::string dir_;
    std::string path_;
};

// Loads the library's tables once, so that their lazily made state is not taken for
// a leak of the first input.
inline void init_library() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
}

// What a reader leaves on the error queue is not a finding; emptying it keeps one
// input from shaping the next.
inline void end_input() {
    ERR_clear_error();
}

}  // namespace fuzz
