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

#include "ca/ca_document.h"
#include "ca/defaults.h"
#include "ca/dn.h"
#include "commands/command_block.h"
#include "store/conf.h"
#include "store/output_file.h"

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

// --- The pages' checks. A refused check carries the message the page shows in a box
// captioned "Error" and the page stays open.

enum class WizardPage { kKeygen, kEnterpass, kDname, kCertvalidity, kSeslist, kSaveas };

struct PageRefusal {
    WizardPage page;
    int message_id;
    std::string message;
};

inline constexpr int kPasswordShortMessageId = 4006;
inline constexpr const char* kPasswordShortMessage = "Password is too short";
inline constexpr int kPasswordMismatchMessageId = 4007;
inline constexpr const char* kPasswordMismatchMessage = "Passwords do not match";
inline constexpr int kOutputFileMessageId = 20111;
inline constexpr const char* kOutputFileMessage = "Output file name cannot be empty";
inline constexpr size_t kMinPasswordLength = 8;

// Key length read as a decimal number, at least 400 (message 4010).
std::optional<PageRefusal> keygen_check(const std::string& keyLength);
// At least 8 characters (4006), then equal to the repetition (4007). After either
// refusal both fields are wiped and emptied.
std::optional<PageRefusal> enterpass_check(std::string& password, std::string& passwordCheck);
// Country exactly two characters (4202); on success `subject` is composed from the
// fields (dn_compose).
std::optional<PageRefusal> dname_check(const DnFields& name, std::string& subject);
// Validity read as a decimal number, above 0 (4201).
std::optional<PageRefusal> certvalidity_check(const std::string& validity);
// Never refuses: keeps, front first and in the order the page lists them (the CA's
// first ten sessions), the names of sessions that are ticked, and empties the rest.
void seslist_check(const Configuration& ca, std::array<std::string, kSessionPlaces>& sessions);
// Output file not empty (20111).
std::optional<PageRefusal> saveas_check(const std::string& outputFile);

// Every page's check in page order, as Next and Finish run them; the first refusal is
// returned. Passing checks update the request (subject, sessions).
std::optional<PageRefusal> new_user_check(const Configuration& ca, NewUserRequest& request);

// --- The operation.

// Creates the user of a finished request in the open CA: generates the key (progress
// is called at each generator event; may be empty), refuses a subject the database
// already holds, signs the certificate with the CA key, writes the user's file
// (mode 0600) under a temporary name, advances "serialnr" and records the
// certificate, and then puts the file in place at outputFile (see deliver_and_record);
// tells doc.observer of the new row and marks the document modified. Returns 1.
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
