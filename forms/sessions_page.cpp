/*
 * Builds the sessions page from the CA's session names and the stored places, and turns the ticked
 * rows back into places.
 */
#include "forms/sessions_page.h"

#include <algorithm>

#include "store/sessions.h"

SessionsPage sessions_page_refresh(const Configuration& ca, const SessionPlaces& sessions) {
    NameList names = session_names(&ca);
    SessionsPage page;
    page.session_count = static_cast<int>(names.size());
    for (size_t i = 0; i < page.rows.size(); ++i) {
        SessionsPageRow& row = page.rows[i];
        if (i >= names.size()) {
            row.text = kUnusedSessionRow;
            continue;
        }
        row.text = names[i];
        // A place naming a session the CA no longer lists ticks no row, so the later check drops
        // it.
        row.ticked = std::find(sessions.begin(), sessions.end(), names[i]) != sessions.end();
    }
    page.new_enabled = page.session_count != kSessionPlaces;
    return page;
}

bool sessions_page_row_acts(const SessionsPage& page, int row) {
    return row >= 0 && row < kSessionPlaces && row < page.session_count;
}

SessionPlaces sessions_page_check(const SessionsPage& page) {
    SessionPlaces places;
    size_t next = 0;
    // Ticked rows are packed to the front: ticks on rows 1 and 4 give places 0 and 1, and the
    // other eight stay empty.
    for (int i = 0; i < kSessionPlaces; ++i) {
        if (sessions_page_row_acts(page, i) && page.rows[static_cast<size_t>(i)].ticked)
            places[next++] = page.rows[static_cast<size_t>(i)].text;
    }
    return places;
}
