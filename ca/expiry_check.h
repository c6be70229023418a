// The expiry check that a monitoring system runs unattended: which live certificates
// end soon, and which have ended without a successor, in the monitoring-plugin
// convention (a status, one summary line with performance data, then a line per
// certificate). Reads the list's rows only: no password, no CA key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ca/cert_list.h"

// The plugin convention's statuses, which are also the exit codes.
enum class CheckStatus : int { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

struct ExpiryCheckReport {
    CheckStatus status = CheckStatus::kOk;
    int expiring = 0;  // valid ones ending within the warning days
    int expired = 0;   // ended, not revoked, not renewed, and no live one of the name
    // "KRANDLE WARNING - 2 certificates expire within 30 days | expiring=2 expired=0"
    std::string summary;
    // One line per certificate counted, the expired ones first, then by days left:
    // "12 /C=EE/CN=Fred: expires in 5 days (Mar  5 09:07:00 2024 GMT)".
    std::vector<std::string> lines;
};

// WARNING when a valid certificate ends within warning_days, CRITICAL when one ends
// within critical_days or one has expired without a successor (a renewal marks it
// superseded; a new certificate for the same subject that is still live counts as
// one too; a revoked one is no longer watched).
ExpiryCheckReport expiry_check(const std::vector<CertListRow>& rows, int64_t now,
                               int64_t warning_days, int64_t critical_days);

// The same over the whole database, without decoding the certificates that are not
// counted (the records' index, db_index_scan): the same report as expiry_check over every row, at a
// fraction of the cost.
ExpiryCheckReport expiry_check_database(CertDatabase& db, int64_t now, int64_t warning_days,
                                        int64_t critical_days);

// The summary of a check that could not read the database: status kUnknown.
std::string expiry_check_unknown(const std::string& reason);
