// Decimal numbers typed into the wizard pages and stored in a CA's configuration.
#pragma once

#include <cstdint>
#include <string_view>

// Reads a decimal number the way the wizard pages do: leading white space skipped, an
// optional sign, then digits up to the first other character; no digits give 0.
// Values beyond the 64-bit range saturate.
int64_t decimal_read(std::string_view text);
// decimal_read clamped to the range of int or long.
int decimal_int(std::string_view text);
long decimal_long(std::string_view text);
