// Batch certify and batch create-user. Both open and lock the CA once, go through their
// items in order, report each, and save the CA once at the end; an interrupt
// (SIGINT, SIGTERM, SIGHUP) stops them between items, and what was done is still saved.
#include "cli/batch_commands.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "ca/certify.h"
#include "ca/certify_batch.h"
#include "ca/database.h"
#include "forms/user_defaults.h"
#include "forms/decimal.h"
#include "ca/issue.h"
#include "ca/new_user.h"
#include "ca/subject_index.h"
#include "cli/batch_report.h"
#include "cli/ca_command_parts.h"
#include "cli/csv.h"
#include "cli/passwords_file.h"
#include "commands/insert.h"
#include "store/sessions.h"
#include "store/atomic_file.h"
#include "store/error_sink.h"
#include "x509/dn.h"

namespace {

// The reasons one item failed: the collected lines and the first of the library's,
// which names the cause the others follow from (a missing file, a bad padding).
std::string take_lines(CaDocument& doc) {
    std::string lines(sink_text(doc.errors()));
    const std::string library = library_errors_take();
    lines += library.substr(0, library.find('\n'));
    sink_reset(doc.errors());
    return lines;
}

// An output directory that exists; otherwise a line naming it and why.
bool out_dir_usable(const std::string& dir) {
    struct stat info;
    if (::stat(dir.c_str(), &info) != 0) {
        std::cerr << "output directory " << printable_text(dir) << ": " << std::strerror(errno)
                  << "\n";
    } else if (!S_ISDIR(info.st_mode)) {
        std::cerr << "output directory " << printable_text(dir) << " is not a directory\n";
    } else {
        return true;
    }
    cli_exit(1);
    return false;
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string in_dir(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// "certificate N for SUBJECT written to PATH", as the single forms say it.
std::string issued_line(int32_t serial, const std::string& subject, const std::string& path) {
    return "certificate " + std::to_string(serial) + " for " + printable_text(subject) +
           " written to " + printable_text(path);
}

// How a batch ends: the summary (which takes the bar away), the CA saved when
// anything was issued, the renames made durable, and the exit status (1 when anything
// failed, 128 + the signal when interrupted).
void finish_batch(CaDocument& doc, DirectorySyncScope& syncs, BatchReport& report,
                  const std::string& summary) {
    report.summary(summary);
    if (ca_is_modified(doc) && !cli_save_ca(doc)) {
        std::cerr << "The issued files were written and recorded, but the CA file was not "
                     "saved.\n";
    }
    syncs.sync();
    if (report.failures()) cli_exit(1);
    if (int signal = InterruptGuard::signal()) {
        std::cerr << "stopped by signal " << signal << ": the rest was not tried\n";
        cli_exit(128 + signal);
    }
}

// Enough certificates to spread the record's sync over, few enough that an interrupt
// is answered at once.
constexpr size_t kCertifyGroup = 64;

}  // namespace

// ---------------------------------------------------------------------------
// certify

namespace {

// The requests named: a directory stands for its *.req files, in the order of their
// names.
std::vector<std::string> request_paths(const std::vector<std::string>& named) {
    std::vector<std::string> paths;
    for (const std::string& path : named) {
        std::error_code error;
        if (!std::filesystem::is_directory(path, error)) {
            paths.push_back(path);
            continue;
        }
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".req") == 0 &&
                entry.is_regular_file(error))
                found.push_back(in_dir(path, name));
        }
        std::sort(found.begin(), found.end());
        if (found.empty()) paths.push_back(path);  // reported as unreadable, not skipped
        paths.insert(paths.end(), found.begin(), found.end());
    }
    return paths;
}

}  // namespace

