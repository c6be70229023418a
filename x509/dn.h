// Distinguished names: the one-line text form "/KEY=value/KEY=value...", the seven
// name fields of the wizards, and printing and comparing X.509 names.
//
// The one-line form uses the short name "Email" for emailAddress, both when parsing
// and when printing; every other key is the crypto library's own short name.
#pragma once

#include <openssl/x509.h>

#include <optional>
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

// String-table id of the message shown when the country field is refused (its text is
// in the message catalogue, forms/messages.h).
inline constexpr int kDnCountryMessageId = 4202;

struct DnComposeResult {
    bool ok = false;
    std::string subject;  // the one-line text when ok, empty otherwise
    int message_id = 0;   // kDnCountryMessageId when the country is refused
    std::string problem;  // otherwise the line of a refused component (dn_fields_problem)
};

// Composes the one-line text from the fields, taken as typed (no trimming, no
// escaping). Refuses (ok false, message_id 4202) unless `country` is exactly two
// characters long; only the length is tested. Then refuses (message_id 0, problem
// set) a field the one-line form cannot carry unchanged (dn_fields_problem). Empty
// fields are left out. A composed text parses back into exactly the fields given.
DnComposeResult dn_compose(const DnFields& fields);

// The most characters a component's value may hold: what the typed fields hold.
inline constexpr size_t kDnMaxValueLength = 254;
// The most components a one-line name may hold.
inline constexpr size_t kDnMaxComponents = 32;

// Why the one-line form cannot carry value unchanged as the component named label,
// as a line ending in a line feed ("the common name (CN) holds a \"/\" ..."): a '/'
// (it would start a component of the sender's choosing), a zero byte (texts end
// there), a control character (below 0x20, or 0x7f), bytes that are not valid UTF-8,
// more than kDnMaxValueLength characters. None when it can.
std::optional<std::string> dn_value_problem(std::string_view label, std::string_view value);

// What dn_value_problem finds wrong with a value, for callers that word it themselves.
enum class DnValueFault { kNone, kSlash, kZeroByte, kControl, kNotUtf8, kTooLong };
DnValueFault dn_value_fault(std::string_view value);

// The first of the seven fields that dn_value_problem refuses, named by its label
// ("country (C)" ... "e-mail address (Email)"); none when all can be carried.
std::optional<std::string> dn_fields_problem(const DnFields& fields);

// The same for a whole one-line text (--subject, a CA's name): each component's value,
// and at most kDnMaxComponents components. Texts that dn_parse refuses for their form
// are left to it.
std::optional<std::string> dn_text_problem(std::string_view subject);

// text made safe to show on a terminal or in a message line: control characters
// (C0, DEL and C1), the bidirectional controls (U+202A to U+202E, U+2066 to U+2069;
// each of their bytes), bytes that are not UTF-8 and the backslash are written as
// \xHH; other characters, non-ASCII letters included, stay as they are.
std::string printable_text(std::string_view text);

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

// A text that writes bytes as \xHH (the one-line form, a certificate's printed text)
// as a person reads it: each run of escapes that spells well-formed UTF-8 characters
// becomes those characters, except the controls that printable_text escapes. Every
// other escape stays as written; the rest of the text is unchanged. For showing
// only: the one-line form itself, which names are compared and recorded by, keeps
// its escapes.
std::string utf8_unescaped(std::string_view text);

// True when both names have the same number of entries and, entry by entry, the same
// attribute, the same value bytes and the same set number. The ASN.1 string type and
// letter case are not folded: "CN=Anna" differs from "CN=anna". Null equals only null.
bool dn_equal(const X509_NAME* a, const X509_NAME* b);

// Returns `text` with every line end (CR, LF, CR LF or LF CR) turned into CR LF. Text
// after the last line end is kept as it is; no line end is added.
std::string text_to_crlf(std::string_view text);
