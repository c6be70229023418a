/*
 * Exercises the configuration store on its own. It parses text into sections and values with
 * comments, quotes, escapes, line continuations and $ expansions, and reports syntax failures on
 * the OpenSSL error queue with a line number. It looks values up with fallbacks and writes text
 * back through CONF_save. The round-trip tests put values in with PUT_STRING, save, load and
 * compare, so the writer's escaping and the reader's unescaping must stay in step. PUT_STRING and
 * CONF_delete return 0 on success and 1 on failure.
 */
#include "store/conf.h"

#include <openssl/err.h>

#include <random>

#include "test_util.h"

namespace {

std::string saved(const Configuration& c) {
    return CONF_save(c);
}

// Loading, even of empty text, creates the default section. A configuration from CONF_new has no
// section yet and saves as an empty string.
TEST(Conf, EmptyTextHoldsOnlyAnEmptyDefaultSection) {
    auto conf = CONF_load("");
    ASSERT_TRUE(conf);
    EXPECT_EQ(saved(*conf), "[ default ]\n\n");
    EXPECT_EQ(saved(*CONF_new()), "");
}

TEST(Conf, ReadsSectionsAssignmentsCommentsAndExpansions) {
    const char* text =
        "# a comment line\n"
        "top = 1   \n"
        "[ sec ]  # trailing comment\n"
        "a=x\\#y # cut here\n"
        "b = \"quoted # kept\"\n"
        "c=$a/${a}/$(default::top)\n"
        "other::d=in other\n"
        "e=first \\\n"
        "second\n"
        "f=\\r\\n\\b\\t\\q\n"
        "g='it''s'\n"
        "[x]\n";
    auto conf = CONF_load(text);
    ASSERT_TRUE(conf);
    EXPECT_STREQ(CONF_value(conf.get(), "default", "top"), "1");
    // An escaped hash is kept as a character; an unescaped # starts a comment that runs to the end
    // of the line.
    EXPECT_STREQ(CONF_value(conf.get(), "sec", "a"), "x#y");
    EXPECT_STREQ(CONF_value(conf.get(), "sec", "b"), "quoted # kept");
    // $a and ${a} look up a in the current section, and $(default::top) names the section
    // explicitly. This gives x#y/x#y/1.
    EXPECT_STREQ(CONF_value(conf.get(), "sec", "c"), "x#y/x#y/1");
    // A section prefix on the key assigns into that section from inside another, so sec gets no d.
    EXPECT_STREQ(CONF_value(conf.get(), "other", "d"), "in other");
    EXPECT_EQ(CONF_value(conf.get(), "sec", "d"), nullptr);
    // A backslash at the line's end joins the next line. The space before it is kept, giving
    // "first second".
    EXPECT_STREQ(CONF_value(conf.get(), "sec", "e"), "first second");
    // \r, \n, \b and \t become control characters. An unknown escape such as \q gives the letter
    // alone.
    EXPECT_STREQ(CONF_value(conf.get(), "sec", "f"), "\r\n\b\tq");
    // Inside single quotes, '' closes and reopens the quote, so 'it''s' reads as "its".
    EXPECT_STREQ(CONF_value(conf.get(), "sec", "g"), "its");
    // An empty section exists once named.
    ASSERT_NE(CONF_section(conf.get(), "x"), nullptr);
    EXPECT_TRUE(CONF_section(conf.get(), "x")->empty());
}

TEST(Conf, SyntaxFailuresGoOnTheLibraryQueue) {
    struct Case {
        const char* text;
        int reason;
        const char* reason_text;
        long line;
    } cases[] = {
        {"[ sec\n", KCONF_R_MISSING_CLOSE_SQUARE_BRACKET, "missing close square bracket", 1},
        {"ok=1\nnoequal\n", KCONF_R_MISSING_EQUAL_SIGN, "missing equal sign", 2},
        {"a=${b\n", KCONF_R_NO_CLOSE_BRACE, "no close brace", 1},
        {"a=$(b}\n", KCONF_R_NO_CLOSE_BRACE, "no close brace", 1},
        {"a=$nothing\n", KCONF_R_VARIABLE_HAS_NO_VALUE, "variable has no value", 1},
        {"a=$\n", KCONF_R_VARIABLE_HAS_NO_VALUE, "variable has no value", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Clearing the queue first means only this load's error is counted. The final check then
        // proves that exactly one error was queued.
        ERR_clear_error();
        long line = 0;
        EXPECT_EQ(CONF_load(c.text, &line), nullptr);
        EXPECT_EQ(line, c.line);
        unsigned long e = ERR_get_error();
        EXPECT_EQ(ERR_GET_LIB(e), KCONF_LIB);
        EXPECT_EQ(ERR_GET_REASON(e), c.reason);
        EXPECT_STREQ(ERR_reason_error_string(e), c.reason_text);
        EXPECT_EQ(ERR_get_error(), 0u);
    }
}

TEST(Conf, AGivenConfigurationKeepsWhatWasReadBeforeAFailure) {
    auto conf = CONF_new();
    // Loading into an existing configuration fails at "[s" but keeps a, read before it. b comes
    // after the failure and is never read.
    EXPECT_FALSE(CONF_load(*conf, "a=1\n[s\nb=2\n"));
    ERR_clear_error();
    // A null section means the default section.
    EXPECT_STREQ(CONF_value(conf.get(), nullptr, "a"), "1");
    EXPECT_EQ(CONF_value(conf.get(), nullptr, "b"), nullptr);
}

TEST(Conf, ValueLookupFallsBackToDefaultAndEnvironment) {
    auto conf = CONF_load("shared=from default\n[s]\nown=1\n");
    ASSERT_TRUE(conf);
    // Lookup tries the named section, then default, even when the named section does not exist.
    EXPECT_STREQ(CONF_value(conf.get(), "s", "shared"), "from default");
    EXPECT_STREQ(CONF_value(conf.get(), "nosuch", "shared"), "from default");
    ::setenv("KRANDLE_TEST_VAR", "env value", 1);
    // The section "ENV", or a null configuration, reads the environment. An ordinary section never
    // falls back to it.
    EXPECT_STREQ(CONF_value(conf.get(), "ENV", "KRANDLE_TEST_VAR"), "env value");
    EXPECT_STREQ(CONF_value(nullptr, nullptr, "KRANDLE_TEST_VAR"), "env value");
    EXPECT_EQ(CONF_value(conf.get(), "s", "KRANDLE_TEST_VAR"), nullptr);
}

// Only leading decimal digits count: "12abc" gives 12 and "0099" gives 99. "-5" gives 0 because
// the minus sign is not a digit. An empty value and a missing key both give 0.
TEST(Conf, NumbersTakeTheLeadingDigits) {
    auto conf = CONF_load("a=365\nb=12abc\nc=-5\nd=\ne=0099\n");
    ASSERT_TRUE(conf);
    std::pair<const char*, long> cases[] = {{"a", 365}, {"b", 12}, {"c", 0},
                                            {"d", 0},   {"e", 99}, {"missing", 0}};
    for (auto [name, expected] : cases)
        EXPECT_EQ(CONF_number(conf.get(), nullptr, name), expected) << name;
}

// Replacing a moves it after b in the saved text. The default section, created after s, is saved
// last. A null name, null value or null configuration each returns 1.
TEST(Conf, PutReplacesAndMovesToTheEnd) {
    auto conf = CONF_new();
    EXPECT_EQ(PUT_STRING(conf.get(), "s", "a", "1"), 0);
    EXPECT_EQ(PUT_STRING(conf.get(), "s", "b", "2"), 0);
    EXPECT_EQ(PUT_STRING(conf.get(), "s", "a", "3"), 0);
    EXPECT_EQ(PUT_STRING(conf.get(), nullptr, "d", "4"), 0);
    EXPECT_EQ(PUT_STRING(conf.get(), "s", nullptr, "x"), 1);
    EXPECT_EQ(PUT_STRING(conf.get(), "s", "x", nullptr), 1);
    EXPECT_EQ(PUT_STRING(nullptr, "s", "x", "y"), 1);
    EXPECT_EQ(saved(*conf), "[ s ]\nb=2\na=3\n\n[ default ]\nd=4\n\n");
}

// Deleting a section's last key removes the section, and a null key removes the whole section. A
// missing key, a missing section and the environment all return 1.
TEST(Conf, DeleteRemovesEntriesAndEmptiedSections) {
    auto conf = CONF_load("[s]\na=1\nb=2\n[t]\nc=3\n");
    ASSERT_TRUE(conf);
    EXPECT_EQ(CONF_delete(conf.get(), "s", "missing"), 1);
    EXPECT_EQ(CONF_delete(conf.get(), "s", "a"), 0);
    EXPECT_EQ(CONF_delete(conf.get(), "s", "b"), 0);
    EXPECT_EQ(CONF_section(conf.get(), "s"), nullptr);
    EXPECT_EQ(CONF_delete(conf.get(), "t", nullptr), 0);
    EXPECT_EQ(CONF_section(conf.get(), "t"), nullptr);
    EXPECT_EQ(CONF_delete(conf.get(), "nosuch", nullptr), 1);
    EXPECT_EQ(CONF_delete(conf.get(), "ENV", "PATH"), 1);
    EXPECT_EQ(saved(*conf), "[ default ]\n\n");
}

TEST(Conf, WriterEscapesAsTheReaderExpects) {
    auto conf = CONF_new();
    // Backslash, $, both quotes and the backtick each get a backslash. \r, \n, \b and \t are
    // written as two-character escapes.
    PUT_STRING(conf.get(), "s", "v", "a\\b$c\"d'e`f\rg\nh\bi\tj");
    EXPECT_EQ(saved(*conf), "[ s ]\nv=a\\\\b\\$c\\\"d\\'e\\`f\\rg\\nh\\bi\\tj\n\n");
}

TEST(Conf, ValuesThatNeedProtectionReadBackIdentical) {
    // These values would otherwise change on reading: the reader trims surrounding spaces (as "top
    // = 1   " shows), cuts at #, and treats backslash, $ and quotes specially. Some bytes above
    // 0x7f are included as well.
    const std::string cases[] = {
        "",
        " ",
        "  lead",
        "trail  ",
        " both ",
        "#",
        "a # b",
        "x\\",
        "\\\\",
        "$HOME",
        "${",
        "line\nbreak",
        "\xa3 high hash",
        "\xa0",
        "tail\xa0",
        "\xdc",
        "\xa2q\xa2",
        "\xc3\xa9t\xc3\xa9",
        "'single' \"double\" `back`",
        "tab\t",
        "cr\r",
    };
    for (const std::string& v : cases) {
        auto conf = CONF_new();
        PUT_STRING(conf.get(), "s", "v", v.c_str());
        auto back = CONF_load(saved(*conf));
        ASSERT_TRUE(back) << saved(*conf);
        EXPECT_EQ(CONF_value(back.get(), "s", "v"), v) << saved(*conf);
    }
}

TEST(Conf, RandomValuesSurviveSaveThenLoad) {
    // The fixed seed makes any failing round repeat exactly. There are 2000 rounds of four values,
    // each 0 to 23 bytes long.
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; ++round) {
        auto conf = CONF_new();
        std::vector<std::string> values;
        for (int i = 0; i < 4; ++i) {
            std::string v(rng() % 24, '\0');
            for (char& c : v) {
                // Bias towards the bytes the reader treats specially.
                static const char special[] = " \t\r\n#\\$\"'`{}()[]=:\xa0\xa3\xdc\xa2\xa4\x89";
                // Half the bytes come from special, whose last index is sizeof special - 2 so that
                // its terminating NUL is never chosen. The rest are any byte from 1 to 255, never
                // NUL, which would cut the value passed as c_str.
                c = (rng() % 2) ? special[rng() % (sizeof special - 1)]
                                : static_cast<char>(1 + rng() % 255);
            }
            values.push_back(v);
            PUT_STRING(conf.get(), "s", ("v" + std::to_string(i)).c_str(), v.c_str());
        }
        std::string text = saved(*conf);
        auto back = CONF_load(text);
        ASSERT_TRUE(back) << text;
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(CONF_value(back.get(), "s", ("v" + std::to_string(i)).c_str()), values[i])
                << text;
        // Loading adds an empty default section first. The reloaded configuration therefore saves
        // as "[ default ]\n\n" followed by the original text.
        ASSERT_EQ(saved(*back), "[ default ]\n\n" + text);
    }
}

TEST(Conf, LongLinesAndAFinalLineWithoutLineEnd) {
    std::string big(20000, 'z');
    // The 20000-byte value must come through whole, and the last line is read even without a line
    // end.
    auto conf = CONF_load("[s]\nbig=" + big + "\nlast=1");
    ASSERT_TRUE(conf);
    EXPECT_EQ(CONF_value(conf.get(), "s", "big"), big);
    EXPECT_STREQ(CONF_value(conf.get(), "s", "last"), "1");
}

}  // namespace
