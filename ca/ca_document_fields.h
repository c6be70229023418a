// The CA document's fields, with the buffer of its password: for the document's own
// operations (ca_document.cpp) and the issuing operations (issue.cpp), never for the
// fronts, which go through the accessors and operations of ca/ca_document.h.
#pragma once

#include <string>
#include <vector>

#include "ca/ca_document.h"

struct CaDocument::Fields {
    std::string path;
    std::string file_path;
    char password[kPasswordSize] = {};  // wiped by ca_discard and ca_release
    ErrorSink errors;
    CommandBlock block;  // file -> path, password -> password, errors -> errors
    CertDatabase database;
    std::vector<CaListObserver> observers;
    bool holds_locks = false;  // this document's share of the library locks
    // One writer per CA across processes: held from the open until the document is
    // discarded (see ca_lock).
    CaLock lock;
    std::string database_problem;
    bool database_missing = false;
    std::string database_warnings;  // see CaDocument::take_warnings
    // Read from a path where no file was: no lock, no database and no file are made
    // until the first write puts the CA there.
    bool unborn = false;
};
