/*
 * Revokes a set of serials as one all-or-nothing change. Duplicates are dropped, each record is
 * read and checked before anything is written, and all the marked records go to the database in a
 * single put. Observers are told of each row only after that put succeeds.
 */
#include "ca/revoke.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "ca/clock.h"
#include "ca/database.h"
#include "ca/issue.h"

int cert_revoke(CaDocument& doc, const std::vector<int32_t>& serials, RevokeReason reason) {
    if (!ca_database_ready(doc)) return 0;
    // Keeps first-seen order, so serials {7, 3, 7} become {7, 3} and are checked, written and
    // announced in that order.
    std::vector<int32_t> unique;
    for (int32_t serial : serials)
        if (std::find(unique.begin(), unique.end(), serial) == unique.end())
            unique.push_back(serial);
    // One timestamp for the whole call, so every record of this change carries the same revocation
    // time.
    const int64_t now = ca_clock_now();
    std::vector<userdata> marked;
    marked.reserve(unique.size());
    for (int32_t serial : unique) {
        std::optional<userdata> record = db_get(doc.database(), serial);
        if (!record) {
            // The per-serial line is written only when the database is not flagged as damaged;
            // either way the call returns 0 before any write.
            if (!ca_database_damaged(doc))
                sink_print(&doc.errors(), "no certificate with serial %d\n", serial);
            return 0;
        }
        RecordMarks marks = record_marks(*record);
        if (marks.revoked()) {
            sink_print(&doc.errors(), "certificate %d is already revoked\n", serial);
            return 0;
        }
        marks.revoked_at = now;
        marks.reason = reason;
        record_set_marks(*record, marks);
        marked.push_back(std::move(*record));
    }
    // From here marked must not grow, since records points into its storage; pair i joins
    // unique[i] with marked[i].
    std::vector<std::pair<int32_t, const userdata*>> records;
    for (size_t i = 0; i < unique.size(); ++i) records.emplace_back(unique[i], &marked[i]);
    if (db_put_records(doc.database(), records) != 0) {
        const std::string& problem = db_problem(doc.database());
        if (!problem.empty()) sink_print(&doc.errors(), "%s\n", problem.c_str());
        sink_print(&doc.errors(), "unable to record certificate in the database\n");
        return 0;
    }
    // Announced only after the write succeeded, so no observer hears of a change that was never
    // stored.
    for (int32_t serial : unique) issue_announce_change(doc, serial);
    return 1;
}
