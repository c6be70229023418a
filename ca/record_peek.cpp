/*
 * Takes validity times, a subject hash and the record marks straight from a stored record value by
 * walking the DER of its certificate with a small element parser. element reads one tag-and-length
 * header within bounds. record_peek follows these headers into the certificate and its
 * TBSCertificate as far as the validity. time_of passes each time to cert_list_time_seconds
 * without copying its bytes. The marks come from record_marks_peek on the same bytes.
 */
#include "ca/record_peek.h"

#include <openssl/asn1.h>

#include "ca/cert_list.h"
#include "ca/subject_index.h"

namespace {

// One DER element at p (within end): its tag, and where its content starts and ends.
struct Element {
    unsigned char tag = 0;
    const unsigned char* content = nullptr;
    const unsigned char* end = nullptr;
};

// Accepts one-byte tags and definite lengths of up to four length bytes. Bytes 30 82 01 0a give a
// SEQUENCE whose content is the next 266 bytes. A length that runs past end gives none.
std::optional<Element> element(const unsigned char* p, const unsigned char* end) {
    if (end - p < 2) return std::nullopt;
    Element e;
    e.tag = p[0];
    if ((e.tag & 0x1f) == 0x1f) return std::nullopt;  // a tag of more than one byte
    size_t length = p[1];
    p += 2;
    if (length & 0x80) {
        const size_t digits = length & 0x7f;
        if (digits == 0 || digits > 4 || static_cast<size_t>(end - p) < digits) return std::nullopt;
        length = 0;
        for (size_t i = 0; i < digits; ++i) length = (length << 8) | p[i];
        p += digits;
    }
    if (length > static_cast<size_t>(end - p)) return std::nullopt;
    e.content = p;
    e.end = p + length;
    return e;
}

// The seconds of a UTCTime or GeneralizedTime element, read as the list reads them.
std::optional<int64_t> time_of(const Element& e) {
    if (e.tag != V_ASN1_UTCTIME && e.tag != V_ASN1_GENERALIZEDTIME) return std::nullopt;
    // The ASN1_STRING is built on the stack and points into value instead of copying it, so it
    // lives only for this call.
    ASN1_STRING text{};
    text.type = e.tag;
    text.length = static_cast<int>(e.end - e.content);
    text.data = const_cast<unsigned char*>(e.content);
    return cert_list_time_seconds(&text);
}

}  // namespace

std::optional<RecordPeek> record_peek(const unsigned char* value, size_t size) {
    const unsigned char* end = value + size;
    std::optional<Element> cert = element(value, end);
    if (!cert || cert->tag != 0x30) return std::nullopt;
    std::optional<RecordMarks> marks = record_marks_peek(value, size);
    if (!marks) return std::nullopt;
    std::optional<Element> tbs = element(cert->content, cert->end);
    if (!tbs || tbs->tag != 0x30) return std::nullopt;
    const unsigned char* p = tbs->content;
    std::optional<Element> e = element(p, tbs->end);
    // The [0] version element is optional; when it is absent, e already holds the serial.
    if (e && e->tag == 0xa0) e = element(p = e->end, tbs->end);  // the version
    // serial, signature algorithm, issuer, then the validity.
    for (unsigned char tag : {0x02, 0x30, 0x30}) {
        // Each element must be present with the expected tag; the loop leaves e on the element
        // that follows the issuer.
        if (!e || e->tag != tag) return std::nullopt;
        e = element(p = e->end, tbs->end);
    }
    if (!e || e->tag != 0x30) return std::nullopt;
    RecordPeek peek;
    std::optional<Element> not_before = element(e->content, e->end);
    std::optional<Element> not_after = not_before ? element(not_before->end, e->end) : std::nullopt;
    if (!not_before || !not_after) return std::nullopt;
    // notBefore and notAfter are the first two elements inside validity. An unreadable time still
    // yields a peek, with that field left empty.
    peek.not_before = time_of(*not_before);
    peek.not_after = time_of(*not_after);
    uint64_t hash = 0;
    // A failure of subject_hash_from_der leaves the hash empty instead of failing the peek.
    if (subject_hash_from_der(value, size, &hash)) peek.subject_hash = hash;
    peek.marks = *marks;
    return peek;
}
