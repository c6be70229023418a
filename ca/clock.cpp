/*
 * Holds the fixed time in one atomic word in which the lowest int64 value means the real time;
 * ca_clock_now reads that word and ca_clock_set writes it.
 */
#include "ca/clock.h"

#include <atomic>
#include <cstdint>
#include <limits>

namespace {

// One word, so that a reader never sees half of a setting.
constexpr int64_t kRealTime = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> g_fixed{kRealTime};

std::optional<time_t> current_setting() {
    const int64_t fixed = g_fixed.load();
    if (fixed == kRealTime) return std::nullopt;
    return static_cast<time_t>(fixed);
}

}  // namespace

time_t ca_clock_now() {
    if (std::optional<time_t> fixed = current_setting()) return *fixed;
    return std::time(nullptr);
}

void ca_clock_set(std::optional<time_t> fixed) {
    g_fixed.store(fixed ? static_cast<int64_t>(*fixed) : kRealTime);
}

// Each setting restores what was in force when it was made, so nested settings must end in reverse
// order.
CaClockSetting::CaClockSetting(time_t fixed) : previous_(current_setting()) {
    ca_clock_set(fixed);
}

CaClockSetting::~CaClockSetting() {
    ca_clock_set(previous_);
}
