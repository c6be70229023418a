/*
 * Converts between the program's one-line names, such as "/C=EE/O=Demo Firm/CN=x", and the
 * library's X509_NAME, and checks name values before they are used. A value is judged by
 * dn_value_fault; dn_value_problem turns the fault into a message, and dn_fields_problem and
 * dn_text_problem apply that check to every field or every component. dn_compose builds a subject
 * from DnFields, and dn_parse splits such text into entries through dn_add_entry. dn_split_subject
 * and dn_oneline go the other way, from an X509_NAME back to fields or text, with "Email" standing
 * for emailAddress in both directions. printable_text escapes bytes a terminal could act on, and
 * utf8_unescaped undoes only those escapes that printable_text would not write again.
 */
#include "x509/dn.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <climits>
#include <cstring>
#include <memory>
#include <utility>

namespace {

using NameEntryPtr = std::unique_ptr<X509_NAME_ENTRY, ossl::Deleter<X509_NAME_ENTRY_free>>;

// Our one-line form names emailAddress "Email"; the library's table calls it
// "emailAddress", which in our table is the long name and so is not a key.
constexpr const char* kEmailShortName = "Email";

// Every key other than the two email names goes through the library's short-name table, so "CN"
// gives NID_commonName, while a long name such as "commonName" or an unknown key gives NID_undef,
// which dn_add_entry refuses.
int key_to_nid(const std::string& key) {
    if (key == kEmailShortName) return NID_pkcs9_emailAddress;
    if (key == OBJ_nid2sn(NID_pkcs9_emailAddress)) return NID_undef;
    return OBJ_sn2nid(key.c_str());
}

// The reverse of key_to_nid for printing: emailAddress comes out as "Email", any other known
// attribute as its short name, and an unknown one as its dotted number.
std::string short_name(const ASN1_OBJECT* object) {
    int nid = OBJ_obj2nid(object);
    if (nid == NID_pkcs9_emailAddress) return kEmailShortName;
    if (nid != NID_undef) {
        if (const char* sn = OBJ_nid2sn(nid)) return sn;
    }
    // Unknown attribute: its dotted number.
    char small[128];
    // OBJ_obj2txt returns the full length even when it had to cut the text, so a result at or
    // above the buffer size means the text did not fit. For example, a result of 140 leads to a
    // second call with 141 bytes, which leaves room for the terminator; resize then drops that
    // terminator.
    int n = OBJ_obj2txt(small, sizeof small, object, 1);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    n = OBJ_obj2txt(big.data(), static_cast<int>(big.size()), object, 1);
    big.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return big;
}

// Bytes outside printable ASCII become \xHH, as the library's one-line printer writes
// them. Unlike that printer we leave '/' and '+' plain: our names never hold '/', and
// a '+' must print as typed so the text reads back into the same name.
void append_escaped_value(std::string* out, const ASN1_STRING* value) {
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char* q = ASN1_STRING_get0_data(value);
    const int len = ASN1_STRING_length(value);
    for (int j = 0; j < len; ++j) {
        const unsigned char c = q[j];
        if (c < ' ' || c > '~') {
            out->push_back('\\');
            out->push_back('x');
            out->push_back(hex[(c >> 4) & 0x0f]);
            out->push_back(hex[c & 0x0f]);
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
}

// Text of one entry's value for a name field.
bool value_text(const ASN1_STRING* value, std::string* out) {
    // BMP and Universal strings hold two or four bytes per character, so they are converted to
    // UTF-8, and the buffer the library allocates is freed after the copy. Any other type is taken
    // as its raw bytes with no conversion.
    const int type = ASN1_STRING_type(value);
    if (type == V_ASN1_BMPSTRING || type == V_ASN1_UNIVERSALSTRING) {
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, value);
        if (n < 0) return false;
        out->assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
        OPENSSL_free(utf8);
        return true;
    }
    out->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                static_cast<size_t>(ASN1_STRING_length(value)));
    return true;
}

// Returns null for an attribute without a DnFields member, so dn_split_subject passes over entries
// such as a serial number.
std::string* field_of(DnFields* fields, int nid) {
    static constexpr std::pair<int, std::string DnFields::*> kFields[] = {
        {NID_commonName, &DnFields::common},
        {NID_countryName, &DnFields::country},
        {NID_localityName, &DnFields::locality},
        {NID_stateOrProvinceName, &DnFields::state},
        {NID_organizationName, &DnFields::organization},
        {NID_organizationalUnitName, &DnFields::unit},
        {NID_pkcs9_emailAddress, &DnFields::mail},
    };
    for (const auto& [field_nid, member] : kFields) {
        if (field_nid == nid) return &(fields->*member);
    }
    return nullptr;
}

// Counts every byte that is not a continuation byte (10xxxxxx), so C3 96 counts as one character.
// It does not check that the text is well-formed.
size_t utf8_length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xc0) != 0x80) ++n;
    }
    return n;
}

}  // namespace

