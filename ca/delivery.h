// Delivering an issued file (a user's .telvo file, a .crt file) so that a crash at any
// moment leaves either no certificate or a recorded one: the file is written whole
// and synced under a temporary name, the certificate is recorded in the database
// (synced), and only then does the file appear under its name. A crash in between
// leaves a recorded certificate whose file is missing, which `view` can give again;
// never a delivered certificate the CA does not know.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <string>

#include "store/error_sink.h"
#include "store/output_file.h"

class CaDocument;

// Opens out for path under policy, with the CA's own files guarded (ca_guarded_files).
// On failure the reason and then failure_line go to doc.errors. 1 or 0.
int issue_output_open(CaDocument& doc, OutputFile& out, const std::string& path,
                      OutputPolicy policy, const char* failure_line);

// Writes the file through write (into out, opened by issue_output_open), records cert
// under serial (issue_record), and delivers the file. A failed write adds the reason
// and write_failure_line; a failed record adds the recorder's line; a failed delivery
// (the name could not be taken) takes the record back and adds the reason and
// write_failure_line. On any failure nothing was delivered and "serialnr" and the
// database are as they were. 1 or 0.
int deliver_and_record(CaDocument& doc, OutputFile& out, const std::function<bool()>& write,
                       int32_t serial, X509* cert, const char* write_failure_line);
