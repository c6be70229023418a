/*
 * Makes and encodes the revocation list: crl_make checks the days, the configuration and the
 * database, reads the list's number, decodes the CA key and certificate, and collects every
 * revoked serial from the records' marks. It refuses when the database is damaged, then fills and
 * signs the list and only then stores the next number and marks the document modified. crl_encode
 * serializes a list through a memory buffer.
 */
#include "ca/crl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ca/clock.h"
#include "ca/database.h"
#include "ca/issue.h"
#include "ca/record_marks.h"
#include "forms/user_defaults.h"
#include "store/conf.h"

namespace {

constexpr const char* kCrlNumberKey = "crlnumber";
constexpr long kMaxNextUpdateDays = 3650;

// The stored number; none (with its line) when it is not a positive decimal.
std::optional<uint64_t> crl_number(CaDocument& doc) {
    const Configuration* conf = doc.block().config.get();
    const Configuration::Section* section =
        conf ? conf->find_section(kUserDefaultsSection) : nullptr;
    // A missing section, a missing key or an empty value all give 1.
    if (!section) return 1;
    auto it = section->index.find(kCrlNumberKey);
    if (it == section->index.end() || it->second->value.empty()) return 1;
    const std::string& text = it->second->value;
    uint64_t value = 0;
    for (char c : text) {
        // Any character that is not a digit is refused, so a sign or a space fails. The value is
        // refused once it exceeds UINT64_MAX / 20 before another digit is added, so value * 10 + 9
        // stays below UINT64_MAX and the number + 1 in crl_make cannot wrap. "0" passes the loop
        // and gives 0.
        if (!std::isdigit(static_cast<unsigned char>(c)) || value > UINT64_MAX / 20) {
            sink_print(&doc.errors(), "crlnumber \"%s\" is not a number\n", text.c_str());
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

struct Revoked {
    int32_t serial;
    int64_t at;
    RevokeReason reason;
};

// Builds the unsigned list; false when the library fails.
bool fill(X509_CRL* crl, X509* ca_cert, const std::vector<Revoked>& revoked, uint64_t number,
          int64_t now, long days) {
    // The same now is used for both times; next update is now plus days whole days.
    ossl::Asn1TimePtr this_update(ASN1_TIME_set(nullptr, static_cast<time_t>(now)));
    ossl::Asn1TimePtr next_update(
        ASN1_TIME_adj(nullptr, static_cast<time_t>(now), static_cast<int>(days), 0));
    ossl::Asn1IntPtr crl_number(ASN1_INTEGER_new());
    if (!this_update || !next_update || !crl_number ||
        !ASN1_INTEGER_set_uint64(crl_number.get(), number) ||
        !X509_CRL_set_version(crl, X509_CRL_VERSION_2) ||
        !X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca_cert)) ||
        !X509_CRL_set1_lastUpdate(crl, this_update.get()) ||
        !X509_CRL_set1_nextUpdate(crl, next_update.get()) ||
        !X509_CRL_add1_ext_i2d(crl, NID_crl_number, crl_number.get(), 0, 0))
        return false;
    for (const Revoked& r : revoked) {
        // The entry belongs to this loop until X509_CRL_add0_revoked accepts it, and after that to
        // the list; it is freed on every failure before then.
        X509_REVOKED* entry = X509_REVOKED_new();
        if (!entry) return false;
        ossl::Asn1IntPtr serial(ASN1_INTEGER_new());
        ossl::Asn1TimePtr at(ASN1_TIME_set(nullptr, static_cast<time_t>(r.at)));
        bool ok = serial && at && ASN1_INTEGER_set_int64(serial.get(), r.serial) &&
                  X509_REVOKED_set_serialNumber(entry, serial.get()) &&
                  X509_REVOKED_set_revocationDate(entry, at.get());
        // RFC 5280: the reason code is left out rather than given as unspecified.
        if (ok && r.reason != RevokeReason::kUnspecified) {
            ASN1_ENUMERATED* code = ASN1_ENUMERATED_new();
            ok = code && ASN1_ENUMERATED_set(code, static_cast<long>(r.reason)) &&
                 X509_REVOKED_add1_ext_i2d(entry, NID_crl_reason, code, 0, 0);
            // X509_REVOKED_add1_ext_i2d encodes the code into the extension, so the code is freed
            // here whether or not that succeeded.
            ASN1_ENUMERATED_free(code);
        }
        if (!ok || !X509_CRL_add0_revoked(crl, entry)) {
            X509_REVOKED_free(entry);
            return false;
        }
    }
    // Puts the entries in serial order.
    return X509_CRL_sort(crl) == 1;
}

}  // namespace

X509CrlPtr crl_make(CaDocument& doc, long days, SignDigest digest) {
    ErrorSink* errors = &doc.errors();
    if (days < 1 || days > kMaxNextUpdateDays) {
        sink_print(errors, "the next update must be 1 to %ld days ahead\n", kMaxNextUpdateDays);
        return nullptr;
    }
    Configuration* conf = doc.block().config.get();
    if (!conf) {
        sink_print(errors, "unable to read CA RSA key\n");
        return nullptr;
    }
    // Stops before the number is read or the key is decoded when the database cannot be used.
    if (!ca_database_ready(doc)) return nullptr;
    std::optional<uint64_t> number = crl_number(doc);
    if (!number) return nullptr;
    ossl::PKeyPtr ca_key = issue_ca_key(doc);
    if (!ca_key) return nullptr;
    ossl::X509Ptr ca_cert = issue_ca_cert(doc, ca_key.get());
    if (!ca_cert) return nullptr;

    std::vector<Revoked> revoked;
    // Only the records' tails are read: a revoked certificate is listed by its serial
    // whether or not its certificate still decodes.
    db_walk_marks(doc.database(), [&](int32_t serial, const std::optional<RecordMarks>& marks) {
        if (marks && marks->revoked())
            revoked.push_back({serial, *marks->revoked_at, marks->reason});
        return 0;
    });
    // A revoked certificate left out would pass as valid.
    if (ca_database_damaged(doc, errors)) return nullptr;
    const int64_t now = ca_clock_now();
    X509CrlPtr crl(X509_CRL_new());
    if (!crl || !fill(crl.get(), ca_cert.get(), revoked, *number, now, days) ||
        X509_CRL_sign(crl.get(), ca_key.get(), sign_digest_md(digest)) <= 0) {
        // Drops the library's queued errors, which the one line below stands for.
        ERR_clear_error();
        sink_print(errors, "unable to make revocation list\n");
        return nullptr;
    }
    ca_key.reset();
    // The number advances only once the list is signed, so a failed list leaves it as it was.
    // Example: crlnumber "7" gives a list numbered 7 and stores "8".
    const std::string next = std::to_string(*number + 1);
    // If the new number cannot be stored, the signed list is dropped, so no two lists are given
    // one number.
    if (PUT_STRING(conf, kUserDefaultsSection, kCrlNumberKey, next.c_str()) != 0) {
        sink_print(errors, "unable to make revocation list\n");
        return nullptr;
    }
    // The stored number lives in the configuration, and the next save keeps it.
    doc.mark_modified();
    return crl;
}

bool crl_encode(X509_CRL* crl, bool pem, std::string& out) {
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return false;
    // PEM_write_bio_X509_CRL and i2d_X509_CRL_bio both return 1 on success.
    const int written =
        pem ? PEM_write_bio_X509_CRL(bio.get(), crl) : i2d_X509_CRL_bio(bio.get(), crl);
    if (written != 1) return false;
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The bytes are copied out before the buffer is freed; a negative size gives empty output.
    out.assign(data, static_cast<size_t>(size > 0 ? size : 0));
    return true;
}
