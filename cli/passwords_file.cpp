/*
 * Keeps a CSV file of "file,password" lines that a batch appends to one durable line at a time,
 * and reads back to find passwords given earlier. open refuses anything but a regular file owned
 * by the caller or root, creates a missing one with mode 0600 and a header, or reads an existing
 * one whole into lines_. add appends, syncs and then records the line; take_back truncates to the
 * size before the last append and drops the last line; keep_only marks lines cut. close rewrites
 * the file without cut lines, or deletes a file it created when users_ is zero.
 */
#include "cli/passwords_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/csv.h"
#include "cli/secret_read.h"
#include "store/atomic_file.h"
#include "store/ossl.h"
#include "store/output_file.h"
#include "store/posix_io.h"
#include "x509/dn.h"

namespace {

constexpr const char* kHeader = "file,password\n";

// A field for the passwords file, quoted when it must be.
std::string csv_field(const std::string& text) {
    // Only commas, quotes and line ends force quoting; inside the quotes each '"' is doubled, so
    // a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string line_text(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += ',';
        append_secret(line, csv_field(fields[i]));
    }
    append_secret(line, "\n");
    return line;
}

}  // namespace

PasswordsFile::~PasswordsFile() {
    if (fd_ >= 0) ::close(fd_);
    for (Line& line : lines_)
        for (std::string& field : line.fields) wipe_string(field);
}

// fd_ is left at -1, so a later close returns true without touching the file; an error of 0 marks
// a refusal whose reason is in error_text_.
bool PasswordsFile::fail(int error) {
    error_ = error;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
}

bool PasswordsFile::refuse(std::string text) {
    error_text_ = std::move(text);
    return fail(0);
}

bool PasswordsFile::open(const std::string& path) {
    path_ = path;
    // What a rewrite that was cut short left.
    remove_stale_temporaries(path);
    struct stat seen;
    if (::lstat(path.c_str(), &seen) == 0) {
        // Checked before it is opened: opening a FIFO or a device may already do harm.
        if (!S_ISREG(seen.st_mode))
            return refuse(std::string("is ") + file_kind_text(seen.st_mode) +
                          ", not a regular file");
        // Root's files are accepted as well as the caller's own; any other owner could read what
        // is added.
        if (seen.st_uid != ::geteuid() && seen.st_uid != 0)
            return refuse("belongs to another user (uid " + std::to_string(seen.st_uid) +
                          "), who could read every password added to it");
        // O_NOFOLLOW refuses a symlink put in after lstat, O_NONBLOCK keeps a FIFO from blocking
        // the open, and O_APPEND makes every write land at the end.
        fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } else if (errno == ENOENT) {
        fd_ = ::open(path.c_str(),
                     O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     0600);
        created_ = fd_ >= 0;
    } else {
        return fail(errno);
    }
    if (fd_ < 0) return fail(errno);
    struct stat info;
    if (::fstat(fd_, &info) != 0) return fail(errno);
    // The inode opened must be the one lstat checked; a different one means the path was swapped
    // between the two calls.
    if (!created_ && (info.st_dev != seen.st_dev || info.st_ino != seen.st_ino))
        return refuse("was replaced while it was opened");
    if (!S_ISREG(info.st_mode)) return refuse("is not a regular file");
    // Group and other bits are cleared so that only the owner can read the passwords.
    if ((info.st_mode & 0077) != 0 && ::fchmod(fd_, 0600) != 0) return fail(errno);
    size_ = info.st_size;
    if (created_) {
        readable_ = true;
        lines_.push_back({{"file", "password"}, false});
        return append_durably(kHeader);
    }
    // Read at once when nothing grows it meanwhile (one byte more to see its end).
    SecureBytes buf(static_cast<size_t>(info.st_size) + 1);
    const std::optional<size_t> used = read_secret(fd_, buf, SecretRead::kWhole);
    if (!used) return fail(errno);
    std::string text(reinterpret_cast<const char*>(buf.data()), *used);
    // size_ follows the bytes actually read, not fstat's size, in case the file changed in
    // between.
    size_ = static_cast<off_t>(text.size());
    CsvParse parsed = csv_parse(text);
    wipe_string(text);
    // A file that does not parse still opens, but passwords_for and keep_only then act on none of
    // its lines.
    readable_ = !parsed.error;
    for (CsvRecord& record : parsed.records) lines_.push_back({std::move(record.fields), false});
    if (size_ == 0) return append_durably(kHeader);  // an empty one gets its header
    return true;
}

