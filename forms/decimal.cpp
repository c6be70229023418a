/*
 * decimal_read scans the text once into a 64-bit value, and decimal_int and decimal_long clamp
 * that value to their own types.
 */
#include "forms/decimal.h"

#include <algorithm>
#include <climits>
#include <limits>

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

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
        // Before each step this checks that value * 10 - digit stays at or above kMin. Once that
        // fails, the remaining digits are still consumed but no longer change the value.
        if (saturated || value < (kMin + digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (saturated) return negative ? kMin : std::numeric_limits<int64_t>::max();
    if (negative) return value;
    // Example: "9223372036854775808" reaches exactly kMin without saturating; because the positive
    // range is one shorter, the maximum is returned, while "-9223372036854775808" returns kMin.
    return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

int decimal_int(std::string_view text) {
    // clamp keeps an out-of-range value at the edge of the type, so "3000000000" gives INT_MAX
    // rather than a wrapped value.
    return static_cast<int>(std::clamp<int64_t>(decimal_read(text), INT_MIN, INT_MAX));
}

long decimal_long(std::string_view text) {
    return static_cast<long>(std::clamp<int64_t>(decimal_read(text), LONG_MIN, LONG_MAX));
}
