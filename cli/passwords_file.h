// The passwords that `create-user --batch` made up, in passwords.csv beside the users'
// files ("file,password" lines), readable by their owner only.
//
// A file that is there already (an earlier batch, or this one interrupted and run
// again) keeps its lines: it may hold the only copy of passwords in use. Its lines
// are read, so a run again can open the files of the earlier run and give a user the
// password its line already holds instead of a second line. Each new line is made
// durable before its user's file appears; the line of a user that then fails is cut
// off again. Lines found stale (their user was never created, or a second line for a
// file) are left out when the file is written anew at close(), whole through a
// temporary file: a crash meanwhile leaves the old one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// Its name in the output directory.
inline constexpr const char* kPasswordsFileName = "passwords.csv";

class PasswordsFile {
  public:
    PasswordsFile() = default;
    ~PasswordsFile();  // closes without writing anew; wipes the passwords held
    PasswordsFile(const PasswordsFile&) = delete;
    PasswordsFile& operator=(const PasswordsFile&) = delete;

    // Opens path, creating it (mode 0600, with its header) when it is not there. An
    // existing one must be a regular file of this user or of root: a FIFO, a link or a
    // file that another user put there (who would read every password added) is
    // refused, and nothing is written to it. A loose mode is made 0600. False with
    // describe_error().
    bool open(const std::string& path);

    // The passwords of the lines for file, the latest first; valid until the next
    // change. None when the existing lines could not be read as CSV (then nothing of
    // them is ever cut either).
    std::vector<const std::string*> passwords_for(const std::string& file) const;

    // Appends the line for file, durably: before the user's file appears.
    bool add(const std::string& file, const std::string& password);

    // The line added last goes again: its user was not created after all.
    void take_back();

    // Every line for file goes at close(), except one whose password is *keep (none:
    // all of them).
    void keep_only(const std::string& file, const std::string* keep);

    // A user whose password is in the file now has its file.
    void completed() { ++users_; }

    // Closes, writing the file anew without the lines cut (if any were). A file this
    // run created and nobody's password went into is removed. False with
    // describe_error() when the new file could not be written (the old one stays).
    bool close();

    // "<path>: <reason>".
    std::string describe_error() const;

  private:
    bool fail(int error);
    bool refuse(std::string text);
    bool append_durably(std::string_view bytes);

    struct Line {
        std::vector<std::string> fields;  // file, password (or what somebody else wrote)
        bool cut = false;
    };

    std::string path_;
    int fd_ = -1;
    int error_ = 0;
    std::string error_text_;
    bool created_ = false;
    bool readable_ = false;  // the lines were read as CSV: they may be reused and cut
    std::vector<Line> lines_;
    off_t size_ = 0;       // the file's length as written
    off_t last_size_ = 0;  // before the last line
    size_t users_ = 0;
};
