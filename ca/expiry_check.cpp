/*
 * Builds the monitoring report from the certificate list's rows. expiry_check sorts each row by
 * cert_status and counts two kinds: expired rows whose subject text has no valid or not-yet-valid
 * row, and valid rows within warning_days of their end. It then orders and formats the lines and
 * chooses the status and summary. expiry_check_database first picks the rows that matter from the
 * records' index without decoding any certificate, reads only those through cert_list_row, and
 * passes them to expiry_check, so both paths count the same way. expiry_check_unknown only formats
 * the summary of a failed read.
 */
#include "ca/expiry_check.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "ca/cert_find.h"
#include "ca/cert_index.h"

namespace {

// Only a count of exactly 1 takes the singular: count_text(1, "day", "days") gives "1 day", while
// 0 gives "0 days".
std::string count_text(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

ExpiryCheckReport expiry_check(const std::vector<CertListRow>& rows, int64_t now,
                               int64_t warning_days, int64_t critical_days) {
    ExpiryCheckReport report;
    // Subject texts (cells[1]) that still have a valid or not-yet-valid row. An expired row whose
    // subject is in this set counts as having a successor, so it is neither counted nor listed.
    std::unordered_set<std::string> live_names;
    for (const CertListRow& row : rows) {
        const CertState state = cert_status(row, now).state;
        if (state == CertState::kValid || state == CertState::kNotYetValid)
            live_names.insert(row.cells[1]);
    }
    struct Counted {
        const CertListRow* row;
        CertStatus status;
    };
    std::vector<Counted> counted;
    int critical = 0;
    // Rows in any other state, not-yet-valid ones included, are skipped. A valid row with
    // days_left <= critical_days counts as expiring and also as critical.
    for (const CertListRow& row : rows) {
        const CertStatus status = cert_status(row, now);
        if (status.state == CertState::kExpired && !live_names.count(row.cells[1])) {
            ++report.expired;
            counted.push_back({&row, status});
        } else if (status.state == CertState::kValid && status.days_left <= warning_days) {
            ++report.expiring;
            if (status.days_left <= critical_days) ++critical;
            counted.push_back({&row, status});
        }
    }
    // Expired rows come first, then the rest by fewest days left. The sort is stable, so ties keep
    // row order. For example, valid 5 days, expired, valid 2 days gives expired, 2 days, 5 days.
    std::stable_sort(counted.begin(), counted.end(), [](const Counted& a, const Counted& b) {
        const bool a_expired = a.status.state == CertState::kExpired;
        const bool b_expired = b.status.state == CertState::kExpired;
        if (a_expired != b_expired) return a_expired;
        return a.status.days_left < b.status.days_left;
    });
    for (const Counted& c : counted) {
        const CertListRow& row = *c.row;
        std::string status =
            c.status.state == CertState::kExpired
                ? std::string("expired")
                : "expires in " + count_text(static_cast<int>(c.status.days_left), "day", "days");
        report.lines.push_back(row.cells[0] + " " + row.cells[1] + ": " + status + " (" +
                               row.cells[3] + ")");
    }

    std::string what;
    // Any expired or critical row makes the status CRITICAL, even when the warning count is
    // larger. For expired=1 and critical=2 the text is "1 certificate has expired without a
    // successor, 2 certificates expire within 7 days" (with critical_days 7).
    if (report.expired || critical) {
        report.status = CheckStatus::kCritical;
        if (report.expired)
            what = count_text(report.expired, "certificate", "certificates") +
                   (report.expired == 1 ? " has" : " have") + " expired without a successor";
        if (critical) {
            if (!what.empty()) what += ", ";
            what += count_text(critical, "certificate expires", "certificates expire") +
                    " within " + std::to_string(critical_days) + " days";
        }
    } else if (report.expiring) {
        report.status = CheckStatus::kWarning;
        what = count_text(report.expiring, "certificate expires", "certificates expire") +
               " within " + std::to_string(warning_days) + " days";
    } else {
        what = "no certificate expires within " + std::to_string(warning_days) + " days";
    }
    // Indexed by the enum's value 0..3; kUnknown is never set here. Both counts always appear as
    // performance data after "|".
    static const char* const kNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    report.summary = std::string("KRANDLE ") + kNames[static_cast<int>(report.status)] + " - " +
                     what + " | expiring=" + std::to_string(report.expiring) +
                     " expired=" + std::to_string(report.expired);
    return report;
}

ExpiryCheckReport expiry_check_database(CertDatabase& db, int64_t now, int64_t warning_days,
                                        int64_t critical_days) {
    // The rows that decide the report, found through the records' index without
    // decoding a certificate, each then read whole as every reader reads it: the valid
    // ones near their end, the expired ones, and (a second pass, only when some have
    // expired) the live ones of an expired one's subject hash. Positions are in walk
    // order.
    std::vector<std::pair<size_t, int32_t>> wanted;
    // Subject hashes of expired entries. The second pass takes only live entries of these hashes;
    // a colliding hash adds only rows that expiry_check compares by subject text.
    std::unordered_set<uint64_t> expired_hashes;
    size_t position = 0;
    auto state_of = [now](const CertIndexEntry& e) {
        return cert_status_of(e.not_before, e.not_after, e.marks, now);
    };
    db_index_scan(
        db,
        [&] {
            // Emptied here so that the collected entries and the position start from nothing
            // whenever the scan calls this before walking.
            wanted.clear();
            expired_hashes.clear();
            position = 0;
        },
        [&](const CertIndexEntry& e) {
            // Counted before the readable test, so every entry, unreadable ones too, gets its walk
            // position.
            const size_t at = position++;
            // A record that does not read is in no state: never counted.
            if (!e.readable) return true;
            const CertStatus status = state_of(e);
            // Every expired entry is collected, whatever its successors. Whether it counts is
            // decided later by expiry_check, from the rows.
            if (status.state == CertState::kExpired) {
                wanted.emplace_back(at, e.serial);
                expired_hashes.insert(e.subject_hash);
            } else if (status.state == CertState::kValid && status.days_left <= warning_days) {
                wanted.emplace_back(at, e.serial);
            }
            return true;
        },
        false);
    // The second walk runs only when something expired, since only an expired entry needs its live
    // successors.
    if (!expired_hashes.empty()) {
        std::vector<std::pair<size_t, int32_t>> live;
        db_index_scan(
            db,
            [&] {
                live.clear();
                position = 0;
            },
            [&](const CertIndexEntry& e) {
                const size_t at = position++;
                if (!e.readable || !expired_hashes.count(e.subject_hash)) return true;
                const CertState state = state_of(e).state;
                if (state == CertState::kValid || state == CertState::kNotYetValid)
                    live.emplace_back(at, e.serial);
                return true;
            },
            false);
        // A valid entry near its end is found by both passes with the same pair; the unique below
        // keeps one.
        wanted.insert(wanted.end(), live.begin(), live.end());
    }
    // In display order, the reverse of the walk, as the list's rows come; each once.
    std::sort(wanted.begin(), wanted.end(), std::greater<>());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<CertListRow> rows;
    rows.reserve(wanted.size());
    for (const auto& [at, serial] : wanted) rows.push_back(cert_list_row(db, serial));
    return expiry_check(rows, now, warning_days, critical_days);
}

// Status kUnknown, without performance data.
std::string expiry_check_unknown(const std::string& reason) {
    return "KRANDLE UNKNOWN - " + reason;
}
