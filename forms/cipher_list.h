// The cipher list picker `Tpickcipher`: a fixed table of cipher suites, the
// selection that a session's colon-separated `cipherlist` text names, and the text
// made from a selection.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

struct CipherRow {
    std::string_view name;   // what the cipher list text holds
    std::string_view label;  // shown after the name only; begins with a space
};

inline constexpr size_t kCipherRows = 16;

// The rows in the order the picker shows them.
inline constexpr std::array<CipherRow, kCipherRows> kCipherTable = {{
    {"EDH-RSA-DES-CBC3-SHA", " (SSLv3)"},
    {"IDEA-CBC-SHA", " (SSLv3)"},
    {"IDEA-CBC-MD5", " (SSLv2)"},
    {"DES-CBC3-SHA", " (SSLv3)"},
    {"DES-CBC3-MD5", " (SSLv2)"},
    {"RC4-SHA", " (SSLv3)"},
    {"RC4-MD5", " (SSLv23)"},
    {"EDH-RSA-DES-CBC-SHA", " (SSLv3)"},
    {"RC2-CBC-MD5", " (SSLv2)"},
    {"RC4-64-MD5", " (SSLv2)"},
    {"DES-CBC-SHA", " (SSLv3)"},
    {"DES-CBC-MD5", " (SSLv2)"},
    {"EXP-EDH-RSA-DES-CBC", " (SSLv3)"},
    {"EXP-DES-CBC-SHA", " (SSLv3)"},
    {"EXP-RC4-MD5", " (SSLv23)"},
    {"EXP-RC2-CBC-MD5", " (SSLv23)"},
}};

// Which rows are selected, by row number.
using CipherSelection = std::array<bool, kCipherRows>;

// The text a row shows: its name followed directly by its label.
std::string cipher_row_text(size_t row);

// The selection a cipher list text names: tokens between colons, with spaces (only
// " ") removed at both ends; empty tokens are skipped; a token selects the row whose
// name it equals exactly (letter case counts); other tokens select nothing.
CipherSelection cipher_list_parse(std::string_view text);

// The text of a selection: the selected rows' names in table order, joined by ":";
// the empty text when nothing is selected.
std::string cipher_list_compose(const CipherSelection& selection);
