/*
 * Checks the cipher table's row text and the round trip between colon-separated text and a per-row
 * selection. Parsing trims spaces, skips empty and unknown tokens, and matches whole names exactly
 * and case-sensitively. Composing lists the selected names in table order, joined by colons.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms/cipher_list.h"

namespace {

// Starts with every row unselected and sets only the given indexes.
CipherSelection rows(std::initializer_list<size_t> selected) {
    CipherSelection s{};
    for (size_t row : selected) s[row] = true;
    return s;
}

TEST(FormsCipherList, TableRowsShowNameThenLabel) {
    EXPECT_EQ(kCipherTable.size(), 16u);
    EXPECT_EQ(cipher_row_text(0), "EDH-RSA-DES-CBC3-SHA (SSLv3)");
    EXPECT_EQ(cipher_row_text(6), "RC4-MD5 (SSLv23)");
    EXPECT_EQ(cipher_row_text(9), "RC4-64-MD5 (SSLv2)");
    EXPECT_EQ(cipher_row_text(15), "EXP-RC2-CBC-MD5 (SSLv23)");
    // Every label starts with " (", so the row text is the name followed by its label.
    for (const CipherRow& row : kCipherTable) EXPECT_EQ(row.label.substr(0, 2), " (");
}

TEST(FormsCipherList, ParseThenCompose) {
    struct Case {
        const char* why;
        const char* text;
        CipherSelection selection;
        const char* composed;
    };
    const Case cases[] = {
        {"table order, not typed order", "RC4-MD5:DES-CBC3-SHA", rows({3, 6}),
         "DES-CBC3-SHA:RC4-MD5"},
        {"spaces at both ends and an empty token", "  RC4-MD5 ::  IDEA-CBC-SHA", rows({1, 6}),
         "IDEA-CBC-SHA:RC4-MD5"},
        {"unknown suite dropped", "AES128-SHA:RC4-SHA", rows({5}), "RC4-SHA"},
        {"other letter case matches nothing", "rc4-md5:Rc4-Sha", rows({}), ""},
        {"a name twice selects once", "RC4-SHA:RC4-SHA", rows({5}), "RC4-SHA"},
        {"empty text", "", rows({}), ""},
        {"only colons and spaces", " : :: ", rows({}), ""},
        {"tabs are not trimmed", "\tRC4-SHA", rows({}), ""},
        {"the label never enters the text", "EDH-RSA-DES-CBC3-SHA (SSLv3)", rows({}), ""},
        {"first row alone", "EDH-RSA-DES-CBC3-SHA", rows({0}), "EDH-RSA-DES-CBC3-SHA"},
        {"trailing colon", "EXP-RC2-CBC-MD5:", rows({15}), "EXP-RC2-CBC-MD5"},
        {"a name inside a longer token", "RC4-MD5X:XRC4-MD5", rows({}), ""},
    };
    // Each case checks the parsed selection and then what composing it gives back.
    for (const Case& c : cases) {
        CipherSelection s = cipher_list_parse(c.text);
        EXPECT_EQ(s, c.selection) << c.why;
        EXPECT_EQ(cipher_list_compose(s), c.composed) << c.why;
    }
}

TEST(FormsCipherList, ComposeEveryRow) {
    CipherSelection all;
    all.fill(true);
    std::string expected;
    // Builds the expected text in table order, with colons only between names.
    for (const CipherRow& row : kCipherTable)
        expected += (expected.empty() ? "" : ":") + std::string(row.name);
    EXPECT_EQ(cipher_list_compose(all), expected);
    EXPECT_EQ(cipher_list_parse(expected), all);
}

}  // namespace
