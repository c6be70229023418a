#include "ca/ca_document.h"

#include <openssl/asn1.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "ca/ca_document_fields.h"
#include "ca/clock.h"
#include "ca/locks.h"
#include "ca/serial.h"
#include "commands/insert.h"
#include "forms/decimal.h"
#include "forms/user_defaults.h"
#include "store/atomic_file.h"
#include "store/objects.h"
#include "x509/dn.h"

namespace {

constexpr const char* kCaObject = "ca";
// The cipher of the CA's key in its file.
constexpr const char* kCaKeyCipher = "des3";
constexpr const char* kMyselfRoot = "myself";
constexpr const char* kDatabaseSuffix = ".db";

// 9999-12-31 23:59:59 UTC, the last moment a certificate time can name.
constexpr int64_t kLastTime = 253402300799;
constexpr int64_t kSecondsPerDay = 86400;

bool days_fit(long days, time_t now) {
    if (days <= 0) return false;
    int64_t room = (kLastTime - static_cast<int64_t>(now)) / kSecondsPerDay;
    return static_cast<int64_t>(days) <= room;
}

// Copies text into the document's password buffer; refuses what would not fit whole.
bool password_take(CaDocument& doc, const char* text) {
    OPENSSL_cleanse(ca_fields(doc).password, kPasswordSize);
    if (!text) text = "";
    size_t length = std::strlen(text);
    if (length >= kPasswordSize) {
        sink_print(&ca_fields(doc).errors, "%s", kPasswordTooLongLine);
        return false;
    }
    std::memcpy(ca_fields(doc).password, text, length);
    return true;
}

void password_wipe(CaDocument& doc) {
    OPENSSL_cleanse(ca_fields(doc).password, kPasswordSize);
}

// The steps of ca_create after the new configuration is open; the caller undoes
// everything on failure.
// The key "ca": generated here, or made_key (made by ca_key_make) when given.
bool create_key(CaDocument& doc, const char* key_length, const ProgressCallback& progress,
                const std::string* made_key) {
    CommandBlock& block = ca_fields(doc).block;
    if (made_key) {
        if (made_key->empty() ||
            PUT_STRING(block.config.get(), "keys", kCaObject, made_key->c_str()) != 0) {
            sink_print(&ca_fields(doc).errors, "unable to generate RSA key\n");
            return false;
        }
        block.modified = 1;
        return true;
    }
    block.kind = ObjectKind::kKeys;
    block.command = Command::kGenerate;
    block.session.name = kCaObject;
    block.key_bits = decimal_int(key_length ? key_length : "");
    block.progress = progress;
    int generated = run_command(block);
    block.progress = nullptr;
    block.session.name.reset();
    block.key_bits = 1024;
    return generated != 0;
}

bool create_steps(CaDocument& doc, const char* key_length, const char* subject, long days,
                  const ProgressCallback& progress, const std::string* made_key,
                  SignDigest digest) {
    CommandBlock& block = ca_fields(doc).block;
    if (!create_key(doc, key_length, progress, made_key)) return false;

    if (auto problem = dn_text_problem(subject ? subject : "")) {
        sink_print(&ca_fields(doc).errors, "%s", problem->c_str());
        return false;
    }
    ossl::X509NamePtr name = dn_parse(subject);
    if (!name) {
        sink_print(&ca_fields(doc).errors, "invalid distinguished name \"%s\"\n",
                   printable_text(subject ? subject : "").c_str());
        return false;
    }
    Configuration* conf = block.config.get();
    const char* text = key_text(conf, kCaObject);
    ossl::PKeyPtr key =
        text ? key_decode(text, ca_fields(doc).password, block.cipher.c_str()) : nullptr;
    if (!key) {
        sink_print(&ca_fields(doc).errors, "unable to read RSA key\n");
        return false;
    }
    ossl::X509Ptr cert = cert_self_signed(key.get(), name.get(), days, sign_digest_md(digest));
    key.reset();
    if (!cert) {
        sink_print(&ca_fields(doc).errors, "unable to generate certificate\n");
        return false;
    }
    if (!cert_put(conf, kCaObject, cert.get()) || !root_put(conf, kMyselfRoot, cert.get())) {
        sink_print(&ca_fields(doc).errors, "unable to install certificate\n");
        return false;
    }
    block.modified = 1;
    if (PUT_STRING(conf, kUserDefaultsSection, "keylength", "1024") != 0 ||
        PUT_STRING(conf, kUserDefaultsSection, "country", "EE") != 0 ||
        PUT_STRING(conf, kUserDefaultsSection, "validity", "365") != 0 ||
        !ca_sign_digest_store(*conf, digest))
        return false;
    // A new CA starts with an empty database of its own; Save As carries it to the file.
    if (db_open_untitled(ca_fields(doc).database) != 0) {
        sink_print(&ca_fields(doc).errors, "unable to create certificate database\n");
        return false;
    }
    return true;
}

}  // namespace

