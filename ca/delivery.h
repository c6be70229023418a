// Delivering an issued file (a user's .telvo file, a .crt file) so that a crash at any
// moment leaves either no certificate or a recorded one: the certificate is recorded
// in the database (synced) before any of its bytes are written; then the file is
// written whole under a temporary name readable by its owner only, synced, and renamed
// into place. A crash in between leaves a recorded certificate whose file is missing
// (or complete under its temporary name), which `view` can give again; never a
// certificate on disk that the CA does not know.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ca/issue.h"
#include "store/error_sink.h"
#include "store/output_file.h"

class CaDocument;

// Opens out for path under policy, with the CA's own files guarded (ca_guarded_files).
// On failure the reason and then failure_line go to doc.errors. 1 or 0.
int issue_output_open(CaDocument& doc, OutputFile& out, const std::string& path,
                      OutputPolicy policy, const char* failure_line);

// Records cert under serial (issue_record), then writes the file through write (into
// out, opened by issue_output_open) and delivers it. A failed record adds the
// recorder's line; a failed write or delivery (the name could not be taken) takes the
// record back and adds the reason and write_failure_line. On any failure nothing was
// delivered and "serialnr" and the database are as they were (unless taking the record
// back failed too: then a certificate that nobody has stays recorded). 1 or 0.
// With superseding, the certificate renews that one (see issue_record), whose row is
// announced changed.
int deliver_and_record(CaDocument& doc, OutputFile& out, const std::function<bool()>& write,
                       int32_t serial, X509* cert, const char* write_failure_line,
                       const IssueSuperseding* superseding = nullptr);
