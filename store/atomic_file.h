// Writing a file so that a crash at any moment leaves under its name either the old
// file or the complete new one: the bytes go to a temporary file beside it, which is
// synced and then renamed over the name, and the directory is synced after.
//
// A temporary file is created with O_EXCL under a name nobody can predict
// (<name>.tmp.<12 random letters and digits>), owned by the writer from its first
// moment: a file that somebody else put there beforehand is never reused.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A temporary file on its way to replace `target`. Destroying it before commit()
// removes it.
class PendingFile {
  public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary file in target's directory, readable by its owner only;
    // finish() gives it the permission bits mode (as given, whatever the umask). False when it
    // cannot be created; error() and describe_error() then say why.
    bool create(const std::string& target, mode_t mode);

    // Appends bytes; false on a write error (a full disk, a file-size limit).
    bool write(const void* data, size_t size);

    // Gives the file its permission bits, makes the written bytes durable and closes it.
    bool finish();

    // Renames the finished file over the target. With no_replace a target that exists
    // by then is left alone and the commit fails with EEXIST. The directory is synced
    // at once, or by the thread's DirectorySyncScope when one is alive.
    bool commit(bool no_replace = false);

    // Removes the temporary file unless it was committed.
    void discard();

    const std::string& target() const { return target_; }
    const std::string& temp_path() const { return temp_; }
    // errno of the step that failed.
    int error() const { return error_; }
    // "<what failed> <path>: <reason>", naming the temporary file or the target.
    std::string describe_error() const;

  private:
    std::string target_;
    std::string temp_;
    int fd_ = -1;
    int error_ = 0;
    mode_t mode_ = 0600;
    long long written_ = 0;
    enum class Step { kNone, kCreate, kWrite, kFinish, kCommit } failed_ = Step::kNone;
    bool committed_ = false;
};

// Replaces path by the bytes that produce hands to the writer it is given, through a
// PendingFile with permission bits mode. Returns false, with the temporary file
// removed and the old file untouched, when produce returns false or a step fails;
// `failure` (when given) then tells which step and why.
bool replace_file_with(const std::string& path, mode_t mode,
                       const std::function<bool(PendingFile&)>& produce,
                       std::string* failure = nullptr);

// The same for bytes in memory.
bool replace_file_contents(const std::string& path, std::string_view bytes, mode_t mode);

// Permission bits for a new file that holds no secret: base less the process's umask.
mode_t file_mode_for_new(mode_t base = 0666);

// True when name (a file name without directory) is one of our temporary names for a
// file called base: base + ".tmp." + 12 letters and digits.
bool is_temporary_name_of(const std::string& name, const std::string& base);

// Removes, in target's directory, the temporary files for target (and for each of
// also_for, file names in the same directory) that a killed process of this user
// left: regular files of this user with such a name that no PendingFile holds open
// (each holds a lock on its file while it writes). Files of other users stay.
void remove_stale_temporaries(const std::string& target,
                              const std::vector<std::string>& also_for = {});

// The directory part of path ("." when there is none).
std::string directory_of(const std::string& path);

// Follows symbolic links from path (also a dangling one) to the name that a write
// should replace, so a link stays a link and its target changes. None after 40 links.
std::optional<std::string> follow_links(const std::string& path);

// Gathers the directory syncs of the file replacements made on this thread while it
// lives: each replaced file's directory is synced once, when the scope ends or at
// sync(), instead of right after each rename. A command that replaces several files
// in one directory pays for one directory sync instead of one each. Until then a
// crash may lose the latest of the renames, never a file's content: every file is
// synced before its rename, so a name stands for a complete old or new file.
class DirectorySyncScope {
  public:
    DirectorySyncScope();
    ~DirectorySyncScope();
    DirectorySyncScope(const DirectorySyncScope&) = delete;
    DirectorySyncScope& operator=(const DirectorySyncScope&) = delete;

    // Syncs the directories gathered so far.
    void sync();

  private:
    friend void sync_directory(const std::string& directory);
    std::vector<std::string> directories_;
    DirectorySyncScope* outer_;
};

// Makes the renames in a directory durable: syncs it now, or leaves it to this
// thread's DirectorySyncScope when one is alive. A sync that fails does not undo the
// renames (the files are in place and their writers report success): it leaves a
// line for take_directory_sync_warnings.
void sync_directory(const std::string& directory);

// The lines about failed directory syncs since the last call, from every thread, each
// without a line feed; handed out once.
std::vector<std::string> take_directory_sync_warnings();

// Test hook: the number of directory syncs this process has made.
long long secure_file_directory_syncs();
