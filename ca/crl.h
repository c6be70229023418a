// The certificate revocation list: every revoked record of the database, with its
// revocation time and reason, in a version 2 list numbered from the CA file and
// signed by the CA key.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>

#include "ca/ca_document.h"
#include "ca/sign_digest.h"
#include "store/ossl.h"

using X509CrlPtr = std::unique_ptr<X509_CRL, ossl::Deleter<X509_CRL_free>>;

// Headline of a failed revocation list.
inline const std::string kCrlHeadline{"Unable to make revocation list"};

// The list's number is "crlnumber" of the user defaults (1 when absent); each list
// made advances it and marks the document modified, so the next save keeps it.
//
// Makes the list: issuer the CA certificate's subject, this update now, next update
// after days (1 to 3650), one entry per revoked record (its serial, its revocation
// time, and a reason code unless the reason is unspecified), the CRL number
// extension, signed with the CA key and digest. None with the lines in doc.errors:
//   "the next update must be 1 to 3650 days ahead\n"
//   "crlnumber \"%s\" is not a number\n"
//   the lines of issue_ca_key and issue_ca_cert, the database's
//   "unable to make revocation list\n" when the library fails
X509CrlPtr crl_make(CaDocument& doc, long days, SignDigest digest);

// The list as PEM text or as DER bytes. False when the library fails.
bool crl_encode(X509_CRL* crl, bool pem, std::string& out);
