#include "cli/password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "store/ossl.h"

namespace {

// One line without its line end.
std::string first_line(std::string text) {
    size_t end = text.find_first_of("\r\n");
    std::string line = text.substr(0, end);
    wipe_string(text);
    return line;
}

std::string read_fd(int fd) {
    std::string text;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.find('\n') != std::string::npos) break;
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return first_line(std::move(text));
}

std::string prompt_once(const std::string& prompt) {
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw UsageError("no terminal to ask for the password: give --pass or a like option");
    ::write(fd, prompt.data(), prompt.size());
    termios old{};
    bool restore = tcgetattr(fd, &old) == 0;
    if (restore) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::string line = read_fd(fd);
    if (restore) tcsetattr(fd, TCSAFLUSH, &old);
    ::write(fd, "\n", 1);
    ::close(fd);
    return line;
}

}  // namespace

std::string password_from_source(const std::string& source, const std::string& prompt, bool confirm) {
    if (source.empty()) {
        std::string first = prompt_once(prompt);
        if (confirm) {
            std::string second = prompt_once("Verify - " + prompt);
            bool same = first == second;
            wipe_string(second);
            if (!same) {
                wipe_string(first);
                throw UsageError("the two passwords differ");
            }
        }
        return first;
    }
    if (source.rfind("pass:", 0) == 0) return source.substr(5);
    if (source.rfind("env:", 0) == 0) {
        const char* v = std::getenv(source.c_str() + 4);
        if (!v) throw UsageError("environment variable " + source.substr(4) + " is not set");
        return v;
    }
    if (source.rfind("file:", 0) == 0) {
        std::ifstream in(source.substr(5), std::ios::binary);
        if (!in) throw UsageError("cannot read password file " + source.substr(5));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return first_line(std::move(text));
    }
    if (source.rfind("fd:", 0) == 0) {
        char* end = nullptr;
        long fd = std::strtol(source.c_str() + 3, &end, 10);
        if (!*(source.c_str() + 3) || *end || fd < 0) throw UsageError("bad descriptor in " + source);
        return read_fd(static_cast<int>(fd));
    }
    if (source == "stdin") return read_fd(0);
    throw UsageError("password must be pass:TEXT, env:VAR, file:PATH, fd:N or stdin");
}
