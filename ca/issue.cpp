#include "ca/issue.h"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <string>

#include "ca/ca_document_fields.h"
#include "ca/clock.h"
#include "ca/database.h"
#include "ca/record_marks.h"
#include "ca/serial.h"
#include "ca/sign_digest.h"
#include "forms/user_defaults.h"
#include "store/conf.h"
#include "store/objects.h"
#include "x509/cert_text.h"
#include "x509/dn.h"

namespace {

constexpr const char* kCaObject = "ca";
constexpr const char* kSerialKey = "serialnr";

// Fills a new certificate: every issued certificate, whoever made the key, is built
// the same way. The version stays unset (version 1) and no extension is added.
ossl::X509Ptr build_signed(EVP_PKEY* public_key, EVP_PKEY* ca_key, const X509_NAME* subject,
                           const X509_NAME* issuer, long days, int32_t serial, const EVP_MD* md,
                           ossl::X509Ptr cert) {
    if (!cert || !public_key || !ca_key || !subject || !issuer) return {};
    if (EVP_PKEY_get_base_id(ca_key) != EVP_PKEY_RSA) return {};
    if (!validity_days_valid(days) || days > INT_MAX) return {};
    // One clock reading for both ends, so the validity is exactly days long.
    time_t now = ca_clock_now();
    if (!ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) ||
        !X509_set_issuer_name(cert.get(), issuer) ||
        !X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days), 0, &now) ||
        !X509_set_subject_name(cert.get(), subject) || !X509_set_pubkey(cert.get(), public_key) ||
        X509_sign(cert.get(), ca_key, md ? md : EVP_md5()) <= 0)
        return {};
    return cert;
}

// The request's RSA key read again from the request's bytes as a key of the library's
// built-in RSA method. Such a key goes into a certificate by a direct encoding, where
// the provider's key first builds an encoder context, which costs more than the
// signature itself; the certificate's bytes are the same. Empty for other keys.
ossl::PKeyPtr request_rsa_key(X509_REQ* request) {
    auto bits = rsa_public_key_bits(X509_REQ_get_X509_PUBKEY(request));
    if (!bits) return {};
    const unsigned char* p = bits->data();
    ERR_set_mark();  // a key it cannot read is simply taken the usual way
    ossl::PKeyPtr rsa(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(bits->size())));
    ERR_pop_to_mark();
    return rsa;
}

// The stored text of "serialnr" in the section itself (no fallback), to put it back.
std::optional<std::string> serial_text(const Configuration& conf) {
    const Configuration::Section* section = conf.find_section(kUserDefaultsSection);
    if (!section) return std::nullopt;
    auto it = section->index.find(kSerialKey);
    if (it == section->index.end()) return std::nullopt;
    return it->second->value;
}

}  // namespace

ossl::X509Ptr cert_issue(EVP_PKEY* subject_key, EVP_PKEY* ca_key, const X509_NAME* subject,
                         const X509_NAME* issuer, long days, int32_t serial, const EVP_MD* md) {
    if (!subject_key || EVP_PKEY_get_base_id(subject_key) != EVP_PKEY_RSA) return {};
    return build_signed(subject_key, ca_key, subject, issuer, days, serial, md,
                        ossl::X509Ptr(X509_new()));
}

ossl::X509Ptr cert_issue_request(ErrorSink* errors, X509_REQ* request, EVP_PKEY* ca_key,
                                 const X509_NAME* subject, X509* ca_cert, long days, int32_t serial,
                                 const EVP_MD* md) {
    ossl::X509Ptr cert(X509_new());
    if (!cert) {
        sink_print(errors, "Malloc failure\n");
        return {};
    }
    if (!request || !ca_cert) return {};
    ossl::PKeyPtr rsa = request_rsa_key(request);
    EVP_PKEY* public_key = rsa ? rsa.get() : X509_REQ_get0_pubkey(request);
    return build_signed(public_key, ca_key, subject, X509_get_subject_name(ca_cert), days, serial,
                        md, std::move(cert));
}