namespace {

struct FieldLabel {
    const char* label;
    const char* key;
    std::string DnFields::*member;
};

// The order here is the order in which dn_fields_problem checks the fields, so the first field
// with a fault is the one reported. The key column lets dn_text_problem show a label in place of a
// raw key.
constexpr FieldLabel kFieldLabels[] = {
    {"country (C)", "C", &DnFields::country},
    {"state (ST)", "ST", &DnFields::state},
    {"locality (L)", "L", &DnFields::locality},
    {"organization (O)", "O", &DnFields::organization},
    {"unit (OU)", "OU", &DnFields::unit},
    {"common name (CN)", "CN", &DnFields::common},
    {"e-mail address (Email)", "Email", &DnFields::mail},
};

// For example, line("unit (OU)", "holds a zero byte") gives "the unit (OU) holds a zero byte\n".
std::string line(std::string_view label, const char* what) {
    return "the " + std::string(label) + " " + what + "\n";
}

// Length of a UTF-8 sequence starting with lead, or 0 when lead cannot start one.
size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong two-byte forms. Lead bytes F5
    // and above are left out because they would go past U+10FFFF. Continuation bytes 80 to BF give
    // 0.
    if (lead >= 0xc2 && lead <= 0xdf) return 2;
    if (lead >= 0xe0 && lead <= 0xef) return 3;
    if (lead >= 0xf0 && lead <= 0xf4) return 4;
    return 0;
}

