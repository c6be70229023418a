// The CA document: the one certification authority open at a time. It holds the
// authority's configuration (through the command engine's block), the password of
// the CA file and of the authority's key, the modified flag, and the database of
// issued certificates beside the file (<path>.db, or a private temporary file while
// the document is untitled).
//
// States: no CA (config none, path empty, database closed); untitled CA (config
// set, modified, path empty, private database); named CA (config set, path the
// file's, database <path>.db).
//
// Failure lines go to `errors`; the fronts show them under the headline of each
// operation (see the k*Headline constants) with the library's queued errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ca/ca_lock.h"
#include "ca/database.h"
#include "ca/sign_digest.h"
#include "commands/command_block.h"
#include "forms/messages.h"
#include "store/error_sink.h"
#include "store/ossl.h"

// Headlines of the document's operations, from the message catalogue.
inline const std::string kCreateCaHeadline{message_text(kMsgGenerateKey)};
inline const std::string kReadCaHeadline{message_text(kMsgReadFile)};
inline const std::string kWriteCaHeadline{message_text(kMsgWriteFile)};
inline const std::string kChangePasswordHeadline{message_text(kMsgChangePassword)};

// Told of changes to the issued-certificate list, so a front can keep its view.
struct CaListObserver {
    std::function<void(int32_t serial)> row_added;              // a certificate was recorded
    std::function<void()> rows_cleared;                         // the document was discarded
    std::function<void(int32_t serial)> row_changed = nullptr;  // its record was marked
};

// The document's state is its own: the fronts read it through the accessors below
// and change it only through the operations of this file (and the issuing operations,
// which mark it modified and tell the observers).
class CaDocument {
  public:
    CaDocument();   // sets up the block, the error sink and the library locks
    ~CaDocument();  // ca_release
    CaDocument(const CaDocument&) = delete;
    CaDocument& operator=(const CaDocument&) = delete;

    // The CA file's path as given; empty while untitled or when no CA is open.
    const std::string& path() const;
    // The file that is read and written: path with its symbolic links followed, so a
    // link to a CA stays a link and its database, lock and saves follow the real file.
    const std::string& file_path() const;
    // The CA password (of the file and the CA key), for decoding the CA key.
    const char* password() const;
    // The sink that collects the failure lines of every operation on this document.
    ErrorSink& errors();
    const ErrorSink& errors() const;
    // The command engine's block, for engine commands on the open CA.
    CommandBlock& block();
    const CommandBlock& block() const;
    CertDatabase& database();
    // Why the database of an open CA is closed (a line naming it); empty when it is
    // open or no CA is. database_missing: the problem is a missing file.
    const std::string& database_problem() const;
    bool database_missing() const;
    // Lines the user should hear of although nothing failed (a database journal that was
    // moved aside unapplied, a change that stood although its journal could not be
    // synced, a file put in place whose directory could not be synced), each ending in
    // a line feed; handed out once.
    std::string take_warnings();
    // True while this document holds the lock of the CA file at file (a real path).
    bool holds_lock_on(const std::string& file) const;

    // Sets the modified flag: the configuration was changed and reaches the file with
    // the next Save.
    void mark_modified();
    // Adds one more observer of the issued-certificate list (the list, the status
    // bar ...). Each is told, in the order added, after the document changed.
    void add_observer(CaListObserver observer);

    // The document's fields (ca/ca_document_fields.h): for its operations and the
    // issuing operations only.
    struct Fields;

  private:
    std::unique_ptr<Fields> f_;
    friend Fields& ca_fields(CaDocument& doc);
    friend const Fields& ca_fields(const CaDocument& doc);
};

bool ca_is_open(const CaDocument& doc);      // a configuration is held
bool ca_is_modified(const CaDocument& doc);  // open and modified

// Releases configuration and database, tells the observer the rows are gone, wipes
// the password and empties the path. Unsaved changes are lost.
void ca_discard(CaDocument& doc);

// Creates a new authority (a CA that was open is discarded first): key "ca" of
// key_length bits (decimal text), self-signed certificate "ca" and root "myself" for
// subject (one-line text) valid for validity days (decimal text), and the three first
// user defaults. On success the document is an untitled CA with an empty private
// database. On failure (lines in errors) no CA is open and the password is wiped.
// A validity that validity_days_valid refuses fails before the key is generated.
// The CA signs with digest, its own certificate too (ca/sign_digest.h).
int ca_create(CaDocument& doc, const char* password, const char* key_length, const char* subject,
              const char* validity, const ProgressCallback& progress,
              SignDigest digest = SignDigest::kMd5);

// The same in two steps, for a front that makes the key on another thread: ca_key_make
// makes the key of key_length bits encoded under password as the CA file stores it
// (empty on failure, the library's reason on the calling thread's queue; touches no
// document, safe on any thread), and ca_create_with_key does what ca_create does with
// that key instead of generating one (an empty key_text fails).
std::string ca_key_make(const char* key_length, const char* password,
                        const ProgressCallback& progress);
int ca_create_with_key(CaDocument& doc, const char* password, const std::string& key_text,
                       const char* subject, const char* validity,
                       SignDigest digest = SignDigest::kMd5);

