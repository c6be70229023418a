// The passwords a batch makes up for users that were given none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// 16 letters and digits from the crypto library's generator, about 95 bits.
inline constexpr size_t kMadeUpPasswordLength = 16;

// A new password; none when the generator failed (nothing of it is left behind).
std::optional<std::string> made_up_password();
