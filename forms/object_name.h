// The checks of a typed object name: the name dialog `newcert` and the session
// editor's name field.
#pragma once

#include <optional>
#include <string_view>

#include "forms/messages.h"

// "Object name cannot be empty" for the empty text, then "Object name should consist
// of alphanumeric characters" for a name the store refuses (object_name_valid: a
// character other than the ASCII letters, digits and "_", or one of the section names
// "default", "keys", "certs", "roots"). None when accepted.
std::optional<Refusal> object_name_check(std::string_view name);

// object_name_check, and a session name is also refused with the alphanumeric
// message when it is "userdefaults" or "ENV": a session's section would be shared
// with the defaults for new users, or be the configuration's view of the environment.
std::optional<Refusal> session_name_check(std::string_view name);
