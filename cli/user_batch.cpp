#include "cli/user_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "ca/database.h"
#include "ca/issue.h"
#include "ca/new_user.h"
#include "cli/batch_items.h"
#include "cli/key_makers.h"
#include "cli/passwords_file.h"
#include "store/atomic_file.h"
#include "store/ossl.h"
#include "store/output_file.h"
#include "store/posix_io.h"
#include "x509/dn.h"

namespace {

// The bytes of a regular file of this user at path (a link is not followed, a FIFO
// not waited for), at most a user's file's worth. False when it is anything else.
bool read_own_file(const std::string& path, std::string& bytes) {
    constexpr off_t kMost = 1 << 20;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
              info.st_size <= kMost;
    if (ok) {
        bytes.assign(static_cast<size_t>(info.st_size), '\0');
        size_t got = 0;
        while (ok && got < bytes.size()) {
            ssize_t n =
                retry_eintr([&] { return ::read(fd, bytes.data() + got, bytes.size() - got); });
            ok = n > 0;
            if (ok) got += static_cast<size_t>(n);
        }
        if (!ok) wipe_string(bytes);
    }
    ::close(fd);
    return ok;
}

// One run of the batch: what its steps share.
class UserBatch {
  public:
    UserBatch(CaDocument& doc, const UserBatchSettings& settings, BatchReport& report,
              const std::string& where)
        : doc_(doc),
          settings_(settings),
          report_(report),
          where_(where),
          passwords_path_(in_dir(settings.out_dir, kPasswordsFileName)) {
        policy_.replace_existing = settings.force;
        policy_.direct_allowed = false;  // a FIFO among many outputs would hold the CA locked
        policy_.guarded.push_back(passwords_path_);
    }

    std::optional<UserBatchCounts> run(UsersFile& file);

  private:
    std::string row_name(int line) const { return where_ + " line " + std::to_string(line); }
    bool open_passwords();
    void complete_earlier();
    bool complete_recorded(BatchUser& user);
    void reuse_password_lines();
    void issue_fresh();
    void issue_one(BatchUser& user, const int32_t& issued);

    CaDocument& doc_;
    const UserBatchSettings& settings_;
    BatchReport& report_;
    const std::string where_;
    const std::string passwords_path_;
    OutputPolicy policy_;
    PasswordsFile passwords_;
    // Users that a run before this one issued (this batch, stopped) are completed
    // without a new key; the others (fresh) are made.
    std::vector<BatchUser> earlier_, fresh_;
    // The names whose temporary files a run before this one left are swept at the end,
    // except a whole one that could not take its name.
    std::vector<std::string> swept_;
    UserBatchCounts counts_;
};

std::optional<UserBatchCounts> UserBatch::run(UsersFile& file) {
    const UserRowSettings rows{settings_.out_dir, settings_.bits, settings_.days};
    std::vector<BatchUser> users = check_user_rows(
        file, doc_, rows, policy_,
        [&](int line, const std::string& reason) { report_.failed(row_name(line), reason); });
    // Rows refused before their password was taken still hold it.
    file.wipe();
    for (BatchUser& user : users) (user.recorded ? earlier_ : fresh_).push_back(std::move(user));

    if (!open_passwords()) return std::nullopt;
    complete_earlier();
    reuse_password_lines();
    issue_fresh();
    for (BatchUser& user : fresh_) new_user_wipe(user.request);
    if (!passwords_.close()) report_.note(passwords_.describe_error());
    remove_stale_temporaries(passwords_path_, swept_);
    counts_.created = report_.done() - counts_.earlier;
    return counts_;
}

// The passwords file, when any user has a made-up password: false after a note when it
// cannot be opened.
bool UserBatch::open_passwords() {
    auto random = [](const BatchUser& u) { return u.random_password; };
    if (std::none_of(fresh_.begin(), fresh_.end(), random) &&
        std::none_of(earlier_.begin(), earlier_.end(), random))
        return true;
    const bool guarded = output_is_guarded(passwords_path_, ca_guarded_files(doc_));
    if (!guarded && passwords_.open(passwords_path_)) return true;
    std::string reason = guarded ? printable_text(passwords_path_) + " is one of the CA's files"
                                 : passwords_.describe_error();
    report_.note(reason +
                 "\nno user was created: the made-up passwords would have "
                 "nowhere to go");
    return false;
}

void UserBatch::complete_earlier() {
    for (BatchUser& user : earlier_) {
        if (complete_recorded(user)) swept_.push_back(user.file);
        new_user_wipe(user.request);
        report_.tick();
    }
}

// What became of a row whose user is recorded already, in a run of the same batch
// before this one. Its file is there: it was done then. Its file lies whole under our
// temporary name (that run was stopped between writing it and giving it its name): it
// takes its name now. Neither: the file was never completed and its key is lost with
// it, which the line says, with what remains to do. A user is "done" only when its
// file opens with its password (the row's, or its line's in the passwords file) and
// holds the recorded certificate with its key. Returns false when a whole temporary
// file stays in place (it could not be given its name): it must not be swept away.
bool UserBatch::complete_recorded(BatchUser& user) {
    const std::string row = row_name(user.line);
    const int32_t serial = *user.recorded;
    const NewUserRequest& request = user.request;
    const std::string& path = request.outputFile;
    std::optional<userdata> record = db_get(doc_.database(), serial);
    std::vector<const std::string*> candidates;
    if (user.random_password)
        candidates = passwords_.passwords_for(user.file);
    else
        candidates.push_back(&request.password);
    // The password that opens the user's file at file_path, if one does.
    auto opening = [&](const std::string& file_path) -> const std::string* {
        std::string bytes;
        if (!record || !read_own_file(file_path, bytes)) return nullptr;
        const std::string* found = nullptr;
        for (const std::string* password : candidates) {
            if (user_file_holds(bytes, *password, record->certificate.get())) {
                found = password;
                break;
            }
        }
        wipe_string(bytes);
        return found;
    };
    const std::string duplicate = "duplicate username. user \"" + printable_text(request.subject) +
                                  "\" already has certificate " + std::to_string(serial);
    if (output_is_guarded(path, ca_guarded_files(doc_))) {
        report_.failed(row, duplicate);
        return true;
    }
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) {
        if (const std::string* password = opening(path)) {
            if (user.random_password) passwords_.keep_only(user.file, password);
            ++counts_.earlier;
            report_.succeeded(issued_line(serial, request.subject, path) + " by an earlier run");
        } else {
            report_.failed(row, duplicate);
        }
        return true;
    }
    const std::vector<std::string> temporaries = own_temporaries(path);
    for (const std::string& temporary : temporaries) {
        const std::string* password = opening(temporary);
        if (!password) continue;
        if (!take_name_no_replace(temporary, path)) {
            report_.failed(row, "cannot put " + printable_text(temporary) + " in place at " +
                                    printable_text(path) + ": " + std::strerror(errno));
            return false;
        }
        for (const std::string& other : temporaries)
            if (other != temporary) ::unlink(other.c_str());
        if (user.random_password) {
            passwords_.keep_only(user.file, password);
            passwords_.completed();
        }
        report_.succeeded(issued_line(serial, request.subject, path) +
                          ", completed from an interrupted run");
        return true;
    }
    if (temporaries.empty()) {
        // Perhaps moved away since: nothing here says it was lost.
        report_.failed(row, duplicate + "; its file " + printable_text(path) + " is not there");
        return true;
    }
    for (const std::string& temporary : temporaries) ::unlink(temporary.c_str());
    if (user.random_password) passwords_.keep_only(user.file, nullptr);
    report_.failed(row, "user \"" + printable_text(request.subject) +
                            "\" is recorded as certificate " + std::to_string(serial) +
                            ", but the run that issued it was stopped before its file was "
                            "complete, and its key is lost: `krandle-cli view " +
                            printable_text(settings_.ca_path) + " " + std::to_string(serial) +
                            "` shows the certificate, which cannot be revoked yet; the user "
                            "can be created again under another name");
    return true;
}

