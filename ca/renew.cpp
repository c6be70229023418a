/*
 * Issues renewals of recorded certificates, either to a .crt file or by rewriting a user's
 * password-sealed file in place. Both paths check the old record with renewable and take a new
 * serial. They open the output before anything is issued, then build the certificate through
 * renewed_cert from the CA's key, certificate and digest. Both finish in deliver_and_record, with
 * an IssueSuperseding that names the old serial and record. telvo_renew first reads the user's
 * file, compares its certificate with the recorded one using X509_cmp, and may put a new key in
 * place before issuing.
 */
#include "ca/renew.h"

#include <openssl/err.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "ca/clock.h"
#include "ca/database.h"
#include "ca/delivery.h"
#include "ca/export.h"
#include "ca/issue.h"
#include "ca/new_user.h"
#include "ca/record_marks.h"
#include "commands/insert.h"
#include "forms/decimal.h"
#include "store/objects.h"
#include "store/secure_file.h"
#include "store/wipe.h"
#include "x509/cert_text.h"
#include "x509/dn.h"

namespace {

// The record of serial when it may be renewed; none with its line.
std::optional<userdata> renewable(CaDocument& doc, int32_t serial) {
    // The checks run in order: existence, revoked, superseded, then the subject search. A record
    // missing from a damaged database prints no line of its own here.
    if (!ca_database_ready(doc)) return std::nullopt;
    std::optional<userdata> record = db_get(doc.database(), serial);
    if (!record) {
        if (!ca_database_damaged(doc))
            sink_print(&doc.errors(), "no certificate with serial %d\n", serial);
        return std::nullopt;
    }
    const RecordMarks marks = record_marks(*record);
    if (marks.revoked()) {
        sink_print(&doc.errors(), "certificate %d is revoked\n", serial);
        return std::nullopt;
    }
    if (marks.superseded()) {
        if (marks.successor)
            sink_print(&doc.errors(), "certificate %d was already renewed as %d\n", serial,
                       *marks.successor);
        else
            sink_print(&doc.errors(), "certificate %d was already renewed\n", serial);
        return std::nullopt;
    }
    // Another live certificate of the same subject (issued after this one expired)
    // keeps the name: renewing this one too would give the person two.
    X509_NAME* subject = X509_get_subject_name(record->certificate.get());
    std::optional<int32_t> live = db_find_live_subject(doc.database(), subject, ca_clock_now());
    // An empty answer from a damaged database is not taken to mean that no one holds the name, so
    // renewal stops.
    if (!live && ca_database_damaged(doc)) return std::nullopt;
    // The serial being renewed may itself come back as the live holder, which is allowed; any
    // other serial blocks the renewal.
    if (live && *live != serial) {
        sink_print(&doc.errors(), "duplicate username. user \"%s\" already has certificate %d\n",
                   printable_text(dn_oneline(subject)).c_str(), *live);
        return std::nullopt;
    }
    return record;
}

// The new certificate for the renewal of record under serial, for public_key.
ossl::X509Ptr renewed_cert(CaDocument& doc, const userdata& record, EVP_PKEY* public_key,
                           const std::string& validity, int32_t serial) {
    long days = decimal_long(validity);
    if (!validity_days_valid(days)) {
        sink_print(&doc.errors(), "%s", kInvalidValidityLine);
        return nullptr;
    }
    // The CA key is loaded first because issue_ca_cert is given it; a failure at any of these
    // three steps returns null.
    ossl::PKeyPtr ca_key = issue_ca_key(doc);
    if (!ca_key) return nullptr;
    ossl::X509Ptr ca_cert = issue_ca_cert(doc, ca_key.get());
    if (!ca_cert) return nullptr;
    const EVP_MD* md = issue_ca_digest(doc);
    if (!md) return nullptr;
    // The subject comes from the old certificate and the issuer from the CA certificate's own
    // subject.
    ossl::X509Ptr cert =
        cert_issue(public_key, ca_key.get(), X509_get_subject_name(record.certificate.get()),
                   X509_get_subject_name(ca_cert.get()), days, serial, md);
    if (!cert) sink_print(&doc.errors(), "unable to generate certificate\n");
    return cert;
}

}  // namespace

