/*
 * Runs object_name_check and session_name_check over one table of names. Each check returns no
 * value to accept a name, or else the refusal to show. An empty name gets 4009 before anything
 * else. Otherwise only ASCII letters, digits and underscores pass, some section names are refused
 * by an exact, case-sensitive match, and userdefaults and ENV are refused only as session names.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "forms/object_name.h"

namespace {

const Refusal kEmpty{4009, "Object name cannot be empty"};
const Refusal kChars{4030, "Object name should consist of alphanumeric characters"};

struct Case {
    const char* why;
    std::string name;
    // std::nullopt in these two columns means the name is accepted.
    std::optional<Refusal> object;   // object_name_check
    std::optional<Refusal> session;  // session_name_check
};

const Case kCases[] = {
    {"empty", "", kEmpty, kEmpty},
    {"blank", " ", kChars, kChars},
    {"blank inside", "my ca", kChars, kChars},
    {"hyphen", "my-ca", kChars, kChars},
    {"non-ASCII letter", "caf\xC3\xA9", kChars, kChars},
    {"only underscores", "___", std::nullopt, std::nullopt},
    {"only digits", "0123456789", std::nullopt, std::nullopt},
    {"letters digits underscore", "Root_CA_2", std::nullopt, std::nullopt},
    {"section name", "roots", kChars, kChars},
    {"section name default", "default", kChars, kChars},
    {"section names compare exactly", "Default", std::nullopt, std::nullopt},
    {"defaults section: only a session would share it", "userdefaults", std::nullopt, kChars},
    {"environment section", "ENV", std::nullopt, kChars},
    {"environment, other case", "env", std::nullopt, std::nullopt},
};

TEST(FormsObjectName, EmptyFirstThenCharactersAndSectionNames) {
    for (const Case& c : kCases) {
        EXPECT_EQ(object_name_check(c.name), c.object) << c.why;
        EXPECT_EQ(session_name_check(c.name), c.session) << c.why;
    }
}

}  // namespace
