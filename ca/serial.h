// The serial number of the next certificate, kept in a CA's section "userdefaults"
// under "serialnr".
#pragma once

#include <cstdint>
#include <optional>

#include "store/conf.h"
#include "store/error_sink.h"

// The serial number for the certificate about to be issued: "serialnr" read as
// decimal_read does, 0 when absent. None, with a line in errors, when the number does
// not fit a 32-bit signed serial (the numbers are used up, or the text was edited).
std::optional<int32_t> serial_take(const Configuration& conf, ErrorSink* errors);

// Records that the certificate with this serial was issued: "serialnr" becomes the
// decimal text of serial + 1 (computed without overflow; after 2147483647 the next
// serial_take refuses). Call only after the certificate has been delivered. Returns 1
// on success, 0 when the value could not be stored. Does not set the modified flag.
[[nodiscard]] int serial_advance(Configuration& conf, int32_t serial);
