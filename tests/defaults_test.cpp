// User defaults of a CA, the defaults sheet's checks, and serial numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ca/serial.h"
#include "forms/decimal.h"
#include "forms/page_checks.h"
#include "forms/user_defaults.h"
#include "store/conf.h"
#include "store/error_sink.h"

namespace {

const char* const kKeyOrder[] = {"keylength", "country", "state", "locality", "organization",
                                 "unit",      "common",  "mail",  "validity", "ises0",
                                 "ises1",     "ises2",   "ises3", "ises4",    "ises5",
                                 "ises6",     "ises7",   "ises8", "ises9"};

// A configuration as a freshly created CA has it.
ConfigPtr new_ca_config() {
    ConfigPtr conf = CONF_new();
    // Only keylength, country and validity are set; every other userdefaults key, serialnr
    // included, is absent, and the tests below count on that for empty texts and a starting serial
    // of 0.
    PUT_STRING(conf.get(), "userdefaults", "keylength", "1024");
    PUT_STRING(conf.get(), "userdefaults", "country", "EE");
    PUT_STRING(conf.get(), "userdefaults", "validity", "365");
    return conf;
}

// Returns the stored text of one userdefaults key as a C string, so callers compare it with
// EXPECT_STREQ rather than EXPECT_EQ.
const char* value(const Configuration& conf, const char* key) {
    return CONF_value(&conf, "userdefaults", key);
}

// Loading must assign every field, not only those whose key exists: the stale texts set below have
// to become empty because their keys are absent.
TEST(Defaults, NewCaOffersItsThreeValuesAndEmptyTexts) {
    auto conf = new_ca_config();
    UserDefaults d;
    d.name.state = "stale";  // every field is overwritten
    d.sessions[4] = "stale";
    defaults_load(*conf, d);
    EXPECT_EQ("1024", d.keyLength);
    EXPECT_EQ("EE", d.name.country);
    EXPECT_EQ("365", d.validity);
    for (const std::string* f : {&d.name.state, &d.name.locality, &d.name.organization,
                                 &d.name.unit, &d.name.common, &d.name.mail}) {
        EXPECT_EQ("", *f);
    }
    // Each session text is expected empty, since none of the ises keys is present in a new
    // configuration.
    for (const auto& s : d.sessions) EXPECT_EQ("", s);
}

TEST(Defaults, StoreWritesAllNineteenKeysInOrderAndLoadsBack) {
    auto conf = new_ca_config();
    // serialnr is put before storing so the test can show that store leaves keys outside its
    // nineteen alone and that they keep their earlier place in the section.
    PUT_STRING(conf.get(), "userdefaults", "serialnr", "17");
    UserDefaults d;
    defaults_load(*conf, d);
    d.name.common = "Anna";
    d.sessions[0] = "web";
    d.sessions[9] = "mail_relay";

    int modified = 0;
    // defaults_store returns 1 on success and sets the modified flag through the pointer.
    ASSERT_EQ(1, defaults_store(*conf, d, &modified));
    EXPECT_EQ(1, modified);
    EXPECT_STREQ("17", value(*conf, "serialnr"));  // untouched

    // The section holds serialnr (written earlier) and then the nineteen keys in order.
    const ConfEntryList* entries = CONF_section(conf.get(), "userdefaults");
    ASSERT_NE(nullptr, entries);
    std::vector<std::string> names;
    // Entries are walked in section order; serialnr is skipped because it was written first and is
    // not one of the stored keys.
    for (const auto& e : *entries) {
        if (e.name != "serialnr") names.push_back(e.name);
    }
    EXPECT_EQ(std::vector<std::string>(std::begin(kKeyOrder), std::end(kKeyOrder)), names);
    // Empty fields are written as empty strings rather than left out, so every one of the nineteen
    // keys exists after a store.
    EXPECT_STREQ("", value(*conf, "state"));
    EXPECT_STREQ("", value(*conf, "ises5"));

    UserDefaults back;
    defaults_load(*conf, back);
    EXPECT_EQ(d.keyLength, back.keyLength);
    EXPECT_EQ(d.name.country, back.name.country);
    EXPECT_EQ(d.name.common, back.name.common);
    EXPECT_EQ(d.validity, back.validity);
    EXPECT_EQ(d.sessions, back.sessions);

    // Unchanged values are written again, and the document is still marked.
    modified = 0;
    ASSERT_EQ(1, defaults_store(*conf, back, &modified));
    EXPECT_EQ(1, modified);
}

// decimal_read skips leading blanks, takes an optional sign, then reads digits up to the first
// other character, gives 0 when no digit follows, and clamps at the int64 limits; for example
// "12abc" stops at 'a' giving 12, and "0x10" stops at 'x' after "0" giving 0.
TEST(Defaults, DecimalRead) {
    struct Case {
        const char* text;
        int64_t number;
    };
    const Case cases[] = {
        {"1024", 1024},
        {"12abc", 12},
        {"  \t42", 42},
        {"+7", 7},
        {"-5", -5},
        {"", 0},
        {"abc", 0},
        {"- 5", 0},  // no blank after the sign
        {"0x10", 0},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"99999999999999999999", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
    };
    // The text is streamed with the failure so a mismatch names its case.
    for (const auto& c : cases) EXPECT_EQ(c.number, decimal_read(c.text)) << '"' << c.text << '"';
}

// defaults_check reads the key length and validity as leading decimal numbers, so "512bits" counts
// as 512 and an empty validity as 0, checks only that the country is two characters long, so "ee"
// and "12" pass, and reports just the first failing page in the order key, name, validity.
TEST(Defaults, SheetChecksOnlyShownPagesInTabOrder) {
    const std::string country_message =
        "Country code must conform to ISO 3166 standard.\r\n"
        "Country codes consist of two capital letters.";
    // All four flags set, so every checked page is enabled for the table below.
    const DefaultsPagesShown all{true, true, true, true};

    struct Case {
        const char* why;
        const char* key_length;
        const char* country;
        const char* validity;
        std::optional<WizardPage> failing;
    };
    const Case cases[] = {
        {"all good", "1024", "EE", "365", std::nullopt},
        {"key length 512", "512", "EE", "1", std::nullopt},
        {"key length 511", "511", "EE", "365", WizardPage::kKeygen},
        {"key length not a number", "abc", "EE", "365", WizardPage::kKeygen},
        {"key length digits then text", "512bits", "EE", "365", std::nullopt},
        {"country lower case", "1024", "ee", "365", std::nullopt},
        {"country digits", "1024", "12", "365", std::nullopt},
        {"country empty", "1024", "", "365", WizardPage::kDname},
        {"country one letter", "1024", "E", "365", WizardPage::kDname},
        {"country three letters", "1024", "EST", "365", WizardPage::kDname},
        {"validity 0", "1024", "EE", "0", WizardPage::kCertvalidity},
        {"validity negative", "1024", "EE", "-3", WizardPage::kCertvalidity},
        {"validity empty", "1024", "EE", "", WizardPage::kCertvalidity},
        {"first failing page wins", "10", "", "0", WizardPage::kKeygen},
        {"then the name page", "1024", "", "0", WizardPage::kDname},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        UserDefaults d;
        d.keyLength = c.key_length;
        d.name.country = c.country;
        d.validity = c.validity;
        auto failure = defaults_check(d, all);
        // Asserting first means failure is dereferenced only when the expected and actual outcomes
        // agree on whether there is a failure.
        ASSERT_EQ(c.failing.has_value(), failure.has_value());
        if (!failure) continue;
        EXPECT_EQ(*c.failing, failure->page);
        // Each failing page carries its own message id and text; any other page is a test failure.
        switch (failure->page) {
            case WizardPage::kKeygen:
                EXPECT_EQ(4010, failure->message_id);
                EXPECT_EQ("Key must be at least 512 bits long", failure->message);
                break;
            case WizardPage::kDname:
                EXPECT_EQ(4202, failure->message_id);
                EXPECT_EQ(country_message, failure->message);
                break;
            case WizardPage::kCertvalidity:
                EXPECT_EQ(4201, failure->message_id);
                EXPECT_EQ("Certificate validity must be positive integer", failure->message);
                break;
            default:
                ADD_FAILURE() << "only the key, name and validity pages can fail";
        }
    }

    // Pages that were never opened keep their values unchecked.
    UserDefaults bad;  // every field empty: all three checks would fail
    // With no flag set no check runs, so empty fields pass; the later calls show the fourth flag
    // enables none of the three checks while the second enables the name check alone.
    EXPECT_FALSE(defaults_check(bad, DefaultsPagesShown{}));
    EXPECT_FALSE(defaults_check(bad, DefaultsPagesShown{false, false, false, true}));
    auto only_name = defaults_check(bad, DefaultsPagesShown{false, true, false, false});
    ASSERT_TRUE(only_name);
    EXPECT_EQ(WizardPage::kDname, only_name->page);
}

// serial_take reads serialnr as a leading decimal number, an absent key giving 0, and changes
// nothing; serial_advance writes the given serial plus one as decimal text, for example 41 becomes
// "42" and -1 becomes "0".
TEST(Defaults, SerialTakeAndAdvance) {
    struct Case {
        const char* why;
        const char* stored;  // null: absent
        int32_t serial;
        const char* next;
    };
    const Case cases[] = {
        {"new CA", nullptr, 0, "1"},
        {"plain", "41", 41, "42"},
        {"digits then letters", "12abc", 12, "13"},
        {"negative", "-5", -5, "-4"},
        {"minus one", "-1", -1, "0"},
        {"empty text", "", 0, "1"},
        {"no digits", "abc", 0, "1"},
        {"leading blanks", "  256", 256, "257"},
        {"lowest", "-2147483648", std::numeric_limits<int32_t>::min(), "-2147483647"},
        {"highest", "2147483647", std::numeric_limits<int32_t>::max(), "2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto conf = new_ca_config();
        if (c.stored) PUT_STRING(conf.get(), "userdefaults", "serialnr", c.stored);
        ErrorSink sink;
        // An engaged optional and an empty sink together mean the stored text was accepted without
        // a message.
        auto serial = serial_take(*conf, &sink);
        ASSERT_TRUE(serial);
        EXPECT_EQ(c.serial, *serial);
        EXPECT_EQ("", sink.text);
        // Taking alone changes nothing: a failed issue offers the same number again.
        EXPECT_EQ(serial, serial_take(*conf, &sink));

        // serial_advance returns 1 on success.
        ASSERT_EQ(1, serial_advance(*conf, *serial));
        EXPECT_STREQ(c.next, value(*conf, "serialnr"));
    }
}

// Texts beyond the int32 range make serial_take return no value, write a message quoting the
// stored text to the sink, and leave serialnr as it was.
TEST(Defaults, SerialOutsideThirtyTwoBitsIsRefused) {
    for (const char* stored : {"2147483648", "-2147483649", "99999999999999999999"}) {
        SCOPED_TRACE(stored);
        auto conf = new_ca_config();
        PUT_STRING(conf.get(), "userdefaults", "serialnr", stored);
        ErrorSink sink;
        EXPECT_FALSE(serial_take(*conf, &sink));
        EXPECT_EQ(std::string("serial number \"") + stored + "\" out of range\n", sink.text);
        EXPECT_STREQ(stored, value(*conf, "serialnr"));
    }

    // The last serial is issued once; after it nothing wraps round to reuse a number.
    auto conf = new_ca_config();
    ASSERT_EQ(1, serial_advance(*conf, std::numeric_limits<int32_t>::max()));
    // A null sink is accepted here; the refusal still shows as an empty optional.
    EXPECT_FALSE(serial_take(*conf, nullptr));
}

}  // namespace
