#include "ca/subject_index.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>

namespace {

// Where a key goes: appended to a string, or folded into its hash. Both see the same
// numbers and byte runs in the same order, so equal keys always hash alike.
struct KeyText {
    std::string& out;
    void number(uint32_t v) {
        const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8),
                               static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
        out.append(bytes, 4);
    }
    void bytes(const unsigned char* data, size_t size) {
        if (size) out.append(reinterpret_cast<const char*>(data), size);
    }
};

// Eight bytes at a time through a multiply-and-shift mixer: quick, and spread well
// enough for an index whose every hit is confirmed anyway.
struct KeyHash {
    uint64_t value = 0x9e3779b97f4a7c15ULL;
    void word(uint64_t w) {
        uint64_t x = value ^ w;
        x ^= x >> 32;
        x *= 0xd6e8feb86659fd93ULL;
        x ^= x >> 32;
        value = x * 0x9e3779b97f4a7c15ULL;
    }
    void number(uint32_t v) { word(v); }
    void bytes(const unsigned char* data, size_t size) {
        for (; size >= 8; data += 8, size -= 8) {
            uint64_t w;
            std::memcpy(&w, data, 8);
            word(w);
        }
        uint64_t w = 0;
        if (size) std::memcpy(&w, data, size);
        word(w ^ uint64_t{size} << 59);
    }
};

// One entry of a key: set number, then the object identifier and the value, each
// with its length.
template <class Sink>
void put_entry(Sink& sink, uint32_t set, const unsigned char* object, size_t object_size,
               const unsigned char* value, size_t value_size) {
    sink.number(set);
    sink.number(static_cast<uint32_t>(object_size));
    sink.bytes(object, object_size);
    sink.number(static_cast<uint32_t>(value_size));
    sink.bytes(value, value_size);
}

template <class Sink>
void name_entries(const X509_NAME* name, Sink& sink) {
    if (!name) return;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        const int object_size = OBJ_length(object);
        const int value_size = ASN1_STRING_length(value);
        put_entry(sink, static_cast<uint32_t>(X509_NAME_ENTRY_set(entry)), OBJ_get0_data(object),
                  object_size > 0 ? size_t(object_size) : 0, ASN1_STRING_get0_data(value),
                  value_size > 0 ? size_t(value_size) : 0);
    }
}

// One DER element: tag byte, content.
struct Element {
    unsigned char tag = 0;
    const unsigned char* content = nullptr;
    size_t size = 0;
};

// Reads the element at p and moves p past it. Only single-byte tags and definite
// lengths of at most four length bytes are read; anything else is left to the
// library's decoder.
// Runs once for every element of every record a search reads, so it is kept inline.
[[gnu::always_inline]] inline bool read_element(const unsigned char*& p, const unsigned char* end,
                                                Element& out) {
    if (end - p < 2) return false;
    const unsigned char tag = *p++;
    if ((tag & 0x1f) == 0x1f) return false;  // tag number in further bytes
    size_t size = *p++;
    if (size & 0x80) {
        const size_t count = size & 0x7f;
        if (count == 0 || count > 4 || static_cast<size_t>(end - p) < count) return false;
        size = 0;
        for (size_t i = 0; i < count; ++i) size = size << 8 | *p++;
    }
    if (size > static_cast<size_t>(end - p)) return false;
    out.tag = tag;
    out.content = p;
    out.size = size;
    p += size;
    return true;
}

[[gnu::always_inline]] inline bool read_expected(const unsigned char*& p, const unsigned char* end,
                                                 unsigned char tag, Element& out) {
    return read_element(p, end, out) && out.tag == tag;
}

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kObject = 0x06;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kVersion = 0xa0;

// Value types whose decoded bytes are the content bytes as they stand: the
// primitive universal string types that a name entry accepts. Anything else (a
// bit string, a sequence, a constructed string, a type the decoder refuses) goes
// the long way through the decoder.
bool plain_string_tag(unsigned char tag) {
    switch (tag) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_T61STRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_UNIVERSALSTRING:
        case V_ASN1_BMPSTRING:
            return true;
        default:
            return false;
    }
}