CaDocument::CaDocument() : f_(std::make_unique<Fields>()) {
    f_->block.key_bits = 1024;
    f_->block.cipher = kCaKeyCipher;
    f_->block.digest = "md5";
    f_->block.password = f_->password;
    f_->block.errors = &f_->errors;
    crypto_locks_setup();
    f_->holds_locks = true;
}

CaDocument::~CaDocument() {
    ca_release(*this);
}

CaDocument::Fields& ca_fields(CaDocument& doc) {
    return *doc.f_;
}
const CaDocument::Fields& ca_fields(const CaDocument& doc) {
    return *doc.f_;
}

const std::string& CaDocument::path() const {
    return f_->path;
}
const std::string& CaDocument::file_path() const {
    return f_->file_path;
}
const char* CaDocument::password() const {
    return f_->password;
}
ErrorSink& CaDocument::errors() {
    return f_->errors;
}
const ErrorSink& CaDocument::errors() const {
    return f_->errors;
}
CommandBlock& CaDocument::block() {
    return f_->block;
}
const CommandBlock& CaDocument::block() const {
    return f_->block;
}
CertDatabase& CaDocument::database() {
    return f_->database;
}
const std::string& CaDocument::database_problem() const {
    return f_->database_problem;
}
bool CaDocument::database_missing() const {
    return f_->database_missing;
}
std::string CaDocument::take_warnings() {
    for (const std::string& line : db_take_warnings(f_->database))
        f_->database_warnings += line + "\n";
    for (const std::string& line : take_directory_sync_warnings())
        f_->database_warnings += line + "\n";
    return std::exchange(f_->database_warnings, std::string());
}
bool CaDocument::holds_lock_on(const std::string& file) const {
    return f_->lock.held() && f_->lock.ca_path() == file;
}
void CaDocument::mark_modified() {
    f_->block.modified = 1;
}
void CaDocument::add_observer(CaListObserver observer) {
    f_->observers.push_back(std::move(observer));
}

bool ca_is_open(const CaDocument& doc) {
    return ca_fields(doc).block.config != nullptr;
}

bool ca_is_modified(const CaDocument& doc) {
    return ca_is_open(doc) && ca_fields(doc).block.modified;
}

