// Revoking issued certificates: their records are marked revoked, with the time and
// the reason, for the revocation list (ca/crl.h) and for the name rule (a revoked
// certificate no longer holds its subject).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "ca/record_marks.h"

// Headline of a failed revocation.
inline const std::string kRevokeHeadline{"Unable to revoke certificate"};

// Marks the records of serials revoked at the CA's clock for reason, in one synced
// change, and tells the document's observers of each changed row. All or nothing:
// before anything is written every serial is checked, and the first one refused gives
// its line in doc.errors and 0:
//   "no certificate database is open\n" (or the database's own line)
//   "no certificate with serial %d\n"       no readable record
//   "certificate %d is already revoked\n"
// then the database's line and "unable to record certificate in the database\n" when
// the write fails. A serial given twice counts once. 1 on success.
int cert_revoke(CaDocument& doc, const std::vector<int32_t>& serials, RevokeReason reason);
