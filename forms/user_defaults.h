// The defaults for new users that a CA keeps in its section "userdefaults": the values
// the wizard pages start from, and their load and store.
#pragma once

#include <array>
#include <string>

#include "store/conf.h"
#include "x509/dn.h"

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