// A user whose line is in the passwords file already (its run was stopped before the
// user was recorded) gets that password, not a second line.
void UserBatch::reuse_password_lines() {
    for (BatchUser& user : fresh_) {
        swept_.push_back(user.file);
        if (!user.random_password) continue;
        std::vector<const std::string*> known = passwords_.passwords_for(user.file);
        if (known.empty()) continue;
        wipe_string(user.request.password);
        wipe_string(user.request.passwordCheck);
        user.request.password = *known.front();
        user.request.passwordCheck = *known.front();
        user.password_reused = true;
    }
}

void UserBatch::issue_fresh() {
    // The observer stays with the document: it holds its own share of the serial.
    auto issued = std::make_shared<int32_t>(0);
    doc_.add_observer({[issued](int32_t serial) { *issued = serial; }, nullptr});
    KeyMakers makers(fresh_);
    for (size_t i = 0; i < fresh_.size(); ++i) {
        if (!makers.wait(i, [&] { report_.tick(); })) {
            report_.drop(fresh_.size() - i);
            break;
        }
        issue_one(fresh_[i], *issued);
    }
}

// Issues one user whose key is made: its passwords line (made durable first), its
// file, its record. issued is set to the serial by the document's observer.
void UserBatch::issue_one(BatchUser& user, const int32_t& issued) {
    NewUserRequest& request = user.request;
    const bool add_line = user.random_password && !user.password_reused;
    bool created = false;
    if (!user.key_failure.empty()) {
        report_.failed(row_name(user.line), user.key_failure);
    } else if (add_line && !passwords_.add(user.file, request.password)) {
        report_.failed(row_name(user.line), passwords_.describe_error());
    } else if (!user_create_with_key(doc_, request, user.key_text, policy_)) {
        if (add_line) passwords_.take_back();
        report_.failed(row_name(user.line), take_lines(doc_));
    } else {
        created = true;
        if (user.random_password) {
            passwords_.completed();
            passwords_.keep_only(user.file, &request.password);
        }
        report_.succeeded(issued_line(issued, request.subject, request.outputFile));
    }
    // A reused line whose user failed again, and no file of that name: stale.
    struct stat info;
    if (user.password_reused && !created && ::lstat(request.outputFile.c_str(), &info) != 0)
        passwords_.keep_only(user.file, nullptr);
    new_user_wipe(request);
}

}  // namespace

std::optional<UserBatchCounts> create_users(CaDocument& doc, UsersFile& users,
                                            const UserBatchSettings& settings,
                                            BatchReport& report) {
    UserBatch batch(doc, settings, report, users.where);
    return batch.run(users);
}