std::optional<int32_t> issue_serial(CaDocument& doc) {
    const Configuration* conf = doc.block().config.get();
    if (!conf) {
        sink_print(&doc.errors(), "unable to read CA RSA key\n");
        return std::nullopt;
    }
    // Issuing without recording would lose track of a certificate in the field.
    if (!ca_database_ready(doc)) return std::nullopt;
    std::optional<int32_t> serial = serial_take(*conf, &doc.errors());
    if (!serial) return std::nullopt;
    // "serialnr" falls behind the database when a CA file was not saved after it
    // issued; taking it as it is would replace the record of a certificate in use.
    // Each serial is looked up by its key, so this costs nothing like a walk.
    std::optional<int32_t> next = db_first_free(doc.database(), *serial);
    if (!next && !ca_database_damaged(doc)) sink_print(&doc.errors(), "no free serial number\n");
    return next;
}

ossl::X509NamePtr issue_subject(CaDocument& doc, const std::string& subject) {
    if (auto problem = dn_text_problem(subject)) {
        sink_print(&doc.errors(), "%s", problem->c_str());
        return nullptr;
    }
    ossl::X509NamePtr name = dn_parse(subject.c_str());
    if (!name) {
        sink_print(&doc.errors(), "invalid distinguished name \"%s\"\n",
                   printable_text(subject).c_str());
        return nullptr;
    }
    if (std::optional<int32_t> found =
            db_find_live_subject(doc.database(), name.get(), ca_clock_now())) {
        sink_print(&doc.errors(), "duplicate username. user \"%s\" already has certificate %d\n",
                   printable_text(subject).c_str(), *found);
        return nullptr;
    }
    // Not found in a damaged file is no answer: the subject may be there.
    if (ca_database_damaged(doc)) return nullptr;
    return name;
}

ossl::PKeyPtr issue_ca_key(CaDocument& doc) {
    const Configuration* conf = doc.block().config.get();
    const char* text = conf ? key_text(conf, kCaObject) : nullptr;
    ossl::PKeyPtr key =
        text ? key_decode(text, doc.password(), doc.block().cipher.c_str()) : nullptr;
    if (!key) sink_print(&doc.errors(), "unable to read CA RSA key\n");
    return key;
}

const EVP_MD* issue_ca_digest(CaDocument& doc) {
    const Configuration* conf = doc.block().config.get();
    std::optional<SignDigest> digest = conf ? ca_sign_digest(*conf) : std::nullopt;
    if (!digest) {
        sink_print(&doc.errors(), "the CA file names an unknown signing digest\n");
        return nullptr;
    }
    return sign_digest_md(*digest);
}

ossl::X509Ptr issue_ca_cert(CaDocument& doc, EVP_PKEY* ca_key) {
    const Configuration* conf = doc.block().config.get();
    ossl::X509Ptr cert = conf ? cert_get(conf, kCaObject) : nullptr;
    if (!cert) {
        sink_print(&doc.errors(), "unable to read CA certificate\n");
        return nullptr;
    }
    if (ca_key) {
        ERR_set_mark();
        const bool pair = X509_check_private_key(cert.get(), ca_key) == 1;
        ERR_pop_to_mark();
        if (!pair) {
            sink_print(&doc.errors(), "the CA certificate does not belong to the CA key\n");
            return nullptr;
        }
    }
    return cert;
}

namespace {

// The database's own line about why a change failed, when it has one.
void print_database_problem(CaDocument& doc) {
    const std::string& problem = db_problem(doc.database());
    if (!problem.empty()) sink_print(&doc.errors(), "%s\n", problem.c_str());
}

void serial_restore(Configuration* conf, const std::optional<std::string>& text) {
    if (text) {
        PUT_STRING(conf, kUserDefaultsSection, kSerialKey, text->c_str());
    } else {
        CONF_delete(conf, kUserDefaultsSection, kSerialKey);
    }
}

}  // namespace

