// Certifying a request: what the certify-user wizard shows and collects
// (CertifyRequest), the values its pages start from, its pages' checks, and the
// operation that signs the request's key and writes the .crt file (the certificate's
// text description followed by its PEM block).
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>

#include "ca/ca_document.h"
#include "ca/new_user.h"
#include "store/ossl.h"
#include "x509/dn.h"

// What the pages hold after Finish. All values are texts.
struct CertifyRequest {
    std::string requestText;  // the printed request, CR LF line ends (shown only)
    DnFields name;            // country ... mail
    std::string subject;      // one-line name, composed by the name page's check
    std::string validity;     // days, decimal
    std::string outputFile;   // path of the .crt file
};

// Reads and verifies the request file and builds the values the pages start from: the
// printed request, the seven name fields from the CA's defaults with every field the
// request's subject carries written over them (the last entry of a kind wins), and
// the validity from the defaults; subject and output file empty. When `request` is
// given it receives the request read, owned by the caller, to certify later.
// Returns 1, or 0 with the lines in doc.errors (shown under kIssueHeadline):
//   the reader's lines, then "problems with certificate request\n"
//   "unable to create buffer\n"
//   "unable to show certificate request\n"
int certify_initial(CaDocument& doc, const std::string& request_path, CertifyRequest& out,
                    ossl::X509ReqPtr* request = nullptr);

// The checks of the name, validity and save pages in page order (messages 4202, 4201,
// 20111); on success `subject` is composed.
std::optional<PageRefusal> certify_check(CertifyRequest& values);

// Certifies `request` (already verified) with the finished values: refuses a subject
// the database already holds, signs the request's public key with the CA key for
// `subject` and `validity`, writes the .crt file under a temporary name (a new file
// gets 0666 less the umask), advances "serialnr" and records the certificate, then
// puts the file in place at outputFile (see deliver_and_record), tells the document's observers of
// the new row and marks the document modified. Returns 1. policy says whether an
// existing file may be replaced and whether "-" is standard output.
//
// On failure returns 0 with the lines in doc.errors and leaves things as they were: no
// .crt file (a file that was at outputFile stays), "serialnr" unchanged, nothing
// recorded. A refused output ("unable to write certificate\n" after the reason) is
// refused before anything is signed.
int user_certify(CaDocument& doc, X509_REQ* request, const CertifyRequest& values,
                 const OutputPolicy& policy = {});

// The same for the request in a file, read and verified first (the reader's lines,
// then "problems with certificate request\n").
int user_certify(CaDocument& doc, const std::string& request_path, const CertifyRequest& values,
                 const OutputPolicy& policy = {});
