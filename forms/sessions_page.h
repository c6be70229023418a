// The sessions page `Tseslist` of the new-user wizard and the defaults sheet: ten
// rows listing the CA's sessions, each ticked when the session is to be installed,
// and the page check that keeps the ticked names.
#pragma once

#include <array>
#include <string>

#include "forms/user_defaults.h"
#include "store/conf.h"

// The page's `sessions`: ten names, the empty text for an empty place.
using SessionPlaces = std::array<std::string, kSessionPlaces>;

// The text of a row past the CA's sessions.
inline constexpr const char* kUnusedSessionRow = "-- unused --";

struct SessionsPageRow {
    std::string text;
    bool ticked = false;

    bool operator==(const SessionsPageRow&) const = default;
};

// What the page shows after a refresh. A front lets the user toggle `ticked` on the
// rows and hands the page back to sessions_page_check.
struct SessionsPage {
    int session_count = 0;  // sessions of the CA at the refresh, all of them
    std::array<SessionsPageRow, kSessionPlaces> rows;
    bool new_enabled = true;  // "New..."
};

// The refresh made at set-up and after every New, Edit and Delete: row i shows the
// CA's session i (session_names order) or "-- unused --"; a session row is ticked
// when its name equals one of the places exactly. "New..." is disabled at exactly
// ten sessions. Ticks the user made since the last check are not kept.
SessionsPage sessions_page_refresh(const Configuration& ca, const SessionPlaces& sessions);

// Whether "Edit..." and "Delete..." act on the selected row (-1 when none is): only a
// row that shows a session does.
bool sessions_page_row_acts(const SessionsPage& page, int row);

// The page check, which never refuses: the names of the ticked session rows, front
// first in row order, then empty places. A place naming a session that no longer
// exists is dropped here.
SessionPlaces sessions_page_check(const SessionsPage& page);