namespace {

void release_content(CaDocument& doc) {
    config_close(ca_fields(doc).block);
    db_close(ca_fields(doc).database);
    ca_fields(doc).database_problem.clear();
    ca_fields(doc).database_missing = false;
    ca_fields(doc).unborn = false;
    password_wipe(doc);
    ca_fields(doc).path.clear();
    ca_fields(doc).file_path.clear();
    ca_fields(doc).block.file.clear();
    ca_fields(doc).lock.release();
}

// Takes the lock on file (a real path) unless this document holds it already.
bool lock_for(CaDocument& doc, const std::string& file, CaLockMode mode, double wait) {
    if (ca_fields(doc).lock.ca_path() == file) return true;
    return ca_fields(doc).lock.acquire(file, mode, wait, &ca_fields(doc).errors);
}

bool serial_recorded(const Configuration& conf) {
    const Configuration::Section* section = conf.find_section(kUserDefaultsSection);
    return section && section->index.count("serialnr") > 0;
}

// Whether a reader opens the database at db_path for reading only: it may not or
// should not write there (read-only media, a folder or file it cannot write, another
// user's file, which not even root should change by reading it).
bool read_only_for_reader(const std::string& db_path, const struct stat* info) {
    if (info && info->st_uid != ::geteuid()) return true;
    if (::access(directory_of(db_path).c_str(), W_OK) != 0) return true;
    return info && ::access(db_path.c_str(), W_OK) != 0;
}

// Opens <file>.db as ca_read describes; a failure is kept in database_problem.
void open_database(CaDocument& doc, bool new_database) {
    const std::string db_path = ca_fields(doc).file_path + kDatabaseSuffix;
    ca_fields(doc).database_problem.clear();
    ca_fields(doc).database_missing = false;
    struct stat info;
    const bool found = ::lstat(db_path.c_str(), &info) == 0;
    const bool missing = !found && errno == ENOENT;
    // An empty file is no more the records of a CA that has issued certificates than a
    // missing one: taking it for a new database would issue the same subjects again.
    const bool empty = found && S_ISREG(info.st_mode) && info.st_size == 0;
    if ((missing || empty) && !new_database && serial_recorded(*ca_fields(doc).block.config)) {
        ca_fields(doc).database_missing = true;
        ca_fields(doc).database_problem = "certificate database " + db_path +
                                          (missing ? " is missing" : " is empty") +
                                          ", but the CA has issued certificates\n";
        return;
    }
    // The records are as private as the CA file: its permission bits, never more than
    // owner read-write and read for the others.
    mode_t mode = 0600;
    struct stat ca_info;
    if (::stat(ca_fields(doc).file_path.c_str(), &ca_info) == 0) mode = ca_info.st_mode & 0644;
    const CaLock& lock = ca_fields(doc).lock;
    const bool reader =
        lock.mode() == CaLockMode::kShared && lock.ca_path() == ca_fields(doc).file_path;
    const bool read_only = reader && read_only_for_reader(db_path, found ? &info : nullptr);
    const int opened = db_open(ca_fields(doc).database, db_path, true, mode, read_only);
    for (const std::string& line : db_take_warnings(ca_fields(doc).database))
        ca_fields(doc).database_warnings += line + "\n";
    const std::string& problem = db_problem(ca_fields(doc).database);
    if (opened == kDbNeedsRecovery)
        ca_fields(doc).database_problem =
            "certificate database " + db_path +
            " was left unfinished by a crash and needs recovery by the CA's owner\n";
    else if (opened == kDbDamaged)
        ca_fields(doc).database_problem = "certificate database " + db_path + " is damaged\n";
    else if (opened != 0 && !problem.empty())
        ca_fields(doc).database_problem = problem + "\n";
    else if (opened != 0)
        ca_fields(doc).database_problem = "unable to open certificate database " + db_path + "\n";
}

}  // namespace

void ca_discard(CaDocument& doc) {
    release_content(doc);
    for (const CaListObserver& observer : ca_fields(doc).observers)
        if (observer.rows_cleared) observer.rows_cleared();
}

bool validity_days_valid(long days) {
    return days_fit(days, ca_clock_now());
}

ossl::X509Ptr cert_self_signed(EVP_PKEY* key, const X509_NAME* name, long days, const EVP_MD* md) {
    if (!key || !name || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return {};
    // One clock reading for both ends, so the validity is exactly days long.
    time_t now = ca_clock_now();
    if (!days_fit(days, now)) return {};
    ossl::X509Ptr cert(X509_new());
    if (!cert) return {};
    // The version stays unset: a version 1 certificate, and no extensions.
    if (!ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0) ||
        !X509_set_subject_name(cert.get(), name) || !X509_set_issuer_name(cert.get(), name) ||
        !X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, &now) ||
        !X509_set_pubkey(cert.get(), key) || X509_sign(cert.get(), key, md ? md : EVP_md5()) <= 0)
        return {};
    return cert;
}

