#include "ca/expiry_check.h"

#include <algorithm>
#include <unordered_set>

#include "ca/cert_find.h"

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

std::string expiry_check_unknown(const std::string& reason) {
    return "KRANDLE UNKNOWN - " + reason;
}
