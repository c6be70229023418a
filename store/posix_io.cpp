/*
 * Makes strerror text fit mid-line by lower-casing only its first letter.
 */
#include "store/posix_io.h"

#include <cctype>
#include <cstring>

std::string error_text(int error) {
    std::string text = std::strerror(error);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}