namespace {

int create_ca(CaDocument& doc, const char* password, const char* key_length, const char* subject,
              const char* validity, const ProgressCallback& progress, const std::string* made_key,
              SignDigest digest) {
    ca_discard(doc);
    long days = decimal_long(validity ? validity : "");
    if (!validity_days_valid(days)) {
        sink_print(&ca_fields(doc).errors, "%s", kInvalidValidityLine);
        return 0;
    }
    if (!password_take(doc, password)) return 0;
    // No path: the configuration starts empty.
    ca_fields(doc).block.file.clear();
    if (!config_open(ca_fields(doc).block)) {
        password_wipe(doc);
        return 0;
    }
    if (!create_steps(doc, key_length, subject, days, progress, made_key, digest)) {
        config_close(ca_fields(doc).block);
        db_close(ca_fields(doc).database);
        password_wipe(doc);
        return 0;
    }
    return 1;
}

}  // namespace

int ca_create(CaDocument& doc, const char* password, const char* key_length, const char* subject,
              const char* validity, const ProgressCallback& progress, SignDigest digest) {
    return create_ca(doc, password, key_length, subject, validity, progress, nullptr, digest);
}

std::string ca_key_make(const char* key_length, const char* password,
                        const ProgressCallback& progress) {
    if (!password) return {};
    ossl::PKeyPtr key = key_make(decimal_int(key_length ? key_length : ""), progress);
    if (!key) return {};
    return key_encode(key.get(), password, kCaKeyCipher);
}

int ca_create_with_key(CaDocument& doc, const char* password, const std::string& made_key,
                       const char* subject, const char* validity, SignDigest digest) {
    return create_ca(doc, password, nullptr, subject, validity, nullptr, &made_key, digest);
}

int ca_lock(CaDocument& doc, const std::string& path, CaLockMode mode, double wait_seconds) {
    ca_discard(doc);
    return ca_fields(doc).lock.acquire(ca_real_path(path), mode, wait_seconds,
                                       &ca_fields(doc).errors)
               ? 1
               : 0;
}

int ca_check_free(CaDocument& doc, const std::string& path) {
    ca_discard(doc);
    CaLock probe;
    if (!probe.acquire(ca_real_path(path), CaLockMode::kExclusive, 0, &ca_fields(doc).errors))
        return 0;
    probe.release_and_remove_if_made();  // a look leaves nothing behind
    return 1;
}

namespace {

// A CA file that was not saved after it issued (its program was killed before the
// save) names as its next serial one that the database already holds. Its
// "serialnr" is moved on past the recorded serials, as issuing would, and the
// document marked modified, so the next save brings the file up to date.
void serial_catch_up(CaDocument& doc) {
    CertDatabase& db = ca_fields(doc).database;
    Configuration* conf = ca_fields(doc).block.config.get();
    if (!db.is_open() || !conf) return;
    ErrorSink ignored;
    std::optional<int32_t> serial = serial_take(*conf, &ignored);
    if (!serial || !db_contains(db, *serial)) return;
    // Past the largest serial, "serialnr" names one beyond the range, which the next
    // issue refuses: every serial is taken.
    std::optional<int32_t> next = db_first_free(db, *serial);
    const int32_t last = next ? *next - 1 : INT32_MAX;
    if (serial_advance(*conf, last) == 1) doc.mark_modified();
}

}  // namespace