void run_certify_batch(const CertifyBatchArgs& args) {
    if (!out_dir_usable(args.out_dir)) return;
    const std::vector<std::string> requests = request_paths(args.requests);
    CaDocument doc;
    if (!cli_open_ca(doc, args.file, *args.pass, CaUse::kChangeWithDatabase)) return;

    // The certificates and the CA file usually share a directory: one sync at the end.
    DirectorySyncScope syncs;
    InterruptGuard interrupts;
    BatchReport report(requests.size(), args.quiet);
    OutputPolicy policy;
    policy.replace_existing = args.force;
    policy.direct_allowed = false;  // a FIFO among many outputs would hold the CA locked
    CertifyBatch batch(doc, policy);

    // The items of the group not yet committed, in order: a request's name with its
    // refusal, or a place in the batch. Reported once the group is committed, so the
    // lines keep the requests' order.
    struct Waiting {
        std::string request;
        bool added = false;   // in the batch; otherwise refused for refusal
        std::string refusal;
    };
    std::vector<Waiting> waiting;
    auto commit = [&] {
        std::vector<CertifyBatch::Outcome> outcomes = batch.commit();
        size_t next = 0;
        for (const Waiting& item : waiting) {
            if (!item.added) {
                report.failed(item.request, item.refusal);
                continue;
            }
            const CertifyBatch::Outcome& outcome = outcomes.at(next++);
            if (outcome.delivered)
                report.succeeded(issued_line(outcome.serial, outcome.subject, outcome.path));
            else
                report.failed(item.request, outcome.lines);
        }
        waiting.clear();
    };

    size_t tried = 0;
    for (const std::string& path : requests) {
        if (InterruptGuard::signal()) break;
        ++tried;
        Waiting item{path, false, {}};
        CertifyRequest values;
        ossl::X509ReqPtr request;
        if (!certify_initial(doc, path, values, &request)) {
            item.refusal = take_lines(doc);
        } else {
            if (!args.days.empty()) values.validity = args.days;
            name_options_apply(*args.names, values.name);
            std::string name = base_name(path);
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".req") == 0)
                name.resize(name.size() - 4);
            values.outputFile = in_dir(args.out_dir, name + ".crt");
            if (auto refusal = dname_check(values.name, values.subject)) {
                item.refusal = refusal_text(refusal->message);
            } else if (auto refusal = certvalidity_check(values.validity)) {
                item.refusal = refusal_text(refusal->message);
            } else if (batch.add(request.get(), values)) {
                item.added = true;
            } else {
                item.refusal = take_lines(doc);
            }
        }
        waiting.push_back(std::move(item));
        if (batch.pending() >= kCertifyGroup) commit();
        report.tick();
    }
    commit();
    report.drop(requests.size() - tried);
    finish_batch(doc, syncs, report,
                 std::to_string(report.done()) + " certificates issued, " +
                     std::to_string(report.failures()) + " refused");
}

// ---------------------------------------------------------------------------
// create-user

namespace {

// The columns a users file may name, in the order of a row's checks.
enum class Column {
    kCountry, kState, kLocality, kOrganization, kUnit, kCommon, kMail,
    kDays, kBits, kSessions, kPassword, kFile
};
constexpr const char* kColumnNames[] = {"country", "state",    "locality", "organization",
                                        "unit",    "common",   "mail",     "days",
                                        "bits",    "sessions", "password", "file"};
constexpr size_t kColumns = std::size(kColumnNames);
constexpr const char* kPasswordsFile = "passwords.csv";
// A field of passwords.csv that begins with one of these is a formula to a spreadsheet.
constexpr const char kFormulaStarts[] = "=+-@";

// Random passwords: 16 letters and digits from the library's generator, about 95 bits.
constexpr size_t kRandomPasswordLength = 16;

std::optional<std::string> random_password() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;
    std::string password;
    password.reserve(kRandomPasswordLength);  // grown in place: no copy left behind
    unsigned char bytes[64];
    while (password.size() < kRandomPasswordLength) {
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            wipe_string(password);
            return std::nullopt;
        }
        for (unsigned char b : bytes) {
            // Bytes above the last whole multiple would favour the first letters.
            if (b >= 256 / kAlphabetSize * kAlphabetSize) continue;
            password += kAlphabet[b % kAlphabetSize];
            if (password.size() == kRandomPasswordLength) break;
        }
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return std::optional<std::string>(std::move(password));  // the buffer moves, no copy
}

