// What the batch commands say of an item, and where its file goes.
#pragma once

#include <cstdint>
#include <string>

#include "ca/ca_document.h"

// The reasons one item failed: the lines collected in doc's sink (which is reset) and
// the first of the crypto library's queued errors, which names the cause the others
// follow from (a missing file, a bad padding).
std::string take_lines(CaDocument& doc);

// "certificate N for SUBJECT written to PATH", as the single forms say it.
std::string issued_line(int32_t serial, const std::string& subject, const std::string& path);

// The path of name in the directory dir.
std::string in_dir(const std::string& dir, const std::string& name);
