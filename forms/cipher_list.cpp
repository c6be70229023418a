/*
 * Maps between a session's cipher list text and the picker's selection, with both keyed by row
 * number in kCipherTable. Parsing and composing walk the table in the same order, so composing a
 * parsed text drops unknown and repeated tokens and sorts the rest into table order.
 */
#include "forms/cipher_list.h"

std::string cipher_row_text(size_t row) {
    // at() throws std::out_of_range for a row past the table, while parse and compose only index
    // within kCipherRows.
    const CipherRow& r = kCipherTable.at(row);
    return std::string(r.name) + std::string(r.label);
}

CipherSelection cipher_list_parse(std::string_view text) {
    CipherSelection selection{};
    size_t pos = 0;
    while (pos < text.size()) {
        size_t colon = text.find(':', pos);
        size_t end = colon == std::string_view::npos ? text.size() : colon;
        std::string_view token = text.substr(pos, end - pos);
        pos = colon == std::string_view::npos ? text.size() : colon + 1;
        size_t first = token.find_first_not_of(' ');
        if (first == std::string_view::npos) continue;
        // find_last_not_of cannot fail here because the token has a non-space character. For
        // example, " RC4-SHA :RC4-MD5::x" selects rows 5 and 6, and "x" selects nothing.
        token = token.substr(first, token.find_last_not_of(' ') - first + 1);
        for (size_t row = 0; row < kCipherRows; ++row)
            if (kCipherTable[row].name == token) selection[row] = true;
    }
    return selection;
}

std::string cipher_list_compose(const CipherSelection& selection) {
    std::string text;
    for (size_t row = 0; row < kCipherRows; ++row) {
        if (!selection[row]) continue;
        if (!text.empty()) text += ':';
        text += kCipherTable[row].name;
    }
    return text;
}
