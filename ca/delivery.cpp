#include "ca/delivery.h"
#include "ca/issue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "ca/ca_document.h"
#include "store/secure_file.h"

namespace {

std::string directory_of(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

bool same_file(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

OutputKeeper::OutputKeeper(std::string path) : path_(std::move(path)) {}

OutputKeeper::~OutputKeeper() {
    if (active_) commit();
}

bool OutputKeeper::keep() {
    struct stat info;
    if (::lstat(path_.c_str(), &info) != 0) {
        had_file_ = false;
        active_ = errno == ENOENT;
        return active_;
    }
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return false;
    // The private directory sits beside the file, so the kept copy is on the same
    // file system and goes back by a rename.
    std::string name = std::filesystem::path(path_).filename().string();
    std::string pattern = directory_of(path_) + "/." + name + ".keep-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) return false;
    dir_ = buffer.data();
    kept_ = dir_ + "/kept";
    if (::link(path_.c_str(), kept_.c_str()) != 0 && ::rename(path_.c_str(), kept_.c_str()) != 0) {
        ::rmdir(dir_.c_str());
        dir_.clear();
        return false;
    }
    had_file_ = true;
    active_ = true;
    return true;
}

void OutputKeeper::restore() {
    if (!active_) return;
    if (had_file_) {
        ::rename(kept_.c_str(), path_.c_str());
    } else {
        ::unlink(path_.c_str());
    }
    sync_directory(directory_of(path_));
    finish();
}

void OutputKeeper::commit() {
    if (!active_) return;
    if (had_file_) ::unlink(kept_.c_str());
    finish();
}

void OutputKeeper::finish() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    dir_.clear();
    kept_.clear();
    had_file_ = false;
    active_ = false;
}

bool output_is_ca_file(const CaDocument& doc, const std::string& path) {
    return same_file(path, doc.path) || same_file(path, doc.database.path());
}

int deliver_and_record(CaDocument& doc, const std::string& path, const std::function<bool()>& write,
                       int32_t serial, X509* cert, ErrorSink* errors, const char* failure_line) {
    OutputKeeper keeper(path);
    if (!keeper.keep()) {
        sink_print(errors, "%s", failure_line);
        return 0;
    }
    if (!write()) {
        keeper.restore();
        sink_print(errors, "%s", failure_line);
        return 0;
    }
    if (!issue_record(doc, serial, cert)) {
        keeper.restore();
        return 0;
    }
    keeper.commit();
    return 1;
}