std::string lower_trimmed(std::string text) {
    size_t first = text.find_first_not_of(" \t");
    size_t last = text.find_last_not_of(" \t");
    text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A file name for a row without one: its common name with what shells and other
// systems stumble on made "_", or the line's number.
std::string file_name_for(const std::string& common, int line) {
    std::string name;
    for (unsigned char c : common) {
        const bool plain = c >= 0x80 || std::isalnum(c) || c == '.' || c == '-' || c == '_' ||
                           c == '@' || c == '+';
        name += plain ? static_cast<char>(c) : '_';
    }
    if (!name.empty() && (name.front() == '.' ||
                            std::string_view(kFormulaStarts).find(name.front()) != std::string_view::npos))
        name.front() = '_';
    if (name.empty()) name = "line" + std::to_string(line);
    return name + ".telvo";
}

// Reads a file that may hold passwords (a pipe too) into a buffer that is wiped
// whenever it must grow: a stream would leave copies in the buffers it outgrows.
// False with errno.
bool read_secret_file(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(fd);
        errno = error;
        return false;
    }
    std::string buffer(S_ISREG(info.st_mode) ? static_cast<size_t>(info.st_size) + 1 : 65536, '\0');
    size_t got = 0;
    for (;;) {
        if (got == buffer.size()) {
            std::string grown(2 * buffer.size(), '\0');
            std::copy(buffer.begin(), buffer.end(), grown.begin());
            wipe_string(buffer);
            buffer.swap(grown);
        }
        ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            wipe_string(buffer);
            errno = error;
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    buffer.resize(got);  // shrinking keeps the buffer
    text.swap(buffer);
    return true;
}

// One user of the file that passed every check, waiting for its key.
struct BatchUser {
    int line = 0;
    NewUserRequest request;
    std::string file;  // the name in the output directory
    bool random_password = false;
    bool password_reused = false;     // from the passwords file's line for file
    std::optional<int32_t> recorded;  // the user's serial when a run before issued it
    int bits = 0;
    // Filled by the key makers.
    bool key_done = false;
    std::string key_text;
    std::string key_failure;
};

// Makes the users' keys on every core, in row order as far as the threads allow; the
// issuing thread takes them one by one in row order. A stop (an interrupt, or the
// issuing thread done) ends every generation at its next step.
class KeyMakers {
  public:
    explicit KeyMakers(std::vector<BatchUser>& users) : users_(users) {
        unsigned count = std::max(1u, std::thread::hardware_concurrency());
        count = static_cast<unsigned>(std::min<size_t>(count, users.size()));
        for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
    }
    ~KeyMakers() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        for (std::thread& thread : threads_) thread.join();
    }

    // Waits for user i's key; false when the batch was interrupted meanwhile. tick is
    // called now and then while waiting.
    bool wait(size_t i, const std::function<void()>& tick) {
        std::unique_lock lock(mutex_);
        for (;;) {
            // A stop answers at once, whether or not the next key is ready.
            if (InterruptGuard::signal()) return false;
            if (users_[i].key_done) break;
            done_.wait_for(lock, std::chrono::milliseconds(100));
            lock.unlock();
            tick();
            lock.lock();
        }
        return true;
    }

  private:
    void run() {
        for (;;) {
            size_t i;
            {
                std::lock_guard lock(mutex_);
                if (stop_ || next_ == users_.size()) return;
                i = next_++;
            }
            BatchUser& user = users_[i];
            bool stopped = false;
            std::string text = user_key_make(user.bits, user.request.password, [&](int, int) {
                if (!stop_ && !InterruptGuard::signal()) return true;
                stopped = true;
                return false;
            });
            std::string failure;
            if (text.empty()) {
                failure = library_errors_take();
                if (stopped) failure = kKeygenStoppedLine;
                if (failure.empty()) failure = "unable to generate RSA key\n";
            } else {
                ERR_clear_error();
            }
            std::lock_guard lock(mutex_);
            user.key_text = std::move(text);
            user.key_failure = std::move(failure);
            user.key_done = true;
            done_.notify_all();
        }
    }

    std::vector<BatchUser>& users_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::atomic<bool> stop_{false};
    size_t next_ = 0;
    std::vector<std::thread> threads_;
};

