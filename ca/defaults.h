// The defaults for new users that a CA keeps in its section "userdefaults", the
// checks the defaults sheet runs on them, and the serial number of the next
// certificate ("userdefaults"/"serialnr").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "x509/dn.h"
#include "store/conf.h"
#include "store/error_sink.h"

inline constexpr const char* kUserDefaultsSection = "userdefaults";
inline constexpr int kSessionPlaces = 10;

// The values the wizard pages start from, all texts as stored.
struct UserDefaults {
    std::string keyLength;  // "keylength"
    DnFields name;          // "country" ... "mail", under the member names
    std::string validity;   // "validity"
    std::array<std::string, kSessionPlaces> sessions;  // "ises0" ... "ises9"; "" = empty
};

// Fills every field from section "userdefaults" (with the lookup's usual fallback to
// "default"); an absent key gives the empty text. "serialnr" is not read.
void defaults_load(const Configuration& conf, UserDefaults& out);

// Writes all nineteen values back (empty ones included, in the order keylength,
// country ... mail, validity, ises0 ... ises9) and sets *modified to 1 when given.
// Never touches "serialnr". Returns 1 on success, 0 when a value could not be stored
// (those written before it stay written).
int defaults_store(Configuration& conf, const UserDefaults& in, int* modified);

// Reads a decimal number the way the wizard pages do: leading white space skipped, an
// optional sign, then digits up to the first other character; no digits give 0.
// Values beyond the 64-bit range saturate.
int64_t decimal_read(std::string_view text);
// decimal_read clamped to the range of int or long.
int decimal_int(std::string_view text);
long decimal_long(std::string_view text);

// The smallest key length the key-generation page lets through.
inline constexpr int64_t kMinKeyLength = 400;

// The serial number for the certificate about to be issued: "serialnr" read as
// decimal_read does, 0 when absent. None, with a line in errors, when the number does
// not fit a 32-bit signed serial (the numbers are used up, or the text was edited).
std::optional<int32_t> serial_take(const Configuration& conf, ErrorSink* errors);

// Records that the certificate with this serial was issued: "serialnr" becomes the
// decimal text of serial + 1 (computed without overflow; after 2147483647 the next
// serial_take refuses). Call only after the certificate has been delivered. Returns 1
// on success, 0 when the value could not be stored. Does not set the modified flag.
int serial_advance(Configuration& conf, int32_t serial);
