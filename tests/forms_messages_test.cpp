/*
 * Checks the message catalogue through message_text, message_catalogue and refusal_of: texts by
 * id, the exact set of ids with no duplicates, the CR LF rule for line breaks, and an empty text
 * for unknown ids.
 */
#include <gtest/gtest.h>

#include <set>

#include "forms/messages.h"

namespace {

// Each listed id must give exactly its text; streaming the id into the failure message makes a
// mismatch name it.
TEST(FormsMessages, TextsByIdWithCrLfInsideTwo) {
    struct Case {
        int id;
        const char* text;
    };
    const Case cases[] = {
        {4001, "Are you sure?"},
        {4002, "Error"},
        {4004, "Configuration file has changed.\r\nSave changes before closing?"},
        {4009, "Object name cannot be empty"},
        {4015, "Unable to generate new key"},
        {4030, "Object name should consist of alphanumeric characters"},
        {4202,
         "Country code must conform to ISO 3166 standard.\r\nCountry codes consist of two "
         "capital letters."},
        {4203, "Unable to create Telvo configuration file for user"},
        {20111, "Output file name cannot be empty"},
        {50020, "Unable to add session to configuration file"},
    };
    for (const Case& c : cases) EXPECT_EQ(message_text(c.id), c.text) << c.id;
}

TEST(FormsMessages, CatalogueHoldsEveryIdOnceAndNothingElse) {
    const std::set<int> ids = {4001, 4002, 4003, 4004, 4005,  4006,  4007, 4008, 4009,
                               4010, 4011, 4012, 4013, 4015,  4020,  4022, 4030, 4088,
                               4201, 4202, 4203, 6011, 20111, 50010, 50020};
    std::set<int> seen;
    for (const Message& m : message_catalogue()) {
        // set::insert reports false for an id already seen, so a duplicate catalogue entry fails
        // here.
        EXPECT_TRUE(seen.insert(m.id).second) << m.id;
        EXPECT_FALSE(m.text.empty()) << m.id;
        EXPECT_LE(m.text.size(), 254u) << m.id;  // what the string loader reads
        // Only the two texts that break a line carry control characters, as CR LF.
        bool breaks = m.text.find('\n') != std::string_view::npos;
        // A line feed in any other text, or none in these two, fails.
        EXPECT_EQ(breaks, m.id == 4004 || m.id == 4202) << m.id;
        if (breaks) {
            EXPECT_NE(m.text.find("\r\n"), std::string_view::npos) << m.id;
        }
    }
    // Equal sets: the catalogue holds all 25 ids and no other.
    EXPECT_EQ(seen, ids);
    // Ids between or outside the entries, zero and negative included, give an empty text rather
    // than failing.
    for (int missing : {0, 4000, 4014, 4016, 9999, -1}) EXPECT_EQ(message_text(missing), "");
}

TEST(FormsMessages, RefusalCarriesIdAndText) {
    EXPECT_EQ(refusal_of(4011), (Refusal{4011, "Local port cannot be empty"}));
    // An unknown id still yields a refusal that keeps the id, with an empty text.
    EXPECT_EQ(refusal_of(4014), (Refusal{4014, ""}));
}

}  // namespace
