// Delivering an issued file (a user's .telvo file, a .crt file) so that an operation
// which fails after the file was written can take it back: the file that was at the
// path before is kept aside until the operation has succeeded.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <string>

#include "store/error_sink.h"

class CaDocument;

// Keeps the file at `path` as it was before keep(), until commit() or restore().
// Destroying a keeper that was neither committed nor restored commits it.
class OutputKeeper {
  public:
    explicit OutputKeeper(std::string path);
    ~OutputKeeper();
    OutputKeeper(const OutputKeeper&) = delete;
    OutputKeeper& operator=(const OutputKeeper&) = delete;

    // Sets the current file aside (a hard link in a private directory beside it, or,
    // where links are not possible, the file itself moved there). Nothing to keep when
    // the path does not exist. False when the path names something other than a file
    // or a symbolic link, or the file cannot be kept; the path is then left as it was
    // and restore() and commit() do nothing.
    bool keep();

    // Puts the kept file back at the path, or removes what was written there when there
    // was no file before.
    void restore();

    // Drops the kept copy: the new file stays.
    void commit();

  private:
    void finish();

    std::string path_;
    std::string dir_;   // private directory holding the kept file; empty when none
    std::string kept_;  // the kept file inside dir_
    bool had_file_ = false;
    bool active_ = false;
};

// Writes the file at `path` through `write` and records cert under serial, so that a
// failure at any step leaves the disk as it was: the previous file is kept aside and
// put back. A failure to keep or to write adds failure_line to errors after the
// writer's own lines; a failed record adds only the recorder's line. 1 or 0.
int deliver_and_record(CaDocument& doc, const std::string& path, const std::function<bool()>& write,
                       int32_t serial, X509* cert, ErrorSink* errors, const char* failure_line);

// Line of an output path refused by output_is_ca_file.
inline constexpr const char* kOutputIsCaFileLine =
    "the output file is the CA file or its database\n";

// True when `path` names the document's CA file or its database (writing there would
// destroy the authority's own files).
bool output_is_ca_file(const CaDocument& doc, const std::string& path);
