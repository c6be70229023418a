// Creating a user: what the new-user wizard collects (NewUserRequest), the values its
// pages start from, the pages' checks, and the operation that makes the user's key,
// certificate and .telvo file from a finished request.
//
// The user's file is a secure configuration file under the user's password holding
// exactly: keys/key (the user's key, encrypted under that password), certs/certificate,
// for each installed session the root it needs (the CA file's root of the session's
// root name, or else the CA's own certificate as root "ca"), and a copy of each
// installed session (its root replaced by "ca" in the second case).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "ca/ca_document.h"
#include "commands/command_block.h"
#include "forms/page_checks.h"
#include "forms/user_defaults.h"
#include "store/conf.h"
#include "store/output_file.h"
#include "x509/dn.h"

// What a user's .telvo file holds under which names, and how it is protected (always
// this way, whatever the CA uses).
inline constexpr const char* kUserKey = "key";
inline constexpr const char* kUserCert = "certificate";
inline constexpr const char* kUserCipher = "des3";
inline constexpr const char* kUserDigest = "md5";

// What the pages hold after Finish. All values are texts as typed.
struct NewUserRequest {
    std::string keyLength;      // decimal
    std::string password;       // of the user's key and file
    std::string passwordCheck;  // the password typed again
    DnFields name;              // country ... mail
    std::string subject;        // one-line name, composed by the name page's check
    std::string validity;       // days, decimal
    std::array<std::string, kSessionPlaces> sessions;  // names to install; "" = empty place
    std::string outputFile;                            // path of the .telvo file

    NewUserRequest() = default;
    NewUserRequest(const NewUserRequest&) = default;
    NewUserRequest& operator=(const NewUserRequest&) = default;
    ~NewUserRequest();  // wipes both passwords
};

// Overwrites both password fields with zero bytes over their whole length and empties
// them.
void new_user_wipe(NewUserRequest& request);

// The values the wizard's pages start from: key length, the seven name fields,
// validity and the ten session places from the CA's "userdefaults" (absent keys give
// empty texts); password, subject and output file empty.
void new_user_initial(const Configuration& ca, NewUserRequest& request);

// --- The pages' checks (forms/page_checks.h).

// Every page's check in page order, as Next and Finish run them; the first refusal is
// returned. Passing checks update the request (subject, sessions).
std::optional<PageRefusal> new_user_check(const Configuration& ca, NewUserRequest& request);

// --- The operation.

// Creates the user of a finished request in the open CA: generates the key (progress
// is called at each generator event; may be empty), refuses a subject the database
// already holds, signs the certificate with the CA key, writes the user's file
// (mode 0600) under a temporary name, advances "serialnr" and records the
// certificate, and then puts the file in place at outputFile (see deliver_and_record);
// tells the document's observers of the new row and marks the document modified. Returns 1.
// policy says whether an existing outputFile may be replaced (the fronts ask first).
//
// On failure returns 0 with the lines in doc.errors (the front shows them under
// kIssueHeadline) and leaves things as they were: no user file (a file that was at
// outputFile stays), "serialnr" unchanged, nothing recorded. An outputFile that is
// refused (one of the CA's own files, an existing file without leave, a directory),
// a password the Telvo programs could not read (kPasswordSize bytes or more, or
// holding a zero byte) and a key length above the library's limit (16384 bits) are
// refused before the key is made.
int user_create(CaDocument& doc, const NewUserRequest& request, const ProgressCallback& progress,
                OutputPolicy policy = {});

// --- The same in two steps, for a caller that makes many keys ahead on other threads
// (the batch command) and issues them in order.

// The checks user_create makes before the key, without taking a serial or creating
// anything: the password, the key length, the subject (also whether the database
// already holds it) and the output. 1, or 0 with the lines in doc.errors.
int user_create_precheck(CaDocument& doc, const NewUserRequest& request, OutputPolicy policy = {});

// The user's key of bits, encoded under password as the user's file stores it.
// Empty when the generation failed or progress stopped it (the library's reason, if
// any, stays on the calling thread's queue). Safe to call on several threads at once.
std::string user_key_make(int bits, const std::string& password, const ProgressCallback& progress);

// user_create with the key made by user_key_make under request.password: the same
// steps, checks, results and lines, without generating.
int user_create_with_key(CaDocument& doc, const NewUserRequest& request,
                         const std::string& key_text, OutputPolicy policy = {});

// --- A user's file that an interrupted run left.

// True when bytes (a whole user's file) open with password, verify, and hold cert as
// their certificate together with its key: the file of that certificate's user, whole.
bool user_file_holds(std::string_view bytes, const std::string& password, X509* cert);
