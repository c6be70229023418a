/*
 * Reads and writes a CA's user defaults in section "userdefaults", parses decimal text, and takes
 * and advances the next serial. for_each_field hands each stored key with its string field to a
 * callback, so defaults_load and defaults_store visit the same keys in the same order.
 * decimal_read underlies the serial range check and the int and long clamps.
 */
#include "ca/defaults.h"

#include <algorithm>
#include <climits>

#include <cstdio>
#include <limits>

namespace {

// The stored fields in the order they are read and written.
template <class Defaults, class Fn>
void for_each_field(Defaults& d, Fn&& fn) {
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
        char key[8];
        std::snprintf(key, sizeof key, "ises%d", i);
        fn(key, d.sessions[static_cast<size_t>(i)]);
    }
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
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
        // After the first failed store, ok stays 0 and the remaining fields are skipped; fields
        // already written stay written.
        if (ok && PUT_STRING(&conf, kUserDefaultsSection, key, field.c_str()) != 0) ok = 0;
    });
    if (modified) *modified = 1;
    return ok;
}

int64_t decimal_read(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated as a negative number so that the 64-bit minimum is reachable.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        // Keeps value * 10 - digit at or above kMin; truncating division rounds the negative bound
        // up. For example, at value -922337203685477580 digit 8 reaches kMin exactly, while digit
        // 9 gives a bound of -922337203685477579 and saturates.
        if (saturated || value < (kMin + digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (saturated) return negative ? kMin : std::numeric_limits<int64_t>::max();
    if (negative) return value;
    // Unsigned "9223372036854775808" lands on kMin, which has no positive counterpart, so it
    // becomes the maximum.
    return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

std::optional<int32_t> serial_take(const Configuration& conf, ErrorSink* errors) {
    const char* text = CONF_value(&conf, kUserDefaultsSection, "serialnr");
    // An absent key starts serials at 0.
    if (!text) return 0;
    int64_t value = decimal_read(text);
    if (value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        // Wrapping round would reuse a serial and replace that certificate's record.
        sink_print(errors, "serial number \"%s\" out of range\n", text);
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

int serial_advance(Configuration& conf, int32_t serial) {
    char text[24];
    // Adding in long long keeps 2147483647 from wrapping: it stores "2147483648", which
    // serial_take then refuses.
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(serial) + 1);
    return PUT_STRING(&conf, kUserDefaultsSection, "serialnr", text) == 0 ? 1 : 0;
}

int decimal_int(std::string_view text) {
    // Values outside int saturate to its limits rather than wrapping.
    return static_cast<int>(std::clamp<int64_t>(decimal_read(text), INT_MIN, INT_MAX));
}

long decimal_long(std::string_view text) {
    return static_cast<long>(std::clamp<int64_t>(decimal_read(text), LONG_MIN, LONG_MAX));
}
