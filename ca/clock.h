// The time the authority works by: when a certificate it issues starts, and what the
// list calls expired. The real time unless set, so that tests can issue certificates
// with validity periods of their choosing without waiting for them to pass.
#pragma once

#include <ctime>
#include <optional>

// Seconds since 1970-01-01 00:00:00 UTC: the set time, or the real time.
time_t ca_clock_now();

// From now on ca_clock_now gives fixed, or the real time again for none. Safe to call
// while other threads read the clock.
void ca_clock_set(std::optional<time_t> fixed);

// Sets the clock for as long as it lives and then puts back what was there.
class CaClockSetting {
  public:
    explicit CaClockSetting(time_t fixed);
    ~CaClockSetting();
    CaClockSetting(const CaClockSetting&) = delete;
    CaClockSetting& operator=(const CaClockSetting&) = delete;

  private:
    std::optional<time_t> previous_;
};
