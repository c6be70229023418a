/*
 * Checks password_check, for an existing password, and new_password_check, for a new one with its
 * repetition. Both return every refusal that applies as a vector, which is empty when the input
 * passes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms/passwords.h"

namespace {

const Refusal kShort{4006, "Password is too short"};
const Refusal kMismatch{4007, "Passwords do not match"};

TEST(FormsPassword, ExistingPasswordNeedsOneCharacter) {
    // Only the empty string is refused; one character, even a blank, passes.
    EXPECT_EQ(password_check(""), std::vector<Refusal>{kShort});
    EXPECT_TRUE(password_check("x").empty());
    EXPECT_TRUE(password_check(" ").empty());  // nothing is trimmed
    EXPECT_TRUE(password_check(std::string(254, 'p')).empty());
}

TEST(FormsPassword, NewPasswordLengthAndRepetitionAreCheckedIndependently) {
    struct Case {
        const char* why;
        std::string password;
        std::string repetition;
        std::vector<Refusal> refusals;
    };
    // New passwords need at least eight characters, so 7 is refused and 8 passes. The repetition
    // must match byte for byte, so letter case counts, and when both checks fail the short refusal
    // comes first.
    const Case cases[] = {
        {"empty, both empty", "", "", {kShort}},
        {"one character", "a", "a", {kShort}},
        {"seven matching", "1234567", "1234567", {kShort}},
        {"seven and different: both, short first", "1234567", "7654321", {kShort, kMismatch}},
        {"eight matching", "12345678", "12345678", {}},
        {"254 matching", std::string(254, 'z'), std::string(254, 'z'), {}},
        {"differ in letter case only", "Password", "password", {kMismatch}},
        {"repetition longer", "12345678", "123456789", {kMismatch}},
        {"blanks count as characters", "        ", "        ", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(new_password_check(c.password, c.repetition), c.refusals) << c.why;
}

}  // namespace