// Locks the CA file at path for this document before it is read (see CaLock), in mode,
// waiting up to wait_seconds; the fronts call it before they ask for the password, so
// a CA in use is reported at once. The path is resolved to its real file first. A CA
// that was open is discarded. 1, or 0 with the line in errors (kCaInUseLine when
// another program holds it).
int ca_lock(CaDocument& doc, const std::string& path, CaLockMode mode, double wait_seconds = 0);

// Whether the CA file at path could be locked exclusively now, without keeping the
// lock: for a front that tells a CA in use before it asks for the password, and takes
// the lock (in ca_read) only once it has one, so a password dialog left open keeps
// nobody out. A CA that was open is discarded. 1, or 0 with the line in errors (as
// ca_lock).
int ca_check_free(CaDocument& doc, const std::string& path);

// Opens the CA file at path with password and its database <file>.db (file_path: path
// with links followed). Unless ca_lock already locked that file, it is locked
// exclusively without waiting. Under a shared lock (a reader) the database is opened
// for reading only where this user may not or should not write it (read-only media,
// another user's CA): then nothing is made and a journal a crash left is reported as
// needing recovery by the CA's owner; temporary files that a killed save of this user left
// beside it are removed. A path that does not exist gives an empty configuration and
// a new, empty database. On failure the configuration is closed (lines in errors) and
// path stays set.
//
// The database does not decide the outcome: when it cannot be opened the CA is open
// without it and database_problem says why (ca_database_ready). A missing database of
// a CA that has issued certificates ("serialnr" is set) is not silently started anew,
// since the duplicate check would then pass everything; new_database asks for an
// empty one all the same.
int ca_read(CaDocument& doc, const std::string& path, const char* password,
            bool new_database = false);

// Opens only the issued-certificate database of the CA file at path, for reading,
// without the password: the records are public certificates, and a job that watches
// them (an expiry check from cron) should not need the CA's secret. The CA is locked
// for reading (waiting up to wait_seconds) and path + ".db" opened read-only; no
// configuration is read, so no CA counts as open. 1, or 0 with the line in errors:
//   the lock's lines (kCaInUseLine when another program holds it)
//   "certificate database %s is missing\n", "... is damaged\n",
//   "... was left unfinished by a crash and needs recovery by the CA's owner\n",
//   or the database's own line.
// ca_release_lock ends it.
int ca_read_records(CaDocument& doc, const std::string& path, double wait_seconds = 0);

// A reader's end of the CA: closes the database and lets go of the lock, keeping
// the configuration, path and password, so that what was read is shown after (to a
// pipe that may take its time) without keeping a writer waiting. Nothing is saved
// after it; ca_discard ends the rest.
void ca_release_lock(CaDocument& doc);

// True when the database is open. Otherwise writes database_problem (or "no
// certificate database is open\n") to errors and returns false: listing, viewing and
// issuing need it, so that no certificate goes unrecorded.
bool ca_database_ready(CaDocument& doc);

// True when a read of the open database met a damaged page (db_damaged): a record it
// did not find may well be there. Writes the database's line ("certificate database
// PATH is damaged", as when the file is refused at open) to errors (the document's
// when null) and keeps it as database_problem.
bool ca_database_damaged(CaDocument& doc, ErrorSink* errors = nullptr);

// The files an output must never replace while this CA is open: the CA file, its
// database and its lock, the database's journal, and the .tmp and .old names beside
// the CA file (for OutputPolicy::guarded).
std::vector<std::string> ca_guarded_files(const CaDocument& doc);

// Save: stores a fresh random seed and writes the file when modified. The caller
// runs Save As instead when path is empty.
int ca_write(CaDocument& doc);

// Save As: path takes new_path, the file is written even if unchanged, and the
// database is carried to new_path + ".db" (the old database stays; an untitled CA's
// private one is removed). The new file is locked exclusively first (and the old lock
// let go after); a file that exists there is replaced only with replace_existing (the
// fronts ask first). Returns 0 when the lock, the write or the move failed; path keeps
// new_path when the write was tried, and after a failed move the old database stays
// open.
int ca_write_as(CaDocument& doc, const std::string& new_path, bool replace_existing = true);

// Re-encrypts every key under new_password and makes it the document's password;
// the file follows at the next write. On failure the old password stays.
int ca_change_password(CaDocument& doc, const char* new_password);

// What ca_discard does to configuration, database, password and path (the observer
// is not called: the list goes away with the document), then the library locks are
// released. Idempotent.
void ca_release(CaDocument& doc);

// Line and check for validities whose end would fall after 9999-12-31 (for the CA
// and for users alike); any smaller positive number of days is honoured exactly.
// validity_days_valid is false for days <= 0 and for days that end after
// 9999-12-31 23:59:59 UTC counted from now.
inline constexpr const char* kInvalidValidityLine = "invalid certificate validity\n";
bool validity_days_valid(long days);

// Passwords live in buffers of kPasswordSize bytes: a longer one is refused with this
// line instead of being cut (ca_create, ca_read).
inline constexpr const char* kPasswordTooLongLine = "password is too long\n";

// A new version 1 certificate without extensions: serial 0, subject and issuer the
// name, valid from now for exactly days (validity_days_valid), the RSA key's public
// half, signed by key with MD5. None on failure (also for a key that is not RSA).
ossl::X509Ptr cert_self_signed(EVP_PKEY* key, const X509_NAME* name, long days,
                               const EVP_MD* md = nullptr);