std::vector<const std::string*> PasswordsFile::passwords_for(const std::string& file) const {
    std::vector<const std::string*> found;
    if (!readable_) return found;
    // Walks newest first, so found[0] is the password added last for file.
    for (auto line = lines_.rbegin(); line != lines_.rend(); ++line)
        if (!line->cut && line->fields.size() == 2 && line->fields[0] == file)
            found.push_back(&line->fields[1]);
    return found;
}

bool PasswordsFile::add(const std::string& file, const std::string& password) {
    Line line{{file, password}, false};
    std::string text = line_text(line.fields);
    // The line is kept in memory only once it is on disk; otherwise the password's copy is wiped.
    const bool written = append_durably(text);
    wipe_string(text);
    if (written) {
        lines_.push_back(std::move(line));
    } else {
        wipe_string(line.fields[1]);
    }
    return written;
}

void PasswordsFile::take_back() {
    // size_ moves back only when both the truncation and the sync succeed.
    if (::ftruncate(fd_, last_size_) == 0 && ::fdatasync(fd_) == 0) size_ = last_size_;
    if (!lines_.empty()) {
        for (std::string& field : lines_.back().fields) wipe_string(field);
        lines_.pop_back();
    }
}

void PasswordsFile::keep_only(const std::string& file, const std::string* keep) {
    if (!readable_) return;
    bool kept = false;
    // Newest first: with keep, only the newest line whose password equals *keep survives and every
    // other line for file is cut; with a null keep, all of them are cut.
    for (auto line = lines_.rbegin(); line != lines_.rend(); ++line) {
        if (line->cut || line->fields.size() != 2 || line->fields[0] != file) continue;
        if (keep && !kept && line->fields[1] == *keep) {
            kept = true;
            continue;
        }
        line->cut = true;
    }
}

bool PasswordsFile::close() {
    if (fd_ < 0) return true;
    ::close(fd_);
    fd_ = -1;
    // A file this run created and nobody used is removed rather than left holding only its header.
    if (created_ && users_ == 0) {
        ::unlink(path_.c_str());
        return true;
    }
    // With no line cut, the file on disk already matches lines_ and is not rewritten.
    if (std::none_of(lines_.begin(), lines_.end(), [](const Line& l) { return l.cut; }))
        return true;
    std::string failure;
    const bool written = replace_file_with(
        path_, 0600,
        [&](PendingFile& file) {
            for (const Line& line : lines_) {
                if (line.cut) continue;
                std::string text = line_text(line.fields);
                const bool ok = file.write(text.data(), text.size());
                wipe_string(text);
                if (!ok) return false;
            }
            return true;
        },
        &failure);
    if (!written) error_text_ = "was not written anew without its stale lines (" + failure + ")";
    return written;
}

bool PasswordsFile::append_durably(std::string_view bytes) {
    // The size before this append is where a failure here, or a later take_back, truncates to.
    last_size_ = size_;
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = retry_eintr([&] { return ::write(fd_, bytes.data() + at, bytes.size() - at); });
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    if (at == bytes.size() && ::fdatasync(fd_) == 0) {
        size_ += static_cast<off_t>(bytes.size());
        return true;
    }
    // A write that returned 0 leaves errno possibly 0, so EIO is reported then.
    error_ = errno ? errno : EIO;
    if (::ftruncate(fd_, last_size_) == 0) ::fdatasync(fd_);  // no half line stays
    return false;
}

std::string PasswordsFile::describe_error() const {
    if (!error_text_.empty()) return printable_text(path_) + " " + error_text_;
    return printable_text(path_) + ": " + std::strerror(error_);
}
