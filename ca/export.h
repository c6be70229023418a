// Showing certificates outside the wizards: the export of the authority's own
// certificate to a .crt file, and the view of issued certificates read from the
// database. Both render a certificate as the library's text description followed
// by its PEM block.
#pragma once

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "forms/messages.h"
#include "store/output_file.h"

inline const std::string kExportHeadline{message_text(kMsgCreateUserFile)};
inline const std::string kViewHeadline{message_text(kMsgShowCertificate)};

// Writes the text description of cert and then its PEM block to out. Returns 1, or 0
// when either write failed (what was written before stays in out).
int cert_render(BIO* out, X509* cert);
// The same, appended to a string.
int cert_render(std::string& out, X509* cert);

// Writes the CA's certificate "ca", rendered, to out_path (a new file gets 0666 less
// the umask) under policy: the CA's own files are refused, an existing file is
// replaced only with leave, "-" may be standard output (see OutputFile). The file is
// replaced only when complete: a failure leaves no file or the old one. Returns 1, or
// 0 with the lines in doc.errors:
//   "unable to read CA certificate\n"   no CA open, or no readable certificate "ca"
//   "unable to write certificate\n"     the output was refused (after the reason)
//   "unable to save certificate\n"      rendering or writing failed
int ca_export(CaDocument& doc, const std::string& out_path, OutputPolicy policy = {});

// Renders the certificates of serials, read from the database, one after another
// into out. Stops at the first serial without a readable record (or one that does
// not render) with "unable to show certificate\n" in doc.errors and returns 0; out
// then holds the certificates before it, which the caller should not show. An empty
// list gives 1 and adds nothing.
int user_view(CaDocument& doc, const std::vector<int32_t>& serials, std::string& out);