int cert_renew(CaDocument& doc, int32_t serial, const std::string& validity,
               const std::string& out_path, const OutputPolicy& policy) {
    std::optional<userdata> record = renewable(doc, serial);
    if (!record) return 0;
    // The new serial is taken before any output is opened or any certificate is made.
    std::optional<int32_t> new_serial = issue_serial(doc);
    if (!new_serial) return 0;
    OutputFile out;
    OutputPolicy certificate_policy = policy;
    // A .crt holds no secret, so the private-file setting of the caller's policy is turned off.
    certificate_policy.private_file = false;
    if (!issue_output_open(doc, out, out_path, certificate_policy, "unable to write certificate\n"))
        return 0;
    // The renewed certificate reuses the old public key. X509_get0_pubkey leaves ownership with
    // the certificate, and the library's error queue is cleared on failure.
    EVP_PKEY* public_key = X509_get0_pubkey(record->certificate.get());
    if (!public_key) {
        ERR_clear_error();
        sink_print(&doc.errors(), "unable to read the certificate's public key\n");
        return 0;
    }
    ossl::X509Ptr cert = renewed_cert(doc, *record, public_key, validity, *new_serial);
    if (!cert) return 0;
    std::string text;
    if (!cert_render(text, cert.get())) {
        sink_print(&doc.errors(), "unable to save certificate\n");
        return 0;
    }
    // IssueSuperseding points at the local record, which lives until deliver_and_record returns.
    const IssueSuperseding superseding{serial, &*record};
    return deliver_and_record(
        doc, out, [&] { return out.write(text.data(), text.size()); }, *new_serial, cert.get(),
        "unable to save certificate\n", &superseding);
}

// Overwrites both secrets before the strings release their memory.
TelvoRenewal::~TelvoRenewal() {
    wipe_string(password);
    wipe_string(new_key_text);
}

namespace {

// The user's file and the certificate it holds; none with their lines.
std::optional<std::pair<ConfigPtr, ossl::X509Ptr>> users_file(const std::string& path,
                                                              const char* password,
                                                              ErrorSink* errors) {
    ConfigPtr user = secure_config_read(path, password, kUserCipher, kUserDigest, errors);
    if (!user) {
        sink_print(errors, "unable to read configuration file %s\n", printable_text(path).c_str());
        return std::nullopt;
    }
    ossl::X509Ptr held = cert_get(user.get(), kUserCert);
    if (!held) {
        sink_print(errors, "%s holds no user certificate\n", printable_text(path).c_str());
        return std::nullopt;
    }
    return std::make_pair(std::move(user), std::move(held));
}

}  // namespace

