// Renewing an issued certificate: a new certificate for the same subject, and the
// same public key unless a new key is made, under a new serial and valid from now.
// The old record is marked superseded by the new serial in the same change that
// records the new certificate, so the CA never knows one without the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ca/ca_document.h"
#include "commands/progress.h"
#include "store/output_file.h"

// Headline of a failed renewal.
inline const std::string kRenewHeadline{"Unable to renew certificate"};

// Renews certificate serial into a .crt file at out_path (its text and PEM block, as
// certify writes one), valid for validity days (decimal text). policy says whether an
// existing file may be replaced and whether "-" is standard output. 1 on success;
// 0 with the lines in doc.errors, and then nothing changed:
//   "no certificate with serial %d\n", "certificate %d is revoked\n",
//   "certificate %d was already renewed as %d\n",
//   "duplicate username. user \"%s\" already has certificate %d\n" (another live one),
//   and the lines of issuing (ca/issue.h) and of the output.
int cert_renew(CaDocument& doc, int32_t serial, const std::string& validity,
               const std::string& out_path, const OutputPolicy& policy = {});

// What renewing a user's .telvo file needs.
struct TelvoRenewal {
    std::string path;      // the user's file, rewritten in place
    std::string password;  // its password, kept; wiped by the destructor
    std::string validity;  // days, decimal
    // A new key of this many bits instead of the one in the file.
    std::optional<int> new_key_bits;
    // Or a new key made ahead (user_key_make under password, on another thread while a
    // window shows progress): used instead of new_key_bits when not empty. Wiped by the
    // destructor.
    std::string new_key_text;
    ~TelvoRenewal();
};

// Renews the certificate held in the user's file: the file is read with its password,
// its certificate must be one this CA recorded (the same bytes), and the file is
// written again under the same password with the new certificate (and the new key),
// keeping everything else in it (sessions, roots), by a temporary file renamed over the
// old one. progress is called while a new key is made. 1, or 0 with the lines:
//   the file reader's lines, then "unable to read configuration file %s\n"
//   "%s holds no user certificate\n"
//   "the certificate in %s is not one this CA issued\n"
//   and those of cert_renew.
int telvo_renew(CaDocument& doc, const TelvoRenewal& renewal,
                const ProgressCallback& progress = nullptr);

// The serial of the certificate in the user's file at path, read with password: what
// a front checks before it makes a new key for telvo_renew. None with telvo_renew's
// lines of reading in errors (the file reader's, "unable to read configuration file
// %s\n", "%s holds no user certificate\n"), or, for a serial outside the range of
// recorded ones, "the certificate in %s is not one this CA issued\n".
std::optional<int32_t> telvo_held_serial(const std::string& path, const std::string& password,
                                         ErrorSink* errors);