// The serial of the certificate a run before this one issued for subject, if any.
std::optional<int32_t> recorded_serial(CaDocument& doc, const std::string& subject) {
    if (dn_text_problem(subject)) return std::nullopt;
    ossl::X509NamePtr name = dn_parse(subject.c_str());
    return name ? db_find_subject(doc.database(), name.get()) : std::nullopt;
}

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
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) got += static_cast<size_t>(n);
        }
        if (!ok) wipe_string(bytes);
    }
    ::close(fd);
    return ok;
}

// What became of a row whose user is recorded already, in a run of the same batch
// before this one. Its file is there: it was done then. Its file lies whole under our
// temporary name (that run was stopped between writing it and giving it its name): it
// takes its name now. Neither: the file was never completed and its key is lost with
// it, which the line says, with what remains to do. A user is "done" only when its
// file opens with its password (the row's, or its line's in the passwords file) and
// holds the recorded certificate with its key. Returns false when a whole temporary
// file stays in place (it could not be given its name): it must not be swept away.
bool complete_recorded(CaDocument& doc, const std::string& ca_path, BatchUser& user,
                       PasswordsFile& passwords, BatchReport& report, const std::string& row,
                       size_t& earlier) {
    const int32_t serial = *user.recorded;
    const NewUserRequest& request = user.request;
    const std::string& path = request.outputFile;
    std::optional<userdata> record = db_get(doc.database(), serial);
    std::vector<const std::string*> candidates;
    if (user.random_password)
        candidates = passwords.passwords_for(user.file);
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
    const std::string duplicate = "duplicate username. user \"" +
                                  printable_text(request.subject) + "\" already has certificate " +
                                  std::to_string(serial);
    if (output_is_guarded(path, ca_guarded_files(doc))) {
        report.failed(row, duplicate);
        return true;
    }
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) {
        if (const std::string* password = opening(path)) {
            if (user.random_password) passwords.keep_only(user.file, password);
            ++earlier;
            report.succeeded(issued_line(serial, request.subject, path) + " by an earlier run");
        } else {
            report.failed(row, duplicate);
        }
        return true;
    }
    const std::vector<std::string> temporaries = own_temporaries(path);
    for (const std::string& temporary : temporaries) {
        const std::string* password = opening(temporary);
        if (!password) continue;
        if (!take_name_no_replace(temporary, path)) {
            report.failed(row, "cannot put " + printable_text(temporary) + " in place at " +
                                   printable_text(path) + ": " + std::strerror(errno));
            return false;
        }
        for (const std::string& other : temporaries)
            if (other != temporary) ::unlink(other.c_str());
        if (user.random_password) {
            passwords.keep_only(user.file, password);
            passwords.completed();
        }
        report.succeeded(issued_line(serial, request.subject, path) +
                         ", completed from an interrupted run");
        return true;
    }
    if (temporaries.empty()) {
        // Perhaps moved away since: nothing here says it was lost.
        report.failed(row, duplicate + "; its file " + printable_text(path) + " is not there");
        return true;
    }
    for (const std::string& temporary : temporaries) ::unlink(temporary.c_str());
    if (user.random_password) passwords.keep_only(user.file, nullptr);
    report.failed(row, "user \"" + printable_text(request.subject) +
                           "\" is recorded as certificate " + std::to_string(serial) +
                           ", but the run that issued it was stopped before its file was "
                           "complete, and its key is lost: `krandle-cli view " +
                           printable_text(ca_path) + " " + std::to_string(serial) +
                           "` shows the certificate, which cannot be revoked yet; the user "
                           "can be created again under another name");
    return true;
}

}  // namespace

