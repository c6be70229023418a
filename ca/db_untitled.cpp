// The untitled database: a private file in a directory of its own under the
// temporary directory, removed when it is closed or moved into place.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "ca/db_journal.h"
#include "ca/db_state.h"

namespace fs = std::filesystem;

void remove_temporary(const std::string& path) {
    std::error_code ec;
    fs::path file(path);
    fs::remove(file, ec);
    fs::remove(dbjournal::journal_path(path), ec);  // one a failed rollback left
    fs::remove(db_index_stamp_path(path), ec);
    fs::remove(file.parent_path(), ec);  // only succeeds when it is empty
}

namespace {

// A private directory of an untitled database is named for the process that made it,
// so that one left by a process that is gone (killed before it could remove it) can be
// told apart and removed by the next one.
constexpr const char* kUntitledPrefix = "krandle-";

void remove_abandoned_untitled(const fs::path& base) {
    std::error_code ec;
    const uid_t me = ::geteuid();
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kUntitledPrefix, 0) != 0) continue;
        // krandle-<pid>-XXXXXX
        const char* digits = name.c_str() + std::strlen(kUntitledPrefix);
        char* end = nullptr;
        long pid = std::strtol(digits, &end, 10);
        if (end == digits || *end != '-' || pid <= 0) continue;
        struct stat info;
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != me)
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        fs::remove(entry.path() / "tmp.db", ec);
        fs::remove(entry.path() / "tmp.db.journal", ec);
        fs::remove(entry.path(), ec);  // only when nothing else is in it
    }
}

}  // namespace

int db_open_untitled(CertDatabase& db) {
    db_close(db);
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    remove_abandoned_untitled(base);
    std::string pattern =
        (base / (kUntitledPrefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp makes the directory with mode 0700, so nobody else can reach the file.
    if (!::mkdtemp(pattern.data())) return -1;
    std::string path = (fs::path(pattern) / "tmp.db").string();
    if (db_open(db, path, true, 0600) != 0) {
        remove_temporary(path);
        return -1;
    }
    db_state(db).temporary = true;
    return 0;
}
