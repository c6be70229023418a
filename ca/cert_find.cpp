#include "ca/cert_find.h"

#include <algorithm>

namespace {

constexpr int64_t kSecondsPerDay = 86400;

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool contains_folded(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return false;
    auto same = [](char a, char b) { return fold(a) == fold(b); };
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), same) !=
           haystack.end();
}

}  // namespace

CertStatus cert_status(const CertListRow& row, int64_t now) {
    if (!row.not_before || !row.not_after) return {};
    if (row.marks.revoked()) return {CertState::kRevoked, 0};
    if (row.marks.superseded()) return {CertState::kSuperseded, 0};
    if (now < *row.not_before) return {CertState::kNotYetValid, 0};
    if (now > *row.not_after) return {CertState::kExpired, 0};
    const int64_t left = *row.not_after - now;
    return {CertState::kValid, std::max<int64_t>(1, (left + kSecondsPerDay - 1) / kSecondsPerDay)};
}

std::string cert_status_text(const CertStatus& status) {
    switch (status.state) {
        case CertState::kUnknown:
            return {};
        case CertState::kNotYetValid:
            return "not yet valid";
        case CertState::kExpired:
            return "expired";
        case CertState::kRevoked:
            return "revoked";
        case CertState::kSuperseded:
            return "superseded";
        case CertState::kValid:
            break;
    }
    if (status.days_left > kCertExpiringSoonDays) return "valid";
    if (status.days_left == 1) return "expires in 1 day";
    return "expires in " + std::to_string(status.days_left) + " days";
}

bool cert_row_contains(const CertListRow& row, std::string_view text) {
    return contains_folded(row.cells[0], text) || contains_folded(row.cells[1], text);
}

bool cert_find_accepts(const CertFind& find, const CertListRow& row, int64_t now) {
    if (!cert_row_contains(row, find.match)) return false;
    if (!find.expired && !find.expiring_days && !find.revoked && !find.valid) return true;
    const CertStatus status = cert_status(row, now);
    if (find.expired && status.state == CertState::kExpired) return true;
    if (find.revoked && status.state == CertState::kRevoked) return true;
    if (find.valid && status.state == CertState::kValid) return true;
    return find.expiring_days && status.state == CertState::kValid &&
           status.days_left <= *find.expiring_days;
}

std::vector<CertListRow> cert_find_rows(std::vector<CertListRow> rows, const CertFind& find,
                                        int64_t now) {
    std::erase_if(rows, [&](const CertListRow& row) { return !cert_find_accepts(find, row, now); });
    return rows;
}
