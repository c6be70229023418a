// Faults that the fuzz targets (fuzz/) found, kept as plain tests so that every build
// checks them, not only the fuzz build. The inputs themselves stay in fuzz/corpus.
#include <openssl/err.h>

#include <string>

#include "store/conf.h"
#include "test_util.h"

namespace {

// Sections and entries, in order, as one comparable text.
std::string dump(const Configuration& conf) {
    std::string out;
    for (const auto& s : conf.sections()) {
        out += "[" + s.name + "]";
        for (const auto& e : s.entries) out += " <" + e.name + ">=<" + e.value + ">";
        out += "\n";
    }
    return out;
}

TEST(FuzzFindings, WhatConfLoadReadsComesBackFromConfSave) {
    struct Case {
        const char* text;
        const char* why;
    };
    const Case cases[] = {
        {"[ we\\\" ]\nx=1\n", "an escaped quote in a section name"},
        {"[ a\\ \\#b\\$c\\\\ ]\nx=1\n", "escaped blank, hash, dollar and backslash"},
        {"[ \\r\\n\\t\\b\\\x01 ]\nx=1\n", "control bytes in a section name"},
        {"[ \xe1\\\xa2\\\xa3\\\xdc ]\nx=1\n", "bytes whose low seven bits are special"},
        {"[]\nx=1\n", "an empty section name"},
        {"a\\ b::x=1\n", "a raw section prefix with its backslash kept"},
    };
    for (const Case& c : cases) {
        ConfigPtr conf = CONF_load(c.text);
        ASSERT_TRUE(conf) << c.why;
        const std::string written = CONF_save(*conf);
        ConfigPtr back = CONF_load(written);
        ASSERT_TRUE(back) << c.why << "\n" << written;
        EXPECT_EQ(dump(*back), dump(*conf)) << c.why << "\n" << written;
    }
}

// A few hundred bytes of self-doubling references used to grow one value until
// memory ran out; what references copy in is now bounded per read.
TEST(FuzzFindings, SelfDoublingReferencesAreRefused) {
    std::string text = "a=xxxxxxxxxxxxxxxx\n";
    for (int i = 0; i < 40; ++i) text += "a=$a$a\n";
    ERR_clear_error();
    long line = 0;
    EXPECT_FALSE(CONF_load(text, &line));
    unsigned long e = ERR_get_error();
    EXPECT_EQ(ERR_GET_LIB(e), KCONF_LIB);
    EXPECT_EQ(ERR_GET_REASON(e), ERR_GET_REASON(ERR_R_MALLOC_FAILURE));
    EXPECT_GT(line, 20);
    ERR_clear_error();

    // Real references, even large ones, are untouched by the bound.
    std::string big = "big=" + std::string(1 << 20, 'b') + "\n";
    for (int i = 0; i < 8; ++i) big += "v" + std::to_string(i) + "=$big\n";
    ConfigPtr conf = CONF_load(big);
    ASSERT_TRUE(conf);
    EXPECT_EQ(std::string(CONF_value(conf.get(), "default", "v7")).size(), size_t{1} << 20);
}

}  // namespace