std::optional<int32_t> telvo_held_serial(const std::string& path, const std::string& password,
                                         ErrorSink* errors) {
    auto file = users_file(path, password.c_str(), errors);
    if (!file) return std::nullopt;
    int64_t value = 0;
    // ASN1_INTEGER_get_int64 fails for serials wider than 64 bits, and the int32 bounds reject
    // anything else a recorded serial cannot be. The error queue is cleared in every case.
    const bool fits =
        ASN1_INTEGER_get_int64(&value, X509_get0_serialNumber(file->second.get())) == 1 &&
        value >= INT32_MIN && value <= INT32_MAX;
    ERR_clear_error();
    if (!fits) {
        sink_print(errors, "the certificate in %s is not one this CA issued\n",
                   printable_text(path).c_str());
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

int telvo_renew(CaDocument& doc, const TelvoRenewal& renewal, const ProgressCallback& progress) {
    ErrorSink* errors = &doc.errors();
    const char* password = renewal.password.c_str();
    // Database readiness is checked before the user's file is opened with the password.
    if (!ca_database_ready(doc)) return 0;
    auto file = users_file(renewal.path, password, errors);
    if (!file) return 0;
    ConfigPtr user = std::move(file->first);
    ossl::X509Ptr held = std::move(file->second);
    const ASN1_INTEGER* held_serial = X509_get0_serialNumber(held.get());
    int64_t serial_value = 0;
    std::optional<userdata> record;
    // Only a serial that fits int32 is looked up. Any other leaves record empty and leads to the
    // not-issued line.
    if (ASN1_INTEGER_get_int64(&serial_value, held_serial) == 1 && serial_value >= INT32_MIN &&
        serial_value <= INT32_MAX)
        record = db_get(doc.database(), static_cast<int32_t>(serial_value));
    ERR_clear_error();
    // With no record, a damaged database stops the call here, before the not-issued line is
    // printed.
    if (!record && ca_database_damaged(doc, errors)) return 0;
    // A non-zero X509_cmp means the file's certificate differs from the one recorded under that
    // serial.
    if (!record || X509_cmp(record->certificate.get(), held.get()) != 0) {
        sink_print(errors, "the certificate in %s is not one this CA issued\n",
                   printable_text(renewal.path).c_str());
        return 0;
    }
    const int32_t serial = static_cast<int32_t>(serial_value);
    // renewable reads the record again and applies the revoked, superseded and live-subject
    // checks.
    record = renewable(doc, serial);
    if (!record) return 0;
    std::optional<int32_t> new_serial = issue_serial(doc);
    if (!new_serial) return 0;

    OutputFile out;
    OutputPolicy policy;
    // The user's file is rewritten at its own path, so replacing it must be allowed, and it stays
    // private because it holds the key.
    policy.replace_existing = true;
    policy.private_file = true;  // it holds the user's key
    if (!issue_output_open(doc, out, renewal.path, policy, "unable to save configuration file\n"))
        return 0;

    // The key is chosen in this order: ready-made key text first, then a fresh key of
    // new_key_bits, then the key already in the file. PUT_STRING reports failure with a non-zero
    // result.
    if (!renewal.new_key_text.empty()) {
        if (PUT_STRING(user.get(), "keys", kUserKey, renewal.new_key_text.c_str()) != 0) {
            sink_print(errors, "unable to read RSA key\n");
            return 0;
        }
    } else if (renewal.new_key_bits) {
        if (!key_generate(user.get(), kUserKey, *renewal.new_key_bits, password, kUserCipher,
                          progress)) {
            sink_print(errors, "unable to generate new key\n");
            return 0;
        }
    }
    const char* text = key_text(user.get(), kUserKey);
    // All three cases meet here, because the key is decoded from whatever text the file now holds.
    // A missing text also gives the RSA-key line.
    ossl::PKeyPtr key = text ? key_decode(text, password, kUserCipher) : nullptr;
    if (!key) {
        sink_print(errors, "unable to read RSA key\n");
        return 0;
    }
    ossl::X509Ptr cert = renewed_cert(doc, *record, key.get(), renewal.validity, *new_serial);
    // The private key is released as soon as the certificate has been made.
    key.reset();
    if (!cert) return 0;
    // The certificate goes into the configuration in memory; the file on disk changes only when
    // deliver_and_record calls the writer below.
    if (!cert_put(user.get(), kUserCert, cert.get())) {
        sink_print(errors, "unable to install certificate\n");
        return 0;
    }
    const IssueSuperseding superseding{serial, &*record};
    return deliver_and_record(
        doc, out,
        [&] {
            // Seals the whole configuration again under the same password, cipher and digest,
            // streaming it into out.
            return secure_config_seal_to(
                *user, password, kUserCipher, kUserDigest,
                [&out](const unsigned char* data, size_t size) { return out.write(data, size); });
        },
        *new_serial, cert.get(), "unable to save configuration file\n", &superseding);
}
