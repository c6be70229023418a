#include <gtest/gtest.h>

#include <string>

#include "forms/sessions_page.h"
#include "store/conf.h"
#include "store/sessions.h"

namespace {

// A CA configuration offering the sessions s0 ... s<count-1>.
ConfigPtr ca_with_sessions(int count) {
    std::string text = "sessions=";
    std::string sections;
    for (int i = 0; i < count; ++i) {
        std::string name = "s" + std::to_string(i);
        text += (i ? "," : "") + name;
        sections += "[" + name + "]\nport=1\n";
    }
    auto conf = CONF_load(text + "\n" + sections);
    EXPECT_TRUE(conf);
    return conf;
}

TEST(FormsSessionsPage, NoSessions) {
    auto ca = ca_with_sessions(0);
    SessionsPage page = sessions_page_refresh(*ca, {"s0", "x"});
    EXPECT_EQ(page.session_count, 0);
    for (const SessionsPageRow& row : page.rows)
        EXPECT_EQ(row, (SessionsPageRow{"-- unused --", false}));
    EXPECT_TRUE(page.new_enabled);
    for (int row : {-1, 0, 9}) EXPECT_FALSE(sessions_page_row_acts(page, row)) << row;
    page.rows[0].ticked = true;  // an unused row's tick packs nothing
    EXPECT_EQ(sessions_page_check(page), SessionPlaces{});
}

TEST(FormsSessionsPage, ThreeSessionsTickedFromThePlaces) {
    auto ca = ca_with_sessions(3);
    // "S1" differs in case, "gone" no longer exists: neither ticks a row.
    SessionsPage page = sessions_page_refresh(*ca, {"", "s2", "gone", "S1", "s0"});
    EXPECT_EQ(page.session_count, 3);
    EXPECT_EQ(page.rows[0], (SessionsPageRow{"s0", true}));
    EXPECT_EQ(page.rows[1], (SessionsPageRow{"s1", false}));
    EXPECT_EQ(page.rows[2], (SessionsPageRow{"s2", true}));
    for (size_t i = 3; i < page.rows.size(); ++i)
        EXPECT_EQ(page.rows[i], (SessionsPageRow{"-- unused --", false}));
    EXPECT_TRUE(page.new_enabled);

    struct Acts {
        int row;
        bool acts;
    };
    for (Acts a : {Acts{-1, false}, Acts{0, true}, Acts{2, true}, Acts{3, false}, Acts{10, false}})
        EXPECT_EQ(sessions_page_row_acts(page, a.row), a.acts) << a.row;

    // The check packs in row order, dropping the name that no longer exists.
    EXPECT_EQ(sessions_page_check(page), (SessionPlaces{"s0", "s2"}));
    // The user's own ticks count at the check ...
    page.rows[0].ticked = false;
    page.rows[1].ticked = true;
    EXPECT_EQ(sessions_page_check(page), (SessionPlaces{"s1", "s2"}));
    // ... and are lost by a refresh, which re-derives the marks from the places.
    EXPECT_EQ(sessions_page_refresh(*ca, {"s0"}).rows[1].ticked, false);
}

TEST(FormsSessionsPage, NewIsDisabledAtExactlyTenSessions) {
    struct Case {
        int sessions;
        bool new_enabled;
    };
    for (Case c : {Case{9, true}, Case{10, false}, Case{11, true}}) {
        auto ca = ca_with_sessions(c.sessions);
        SessionsPage page = sessions_page_refresh(*ca, {});
        EXPECT_EQ(page.session_count, c.sessions);
        EXPECT_EQ(page.new_enabled, c.new_enabled) << c.sessions;
        EXPECT_EQ(page.rows[9].text, c.sessions >= 10 ? "s9" : "-- unused --");
        EXPECT_EQ(sessions_page_row_acts(page, 9), c.sessions >= 10);
    }
    // Deleting one of ten enables New again.
    auto ca = ca_with_sessions(10);
    ASSERT_EQ(session_remove(ca.get(), "s4"), 1);
    EXPECT_TRUE(sessions_page_refresh(*ca, {}).new_enabled);
}

TEST(FormsSessionsPage, TenSessionsAllTicked) {
    auto ca = ca_with_sessions(10);
    SessionPlaces places = {"s9", "s8", "s7", "s6", "s5", "s4", "s3", "s2", "s1", "s0"};
    SessionsPage page = sessions_page_refresh(*ca, places);
    for (const SessionsPageRow& row : page.rows) EXPECT_TRUE(row.ticked) << row.text;
    EXPECT_EQ(sessions_page_check(page),
              (SessionPlaces{"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"}));
}

}  // namespace