void run_create_user_batch(const CreateUserBatchArgs& args) {
    std::string csv_text;
    if (!read_secret_file(args.users, csv_text)) {
        std::cerr << "users file " << printable_text(args.users) << ": " << std::strerror(errno)
                  << "\n";
        return cli_exit(1);
    }
    CsvParse csv = csv_parse(csv_text);
    wipe_string(csv_text);  // it may hold passwords
    const std::string where = printable_text(args.users);
    if (csv.error) {
        std::cerr << where << " line " << csv.error->line << ": " << csv.error->message << "\n";
        return cli_exit(1);
    }
    if (csv.records.empty()) {
        std::cerr << where << ": no header row\n";
        return cli_exit(1);
    }
    // The header names the columns.
    std::array<int, kColumns> column_at;
    column_at.fill(-1);
    const CsvRecord& header = csv.records.front();
    for (size_t i = 0; i < header.fields.size(); ++i) {
        const std::string name = lower_trimmed(header.fields[i]);
        auto known = std::find_if(std::begin(kColumnNames), std::end(kColumnNames),
                                  [&](const char* column) { return name == column; });
        if (known == std::end(kColumnNames)) {
            std::string names;
            for (const char* column : kColumnNames) names += std::string(names.empty() ? "" : ", ") + column;
            std::cerr << where << " line " << header.line << ": unknown column \""
                      << printable_text(header.fields[i]) << "\" (the columns are " << names
                      << ")\n";
            return cli_exit(1);
        }
        int& at = column_at[known - std::begin(kColumnNames)];
        if (at >= 0) {
            std::cerr << where << " line " << header.line << ": the column \"" << name
                      << "\" is named twice\n";
            return cli_exit(1);
        }
        at = static_cast<int>(i);
    }
    if (!out_dir_usable(args.out_dir)) return;

    CaDocument doc;
    if (!cli_open_ca(doc, args.file, *args.pass, CaUse::kChangeWithDatabase)) return;
    const Configuration& ca = *doc.block().config;
    NameList offered = session_names(&ca);
    if (offered.size() > static_cast<size_t>(kSessionPlaces)) offered.resize(kSessionPlaces);
    const std::string passwords_path = in_dir(args.out_dir, kPasswordsFile);
    OutputPolicy policy;
    policy.replace_existing = args.force;
    policy.direct_allowed = false;  // a FIFO among many outputs would hold the CA locked
    policy.guarded.push_back(passwords_path);

    const size_t rows = csv.records.size() - 1;
    DirectorySyncScope syncs;
    InterruptGuard interrupts;
    BatchReport report(rows, args.quiet);
    auto row_name = [&](int line) { return where + " line " + std::to_string(line); };

    // Every row's pages are checked first: a row that breaks a rule costs no key.
    std::vector<BatchUser> users;
    users.reserve(rows);
    std::map<std::string, int> subjects;  // subject key -> line
    std::map<std::string, int> files;     // file name -> line
    for (size_t r = 1; r < csv.records.size(); ++r) {
        CsvRecord& record = csv.records[r];
        auto value = [&](Column column) -> std::string {
            int at = column_at[static_cast<size_t>(column)];
            return at >= 0 ? record.fields[static_cast<size_t>(at)] : std::string();
        };
        auto refuse = [&](const std::string& reason) { report.failed(row_name(record.line), reason); };
        if (record.fields.size() != header.fields.size()) {
            refuse(std::to_string(record.fields.size()) + " fields where the header names " +
                   std::to_string(header.fields.size()));
            continue;
        }
        BatchUser user;
        user.line = record.line;
        NewUserRequest& request = user.request;
        new_user_initial(ca, request);
        if (!args.bits.empty()) request.keyLength = args.bits;
        if (!args.days.empty()) request.validity = args.days;
        std::string* name_fields[] = {&request.name.country,  &request.name.state,
                                      &request.name.locality, &request.name.organization,
                                      &request.name.unit,     &request.name.common,
                                      &request.name.mail};
        bool too_long = false;
        for (size_t f = 0; f < std::size(name_fields); ++f) {
            std::string text = value(static_cast<Column>(f));
            if (text.size() > kMaxFieldText) too_long = true;
            if (!text.empty()) *name_fields[f] = text;
        }
        if (too_long) {
            refuse("a name field is longer than 254 characters");
            continue;
        }
        if (std::string days = value(Column::kDays); !days.empty()) request.validity = days;
        if (std::string bits = value(Column::kBits); !bits.empty()) request.keyLength = bits;
        if (std::string sessions = value(Column::kSessions); !sessions.empty()) {
            request.sessions = {};
            std::string problem;
            size_t place = 0, at = 0;
            while (problem.empty() && at <= sessions.size()) {
                size_t end = sessions.find(';', at);
                if (end == std::string::npos) end = sessions.size();
                std::string name = sessions.substr(at, end - at);
                at = end + 1;
                size_t first = name.find_first_not_of(' '), last = name.find_last_not_of(' ');
                if (first == std::string::npos) continue;
                name = name.substr(first, last - first + 1);
                if (std::find(offered.begin(), offered.end(), name) == offered.end())
                    problem = "no session \"" + printable_text(name) + "\"";
                else if (place == request.sessions.size())
                    problem = "at most 10 sessions can be installed";
                else
                    request.sessions[place++] = name;
            }
            if (!problem.empty()) {
                refuse(problem);
                continue;
            }
        }
        std::string password = value(Column::kPassword);
        if (int at = column_at[static_cast<size_t>(Column::kPassword)]; at >= 0)
            wipe_string(record.fields[static_cast<size_t>(at)]);
        if (password.empty()) {
            std::optional<std::string> made = random_password();
            if (!made) {
                refuse("the random generator failed");
                continue;
            }
            password = std::move(*made);
            user.random_password = true;
        }
        request.password = password;
        request.passwordCheck = password;
        wipe_string(password);
        user.file = value(Column::kFile);
        if (user.file.empty()) user.file = file_name_for(request.name.common, record.line);
        if (user.file.find('/') != std::string::npos || user.file == "." || user.file == "..") {
            refuse("the file \"" + printable_text(user.file) +
                   "\" is not a plain file name in the output directory");
            continue;
        }
        if (user.file.find_first_of(kFormulaStarts) == 0) {
            refuse("the file \"" + printable_text(user.file) + "\" begins with \"" +
                   user.file.front() + "\", which a spreadsheet takes for a formula in " +
                   kPasswordsFile);
            continue;
        }
        if (user.file == kPasswordsFile) {
            refuse(std::string("the file ") + kPasswordsFile + " holds the passwords of this batch");
            continue;
        }
        request.outputFile = in_dir(args.out_dir, user.file);
        // The wizard's pages in order, with their messages.
        if (auto refusal = new_user_check(ca, request)) {
            refuse(refusal_text(refusal->message));
            continue;
        }
        user.recorded = recorded_serial(doc, request.subject);
        if (!user.recorded && !user_create_precheck(doc, request, policy)) {
            refuse(take_lines(doc));
            continue;
        }
        ossl::X509NamePtr subject = dn_parse(request.subject.c_str());
        const std::string key = subject_key(subject.get());
        if (auto earlier = subjects.find(key); earlier != subjects.end()) {
            refuse("duplicate username. user \"" + printable_text(request.subject) +
                   "\" is on line " + std::to_string(earlier->second) + " too");
            continue;
        }
        if (auto earlier = files.find(user.file); earlier != files.end()) {
            refuse("the file \"" + printable_text(user.file) + "\" is written for line " +
                   std::to_string(earlier->second) + " too");
            continue;
        }
        subjects.emplace(key, record.line);
        files.emplace(user.file, record.line);
        user.bits = decimal_int(request.keyLength);
        users.push_back(std::move(user));
    }
    // Rows refused before their password was taken still hold it.
    for (CsvRecord& record : csv.records)
        for (std::string& field : record.fields) wipe_string(field);
    csv.records.clear();

    // Users that a run before this one issued (this batch, stopped) are completed
    // without a new key; the others are made.
    std::vector<BatchUser> earlier, fresh;
    for (BatchUser& user : users) (user.recorded ? earlier : fresh).push_back(std::move(user));
    users = std::move(fresh);

    PasswordsFile passwords;
    auto random = [](const BatchUser& u) { return u.random_password; };
    if (std::any_of(users.begin(), users.end(), random) ||
        std::any_of(earlier.begin(), earlier.end(), random)) {
        const bool guarded = output_is_guarded(passwords_path, ca_guarded_files(doc));
        if (guarded || !passwords.open(passwords_path)) {
            std::string reason = guarded ? printable_text(passwords_path) + " is one of the CA's files"
                                         : passwords.describe_error();
            report.note(reason + "\nno user was created: the made-up passwords would have "
                                 "nowhere to go");
            return cli_exit(1);
        }
    }

    // The temporary files of a run before this one go at the end, except a whole one
    // that could not take its name.
    std::vector<std::string> swept;
    size_t done_earlier = 0;
    for (BatchUser& user : earlier) {
        if (complete_recorded(doc, args.file, user, passwords, report, row_name(user.line),
                              done_earlier))
            swept.push_back(user.file);
        new_user_wipe(user.request);
        report.tick();
    }
    // A user whose line is in the passwords file already (its run was stopped before
    // the user was recorded) gets that password, not a second line.
    for (BatchUser& user : users) {
        swept.push_back(user.file);
        if (!user.random_password) continue;
        std::vector<const std::string*> known = passwords.passwords_for(user.file);
        if (known.empty()) continue;
        wipe_string(user.request.password);
        wipe_string(user.request.passwordCheck);
        user.request.password = *known.front();
        user.request.passwordCheck = *known.front();
        user.password_reused = true;
    }

    int32_t issued = 0;
    doc.add_observer({[&issued](int32_t serial) { issued = serial; }, nullptr});
    {
        KeyMakers makers(users);
        for (size_t i = 0; i < users.size(); ++i) {
            BatchUser& user = users[i];
            if (!makers.wait(i, [&] { report.tick(); })) {
                report.drop(users.size() - i);
                break;
            }
            NewUserRequest& request = user.request;
            const bool add_line = user.random_password && !user.password_reused;
            bool created = false;
            if (!user.key_failure.empty()) {
                report.failed(row_name(user.line), user.key_failure);
            } else if (add_line && !passwords.add(user.file, request.password)) {
                report.failed(row_name(user.line), passwords.describe_error());
            } else if (!user_create_with_key(doc, request, user.key_text, policy)) {
                if (add_line) passwords.take_back();
                report.failed(row_name(user.line), take_lines(doc));
            } else {
                created = true;
                if (user.random_password) {
                    passwords.completed();
                    passwords.keep_only(user.file, &request.password);
                }
                report.succeeded(issued_line(issued, request.subject, request.outputFile));
            }
            // A reused line whose user failed again, and no file of that name: stale.
            struct stat info;
            if (user.password_reused && !created &&
                ::lstat(request.outputFile.c_str(), &info) != 0)
                passwords.keep_only(user.file, nullptr);
            new_user_wipe(request);
        }
    }
    for (BatchUser& user : users) new_user_wipe(user.request);
    if (!passwords.close()) report.note(passwords.describe_error());
    remove_stale_temporaries(passwords_path, swept);
    const size_t created = report.done() - done_earlier;
    finish_batch(doc, syncs, report,
                 std::to_string(created) + " users created, " +
                     (done_earlier ? std::to_string(done_earlier) + " created before, " : "") +
                     std::to_string(report.failures()) + " refused");
}
