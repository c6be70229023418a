/*
 * Orders the name checks so that the empty text gets the empty-name message before any character
 * rule is applied.
 */
#include "forms/object_name.h"

#include "forms/user_defaults.h"
#include "store/objects.h"

std::optional<Refusal> object_name_check(std::string_view name) {
    if (name.empty()) return refusal_of(kMsgNameEmpty);
    if (!object_name_valid(name)) return refusal_of(kMsgNameChars);
    return std::nullopt;
}

std::optional<Refusal> session_name_check(std::string_view name) {
    if (auto refusal = object_name_check(name)) return refusal;
    // This runs only after the general checks, so "" and "a-b" keep their own messages. The
    // comparison is exact, so letter case counts.
    if (name == kUserDefaultsSection || name == "ENV") return refusal_of(kMsgNameChars);
    return std::nullopt;
}
