// The checks of the two password dialogs: `password`, which asks for an existing
// password, and `password2`, which asks for a new one twice. Passwords are bytes as
// typed: no character is forbidden and nothing is trimmed.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "forms/messages.h"

// The fewest characters a new password may have; an existing one needs one.
inline constexpr size_t kMinNewPasswordLength = 8;

// Existing password: refused when empty ("Password is too short"). Empty list when
// accepted.
std::vector<Refusal> password_check(std::string_view password);

// New password and its repetition: "Password is too short" when the password has
// fewer than 8 characters, then, independently, "Passwords do not match" when the
// two differ (exact comparison). Each refusal is shown in turn, in that order; an
// empty list means the dialog may close.
std::vector<Refusal> new_password_check(std::string_view password, std::string_view repetition);