// Length of the well-formed UTF-8 character at text[i], or 0 when the bytes there are
// none: a cut or broken sequence, an overlong or out-of-range form, a UTF-16 surrogate
// (U+D800 to U+DFFF).
size_t utf8_character_at(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const size_t n = utf8_sequence_length(byte(0));
    // A sequence whose lead byte asks for more bytes than remain, cut off at the end of the text,
    // is rejected here before any of its bytes are read.
    if (n == 0 || i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((byte(k) & 0xc0) != 0x80) return 0;
    // E0 followed by a byte below A0 would encode a value below U+0800 (overlong), and ED followed
    // by A0 or above would encode a surrogate.
    if (n == 3 && ((byte(0) == 0xe0 && byte(1) < 0xa0) || (byte(0) == 0xed && byte(1) >= 0xa0)))
        return 0;
    // F0 followed by a byte below 90 is overlong (below U+10000), and F4 followed by a byte above
    // 8F lies past U+10FFFF.
    if (n == 4 && ((byte(0) == 0xf0 && byte(1) < 0x90) || (byte(0) == 0xf4 && byte(1) > 0x8f)))
        return 0;
    return n;
}

bool is_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_character_at(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to
// U+2069): a terminal that obeys them shows the rest of a line reversed or reordered,
// so a name could show as another one.
bool is_bidi_control(std::string_view three) {
    // Reads three bytes without checking the length; printable_text calls it only on a well-formed
    // three-byte character. E2 80 AA..AE is U+202A..U+202E, and E2 81 A6..A9 is U+2066..U+2069.
    const auto b1 = static_cast<unsigned char>(three[1]);
    const auto b2 = static_cast<unsigned char>(three[2]);
    return static_cast<unsigned char>(three[0]) == 0xe2 &&
           ((b1 == 0x80 && b2 >= 0xaa && b2 <= 0xae) || (b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9));
}

}  // namespace

DnValueFault dn_value_fault(std::string_view value) {
    // The first fault found wins, in this order. A zero byte is tested before the
    // control-character loop so that it gets its own fault, even though 0 is below 0x20.
    if (value.find('/') != std::string_view::npos) return DnValueFault::kSlash;
    if (value.find('\0') != std::string_view::npos) return DnValueFault::kZeroByte;
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return DnValueFault::kControl;
    // Readers take a name's bytes for UTF-8; other bytes would be stored as they came.
    if (!is_utf8(value)) return DnValueFault::kNotUtf8;
    // The length is tested only once the value is known to be UTF-8, and it is counted in
    // characters, so a value of multi-byte letters may be longer than the limit in bytes.
    if (utf8_length(std::string(value)) > kDnMaxValueLength) return DnValueFault::kTooLong;
    return DnValueFault::kNone;
}

std::optional<std::string> dn_value_problem(std::string_view label, std::string_view value) {
    switch (dn_value_fault(value)) {
        case DnValueFault::kNone:
            return std::nullopt;
        case DnValueFault::kSlash:
            return line(label, "holds a \"/\", which would start another component of the name");
        case DnValueFault::kZeroByte:
            return line(label, "holds a zero byte");
        case DnValueFault::kControl:
            return line(label, "holds a control character");
        case DnValueFault::kNotUtf8:
            return line(label, "is not valid UTF-8");
        case DnValueFault::kTooLong:
            return line(label, "is longer than 254 characters");
    }
    return std::nullopt;
}

std::optional<std::string> dn_fields_problem(const DnFields& fields) {
    for (const FieldLabel& f : kFieldLabels)
        if (auto problem = dn_value_problem(f.label, fields.*(f.member))) return problem;
    return std::nullopt;
}

std::optional<std::string> dn_text_problem(std::string_view subject) {
    size_t components = 0;
    // Empty text, or text that does not begin with '/', yields no components and so no problem.
    size_t pos = subject.empty() || subject[0] != '/' ? std::string_view::npos : 0;
    while (pos != std::string_view::npos) {
        // For example, "/C=EE//CN=x" splits into "C=EE", "" and "CN=x". A component without '=' is
        // counted toward the limit but its value is not checked.
        const size_t next = subject.find('/', pos + 1);
        std::string_view component = subject.substr(
            pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
        // The count is checked before the component's own value, so a name with too many
        // components reports that even when a later value also has a fault.
        if (++components > kDnMaxComponents)
            return "the name has more than " + std::to_string(kDnMaxComponents) + " components\n";
        const size_t eq = component.find('=');
        if (eq != std::string_view::npos) {
            // A known key such as "OU" is shown in the message by its label "unit (OU)". An
            // unknown key, such as "DC", is shown as written.
            std::string key(component.substr(0, eq));
            std::string label = key;
            for (const FieldLabel& f : kFieldLabels)
                if (key == f.key) label = f.label;
            if (auto problem = dn_value_problem(label, component.substr(eq + 1))) return problem;
        }
        pos = next;
    }
    return std::nullopt;
}

std::string printable_text(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Writes one byte as \xHH with upper-case digits, so 0xE2 becomes "\xE2".
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0x0f];
    };
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t n = utf8_character_at(text, i);
        // The C1 controls (U+0080 to U+009F) too: a terminal may obey them.
        const bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        // A malformed byte is escaped on its own and scanning resumes at the next byte, so a stray
        // FF followed by "A" gives "\xFFA". A backslash becomes "\x5C", so every backslash in the
        // output starts an escape written here.
        if (n == 0 || c1 || (n == 1 && (c < 0x20 || c == 0x7f || c == '\\'))) {
            escape(c);
            ++i;
            continue;
        }
        // Every byte of a bidirectional control is escaped, so U+202E becomes "\xE2\x80\xAE".
        if (n == 3 && is_bidi_control(text.substr(i, 3))) {
            for (size_t k = 0; k < n; ++k) escape(static_cast<unsigned char>(text[i + k]));
            i += n;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The byte of the escape \xHH at text[i], or -1 when there is none there.
int escaped_byte_at(std::string_view text, size_t i) {
    // Needs all four characters, so a "\x4" at the end of the text is left as plain text.
    if (i + 4 > text.size() || text[i] != '\\' || text[i + 1] != 'x') return -1;
    const int high = hex_digit(text[i + 2]), low = hex_digit(text[i + 3]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace

std::string utf8_unescaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (escaped_byte_at(text, i) < 0) {
            out += text[i++];
            continue;
        }
        // The run of escapes from here, as bytes.
        std::string bytes;
        size_t end = i;
        // Gathers the whole run of adjacent escapes first, because one multi-byte character may be
        // spread over several of them.
        for (int b; (b = escaped_byte_at(text, end)) >= 0; end += 4) bytes += static_cast<char>(b);
        // Its characters as printable_text shows them; what it escapes again is
        // written as it was.
        for (size_t k = 0; k < bytes.size();) {
            const size_t n = utf8_character_at(bytes, k);
            // A character is decoded only when it is multi-byte and printable_text would print it
            // unchanged. So "\xC3\xB6" becomes ö, but "\x41", "\x5C", a lone "\xFF" and a
            // bidirectional control stay escaped.
            const bool shown = n > 1 && printable_text(std::string_view(bytes).substr(k, n)) ==
                                            std::string_view(bytes).substr(k, n);
            if (shown)
                out.append(bytes, k, n);
            else
                out.append(text.substr(i + 4 * k, 4 * (n > 1 ? n : 1)));
            k += n > 1 ? n : 1;
        }
        i = end;
    }
    return out;
}

DnComposeResult dn_compose(const DnFields& fields) {
    DnComposeResult result;
    // Counted in characters, so a two-letter code typed with non-ASCII letters passes
    // as it did with single-byte text.
    if (utf8_length(fields.country) != 2) {
        result.message_id = kDnCountryMessageId;
        return result;
    }
    if (auto problem = dn_fields_problem(fields)) {
        result.problem = *problem;
        return result;
    }
    // The fixed order is C, ST, L, O, OU, CN, Email, and empty fields are left out. For example,
    // country "EE" with only common name "x" gives "/C=EE/CN=x".
    const std::pair<const char*, const std::string*> parts[] = {
        {"/C=", &fields.country},      {"/ST=", &fields.state}, {"/L=", &fields.locality},
        {"/O=", &fields.organization}, {"/OU=", &fields.unit},  {"/CN=", &fields.common},
        {"/Email=", &fields.mail},
    };
    for (const auto& [prefix, value] : parts) {
        if (value->empty()) continue;
        result.subject += prefix;
        result.subject += *value;
    }
    result.ok = true;
    return result;
}

// Email is always IA5String, and CN or challengePassword given as IA5String become T61String.
// unstructuredName becomes IA5String, but a value that was typed as T61String is refused. Any
// other attribute keeps the type it was given.
bool dn_fix_type(int nid, int* type) {
    if (!type) return false;
    if (nid == NID_pkcs9_emailAddress) {
        *type = V_ASN1_IA5STRING;
    } else if (nid == NID_commonName && *type == V_ASN1_IA5STRING) {
        *type = V_ASN1_T61STRING;
    } else if (nid == NID_pkcs9_challengePassword && *type == V_ASN1_IA5STRING) {
        *type = V_ASN1_T61STRING;
    } else if (nid == NID_pkcs9_unstructuredName) {
        if (*type == V_ASN1_T61STRING) return false;
        *type = V_ASN1_IA5STRING;
    }
    return true;
}

bool dn_add_entry(X509_NAME* name, std::string_view component) {
    if (!name) return false;
    // Texts travel as C strings elsewhere; a zero byte would silently cut them.
    if (component.find('\0') != std::string_view::npos) return false;
    const size_t eq = component.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string key(component.substr(0, eq));
    const std::string_view value = component.substr(eq + 1);

    const int nid = key_to_nid(key);
    if (nid == NID_undef) return false;
    // A few table entries have no identifier and cannot be encoded in a name.
    const ASN1_OBJECT* object = OBJ_nid2obj(nid);
    // The key resolved to a table entry, but an entry that has no encodable identifier still
    // cannot be placed in a name.
    if (!object || OBJ_length(object) == 0) return false;

    // An empty value is refused, so "/CN=" fails to parse.
    if (value.empty() || value.size() > INT_MAX) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    const int len = static_cast<int>(value.size());
    // The library chooses the string type from the bytes, and dn_fix_type may then change or
    // refuse that choice.
    int type = ASN1_PRINTABLE_type(bytes, len);
    if (!dn_fix_type(nid, &type)) return false;

    NameEntryPtr entry(X509_NAME_ENTRY_create_by_NID(nullptr, nid, type, bytes, len));
    if (!entry) return false;
    // Appended as a new set at the end; the name keeps its own copy.
    return X509_NAME_add_entry(name, entry.get(), -1, 0) == 1;
}

// The whole text must be accepted: it has to start with '/', and every component must pass
// dn_add_entry. So "/C=EE/" fails on its empty last component, and on any failure the partly built
// name is freed by its owning pointer and null is returned.
ossl::X509NamePtr dn_parse(const char* text) {
    if (!text) return nullptr;
    ossl::X509NamePtr name(X509_NAME_new());
    if (!name) return nullptr;
    const std::string_view all(text);
    size_t pos = 0;
    for (;;) {
        if (pos >= all.size() || all[pos] != '/') return nullptr;
        ++pos;
        const size_t next = all.find('/', pos);
        const std::string_view component =
            all.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        if (!dn_add_entry(name.get(), component)) return nullptr;
        if (next == std::string_view::npos) break;
        pos = next;
    }
    return name;
}

// Only the seven known fields are written, and only when their value converts. A later entry of
// the same attribute overwrites an earlier one, so with two OU entries the last one wins, and
// fields with no entry keep whatever they held.
void dn_split_subject(const X509_NAME* name, DnFields* fields) {
    if (!name || !fields) return;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        std::string* field = field_of(fields, OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
        if (!field) continue;
        std::string text;
        if (value_text(X509_NAME_ENTRY_get_data(entry), &text)) *field = std::move(text);
    }
}

// Each entry becomes its own "/key=value" component, so entries that share one set are not joined
// with '+'.
std::string dn_oneline(const X509_NAME* name) {
    std::string out;
    if (!name) return out;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        out.push_back('/');
        out += short_name(X509_NAME_ENTRY_get_object(entry));
        out.push_back('=');
        append_escaped_value(&out, X509_NAME_ENTRY_get_data(entry));
    }
    return out;
}

// Two nulls compare equal, and one null compares unequal to any name. Entries are compared in
// order by set index, object and raw bytes, but not by string type, so the same bytes stored as
// PrintableString and as UTF8String count as equal.
bool dn_equal(const X509_NAME* a, const X509_NAME* b) {
    if (!a || !b) return a == b;
    const int count = X509_NAME_entry_count(a);
    if (count != X509_NAME_entry_count(b)) return false;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* ea = X509_NAME_get_entry(a, i);
        const X509_NAME_ENTRY* eb = X509_NAME_get_entry(b, i);
        if (X509_NAME_ENTRY_set(ea) != X509_NAME_ENTRY_set(eb)) return false;
        if (OBJ_cmp(X509_NAME_ENTRY_get_object(ea), X509_NAME_ENTRY_get_object(eb)) != 0) {
            return false;
        }
        const ASN1_STRING* va = X509_NAME_ENTRY_get_data(ea);
        const ASN1_STRING* vb = X509_NAME_ENTRY_get_data(eb);
        const int len = ASN1_STRING_length(va);
        if (len != ASN1_STRING_length(vb)) return false;
        if (len > 0 &&
            std::memcmp(ASN1_STRING_get0_data(va), ASN1_STRING_get0_data(vb), len) != 0) {
            return false;
        }
    }
    return true;
}

// Every CR, LF, CR LF or LF CR becomes CR LF. So "a\r\nb" stays as it is, while "a\n\nb" gives
// "a\r\n\r\nb", because two equal characters are two line ends.
std::string text_to_crlf(std::string_view text) {
    std::string out;
    // The reserve assumes about one line end for every 16 characters; the string grows on its own
    // if that is too little.
    out.reserve(text.size() + text.size() / 16);
    size_t pos = 0;
    for (;;) {
        const size_t brk = text.find_first_of("\r\n", pos);
        if (brk == std::string_view::npos) break;
        out.append(text.substr(pos, brk - pos));
        out += "\r\n";
        pos = brk + 1;
        // A CR LF or LF CR pair is one line end.
        if (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n') &&
            text[pos] != text[brk]) {
            ++pos;
        }
    }
    // The text after the last line end is kept, and no line end is added after it.
    out.append(text.substr(pos));
    return out;
}
