// What the wizards' pages take and say, as the command line uses it.
#pragma once

#include <cstddef>
#include <string>

#include "forms/session_form.h"

// What the wizards' edit boxes hold at most.
inline constexpr size_t kMaxFieldText = kSessionFieldLimit;

// The text of a page refusal as the command line prints it (CR LF made LF).
inline std::string refusal_text(const std::string& message) {
    std::string text;
    for (size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
        text += message[i];
    }
    return text;
}
