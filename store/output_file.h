// Output files that the user names (a certificate, a user's file, a request): where
// the bytes go, which names are never written, and delivery in two steps, so a caller
// can make everything ready, record what it issued, and only then let the file appear.
//
// - A regular file is replaced whole through a PendingFile beside it; an existing one
//   only when the policy allows it (the desktop program asks first).
// - A symbolic link is followed and its target replaced; the link stays.
// - A FIFO or a character device is written directly when the policy allows it (one
//   output of a one-item command; never a batch's), and only when it can be opened at
//   once: a FIFO nobody reads is refused, not waited for. "-" is standard output when
//   the policy says so. Any other kind of file (a directory, a socket) is refused: it
//   is never replaced by a regular file.
// - In a directory that others can write to (such as /tmp), an existing output and
//   every symbolic link on the way to it must belong to this user or to root: what
//   another user planted there is refused, never written into or followed.
// - A path that is, or names, one of the guarded files is refused, whatever way it
//   reaches it (a symbolic link, a hard link, another spelling of the directory).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "store/atomic_file.h"
#include "store/error_sink.h"

struct OutputPolicy {
    bool replace_existing = false;  // an existing regular file may be replaced
    bool dash_is_stdout = false;    // "-" means standard output
    bool private_file = false;      // the file holds a key: always mode 0600
    bool direct_allowed = true;     // an existing FIFO or character device is written into
    // Files the output must never be, with their temporary files (see
    // is_temporary_name_of): a CA file, its database and lock, and so on.
    std::vector<std::string> guarded;
};

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();  // discards what was not delivered
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Checks path against the policy and, for a file to replace, creates its temporary
    // file. False with a line naming the path and the reason in errors.
    bool open(const std::string& path, const OutputPolicy& policy, ErrorSink* errors);

    // Appends bytes: to the temporary file, or, for a direct output, to a buffer that is
    // written at delivery (and wiped afterwards). False on a write error.
    bool write(const void* data, size_t size);

    // Makes the written bytes durable (regular files); nothing for direct outputs.
    bool finish();

    // Puts the file in place (rename; without replace_existing a file that appeared
    // meanwhile is not replaced), or writes the buffer to the direct output.
    bool deliver();

    // Drops what was not delivered.
    void discard();

    // The path that is written: the given one with symbolic links followed.
    const std::string& path() const { return path_; }
    // Why the last step failed, naming the path.
    std::string describe_error() const;

  private:
    enum class Kind { kNone, kReplace, kDirect, kStdout } kind_ = Kind::kNone;
    std::string path_;
    bool replace_existing_ = false;
    PendingFile pending_;
    int direct_fd_ = -1;  // a FIFO or device, opened at open() so nothing waits later
    std::string buffer_;  // direct outputs
    int error_ = 0;
    bool direct_failed_ = false;
};

// True when path (also through links or another spelling) names one of guarded or one
// of their temporary files.
bool output_is_guarded(const std::string& path, const std::vector<std::string>& guarded);

// The refusals of OutputFile::open, made without creating anything (a batch checks
// every output before it starts): false with the same line in errors.
bool output_check(const std::string& path, const OutputPolicy& policy, ErrorSink* errors);

// The temporary files (is_temporary_name_of) for target in its directory that a run
// of this user left: regular files of this user, by path.
std::vector<std::string> own_temporaries(const std::string& target);

// Renames from (a whole file that a killed writer may have left unsynced) to target
// unless target exists: its bytes are synced first, and the rename is made durable as
// PendingFile::commit does. False with errno (EEXIST: target is there).
bool take_name_no_replace(const std::string& from, const std::string& target);

// A file planted by another user: true when path's directory may be written by others
// than its owner and the file (not followed) belongs to neither this user nor root.
// Says nothing of a path that is not there.
bool planted_by_another_user(const std::string& path, const struct stat& info);

// "a FIFO", "a directory", ... for what the mode says a file is.
const char* file_kind_text(mode_t mode);

// Line of an output refused by output_is_guarded.
inline constexpr const char* kOutputGuardedLine =
    "%s is the CA file, its database, its lock or one of their temporary files\n";
