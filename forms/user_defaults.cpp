/*
 * Loads and stores the user defaults through one list of keys, so both directions use the same
 * names and order.
 */
#include "forms/user_defaults.h"

#include <cstdio>

namespace {

// The stored fields in the order they are read and written.
template <class Defaults, class Fn>
void for_each_field(Defaults& d, Fn&& fn) {
    // Defaults is deduced as const or not, so this one list serves both the load and the store
    // lambdas.
    fn("keylength", d.keyLength);
    fn("country", d.name.country);
    fn("state", d.name.state);
    fn("locality", d.name.locality);
    fn("organization", d.name.organization);
    fn("unit", d.name.unit);
    fn("common", d.name.common);
    fn("mail", d.name.mail);
    fn("validity", d.validity);
    for (int i = 0; i < kSessionPlaces; ++i) {
        // Eight bytes hold the longest key, "ises9", and its terminator.
        char key[8];
        std::snprintf(key, sizeof key, "ises%d", i);
        fn(key, d.sessions[static_cast<size_t>(i)]);
    }
}

}  // namespace

void defaults_load(const Configuration& conf, UserDefaults& out) {
    for_each_field(out, [&](const char* key, std::string& field) {
        const char* value = CONF_value(&conf, kUserDefaultsSection, key);
        field = value ? value : "";
    });
}

int defaults_store(Configuration& conf, const UserDefaults& in, int* modified) {
    int ok = 1;
    for_each_field(in, [&](const char* key, const std::string& field) {
        // After the first failed write ok stays 0, and the remaining keys are not written.
        if (ok && PUT_STRING(&conf, kUserDefaultsSection, key, field.c_str()) != 0) ok = 0;
    });
    // This is set whether or not every write succeeded.
    if (modified) *modified = 1;
    return ok;
}
