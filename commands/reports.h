// Human-readable reports of the objects in a configuration: certificates with their
// fingerprints, sessions with their status and partners, and the name listings.
#pragma once

#include <openssl/x509.h>

#include <string>

#include "commands/command_block.h"
#include "store/conf.h"
#include "store/objects.h"

// The verdict of session_status.
enum SessionStatus : int {
    kSessionOk = 0,
    kSessionInvalidRoot = 1,
    kSessionInvalidCert = 2,
    kSessionKeyMismatch = 3,
    kSessionMissingParameter = 4,
    kSessionRootNotYetValid = 5,
    kSessionRootExpired = 6,
    kSessionCertNotYetValid = 7,
    kSessionCertExpired = 8,
};

// The text of a status code ("ok", "invalid root certificate", ...); codes outside
// 0..8 give "unknown".
const char* session_status_text(int code);

// Appends each name and a line feed, then one empty line; with no list only the
// empty line.
void print_names(std::string& out, const NameList* names);

// Appends "MD5 Fingerprint=" and "SHA1 Fingerprint=" lines: each digest byte of the
// certificate's DER as two upper-case hex digits, separated by ":". Returns 1 when
// the SHA-1 line was written, else the MD5 step's result.
int print_fingerprints(std::string& out, X509* cert);

// Appends the library's standard text of the certificate followed by its
// fingerprints. Returns 1 when both were written.
int print_certificate(std::string& out, X509* cert);

// Appends the session report of `name` to block.output (created when none), with
// the status checked under the block's password and cipher and the partner list.
// Returns 0 and writes nothing when the session does not exist.
int print_session(CommandBlock& block, const char* name);

// Checks a session against the objects it names: required fields, a self-signed
// root whose signature verifies, and (when check_user is set or the session wants
// client authentication) a user certificate matching the decrypted key and the
// validity periods of both certificates. Returns a SessionStatus code. Leaves no
// library errors queued and keeps no decrypted key.
int session_status(const Configuration* conf, const char* name, const char* password,
                   const char* cipher, int check_user);

// The print names and print all commands: replace block.output with a new report of
// every key, user certificate, root certificate and session. Return 1.
int print_names_command(CommandBlock& block);
int print_all_command(CommandBlock& block);
