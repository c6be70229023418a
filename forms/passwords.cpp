/*
 * Password dialog checks that return lists of refusals, where an empty list accepts; the
 * new-password check collects both refusals instead of stopping at the first.
 */
#include "forms/passwords.h"

std::vector<Refusal> password_check(std::string_view password) {
    if (!password.empty()) return {};
    return {refusal_of(kMsgPasswordShort)};
}

std::vector<Refusal> new_password_check(std::string_view password, std::string_view repetition) {
    std::vector<Refusal> refusals;
    if (password.size() < kMinNewPasswordLength) refusals.push_back(refusal_of(kMsgPasswordShort));
    if (password != repetition) refusals.push_back(refusal_of(kMsgPasswordMismatch));
    return refusals;
}
