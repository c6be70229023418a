#include "store/conf.h"

#include <openssl/err.h>

#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// The table

Configuration::Section* Configuration::find_section(std::string_view name) {
    auto it = section_index_.find(std::string(name));
    return it == section_index_.end() ? nullptr : &*it->second;
}

const Configuration::Section* Configuration::find_section(std::string_view name) const {
    auto it = section_index_.find(std::string(name));
    return it == section_index_.end() ? nullptr : &*it->second;
}

Configuration::Section& Configuration::add_section(std::string_view name) {
    if (Section* s = find_section(name)) return *s;
    sections_.push_back(Section{std::string(name), {}, {}});
    auto it = std::prev(sections_.end());
    section_index_.emplace(it->name, it);
    return *it;
}

void Configuration::remove_section(std::string_view name) {
    auto it = section_index_.find(std::string(name));
    if (it == section_index_.end()) return;
    auto sit = it->second;
    section_index_.erase(it);
    sections_.erase(sit);
}

namespace {

void put_entry(Configuration::Section& s, std::string name, std::string value) {
    // A replaced value moves to the end of its section.
    if (auto it = s.index.find(name); it != s.index.end()) {
        s.entries.erase(it->second);
        s.index.erase(it);
    }
    s.entries.push_back(ConfEntry{std::move(name), std::move(value)});
    auto last = std::prev(s.entries.end());
    s.index.emplace(last->name, last);
}

// ---------------------------------------------------------------------------
// Character classes of the reader; a byte's class is that of its low seven bits.

enum : unsigned {
    C_WS = 1,
    C_COMMENT = 2,
    C_ESC = 4,
    C_QUOTE = 8,
    C_NAME = 16,     // letters, digits, underscore and the fifteen punctuation marks
    C_VARNAME = 32,  // letters, digits, underscore
};

struct ClassTable {
    unsigned char t[128] = {};
    constexpr ClassTable() {
        t['\t'] = t['\n'] = t['\r'] = t[' '] = C_WS;
        t['#'] = C_COMMENT;
        t['\\'] = C_ESC;
        t['"'] = t['\''] = t['`'] = C_QUOTE;
        for (int c = 'a'; c <= 'z'; ++c) t[c] = C_NAME | C_VARNAME;
        for (int c = 'A'; c <= 'Z'; ++c) t[c] = C_NAME | C_VARNAME;
        for (int c = '0'; c <= '9'; ++c) t[c] = C_NAME | C_VARNAME;
        t['_'] = C_NAME | C_VARNAME;
        for (char c : {'!', '%', '&', '*', '+', ',', '-', '.', '/', ';', '?', '@', '^', '|', '~'})
            t[static_cast<unsigned char>(c)] = C_NAME;
    }
};
constexpr ClassTable kClasses;

inline bool is(unsigned char c, unsigned cls) {
    return kClasses.t[c & 0x7f] & cls;
}

// For the loops that pass over ordinary bytes in bulk: the bytes at which a scan of
// a line for comments must stop (NUL, '#', quotes, backslash, or a byte whose low
// seven bits are one of those), and the bytes at which a value's expansion must stop
// (NUL, '$', quotes and backslash, the same way).
struct StopTable {
    bool comment[256] = {};
    bool value[256] = {};
    constexpr StopTable() {
        for (int c = 0; c < 256; ++c) {
            unsigned cls = kClasses.t[c & 0x7f];
            comment[c] = c == 0 || (cls & (C_COMMENT | C_QUOTE | C_ESC));
            value[c] = c == 0 || c == '$' || (cls & (C_QUOTE | C_ESC));
        }
    }
};
constexpr StopTable kStops;

// The reader works on NUL-terminated buffers, as a text with a NUL byte ends there.
const char* eat_ws(const char* p) {
    while (*p && is(*p, C_WS)) ++p;
    return p;
}

const char* scan_esc(const char* p) {
    return p[1] ? p + 2 : p + 1;
}

const char* eat_name(const char* p) {
    for (;;) {
        if (is(*p, C_ESC) && *p) {
            p = scan_esc(p);
            continue;
        }
        if (!*p || !is(*p, C_NAME)) return p;
        ++p;
    }
}

void clear_comments(char* p) {
    while (*p) {
        while (!kStops.comment[static_cast<unsigned char>(*p)]) ++p;
        unsigned char c = *p;
        if (!c) return;
        if (is(c, C_COMMENT)) {
            *p = '\0';
            return;
        }
        if (is(c, C_QUOTE)) {
            char q = *p++;
            while (*p && *p != q) {
                if (is(*p, C_ESC)) {
                    ++p;
                    if (!*p) return;
                }
                ++p;
            }
            if (*p == q) ++p;
            continue;
        }
        if (is(c, C_ESC)) {
            p = const_cast<char*>(scan_esc(p));
            continue;
        }
        ++p;
    }
}

void raise_conf(int func, int reason, long line) {
    static const char* const names[] = {"CONF_load", "CONF_save", "PUT_STRING", "STR_COPY"};
    const char* fname = names[func - KCONF_F_CONF_LOAD];
    ERR_new();
    ERR_set_debug(__FILE__, __LINE__, fname);
    if (line > 0)
        ERR_set_error(KCONF_LIB, reason, "%s, line %ld", fname, line);
    else
        ERR_set_error(KCONF_LIB, reason, "%s", fname);
}

// What variable references may copy in during one read, in total. A few hundred
// bytes of "a=$a$a" lines would otherwise double a value until memory runs out;
// no real file comes near this (the writer never even produces a reference).
constexpr size_t kMaxSubstitutedBytes = size_t{16} << 20;

// Expands a value text: quotes, escapes and variable references. context is the
// section in which variables are looked up (none means "default"). budget is what
// references may still copy in; running out is reported as exhausted memory.
bool expand(const Configuration& conf, const char* context, const char* from, std::string& out,
            long line, size_t& budget) {
    out.clear();
    for (;;) {
        unsigned char c = *from;
        if (!c) break;
        if (is(c, C_QUOTE)) {
            char q = *from++;
            while (*from && *from != q) {
                if (is(*from, C_ESC)) {
                    ++from;
                    if (!*from) break;
                }
                out += *from++;
            }
            if (*from == q) ++from;
        } else if (is(c, C_ESC)) {
            ++from;
            char v = *from;
            if (!v) break;
            ++from;
            switch (v) {
                case 'r':
                    v = '\r';
                    break;
                case 'n':
                    v = '\n';
                    break;
                case 'b':
                    v = '\b';
                    break;
                case 't':
                    v = '\t';
                    break;
                default:
                    break;
            }
            out += v;
        } else if (c == '$') {
            const char* s = from + 1;
            char close = 0;
            if (*s == '{')
                close = '}';
            else if (*s == '(')
                close = ')';
            if (close) ++s;
            std::string section = context ? context : "";
            bool has_section = context != nullptr;
            const char* e = s;
            while (*e && is(*e, C_VARNAME)) ++e;
            std::string name(s, e);
            if (e[0] == ':' && e[1] == ':') {
                section = name;
                has_section = true;
                e += 2;
                const char* n = e;
                while (*e && is(*e, C_VARNAME)) ++e;
                name.assign(n, e);
            }
            if (close) {
                if (*e != close) {
                    raise_conf(KCONF_F_STR_COPY, KCONF_R_NO_CLOSE_BRACE, line);
                    return false;
                }
                ++e;
            }
            const char* v =
                CONF_value(&conf, has_section ? section.c_str() : nullptr, name.c_str());
            if (!v) {
                raise_conf(KCONF_F_STR_COPY, KCONF_R_VARIABLE_HAS_NO_VALUE, line);
                return false;
            }
            const size_t length = std::strlen(v);
            if (length > budget) {
                raise_conf(KCONF_F_STR_COPY, ERR_R_MALLOC_FAILURE, line);
                return false;
            }
            budget -= length;
            out += v;
            from = e;
        } else {
            // A run of bytes that stand for themselves, copied whole.
            const char* run = from + 1;
            while (!kStops.value[static_cast<unsigned char>(*run)]) ++run;
            out.append(from, static_cast<size_t>(run - from));
            from = run;
        }
    }
    return true;
}

// Processes one logical line (comments not yet cut). Returns false on a failure,
// which is already on the error queue.
bool load_line(Configuration& conf, std::string& current, std::string& buf, long line,
               size_t& budget) {
    clear_comments(buf.data());
    const char* s = eat_ws(buf.c_str());
    if (!*s) return true;

    std::string expanded;
    if (*s == '[') {
        const char* start = eat_ws(s + 1);
        const char* end = eat_name(start);
        const char* p = eat_ws(end);
        if (*p != ']') {
            raise_conf(KCONF_F_CONF_LOAD, KCONF_R_MISSING_CLOSE_SQUARE_BRACKET, line);
            return false;
        }
        std::string raw(start, end);
        if (!expand(conf, nullptr, raw.c_str(), expanded, line, budget)) return false;
        conf.add_section(expanded);
        current = expanded;
        return true;
    }

    const char* pname = s;
    const char* end = eat_name(s);
    std::string section = current;
    std::string name;
    if (end[0] == ':' && end[1] == ':') {
        section.assign(pname, end);
        pname = end + 2;
        end = eat_name(pname);
    }
    name.assign(pname, end);
    const char* p = eat_ws(end);
    if (*p != '=') {
        raise_conf(KCONF_F_CONF_LOAD, KCONF_R_MISSING_EQUAL_SIGN, line);
        return false;
    }
    const char* start = eat_ws(p + 1);
    const char* stop = start + std::strlen(start);
    while (stop > start && is(stop[-1], C_WS)) --stop;
    buf[static_cast<size_t>(stop - buf.c_str())] = '\0';  // the value ends there
    if (!expand(conf, section.c_str(), start, expanded, line, budget)) return false;
    put_entry(conf.add_section(section), std::move(name), std::move(expanded));
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Operations

ConfigPtr CONF_new() {
    return std::make_unique<Configuration>();
}

bool CONF_load(Configuration& conf, std::string_view text, long* line_out) {
    conf.add_section("default");
    std::string current = "default";
    std::string buf;
    long line = 0;
    size_t pos = 0;
    size_t budget = kMaxSubstitutedBytes;
    bool ok = true;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view piece = text.substr(pos, next - pos);
        pos = next;
        // A NUL byte ends the physical line's text.
        if (size_t z = piece.find('\0'); z != std::string_view::npos) piece = piece.substr(0, z);
        size_t i = piece.size();
        while (i > 0 && (piece[i - 1] == '\r' || piece[i - 1] == '\n')) --i;
        if (i != piece.size()) ++line;
        buf.append(piece.data(), i);
        // A backslash at the end continues the line, unless it is itself escaped.
        size_t n = buf.size();
        if (n >= 1 && is(buf[n - 1], C_ESC) && (n == 1 || !is(buf[n - 2], C_ESC)) &&
            pos < text.size()) {
            buf.pop_back();
            continue;
        }
        if (n >= 1 && is(buf[n - 1], C_ESC) && (n == 1 || !is(buf[n - 2], C_ESC))) buf.pop_back();
        if (!load_line(conf, current, buf, line, budget)) {
            ok = false;
            break;
        }
        buf.clear();
    }
    if (line_out) *line_out = line;
    return ok;
}

ConfigPtr CONF_load(std::string_view text, long* line) {
    auto conf = CONF_new();
    if (!CONF_load(*conf, text, line)) return nullptr;
    return conf;
}

namespace {

bool needs_escape_high(unsigned char c) {
    return c >= 0x80 && (is(c, C_WS | C_COMMENT | C_ESC | C_QUOTE) || (c & 0x7f) == '$');
}

// The escape of one byte of a value that cannot be written as it is.
void escape_byte(unsigned char c, std::string& out) {
    switch (c) {
        case '\r':
            out += "\\r";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            out += '\\';
            out += static_cast<char>(c);
    }
}

// The bytes a value carries as they are: all but the classic specials, '#', and
// high bytes whose low seven bits the reader treats specially.
struct PlainBytes {
    bool t[256] = {};
    PlainBytes() {
        for (int c = 0; c < 256; ++c) t[c] = true;
        for (unsigned char c : {'\\', '$', '"', '\'', '`', '#', '\r', '\n', '\b', '\t'})
            t[c] = false;
        for (int c = 0x80; c < 256; ++c)
            if (needs_escape_high(static_cast<unsigned char>(c))) t[c] = false;
    }
};
const PlainBytes kPlainBytes;

// Escapes as the reader expects, and beyond the classic escapes also protects
// '#', bytes whose low seven bits are special to the reader, and leading and
// trailing blanks, so that every value without a NUL byte reads back identical.
// Runs of plain bytes are copied whole: values are mostly long hexadecimal texts.
void escape_value(std::string_view v, std::string& out) {
    size_t trail = v.size();
    while (trail > 0 && is(static_cast<unsigned char>(v[trail - 1]), C_WS) &&
           static_cast<unsigned char>(v[trail - 1]) != '\t' &&
           static_cast<unsigned char>(v[trail - 1]) != '\n' &&
           static_cast<unsigned char>(v[trail - 1]) != '\r')
        --trail;
    size_t i = 0;
    if (trail > 0 && v[0] == ' ') {  // a leading blank would be skipped by the reader
        out += "\\ ";
        i = 1;
    }
    while (i < trail) {
        size_t run = i;
        while (run < trail && kPlainBytes.t[static_cast<unsigned char>(v[run])]) ++run;
        out.append(v.data() + i, run - i);
        if (run == trail) break;
        escape_byte(static_cast<unsigned char>(v[run]), out);
        i = run + 1;
    }
    if (trail < v.size()) {
        // Trailing blanks would be cut by the reader: keep them inside quotes.
        out += '"';
        out.append(v.substr(trail));
        out += '"';
    }
}

// A section line's name is a run of name characters that is then expanded like a
// value; any other byte (a blank, a quote, '#', '$', a backslash, or one whose low
// seven bits are one of those) would end the run or change meaning, so it gets a
// backslash. Names that were read can hold all of these: "[ a\ \#b ]" is expanded
// to "a #b", and "a\ b::x=1" names the section by its raw, unexpanded run.
void escape_section_name(std::string_view name, std::string& out) {
    for (unsigned char c : name) {
        switch (c) {
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (!is(c, C_NAME)) out += '\\';
        out += static_cast<char>(c);
    }
}

}  // namespace

void CONF_save(const Configuration& conf, std::string& out) {
    for (const auto& s : conf.sections()) {
        out += "[ ";
        escape_section_name(s.name, out);
        out += " ]\n";
        for (const auto& e : s.entries) {
            out += e.name;
            out += '=';
            escape_value(e.value, out);
            out += '\n';
        }
        out += '\n';
    }
}

std::string CONF_save(const Configuration& conf) {
    std::string out;
    CONF_save(conf, out);
    return out;
}

const char* CONF_value(const Configuration* conf, const char* section, const char* name) {
    if (!name) return nullptr;
    if (!conf) return std::getenv(name);
    if (section) {
        if (const auto* s = conf->find_section(section)) {
            if (auto it = s->index.find(name); it != s->index.end())
                return it->second->value.c_str();
        }
        if (std::strcmp(section, "ENV") == 0) {
            if (const char* e = std::getenv(name)) return e;
        }
    }
    if (const auto* s = conf->find_section("default")) {
        if (auto it = s->index.find(name); it != s->index.end()) return it->second->value.c_str();
    }
    return nullptr;
}

long CONF_number(const Configuration* conf, const char* section, const char* name) {
    const char* v = CONF_value(conf, section, name);
    if (!v) return 0;
    // Leading digits only, no sign and no overflow check, as the stored files expect.
    unsigned long n = 0;
    for (; *v >= '0' && *v <= '9'; ++v) n = n * 10 + static_cast<unsigned long>(*v - '0');
    return static_cast<long>(n);
}

const ConfEntryList* CONF_section(const Configuration* conf, const char* section) {
    if (!conf || !section) return nullptr;
    const auto* s = conf->find_section(section);
    return s ? &s->entries : nullptr;
}

int PUT_STRING(Configuration* conf, const char* section, const char* name, const char* value) {
    if (!conf || !name || !value) return 1;
    put_entry(conf->add_section(section ? section : "default"), name, value);
    return 0;
}

int CONF_delete(Configuration* conf, const char* section, const char* name) {
    if (!conf || !section || std::strcmp(section, "ENV") == 0) return 1;
    auto* s = conf->find_section(section);
    if (!s) return 1;
    int result = 0;
    if (name) {
        auto it = s->index.find(name);
        if (it == s->index.end()) {
            result = 1;
        } else {
            s->entries.erase(it->second);
            s->index.erase(it);
        }
    } else {
        s->entries.clear();
        s->index.clear();
    }
    if (s->entries.empty()) conf->remove_section(section);
    return result;
}

void CONF_destroy(ConfigPtr& conf) {
    conf.reset();
}