// Name ::= SEQUENCE OF SET OF SEQUENCE { type OBJECT IDENTIFIER, value ANY }
template <class Sink>
bool name_key(const Element& name, Sink& sink) {
    const unsigned char* p = name.content;
    const unsigned char* end = p + name.size;
    uint32_t set = 0;
    while (p < end) {
        Element rdn;
        if (!read_expected(p, end, kSet, rdn) || rdn.size == 0) return false;
        const unsigned char* q = rdn.content;
        const unsigned char* rdn_end = q + rdn.size;
        while (q < rdn_end) {
            Element entry, type, value;
            if (!read_expected(q, rdn_end, kSequence, entry)) return false;
            const unsigned char* r = entry.content;
            const unsigned char* entry_end = r + entry.size;
            if (!read_expected(r, entry_end, kObject, type) || type.size == 0) return false;
            if (!read_element(r, entry_end, value) || r != entry_end) return false;
            if (!plain_string_tag(value.tag)) return false;
            put_entry(sink, set, type.content, type.size, value.content, value.size);
        }
        ++set;
    }
    return true;
}

// The subject element of a certificate's DER.
bool find_subject(const unsigned char* der, size_t size, Element& subject) {
    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature }
    // TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber, signature,
    //                               issuer, validity, subject, ... }
    const unsigned char* p = der;
    const unsigned char* end = der + size;
    Element cert, tbs, e;
    if (!read_expected(p, end, kSequence, cert)) return false;
    p = cert.content;
    end = cert.content + cert.size;
    if (!read_expected(p, end, kSequence, tbs)) return false;
    p = tbs.content;
    end = tbs.content + tbs.size;
    if (!read_element(p, end, e)) return false;
    if (e.tag == kVersion && !read_element(p, end, e)) return false;
    if (e.tag != kInteger) return false;
    for (int i = 0; i < 3; ++i) {  // signature, issuer, validity
        if (!read_expected(p, end, kSequence, e)) return false;
    }
    return read_expected(p, end, kSequence, subject);
}

}  // namespace

std::string subject_key(const X509_NAME* name) {
    std::string out;
    KeyText sink{out};
    name_entries(name, sink);
    return out;
}

uint64_t subject_hash(const X509_NAME* name) {
    KeyHash sink;
    name_entries(name, sink);
    return sink.value;
}

bool subject_hash_from_der(const unsigned char* der, size_t size, uint64_t* hash) {
    Element subject;
    KeyHash sink;
    if (!find_subject(der, size, subject) || !name_key(subject, sink)) return false;
    *hash = sink.value;
    return true;
}

bool walk_order_less(int32_t a, int32_t b) {
    const auto ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
    return __builtin_bswap32(ua) < __builtin_bswap32(ub);
}

void SubjectIndex::add(uint64_t hash, int32_t serial) {
    entries_.emplace_back(hash, serial);
}

std::vector<int32_t> SubjectIndex::candidates(uint64_t hash) {
    // A few additions since the last sort are searched one by one; more are merged in.
    constexpr size_t kUnsortedLimit = 64;
    if (entries_.size() - sorted_ > kUnsortedLimit) {
        auto middle = entries_.begin() + static_cast<std::ptrdiff_t>(sorted_);
        std::sort(middle, entries_.end());
        std::inplace_merge(entries_.begin(), middle, entries_.end());
        sorted_ = entries_.size();
    }
    std::vector<int32_t> out;
    auto sorted_end = entries_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    auto it = std::lower_bound(entries_.begin(), sorted_end, std::make_pair(hash, INT32_MIN));
    for (; it != sorted_end && it->first == hash; ++it) out.push_back(it->second);
    for (auto tail = sorted_end; tail != entries_.end(); ++tail)
        if (tail->first == hash) out.push_back(tail->second);
    std::sort(out.begin(), out.end(), walk_order_less);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}
