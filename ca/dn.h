// Distinguished names: the one-line text form "/KEY=value/KEY=value...", the seven
// name fields of the wizards, and printing and comparing X.509 names.
//
// The one-line form uses the short name "Email" for emailAddress, both when parsing
// and when printing; every other key is the crypto library's own short name.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "store/ossl.h"

// The seven name fields in their fixed order; the member names are also the keys
// under which the CA keeps their defaults.
struct DnFields {
    std::string country;       // C
    std::string state;         // ST
    std::string locality;      // L
    std::string organization;  // O
    std::string unit;          // OU
    std::string common;        // CN
    std::string mail;          // Email
};

// String-table id of the message shown when the country field is refused.
inline constexpr int kDnCountryMessageId = 4202;
// "Country code must confirm to ISO 3166 standard.\r\nCountry codes consist of two
// capital letters."
extern const char* const kDnCountryMessage;

struct DnComposeResult {
    bool ok = false;
    std::string subject;  // the one-line text when ok, empty otherwise
    int message_id = 0;   // kDnCountryMessageId when refused
};

// Composes the one-line text from the fields, taken as typed (no trimming, no
// escaping). Refuses (ok false, message_id 4202) unless `country` is exactly two
// characters long; only the length is tested. Empty fields are left out.
DnComposeResult dn_compose(const DnFields& fields);

// Parses a one-line text into a new name owned by the caller; every component becomes
// its own set, in text order. Returns null (and reports nothing) when the text is not
// a valid name: null or empty text, a component not starting with '/', a component
// without '=', an unknown or long key name, an empty value.
ossl::X509NamePtr dn_parse(const char* text);

// Appends one "KEY=value" component to `name` as a new set, choosing the string type
// from the value. Returns false and leaves `name` unchanged on any failure.
bool dn_add_entry(X509_NAME* name, std::string_view component);

// Adjusts the proposed ASN.1 string type `*type` for the attribute `nid`. Returns false
// when the combination is refused (unstructuredName with T61String); `*type` is then
// left as it was.
bool dn_fix_type(int nid, int* type);

// Overwrites the fields whose attribute occurs in `name` with the entry's value; the
// last entry of a kind wins, other fields keep their text, unknown kinds are skipped.
// 8-bit string types give their bytes as they are, BMP/Universal/UTF-8 strings their
// UTF-8 text.
void dn_split_subject(const X509_NAME* name, DnFields* fields);

// The one-line form of `name`: per entry "/", the short name ("Email" for
// emailAddress, the dotted number for an unknown attribute), "=", the value with every
// byte outside ' '..'~' written as \xHH and all other bytes as they are ('/' and '+'
// are not escaped). An empty or null name gives "".
std::string dn_oneline(const X509_NAME* name);

// True when both names have the same number of entries and, entry by entry, the same
// attribute, the same value bytes and the same set number. The ASN.1 string type and
// letter case are not folded: "CN=Anna" differs from "CN=anna". Null equals only null.
bool dn_equal(const X509_NAME* a, const X509_NAME* b);

// Returns `text` with every line end (CR, LF, CR LF or LF CR) turned into CR LF. Text
// after the last line end is kept as it is; no line end is added.
std::string text_to_crlf(std::string_view text);