int ca_read(CaDocument& doc, const std::string& path, const char* password, bool new_database) {
    const std::string file = ca_real_path(path);
    if (ca_fields(doc).lock.ca_path() != file) ca_discard(doc);
    config_close(ca_fields(doc).block);
    db_close(ca_fields(doc).database);
    ca_fields(doc).database_problem.clear();
    ca_fields(doc).path = path;
    ca_fields(doc).file_path = file;
    ca_fields(doc).block.file = file;
    if (!password_take(doc, password)) return 0;
    struct stat info;
    if (::stat(file.c_str(), &info) != 0 && errno == ENOENT) {
        // A mistyped name leaves nothing behind: the CA is made where it is first saved.
        if (!config_open(ca_fields(doc).block)) return 0;
        randseed_restore(ca_fields(doc).block.config.get());
        ca_fields(doc).unborn = true;
        return 1;
    }
    if (!lock_for(doc, file, CaLockMode::kExclusive, 0)) return 0;
    // Under the lock nobody else is saving this CA: what looks like one of our
    // temporary files was left by a save that was killed.
    remove_stale_temporaries(file,
                             {std::filesystem::path(file).filename().string() + kDatabaseSuffix});
    const bool exists = ::stat(file.c_str(), &info) == 0;
    if (!config_open(ca_fields(doc).block)) return 0;
    // A user's file or any other secure file is not taken for an empty CA, and nothing
    // is made beside it.
    const Configuration* conf = ca_fields(doc).block.config.get();
    if (exists && (!key_text(conf, kCaObject) || !CONF_value(conf, "certs", kCaObject))) {
        sink_print(&ca_fields(doc).errors, "%s is not a CA file\n", printable_text(path).c_str());
        config_close(ca_fields(doc).block);
        ca_fields(doc).lock.release_and_remove_if_made();
        return 0;
    }
    randseed_restore(ca_fields(doc).block.config.get());
    open_database(doc, new_database);
    serial_catch_up(doc);
    return 1;
}

int ca_read_records(CaDocument& doc, const std::string& path, double wait_seconds) {
    const std::string file = ca_real_path(path);
    // Nothing is made beside a CA that is not there, not even its lock.
    struct stat ca_info;
    if (::stat(file.c_str(), &ca_info) != 0) {
        ca_discard(doc);
        sink_print(&ca_fields(doc).errors, "CA file %s does not exist\n",
                   printable_text(path).c_str());
        return 0;
    }
    if (!ca_lock(doc, path, CaLockMode::kShared, wait_seconds)) return 0;
    ca_fields(doc).file_path = file;
    const std::string db_path = file + kDatabaseSuffix;
    struct stat info;
    if (::lstat(db_path.c_str(), &info) != 0 && errno == ENOENT) {
        sink_print(&ca_fields(doc).errors, "certificate database %s is missing\n",
                   printable_text(db_path).c_str());
        db_close(ca_fields(doc).database);
        ca_fields(doc).lock.release_and_remove_if_made();
        return 0;
    }
    const int opened = db_open(ca_fields(doc).database, db_path, false, 0600, true);
    for (const std::string& line : db_take_warnings(ca_fields(doc).database))
        ca_fields(doc).database_warnings += line + "\n";
    if (opened == 0) return 1;
    const std::string& problem = db_problem(ca_fields(doc).database);
    if (opened == kDbNeedsRecovery)
        sink_print(&ca_fields(doc).errors,
                   "certificate database %s was left unfinished by a crash and needs recovery "
                   "by the CA's owner\n",
                   printable_text(db_path).c_str());
    else if (opened == kDbDamaged)
        sink_print(&ca_fields(doc).errors, "certificate database %s is damaged\n",
                   printable_text(db_path).c_str());
    else if (!problem.empty())
        sink_print(&ca_fields(doc).errors, "%s\n", problem.c_str());
    else
        sink_print(&ca_fields(doc).errors, "unable to open certificate database %s\n",
                   printable_text(db_path).c_str());
    db_close(ca_fields(doc).database);
    ca_fields(doc).lock.release_and_remove_if_made();
    return 0;
}

void ca_release_lock(CaDocument& doc) {
    db_close(ca_fields(doc).database);
    ca_fields(doc).lock.release();
}

bool ca_database_ready(CaDocument& doc) {
    if (ca_fields(doc).database.is_open()) return true;
    if (!ca_fields(doc).database_problem.empty())
        sink_print(&ca_fields(doc).errors, "%s", ca_fields(doc).database_problem.c_str());
    else
        sink_print(&ca_fields(doc).errors, "no certificate database is open\n");
    return false;
}

bool ca_database_damaged(CaDocument& doc, ErrorSink* errors) {
    CertDatabase& db = ca_fields(doc).database;
    if (!db_damaged(db)) return false;
    ca_fields(doc).database_problem = db_problem(db) + "\n";
    sink_print(errors ? errors : &ca_fields(doc).errors, "%s",
               ca_fields(doc).database_problem.c_str());
    return true;
}