namespace {

// The record of cert, and the predecessor's marked superseded by serial, in one change.
int record_renewal(CaDocument& doc, int32_t serial, X509* cert,
                   const IssueSuperseding& superseding) {
    if (!cert || !superseding.record || !superseding.record->certificate) return -1;
    userdata renewed;
    X509_up_ref(cert);
    renewed.certificate.reset(cert);
    userdata old;
    X509_up_ref(superseding.record->certificate.get());
    old.certificate.reset(superseding.record->certificate.get());
    RecordMarks marks = record_marks(*superseding.record);
    marks.superseded_at = ca_clock_now();
    marks.successor = serial;
    record_set_marks(old, marks);
    return db_put_records(doc.database(), {{serial, &renewed}, {superseding.serial, &old}});
}

}  // namespace

bool issue_record(CaDocument& doc, int32_t serial, X509* cert,
                  std::optional<std::string>* previous_serial,
                  const IssueSuperseding* superseding) {
    Configuration* conf = doc.block().config.get();
    if (!conf) {
        sink_print(&doc.errors(), "unable to record certificate in the database\n");
        return false;
    }
    std::optional<std::string> before = serial_text(*conf);
    // The serial is advanced first because that step can be undone exactly.
    bool advanced = serial_advance(*conf, serial) == 1;
    const int recorded = !advanced     ? -1
                         : superseding ? record_renewal(doc, serial, cert, *superseding)
                                       : db_put(doc.database(), serial, cert);
    if (recorded != 0) {
        serial_restore(conf, before);
        print_database_problem(doc);
        sink_print(&doc.errors(), "unable to record certificate in the database\n");
        return false;
    }
    if (previous_serial) *previous_serial = std::move(before);
    return true;
}

bool issue_record_many(CaDocument& doc, const std::vector<std::pair<int32_t, X509*>>& records) {
    Configuration* conf = doc.block().config.get();
    if (!conf || records.empty()) {
        if (!conf) sink_print(&doc.errors(), "unable to record certificate in the database\n");
        return conf != nullptr;
    }
    std::optional<std::string> before = serial_text(*conf);
    int32_t highest = records.front().first;
    for (const auto& record : records) highest = std::max(highest, record.first);
    if (serial_advance(*conf, highest) == 1 && db_put_many(doc.database(), records) == 0)
        return true;
    const std::string problem = db_problem(doc.database());
    // A certificate that did not encode leaves the records before it written.
    for (const auto& record : records) db_remove(doc.database(), record.first);
    serial_restore(conf, before);
    if (!problem.empty()) sink_print(&doc.errors(), "%s\n", problem.c_str());
    sink_print(&doc.errors(), "unable to record certificate in the database\n");
    return false;
}

void issue_unrecord(CaDocument& doc, int32_t serial,
                    const std::optional<std::string>& previous_serial,
                    const IssueSuperseding* superseding) {
    Configuration* conf = doc.block().config.get();
    if (!conf) return;
    // The certificate never left: its serial and its subject may be issued again, and
    // the one it was to renew is as it was.
    db_remove(doc.database(), serial);
    if (superseding && superseding->record)
        db_put_records(doc.database(), {{superseding->serial, superseding->record}});
    serial_restore(conf, previous_serial);
}

void issue_announce_change(CaDocument& doc, int32_t serial) {
    for (const CaListObserver& observer : ca_fields(doc).observers)
        if (observer.row_changed) observer.row_changed(serial);
}

void issue_announce(CaDocument& doc, int32_t serial) {
    // Marked first, so an observer that shows the state sees it changed.
    doc.mark_modified();
    for (const CaListObserver& observer : ca_fields(doc).observers)
        if (observer.row_added) observer.row_added(serial);
}
