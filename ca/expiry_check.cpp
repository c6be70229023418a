#include "ca/expiry_check.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "ca/cert_find.h"
#include "ca/cert_index.h"

namespace {

std::string count_text(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

ExpiryCheckReport expiry_check(const std::vector<CertListRow>& rows, int64_t now,
                               int64_t warning_days, int64_t critical_days) {
    ExpiryCheckReport report;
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
    static const char* const kNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    report.summary = std::string("KRANDLE ") + kNames[static_cast<int>(report.status)] + " - " +
                     what + " | expiring=" + std::to_string(report.expiring) +
                     " expired=" + std::to_string(report.expired);
    return report;
}

ExpiryCheckReport expiry_check_database(CertDatabase& db, int64_t now, int64_t warning_days,
                                        int64_t critical_days) {
    // Walk order; what each record is, as the records' index tells without decoding.
    struct Seen {
        int32_t serial;
        bool peeked;
        CertStatus status;
        std::optional<uint64_t> hash;
        bool wanted = false;
    };
    std::vector<Seen> seen;
    db_index_scan(
        db, [&] { seen.clear(); },
        [&](const CertIndexEntry& e) {
            // A record that does not read is in no state: never counted.
            if (!e.readable) return true;
            seen.push_back({e.serial, true,
                            cert_status_of(e.not_before, e.not_after, e.marks, now),
                            e.subject_hash});
            return true;
        });
    std::unordered_multimap<uint64_t, size_t> live;
    std::vector<size_t> live_unhashed;
    for (size_t i = 0; i < seen.size(); ++i) {
        const CertState state = seen[i].status.state;
        if (state != CertState::kValid && state != CertState::kNotYetValid) continue;
        if (seen[i].hash)
            live.emplace(*seen[i].hash, i);
        else
            live_unhashed.push_back(i);
    }
    // The rows that decide the report, each then read whole as every reader reads it:
    // the valid ones near their end, the expired ones with the live ones of the same
    // subject hash, and those whose bytes were too unusual to peek at (with every
    // live one, since their subject is not known until they are read).
    bool unusual = false, expired = false;
    for (Seen& s : seen) {
        if (!s.peeked) {
            s.wanted = unusual = true;
        } else if (s.status.state == CertState::kExpired) {
            s.wanted = expired = true;
            if (!s.hash) {
                unusual = true;
                continue;
            }
            auto [from, to] = live.equal_range(*s.hash);
            for (auto it = from; it != to; ++it) seen[it->second].wanted = true;
        } else if (s.status.state == CertState::kValid && s.status.days_left <= warning_days) {
            s.wanted = true;
        }
    }
    if (unusual)
        for (const auto& [hash, i] : live) seen[i].wanted = true;
    if (unusual || expired)
        for (size_t i : live_unhashed) seen[i].wanted = true;
    std::vector<CertListRow> rows;
    // In display order, the reverse of the walk, as the list's rows come.
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
        if (it->wanted) rows.push_back(cert_list_row(db, it->serial));
    return expiry_check(rows, now, warning_days, critical_days);
}

std::string expiry_check_unknown(const std::string& reason) {
    return "KRANDLE UNKNOWN - " + reason;
}
