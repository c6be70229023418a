// What needs the library's native interface (<db.h>), which cannot share a
// translation unit with its 1.85 interface (<db_185.h>): both define DB. db_hooks.cpp
// is the only file that includes <db.h>.
#pragma once

namespace dbjournal {

// Makes the library's file calls go through the journal (ca/db_journal.h) and the
// file layer. Idempotent; called before any database is opened.
void install_hooks();

// Stops the library from printing its own failure lines (with pointer values) to
// standard error: the caller says what failed in its own words. native is the
// library's handle behind a 1.85 handle (its `internal` member).
void quiet_library(void* native);

// The version of the loaded library.
void library_version(int* major, int* minor, int* patch);

}  // namespace dbjournal
