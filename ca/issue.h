// Issuing certificates: the certificate the authority signs for a user's key (made by
// the authority, or brought in a PKCS #10 request), and the steps that the create-user
// and certify operations share around it (choosing the serial, reading the CA's key
// and certificate, recording what was issued).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ca/ca_document.h"
#include "forms/messages.h"
#include "store/error_sink.h"
#include "store/ossl.h"

// Headline of every failure of creating a user or certifying a request (string 4203).
inline const std::string kIssueHeadline{message_text(kMsgCreateUserFile)};

// A version 1 certificate without extensions for the public half of subject_key (an
// RSA key): the serial, copies of subject and issuer, valid from now for exactly
// days (validity_days_valid), signed by ca_key with md (MD5 when null). Returns the certificate,
// owned by the caller, or none on any failure (a key that is not RSA, days refused,
// the library failing); reports nothing.
ossl::X509Ptr cert_issue(EVP_PKEY* subject_key, EVP_PKEY* ca_key, const X509_NAME* subject,
                         const X509_NAME* issuer, long days, int32_t serial,
                         const EVP_MD* md = nullptr);

// The certificate for a request: as cert_issue, with the request's public key, the
// subject of ca_cert as issuer, and nothing of the request's attributes. Returns none
// on failure; only when no certificate object could be made does it write a line
// ("Malloc failure\n") to errors.
ossl::X509Ptr cert_issue_request(ErrorSink* errors, X509_REQ* request, EVP_PKEY* ca_key,
                                 const X509_NAME* subject, X509* ca_cert, long days, int32_t serial,
                                 const EVP_MD* md = nullptr);

// --- Steps shared by the issuing operations. Each writes its failure line to
// doc.errors.

// The serial for the certificate about to be issued: "serialnr" (serial_take), moved
// on past serials the database already holds, so that a record of an issued
// certificate is never replaced. None when no CA or database is open ("no certificate
// database is open\n"), when "serialnr" is out of range, or when no serial is free.
std::optional<int32_t> issue_serial(CaDocument& doc);

// The subject about to be issued: the one-line text parsed, after dn_text_problem
// (its line), and not held by a live certificate (record_live: neither revoked, nor
// superseded, nor expired). None with the line:
//   a component's line (dn_text_problem)
//   "invalid distinguished name \"%s\"\n"
//   "duplicate username. user \"%s\" already has certificate %d\n"
// The text is shown through printable_text.
ossl::X509NamePtr issue_subject(CaDocument& doc, const std::string& subject);

// The authority's key "ca" decoded with the CA password; none with "unable to read CA
// RSA key\n".
ossl::PKeyPtr issue_ca_key(CaDocument& doc);

// The digest the CA signs with (ca_sign_digest); none with "the CA file names an
// unknown signing digest\n".
const EVP_MD* issue_ca_digest(CaDocument& doc);

// The authority's certificate "ca"; none with "unable to read CA certificate\n".
// A certificate whose public key is not that of ca_key (when given) is refused too,
// with "the CA certificate does not belong to the CA key\n": what it signed would not
// verify.
ossl::X509Ptr issue_ca_cert(CaDocument& doc, EVP_PKEY* ca_key = nullptr);

// A certificate that the one being issued renews: recorded in the same change as the
// new one, marked superseded by it, and put back as it was (record) when the new one is
// taken back.
struct IssueSuperseding {
    int32_t serial = 0;
    const userdata* record = nullptr;  // as it stands now
};

// Before the certificate is delivered: advances "serialnr" past serial and records
// the certificate in the database (synced), with superseding's record marked when given. On failure
// ("unable to record certificate in the database\n") "serialnr" is put back as it was and nothing
// is recorded. previous_serial receives the stored text of "serialnr" before (none: absent), for
// issue_unrecord.
bool issue_record(CaDocument& doc, int32_t serial, X509* cert,
                  std::optional<std::string>* previous_serial = nullptr,
                  const IssueSuperseding* superseding = nullptr);

// issue_record for many certificates at once: "serialnr" advanced past the highest
// serial, the records written with one sync. On failure (the recorder's line) none of
// them is recorded and "serialnr" is as it was.
bool issue_record_many(CaDocument& doc, const std::vector<std::pair<int32_t, X509*>>& records);

// Takes back what issue_record did when the file could not be delivered after all:
// removes the record and puts "serialnr" back to previous_serial.
void issue_unrecord(CaDocument& doc, int32_t serial,
                    const std::optional<std::string>& previous_serial,
                    const IssueSuperseding* superseding = nullptr);

// After the file was delivered: tells the observer of the new row and marks the
// document modified.
void issue_announce(CaDocument& doc, int32_t serial);

// After records were marked: tells the observer that serial's row changed.
void issue_announce_change(CaDocument& doc, int32_t serial);
