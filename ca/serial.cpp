/*
 * Reads the next serial from the CA's user defaults and stores its successor, refusing values
 * outside the signed 32-bit range.
 */
#include "ca/serial.h"

#include <cstdio>
#include <limits>

#include "forms/decimal.h"
#include "forms/user_defaults.h"

std::optional<int32_t> serial_take(const Configuration& conf, ErrorSink* errors) {
    const char* text = CONF_value(&conf, kUserDefaultsSection, "serialnr");
    // An absent entry makes numbering start at 0.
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
    // The serial is widened before adding, so 2147483647 is stored as "2147483648", which
    // serial_take then refuses; 24 characters hold any long long.
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(serial) + 1);
    return PUT_STRING(&conf, kUserDefaultsSection, "serialnr", text) == 0 ? 1 : 0;
}
