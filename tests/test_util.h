// Small helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testutil {

inline std::string fixture(const std::string& rel) {
    return std::string(KRANDLE_FIXTURES) + "/" + rel;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A private directory removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/krandle-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string path(const std::string& name) const { return path_ + "/" + name; }
    const std::string& dir() const { return path_; }
    // Copies a fixture into the directory and returns the copy's path.
    std::string copy_fixture(const std::string& rel, const std::string& name = "") const {
        std::string to = path(name.empty() ? std::filesystem::path(rel).filename().string() : name);
        std::filesystem::copy_file(fixture(rel), to,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(
            to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return to;
    }

  private:
    std::string path_;
};

// The lines krandle-cli writes to stderr: each of text's lines after the tool's name.
inline std::string cli_lines(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out += "krandle-cli: " + text.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return out;
}

// text as krandle-cli wrote it to stderr, each line without the tool's name before
// it; a line without the name fails the calling test.
inline std::string cli_unprefixed(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        EXPECT_EQ(line.rfind("krandle-cli: ", 0), 0u) << line;
        if (line.rfind("krandle-cli: ", 0) == 0) line.erase(0, 13);
        out += line + (end < text.size() ? "\n" : "");
        at = end + 1;
    }
    return out;
}

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs krandle-cli with a shell command line of arguments; stdin from /dev/null
// unless input is given.
inline RunResult run_cli(const std::string& args, const std::string& input = "") {
    TempDir io;
    std::string in_path = io.path("stdin");
    write_file(in_path, input);
    std::string cmd = std::string(KRANDLE_CLI) + " " + args + " <" + in_path + " >" +
                      io.path("stdout") + " 2>" + io.path("stderr");
    int rc = std::system(cmd.c_str());
    RunResult r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
    r.out = read_file(io.path("stdout"));
    r.err = read_file(io.path("stderr"));
    return r;
}

}  // namespace testutil