std::vector<std::string> ca_guarded_files(const CaDocument& doc) {
    std::vector<std::string> files;
    if (!ca_fields(doc).file_path.empty()) {
        const std::string& f = ca_fields(doc).file_path;
        files = {f,          f + kDatabaseSuffix, ca_lock_path(f), f + kDatabaseSuffix + ".journal",
                 f + ".tmp", f + ".old"};
    }
    if (ca_fields(doc).database.is_open() &&
        ca_fields(doc).database.path() != ca_fields(doc).file_path + kDatabaseSuffix)
        files.push_back(ca_fields(doc).database.path());
    return files;
}

int ca_write(CaDocument& doc) {
    if (!ca_is_open(doc)) return 0;
    if (ca_fields(doc).path.empty()) {
        // The fronts run Save As for an untitled CA; there is no name to write to.
        sink_print(&ca_fields(doc).errors, "the CA has no file name yet\n");
        return 0;
    }
    ca_fields(doc).block.file = ca_fields(doc).file_path;
    if (ca_fields(doc).unborn) {
        if (!ca_fields(doc).block.modified) return 1;  // nothing to write, nothing made
        if (!lock_for(doc, ca_fields(doc).file_path, CaLockMode::kExclusive, 0)) return 0;
    }
    randseed_save(ca_fields(doc).block.config.get());
    const int written = config_save(ca_fields(doc).block);
    if (ca_fields(doc).unborn) {
        if (!written) {
            ca_fields(doc).lock.release_and_remove_if_made();
            return 0;
        }
        ca_fields(doc).unborn = false;
        open_database(doc, false);
    }
    return written;
}

int ca_write_as(CaDocument& doc, const std::string& new_path, bool replace_existing) {
    if (!ca_is_open(doc)) return 0;
    const std::string file = ca_real_path(new_path);
    // The new name is ours before anything is written there; the old lock is let go
    // only once the CA lives under the new one.
    CaLock new_lock;
    const bool same = ca_fields(doc).lock.ca_path() == file;
    if (!same && !new_lock.acquire(file, CaLockMode::kExclusive, 0, &ca_fields(doc).errors))
        return 0;
    struct stat info;
    if (!replace_existing && !same && ::lstat(file.c_str(), &info) == 0) {
        sink_print(&ca_fields(doc).errors, "%s already exists\n", new_path.c_str());
        return 0;
    }
    ca_fields(doc).path = new_path;
    ca_fields(doc).file_path = file;
    ca_fields(doc).block.file = file;
    randseed_save(ca_fields(doc).block.config.get());
    ca_fields(doc).block.modified = 1;
    int written = config_save(ca_fields(doc).block);
    if (!same) std::swap(ca_fields(doc).lock, new_lock);
    int moved = 1;
    std::string db_path = file + kDatabaseSuffix;
    if (ca_fields(doc).unborn) {
        // No records yet: the new CA starts its database where it now lives.
        if (written) {
            ca_fields(doc).unborn = false;
            open_database(doc, false);
        }
    } else if (!ca_fields(doc).database.is_open()) {
        sink_print(&ca_fields(doc).errors, "no certificate database is open\n");
        moved = 0;
    } else if (db_move(ca_fields(doc).database, db_path) != 0) {
        sink_print(&ca_fields(doc).errors, "unable to copy certificate database to %s\n",
                   db_path.c_str());
        moved = 0;
    }
    return written && moved;
}

int ca_change_password(CaDocument& doc, const char* new_password) {
    if (!ca_is_open(doc)) return 0;
    CommandBlock& block = ca_fields(doc).block;
    block.kind = ObjectKind::kPassword;
    block.command = Command::kPassword;
    block.new_password = new_password ? new_password : "";
    int changed = run_command(block);
    wipe_string(block.new_password);
    return changed;
}

void ca_release(CaDocument& doc) {
    // The list is going away with the document: it is not told of its rows.
    release_content(doc);
    ca_fields(doc).block.output.reset();
    ca_fields(doc).block.names.reset();
    sink_reset(ca_fields(doc).errors);
    if (ca_fields(doc).holds_locks) {
        crypto_locks_release();
        ca_fields(doc).holds_locks = false;
    }
}
