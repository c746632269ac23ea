// The well-formedness checks of EZXML_STRICT and EZXML_WARN. The scanner and
// the DTD reader hand each piece to them where they stand: a name when they
// have found its end, a text run or attribute value in place of their own scan
// of it (the same end and the same "nothing to decode" answer, the characters
// checked on the way), a declaration before the reader takes it apart. Under
// EZXML_STRICT a fault is the parse's error; under EZXML_WARN the first one is
// its warning and the checks end there, the parse going on as a lenient one.
// A build configured without the checks leaves this module out.
#include "common.h"
#include "input.h"
#include "records.h"
#include "tables.h"
#include "parse_state.h"
#include "checks.h"

#if EZXML_CHECKS

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <new>

using namespace ezxml::detail;

namespace {

// ---- Characters ------------------------------------------------------------------

// XML 1.0 (fifth edition) name characters above ASCII: the ranges of
// NameStartChar, and those NameChar adds.
struct range {
    uint32_t first, last;
};
constexpr range name_start_ranges[] = {
    {0xC0, 0xD6},     {0xD8, 0xF6},     {0xF8, 0x2FF},    {0x370, 0x37D},   {0x37F, 0x1FFF}, {0x200C, 0x200D},
    {0x2070, 0x218F}, {0x2C00, 0x2FEF}, {0x3001, 0xD7FF}, {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD}, {0x10000, 0xEFFFF},
};
constexpr range name_more_ranges[] = {{0xB7, 0xB7}, {0x300, 0x36F}, {0x203F, 0x2040}};

bool in_ranges(uint32_t c, const range *r, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (c >= r[i].first && c <= r[i].last) return true;
    return false;
}

// ASCII classes of the checks, one bit each.
enum : unsigned char {
    ascii_name_start = 1,  // letters, '_', ':'
    ascii_name = 2,        // and digits, '-', '.'
    ascii_space = 4,       // XML's white space: space, tab, LF, CR
    ascii_pubid = 8,       // characters of a public identifier
    ascii_illegal = 16,    // controls that are no characters of XML (all below 0x20 but tab, LF, CR)
    value_stop = 64,       // stops the value scan: '<', '&', both quotes, tab, LF, CR, controls, bytes from 0x80
};

struct check_classes {
    unsigned char bits[256];
    constexpr check_classes() : bits() {
        for (int c = 0; c < 256; ++c) {
            unsigned char b = 0;
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            bool digit = c >= '0' && c <= '9';
            bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
            bool illegal = c < 0x20 && !space;
            if (letter || c == '_' || c == ':') b |= ascii_name_start;
            if (letter || digit || c == '_' || c == ':' || c == '-' || c == '.') b |= ascii_name;
            if (space) b |= ascii_space;
            bool pubid_mark = false;
            for (const char *m = "-'()+,./:=?;!*#@$_%"; *m != '\0'; ++m) pubid_mark = pubid_mark || c == *m;
            if (letter || digit || c == ' ' || c == '\r' || c == '\n' || pubid_mark) b |= ascii_pubid;
            if (illegal) b |= ascii_illegal;
            if (illegal || c == '<' || c == '&' || c == '"' || c == '\'' || c == '\t' || c == '\n' || c == '\r' ||
                c >= 0x80)
                b |= value_stop;
            bits[c] = b;
        }
    }
};
constexpr check_classes classes;

inline bool has(char c, unsigned char bit) { return classes.bits[static_cast<unsigned char>(c)] & bit; }

bool is_xml_char(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The code point of the UTF-8 sequence at p and its length; 0 when the bytes
// are no well-formed sequence (overlong, a surrogate, beyond U+10FFFF, cut
// short). A byte that is no continuation ends the look, so a terminator does.
size_t utf8_next(const char *s, uint32_t *cp) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    unsigned char b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    size_t n;
    uint32_t c, least;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, c = b & 0x1F, least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, c = b & 0x0F, least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, c = b & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        c = c << 6 | (p[i] & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *cp = c;
    return n;
}

// utf8_next at p in the work area, judging a sequence that the terminator
// over the input's last byte cuts by that byte; such a sequence ends the
// text, and its length is given up to the terminator, where scans stop.
size_t utf8_at(const ezxml_document *doc, const char *p, uint32_t *cp) {
    const char *last = doc->work_end - 1;
    if (last - p >= 4 || p >= last) return utf8_next(p, cp);
    char bytes[5] = {};
    for (size_t i = 0; p + i <= last && i < 4; ++i) bytes[i] = p + i == last ? doc->parse->saved_last : p[i];
    size_t n = utf8_next(bytes, cp);
    return n != 0 && p + n > last ? static_cast<size_t>(last - p) : n;
}

// ---- Names declared in the subset -------------------------------------------------

// What a general or parameter entity of the subset is; an internal parameter
// entity whose value holds an XML declaration (or another instruction of a
// reserved target) is told apart, for where it is referred to.
enum entity_kind : unsigned char { kind_internal, kind_external, kind_unparsed, kind_holds_xml_declaration };

// Names (pointer and length, not terminated) with their kind; the first
// declaration of a name is the one kept. Open addressing, at most half full.
class span_set {
public:
    span_set() = default;
    span_set(const span_set &) = delete;
    span_set &operator=(const span_set &) = delete;
    ~span_set() { release(slots_); }

    // The kind of the name, or -1 when it is not in the set.
    int find(const char *s, size_t n) const {
        if (slots_ == nullptr) return -1;
        const slot *x = probe(slots_, mask_, s, n, name_hash(s, n));
        return x->name != nullptr ? x->kind : -1;
    }
    // False when memory runs out.
    bool add(const char *s, size_t n, entity_kind kind) {
        if ((used_ + 1) * 2 > mask_ + 1 && !rehash(mask_ == 0 ? 16 : 2 * (mask_ + 1))) return false;
        const uint32_t h = name_hash(s, n);
        slot *x = probe(slots_, mask_, s, n, h);
        if (x->name != nullptr) return true;
        *x = {s, n, h, kind};
        ++used_;
        return true;
    }

private:
    struct slot {
        const char *name;
        size_t length;
        uint32_t hash;
        entity_kind kind;
    };
    slot *slots_ = nullptr;
    size_t mask_ = 0, used_ = 0;

    static slot *probe(slot *slots, size_t mask, const char *s, size_t n, uint32_t h) {
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            slot *x = &slots[i];
            if (x->name == nullptr || (x->hash == h && x->length == n && std::memcmp(x->name, s, n) == 0)) return x;
        }
    }
    bool rehash(size_t n) {
        auto *fresh = static_cast<slot *>(alloc_zeroed(n * sizeof(slot)));
        if (fresh == nullptr) return false;
        for (size_t i = 0; slots_ != nullptr && i <= mask_; ++i)
            if (slots_[i].name != nullptr)
                *probe(fresh, n - 1, slots_[i].name, slots_[i].length, slots_[i].hash) = slots_[i];
        release(slots_);
        slots_ = fresh;
        mask_ = n - 1;
        return true;
    }
};

}  // namespace

// What the checks keep for one parse.
struct ezxml_checks {
    bool strict;
    encoding bytes;            // how bytes above 0x7F read: utf8 (checked), latin1 (all legal), ascii (faults)
    bool cp1252;               // the text is windows-1252, read as it stands or recoded: its five gaps are faults
    bool external_subset;      // the DOCTYPE names one
    bool parameter_references; // the subset refers to a parameter entity
    bool doctype_seen;
    const char *subset_checked;  // the subset is checked up to here
    const char *first_zero;      // the first zero byte before the input's last, or null
    name_index attributes;       // and indexed, once it has many
    span_set general, parameter;  // entities the subset declares
    unsigned char *entity_marks;  // per pair of the entity table: replacement checked in content (1), in values (2)
    size_t entity_marks_size;
};

namespace {

using checks = ::ezxml_checks;

checks &state(ezxml_document *doc) { return *doc->parse->checks; }

// ---- Faults -------------------------------------------------------------------------

// The characters of [s, e) are legal and well-formed UTF-8 (as the declared
// encoding has it); fault at the first that is not. False after a fault.
bool fault_at(ezxml_document *doc, int code, const char *pos, const char *arg = nullptr, size_t n = SIZE_MAX) {
    check_fault(doc, code, pos, arg, n);
    return false;
}

// The bytes windows-1252 leaves undefined.
bool cp1252_gap(uint32_t c) { return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D; }

// The character at p (a byte from 0x80 or an illegal control): its length,
// or 0 after a fault.
size_t high_character(ezxml_document *doc, const char *p) {
    checks &k = state(doc);
    if (static_cast<unsigned char>(*p) < 0x80) return fault_at(doc, EZXML_E_BAD_CHAR, p), 0;
    if (k.bytes == encoding_ascii) return fault_at(doc, EZXML_E_NOT_ASCII, p), 0;
    if (k.bytes == encoding_latin1) {
        if (k.cp1252 && cp1252_gap(static_cast<unsigned char>(*p))) return fault_at(doc, EZXML_E_CP1252_UNDEFINED, p), 0;
        return 1;
    }
    uint32_t c;
    size_t n = utf8_at(doc, p, &c);
    if (n == 0) return fault_at(doc, EZXML_E_BAD_UTF8, p), 0;
    if (!is_xml_char(c)) return fault_at(doc, EZXML_E_BAD_CHAR, p), 0;
    // Recoded, the five bytes stand as the C1 controls of the same numbers,
    // which no defined byte becomes.
    if (k.cp1252 && cp1252_gap(c)) return fault_at(doc, EZXML_E_CP1252_UNDEFINED, p), 0;
    return n;
}

// Whether plain UTF-8 runs may be stepped over: the text is UTF-8 as it stands.
bool plain_utf8_applies(const ezxml_document *doc) {
    // Recoded windows-1252 brings its gaps as two-byte characters that only
    // high_character refuses.
    const checks &k = state(const_cast<ezxml_document *>(doc));
    return k.bytes == encoding_utf8 && !k.cp1252;
}

// The length of the run of two- and three-byte UTF-8 characters at s that
// are legal on sight (plain_utf8_char); 0 when the first is none of them.
// What it leaves, high_character judges, so the run only saves a call and a
// decode per character. Only where plain_utf8_applies.
inline size_t plain_utf8_run_to(const char *s, const char *last_byte) {
    const char *q = s;
    while (size_t n = plain_utf8_char(q, last_byte)) q += n;
    return static_cast<size_t>(q - s);
}

size_t plain_utf8_run(const ezxml_document *doc, const char *s) {
    return plain_utf8_applies(doc) ? plain_utf8_run_to(s, doc->work_end - 1) : 0;
}

bool characters(ezxml_document *doc, const char *s, const char *e) {
    for (const char *p = s; p < e;) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x80 && !(classes.bits[c] & ascii_illegal)) {
            ++p;
            continue;
        }
        size_t n = high_character(doc, p);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

// ---- Names ---------------------------------------------------------------------------

// The end of the name at s (scanning no further than e; with e null, up
// to the first character that no name holds, the terminator at the
// latest), or s when it does not start one. nmtoken: any name character
// may come first.
const char *name_end(ezxml_document *doc, const char *s, const char *e = nullptr, bool nmtoken = false) {
    checks &k = state(doc);
    const char *p = s;
    while (e == nullptr || p < e) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool first = p == s && !nmtoken;
        if (c < 0x80) {
            if (!(classes.bits[c] & (first ? ascii_name_start : ascii_name))) break;
            ++p;
            continue;
        }
        if (k.bytes != encoding_utf8) {
            // Bytes of an 8-bit encoding read as ISO-8859-1: letters from 0xC0.
            if (k.bytes == encoding_ascii || c < 0xC0 || c == 0xD7 || c == 0xF7) {
                if (!(c == 0xB7 && !first)) break;
            }
            ++p;
            continue;
        }
        uint32_t cp;
        size_t n = utf8_at(doc, p, &cp);
        if (n == 0) break;
        bool ok = in_ranges(cp, name_start_ranges, sizeof name_start_ranges / sizeof *name_start_ranges) ||
                  (!first && in_ranges(cp, name_more_ranges, sizeof name_more_ranges / sizeof *name_more_ranges));
        if (!ok) break;
        p += n;
    }
    return p;
}

// [s, e) is exactly one name; fault at the first character that is not.
bool one_name(ezxml_document *doc, const char *s, const char *e) {
    const char *p = name_end(doc, s, e);
    if (p == e && e != s) return true;
    // A character that is no character at all says so first.
    if (p < e && (static_cast<unsigned char>(*p) >= 0x80 || has(*p, ascii_illegal)) && high_character(doc, p) == 0)
        return false;
    return fault_at(doc, EZXML_E_BAD_NAME, p);
}

bool xml_space(char c) { return has(c, ascii_space); }
const char *skip_s(const char *p) {
    while (has(*p, ascii_space)) ++p;
    return p;
}

// ---- References --------------------------------------------------------------------

enum context { in_content, in_value };

// lt, gt, amp, quot, apos.
bool predefined(const char *s, size_t n) {
    switch (n) {
    case 2: return (s[0] == 'l' || s[0] == 'g') && s[1] == 't';
    case 3: return s[0] == 'a' && s[1] == 'm' && s[2] == 'p';
    case 4: return std::memcmp(s, "quot", 4) == 0 || std::memcmp(s, "apos", 4) == 0;
    default: return false;
    }
}

// Whether the document excuses a reference to an entity it does not declare:
// the declaration may be in what is not read.
bool undeclared_excused(ezxml_document *doc) {
    const checks &k = state(doc);
    return (k.external_subset || k.parameter_references) && doc->standalone == 0;
}

// A character reference at amp ("&#..;"): its length, 0 when it is none or
// names no legal character. A value past U+10FFFF sticks at 0x110000, which
// no digit brings back into range.
inline size_t char_reference_length(const char *amp) {
    const char *p = amp + 2;
    const char *digits;
    uint32_t value = 0;
    if (*p == 'x') {
        digits = ++p;
        for (;; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            uint32_t d = c - static_cast<uint32_t>('0');
            if (d > 9) {
                d = (c | 0x20u) - static_cast<uint32_t>('a');
                if (d > 5) break;
                d += 10;
            }
            value = value * 16 + d;
            if (value > 0x10FFFF) value = 0x110000;
        }
    } else {
        digits = p;
        for (;; ++p) {
            const uint32_t d = static_cast<unsigned char>(*p) - static_cast<uint32_t>('0');
            if (d > 9) break;
            value = value * 10 + d;
            if (value > 0x10FFFF) value = 0x110000;
        }
    }
    if (p == digits || *p != ';' || !is_xml_char(value)) return 0;
    return static_cast<size_t>(p + 1 - amp);
}

// The mark bit of a context, per pair of the entity table.
unsigned char mark_of(context where) { return where == in_content ? 1 : 2; }

bool entity_marked(ezxml_document *doc, long slot, context where) {
    checks &k = state(doc);
    size_t i = static_cast<size_t>(slot) / 2;
    if (i >= k.entity_marks_size) {
        size_t n = k.entity_marks_size;
        if (!grow(k.entity_marks, n, i + 1, 64)) return true;  // no memory: checked no further
        std::memset(k.entity_marks + k.entity_marks_size, 0, n - k.entity_marks_size);
        k.entity_marks_size = n;
    }
    if (k.entity_marks[i] & mark_of(where)) return true;
    k.entity_marks[i] = static_cast<unsigned char>(k.entity_marks[i] | mark_of(where));
    return false;
}

// A stack with room for a few on the frame and the rest on the heap: the
// checks hold no recursion on what the input nests.
template <class T>
class small_stack {
public:
    small_stack() = default;
    small_stack(const small_stack &) = delete;
    small_stack &operator=(const small_stack &) = delete;
    ~small_stack() {
        if (items_ != few_) release(items_);
    }
    // False when memory runs out; the stack stays as it was.
    bool push(const T &x) {
        if (size_ == capacity_) {
            T *heap = items_ == few_ ? nullptr : items_;
            size_t grown = capacity_;
            if (!grow(heap, grown, capacity_ + 1)) return false;
            if (items_ == few_) std::memcpy(static_cast<void *>(heap), few_, sizeof few_);
            items_ = heap;
            capacity_ = grown;
        }
        items_[size_++] = x;
        return true;
    }
    bool empty() const { return size_ == 0; }
    T pop() { return items_[--size_]; }

private:
    T few_[16];
    T *items_ = few_;
    size_t size_ = 0, capacity_ = 16;
};

// A use of a replacement text still to be looked at: the entity's slot in the
// table (a name's slot is even), its lowest bit set for a use in a value.
long use_of(long slot, context where) { return slot | (where == in_value ? 1 : 0); }

// A reference at p ('&') inside a replacement text used in context where:
// just after it, or null when it is malformed or names what may not stand
// there. The internal entity it names goes to todo unless its text was
// looked at in that context already (without memory it is looked at no
// further).
const char *inner_reference(ezxml_document *doc, const char *p, context where, small_stack<long> &todo) {
    checks &k = state(doc);
    if (p[1] == '#') {
        size_t m = char_reference_length(p);
        return m == 0 ? nullptr : p + m;
    }
    const char *inner = p + 1, *end = name_end(doc, inner);
    if (end == inner || *end != ';') return nullptr;
    size_t m = static_cast<size_t>(end - inner);
    if (predefined(inner, m)) return end + 1;
    int kind = k.general.find(inner, m);
    long slot = entity_find(doc->entities, tables_entities(doc), inner, m);
    if ((kind < 0 && slot < 0 && !undeclared_excused(doc)) || kind == kind_unparsed ||
        (kind == kind_external && where == in_value))
        return nullptr;
    if (kind <= kind_internal && slot >= 0 && !entity_marked(doc, slot, where)) todo.push(use_of(slot, where));
    return end + 1;
}

// A replacement text used in an attribute value: no '<', references whole.
// The fault's code, or EZXML_E_NONE.
int value_replacement(ezxml_document *doc, const char *text, small_stack<long> &todo) {
    for (const char *p = text; *p != '\0';) {
        if (*p == '<') return EZXML_E_LT_THROUGH_ENTITY;
        if (*p != '&') {
            ++p;
        } else if ((p = inner_reference(doc, p, in_value, todo)) == nullptr) {
            return EZXML_E_BAD_REPLACEMENT;
        }
    }
    return EZXML_E_NONE;
}

bool reserved_target(const char *t, const char *e) {
    return e - t == 3 && (t[0] | 0x20) == 'x' && (t[1] | 0x20) == 'm' && (t[2] | 0x20) == 'l';
}

// A replacement text used in content is content on its own: its elements
// closed in it and in order, its comments, CDATA sections and instructions
// whole (none of a reserved target, the XML declaration among them), its
// values without '<', no "]]>" in its text, its references whole. The
// fault's code, or EZXML_E_NONE.
int content_replacement(ezxml_document *doc, const char *text, small_stack<long> &todo) {
    struct span {
        const char *s;
        size_t n;
    };
    small_stack<span> open;  // its elements still open
    bool short_of_memory = false;
    // The markup at p ('<'): just after it, or null.
    auto markup = [&](const char *p) -> const char * {
        if (std::strncmp(p, "<!--", 4) == 0) {
            const char *dashes = std::strstr(p + 4, "--");
            return dashes != nullptr && dashes[2] == '>' ? dashes + 3 : nullptr;
        }
        if (std::strncmp(p, "<![CDATA[", 9) == 0) {
            const char *close = std::strstr(p + 9, "]]>");
            return close != nullptr ? close + 3 : nullptr;
        }
        if (p[1] == '?') {
            const char *t = p + 2, *e = name_end(doc, t);
            if (e == t || reserved_target(t, e) || !(xml_space(*e) || (e[0] == '?' && e[1] == '>'))) return nullptr;
            const char *close = std::strstr(e, "?>");
            return close != nullptr ? close + 2 : nullptr;
        }
        if (p[1] == '/') {
            const char *s = p + 2, *e = name_end(doc, s);
            if (e == s || open.empty()) return nullptr;
            const span tag = open.pop();
            if (tag.n != static_cast<size_t>(e - s) || std::memcmp(tag.s, s, tag.n) != 0) return nullptr;
            e = skip_s(e);
            return *e == '>' ? e + 1 : nullptr;
        }
        const char *s = p + 1, *const name = name_end(doc, s);
        if (name == s) return nullptr;
        for (const char *e = name;;) {
            const char *a = skip_s(e);
            if (*a == '>') {
                if (!open.push({s, static_cast<size_t>(name - s)})) short_of_memory = true;
                return a + 1;
            }
            if (a[0] == '/' && a[1] == '>') return a + 2;
            const char *after = name_end(doc, a);
            if (a == e || after == a) return nullptr;
            const char *q = skip_s(after);
            if (*q != '=') return nullptr;
            q = skip_s(q + 1);
            const char quote = *q;
            if (quote != '"' && quote != '\'') return nullptr;
            for (++q; *q != quote;) {
                if (*q == '\0' || *q == '<') return nullptr;
                if (*q != '&')
                    ++q;
                else if ((q = inner_reference(doc, q, in_value, todo)) == nullptr)
                    return nullptr;
            }
            e = q + 1;
        }
    };
    for (const char *p = text; !short_of_memory;) {
        const char c = *p;
        if (c == '\0') return open.empty() ? EZXML_E_NONE : EZXML_E_BAD_REPLACEMENT;
        if (c == '&')
            p = inner_reference(doc, p, in_content, todo);
        else if (c == '<')
            p = markup(p);
        else if (c == ']' && p[1] == ']' && p[2] == '>')
            p = nullptr;
        else
            ++p;
        if (p == nullptr) return EZXML_E_BAD_REPLACEMENT;
    }
    return EZXML_E_NONE;  // no memory to follow its nesting: checked no further
}

// The use of the entity named [name, name + n) at amp in the given context:
// declared (or excused), parsed, internal in a value, and its replacement
// text, with every entity it refers to in turn, following the same rules.
bool entity_use(ezxml_document *doc, const char *amp, const char *name, size_t n, context where) {
    checks &k = state(doc);
    if (predefined(name, n)) return true;
    int kind = k.general.find(name, n);
    long slot = entity_find(doc->entities, tables_entities(doc), name, n);
    if (kind < 0 && slot < 0) {
        if (undeclared_excused(doc)) return true;
        return fault_at(doc, EZXML_E_UNDECLARED_ENTITY, amp, name, n);
    }
    if (kind == kind_unparsed) return fault_at(doc, EZXML_E_UNPARSED_ENTITY, amp, name, n);
    if (kind == kind_external) return where == in_content || fault_at(doc, EZXML_E_EXTERNAL_IN_VALUE, amp, name, n);
    if (slot < 0) return true;  // declared after a parameter reference the reader stopped at

    // The replacement texts reached from here, each looked at once per context.
    small_stack<long> todo;
    if (!entity_marked(doc, slot, where)) todo.push(use_of(slot, where));
    int code = EZXML_E_NONE;
    while (code == EZXML_E_NONE && !todo.empty()) {
        const long use = todo.pop();
        const char *text = doc->entities[(use & ~1L) + 1];
        code = use & 1 ? value_replacement(doc, text, todo) : content_replacement(doc, text, todo);
    }
    return code == EZXML_E_NONE || fault_at(doc, code, amp, name, n);
}

// The reference at amp ('&') in a text or value: its end, or null after a fault.
const char *reference(ezxml_document *doc, const char *amp, context where) {
    // The five predefined, most references in most documents, first; each
    // comparison stops at the terminator.
    const char *r = amp + 1;
    if ((r[0] == 'l' || r[0] == 'g') && r[1] == 't' && r[2] == ';') return r + 3;
    if (r[0] == 'a' && r[1] == 'm' && r[2] == 'p' && r[3] == ';') return r + 4;
    if (((r[0] == 'q' && r[1] == 'u' && r[2] == 'o' && r[3] == 't') ||
         (r[0] == 'a' && r[1] == 'p' && r[2] == 'o' && r[3] == 's')) &&
        r[4] == ';')
        return r + 5;
    if (amp[1] == '#') {
        size_t n = char_reference_length(amp);
        if (n == 0) return fault_at(doc, EZXML_E_BAD_CHAR_REF, amp), nullptr;
        return amp + n;
    }
    const char *name = amp + 1, *end = name_end(doc, name);
    if (end == name || *end != ';') return fault_at(doc, EZXML_E_BAD_REFERENCE, amp), nullptr;
    if (!entity_use(doc, amp, name, static_cast<size_t>(end - name), where)) return nullptr;
    return end + 1;
}

// ---- The internal subset ------------------------------------------------------------

// A cursor over one declaration: faults name the declaration's keyword.
struct declaration {
    ezxml_document *doc;
    const char *keyword;  // "ELEMENT", "ATTLIST", "ENTITY", "NOTATION", "DOCTYPE"
    int code;             // EZXML_E_MALFORMED_DECLARATION, or _ATTLIST

    bool malformed(const char *p) { return fault_at(doc, code, p, keyword); }

    // White space (at least one when required); null after a fault.
    const char *space(const char *p, bool required = true) {
        if (required && !xml_space(*p)) return malformed(p), nullptr;
        return skip_s(p);
    }
    // A name; its end, or null after a fault.
    const char *name(const char *p) {
        const char *e = name_end(doc, p);
        if (e == p) {
            if (*p != '\0' && (static_cast<unsigned char>(*p) >= 0x80 || has(*p, ascii_illegal)) &&
                high_character(doc, p) == 0)
                return nullptr;
            return malformed(p), nullptr;
        }
        if (*e == '%') return fault_at(doc, EZXML_E_PE_IN_DECLARATION, e), nullptr;
        return e;
    }
    const char *nmtoken(const char *p) {
        const char *e = name_end(doc, p, nullptr, true);
        if (e == p) return malformed(p), nullptr;
        return e;
    }
    // A quoted system literal (any characters) or public identifier.
    const char *literal(const char *p, bool pubid) {
        char q = *p;
        if (q != '"' && q != '\'') return malformed(p), nullptr;
        const char *s = p + 1, *e = std::strchr(s, q);
        if (e == nullptr) return malformed(p), nullptr;
        if (pubid) {
            for (const char *c = s; c < e; ++c)
                if (!has(*c, ascii_pubid)) return malformed(c), nullptr;
        } else if (!characters(doc, s, e)) {
            return nullptr;
        }
        return e + 1;
    }
    // SYSTEM literal | PUBLIC pubid literal (the literal optional when
    // public_only, for a notation); null after a fault.
    const char *external_id(const char *p, bool public_only = false) {
        if (const char *r = after(p, "SYSTEM")) {
            if ((r = space(r)) == nullptr) return nullptr;
            return literal(r, false);
        }
        if (const char *r = after(p, "PUBLIC")) {
            if ((r = space(r)) == nullptr || (r = literal(r, true)) == nullptr) return nullptr;
            const char *s = skip_s(r);
            if (public_only && (*s == '>' || *s == '\0')) return r;
            if (s == r) return malformed(r), nullptr;
            return literal(s, false);
        }
        return malformed(p), nullptr;
    }
    // The end of the declaration: S? '>'; just after it, or null.
    const char *close(const char *p) {
        p = skip_s(p);
        if (*p == '%') return fault_at(doc, EZXML_E_PE_IN_DECLARATION, p), nullptr;
        if (*p != '>') return malformed(p), nullptr;
        return p + 1;
    }
    static const char *after(const char *p, const char *word) {
        size_t n = std::strlen(word);
        return std::strncmp(p, word, n) == 0 ? p + n : nullptr;
    }
};

// An entity value or attribute default: quoted, legal characters, references
// that are whole (and, for a default, to entities declared before it, with
// no '<' directly or through them); no parameter references.
const char *quoted(declaration &d, const char *p, bool is_default) {
    char q = *p;
    if (q != '"' && q != '\'') return d.malformed(p), nullptr;
    for (const char *c = p + 1;; ++c) {
        if (*c == q) return c + 1;
        if (*c == '\0') return d.malformed(p), nullptr;
        if (*c == '<' && is_default) return fault_at(d.doc, EZXML_E_LT_IN_VALUE, c), nullptr;
        if (*c == '%' && !is_default) return fault_at(d.doc, EZXML_E_PE_IN_DECLARATION, c), nullptr;
        if (*c == '&') {
            const char *after;
            if (is_default) {
                after = reference(d.doc, c, in_value);
            } else if (c[1] == '#') {
                size_t n = char_reference_length(c);
                after = n == 0 ? (fault_at(d.doc, EZXML_E_BAD_CHAR_REF, c), nullptr) : c + n;
            } else {
                // Bypassed in an entity value: only its form counts.
                const char *e = name_end(d.doc, c + 1);
                after = e == c + 1 || *e != ';' ? (fault_at(d.doc, EZXML_E_BAD_REFERENCE, c), nullptr) : e + 1;
            }
            if (after == nullptr) return nullptr;
            c = after - 1;
            continue;
        }
        unsigned char b = static_cast<unsigned char>(*c);
        if (b >= 0x80 || (classes.bits[b] & ascii_illegal)) {
            size_t n = high_character(d.doc, c);
            if (n == 0) return nullptr;
            c += n - 1;
        }
    }
}

const char *element_declaration(ezxml_document *doc, const char *p) {
    declaration d{doc, "ELEMENT", EZXML_E_MALFORMED_DECLARATION};
    if ((p = d.space(p)) == nullptr || (p = d.name(p)) == nullptr || (p = d.space(p)) == nullptr) return nullptr;
    if (const char *r = declaration::after(p, "EMPTY")) return d.close(r);
    if (const char *r = declaration::after(p, "ANY")) return d.close(r);
    if (*p != '(') return d.malformed(p), nullptr;
    const char *s = skip_s(p + 1);
    if (const char *r = declaration::after(s, "#PCDATA")) {
        // Mixed: (#PCDATA) or (#PCDATA | a | b)*
        bool names = false;
        for (r = skip_s(r); *r == '|'; r = skip_s(r)) {
            r = skip_s(r + 1);
            if ((r = d.name(r)) == nullptr) return nullptr;
            names = true;
        }
        if (*r != ')') return d.malformed(r), nullptr;
        ++r;
        if (*r == '*')
            ++r;
        else if (names)
            return d.malformed(r), nullptr;
        return d.close(r);
    }
    // Children: nested groups of names, each group joined by '|' or ',' alone,
    // a group or a name followed by one of "?*+". The separators of the open
    // groups are kept on a stack of their own: no recursion on the depth.
    char few[32];
    char *seps = few;
    size_t depth = 0, capacity = sizeof few;
    const char *result = nullptr;
    const char *c = p;
    for (;;) {
        // At the start of a content particle.
        if (*c == '(') {
            if (depth == capacity) {
                char *heap = seps == few ? nullptr : seps;
                size_t grown = capacity;
                if (!grow(heap, grown, capacity + 1)) {
                    parse_out_of_memory(doc, c);
                    break;
                }
                if (seps == few) std::memcpy(heap, few, sizeof few);
                seps = heap;
                capacity = grown;
            }
            seps[depth++] = 0;
            c = skip_s(c + 1);
            continue;
        }
        if ((c = d.name(c)) == nullptr) break;
        if (*c == '?' || *c == '*' || *c == '+') ++c;
        // After a particle: a separator or the group's end.
        bool done = false;
        for (;;) {
            c = skip_s(c);
            char sep = *c;
            if (sep == '|' || sep == ',') {
                if (seps[depth - 1] != 0 && seps[depth - 1] != sep) {
                    d.malformed(c);
                    done = true;
                    break;
                }
                seps[depth - 1] = sep;
                c = skip_s(c + 1);
                break;
            }
            if (sep != ')') {
                d.malformed(c);
                done = true;
                break;
            }
            ++c;
            if (*c == '?' || *c == '*' || *c == '+') ++c;
            if (--depth == 0) {
                result = d.close(c);
                done = true;
                break;
            }
        }
        if (done) break;
    }
    if (seps != few) release(seps);
    return result;
}

const char *attlist_declaration(ezxml_document *doc, const char *p) {
    declaration d{doc, "ATTLIST", EZXML_E_MALFORMED_ATTLIST};
    if ((p = d.space(p)) == nullptr || (p = d.name(p)) == nullptr) return nullptr;
    static const char *const tokenized[] = {"CDATA", "IDREFS", "IDREF", "ID", "ENTITY", "ENTITIES", "NMTOKENS", "NMTOKEN"};
    for (;;) {
        const char *s = skip_s(p);
        if (*s == '>' || *s == '%' || s == p) return d.close(s);
        if ((p = d.name(s)) == nullptr || (p = d.space(p)) == nullptr) return nullptr;
        // The type.
        const char *t = nullptr;
        for (const char *word : tokenized) {
            // "ENTITY" and "ENTITIES" share a stem: the whole word counts.
            const char *r = declaration::after(p, word);
            if (r != nullptr && !(classes.bits[static_cast<unsigned char>(*r)] & ascii_name)) {
                t = r;
                break;
            }
        }
        bool notation = false;
        if (t == nullptr) {
            if (const char *r = declaration::after(p, "NOTATION")) {
                if ((p = d.space(r)) == nullptr) return nullptr;
                notation = true;
            }
            if (*p != '(') return d.malformed(p), nullptr;
            for (p = skip_s(p + 1);; p = skip_s(p + 1)) {
                if ((p = notation ? d.name(p) : d.nmtoken(p)) == nullptr) return nullptr;
                p = skip_s(p);
                if (*p == ')') break;
                if (*p != '|') return d.malformed(p), nullptr;
            }
            t = p + 1;
        }
        if ((p = d.space(t)) == nullptr) return nullptr;
        // The default.
        if (const char *r = declaration::after(p, "#REQUIRED")) {
            p = r;
        } else if ((r = declaration::after(p, "#IMPLIED")) != nullptr) {
            p = r;
        } else {
            if ((r = declaration::after(p, "#FIXED")) != nullptr && (p = d.space(r)) == nullptr) return nullptr;
            if ((p = quoted(d, p, true)) == nullptr) return nullptr;
        }
    }
}

// Whether the entity value [s, e) (well-formed) holds "<?" and a reserved
// target, with its characters as its replacement text has them: character
// references read as what they stand for.
bool holds_xml_declaration(const char *s, const char *e) {
    static const char want[] = "<?xml";
    size_t matched = 0;
    for (const char *p = s; p < e;) {
        uint32_t c = static_cast<unsigned char>(*p);
        size_t n = 1;
        if (c == '&' && p[1] == '#') {
            n = char_reference_length(p);
            if (n == 0) return false;  // refused where the value was read
            const bool hex = p[2] == 'x';
            c = 0;
            for (const char *q = p + (hex ? 3 : 2); *q != ';'; ++q)
                c = c * (hex ? 16 : 10) + static_cast<uint32_t>(*q <= '9' ? *q - '0' : (*q | 0x20) - 'a' + 10);
        }
        p += n;
        if (matched == 5) {
            // The target ends here: white space or "?>".
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '?') return true;
            matched = 0;
        }
        const uint32_t lower = matched >= 2 && c < 0x80 ? (c | 0x20) : c;
        if (lower == static_cast<unsigned char>(want[matched]))
            ++matched;
        else
            matched = c == '<' ? 1 : 0;
    }
    return false;
}

// An entity declaration; records its name and kind for the references after it.
const char *entity_declaration(ezxml_document *doc, const char *p) {
    declaration d{doc, "ENTITY", EZXML_E_MALFORMED_DECLARATION};
    checks &k = state(doc);
    if ((p = d.space(p)) == nullptr) return nullptr;
    bool pe = *p == '%';
    if (pe && (p = d.space(p + 1)) == nullptr) return nullptr;
    const char *name = p;
    if ((p = d.name(p)) == nullptr) return nullptr;
    size_t n = static_cast<size_t>(p - name);
    if ((p = d.space(p)) == nullptr) return nullptr;
    entity_kind kind = kind_internal;
    if (*p == '"' || *p == '\'') {
        const char *value = p + 1;
        if ((p = quoted(d, p, false)) == nullptr) return nullptr;
        if (pe && holds_xml_declaration(value, p - 1)) kind = kind_holds_xml_declaration;
    } else {
        if ((p = d.external_id(p)) == nullptr) return nullptr;
        kind = kind_external;
        const char *s = skip_s(p);
        if (const char *r = declaration::after(s, "NDATA")) {
            if (pe || s == p) return d.malformed(s), nullptr;
            if ((r = d.space(r)) == nullptr || (p = d.name(r)) == nullptr) return nullptr;
            kind = kind_unparsed;
        }
    }
    if (!(pe ? k.parameter : k.general).add(name, n, kind)) {
        parse_out_of_memory(doc, name);
        return nullptr;
    }
    return d.close(p);
}

const char *notation_declaration(ezxml_document *doc, const char *p) {
    declaration d{doc, "NOTATION", EZXML_E_MALFORMED_DECLARATION};
    if ((p = d.space(p)) == nullptr || (p = d.name(p)) == nullptr || (p = d.space(p)) == nullptr) return nullptr;
    if ((p = d.external_id(p, true)) == nullptr) return nullptr;
    return d.close(p);
}

// A comment at p ("<!--"): just after its "-->", or null after a fault.
const char *comment(ezxml_document *doc, const char *p) {
    const char *body = p + 4, *dashes = std::strstr(body, "--");
    if (dashes == nullptr) return fault_at(doc, EZXML_E_UNCLOSED_COMMENT, p), nullptr;
    if (dashes[2] != '>') return fault_at(doc, EZXML_E_DASHES_IN_COMMENT, dashes), nullptr;
    if (!characters(doc, body, dashes)) return nullptr;
    return dashes + 3;
}

// A processing instruction at p ("<?"): its target and characters.
const char *instruction(ezxml_document *doc, const char *p) {
    const char *target = p + 2, *close = std::strstr(target, "?>");
    if (close == nullptr) return fault_at(doc, EZXML_E_UNCLOSED_PI, p), nullptr;
    if (!check_instruction(doc, target, close, false)) return nullptr;
    return close + 2;
}

// A parameter-entity reference between declarations at p ('%').
const char *parameter_reference(ezxml_document *doc, const char *p) {
    checks &k = state(doc);
    k.parameter_references = true;
    const char *name = p + 1, *e = name_end(doc, name);
    if (e == name || *e != ';') return fault_at(doc, EZXML_E_BAD_REFERENCE, p), nullptr;
    size_t n = static_cast<size_t>(e - name);
    // Any parameter reference makes an undeclared one a matter of validity,
    // unless the document is standalone.
    const int kind = k.parameter.find(name, n);
    if (kind < 0 && doc->standalone != 0) return fault_at(doc, EZXML_E_UNDECLARED_ENTITY, p, name, n), nullptr;
    // Its text stands here as declarations: an XML declaration may not.
    if (kind == kind_holds_xml_declaration) return fault_at(doc, EZXML_E_MISPLACED_XML_DECL, p), nullptr;
    return e + 1;
}

// The declaration (or comment, instruction, reference) at p: just after it,
// or null after a fault.
const char *subset_item(ezxml_document *doc, const char *p) {
    if (*p == '%') return parameter_reference(doc, p);
    if (const char *r = declaration::after(p, "<!ELEMENT")) return element_declaration(doc, r);
    if (const char *r = declaration::after(p, "<!ATTLIST")) return attlist_declaration(doc, r);
    if (const char *r = declaration::after(p, "<!ENTITY")) return entity_declaration(doc, r);
    if (const char *r = declaration::after(p, "<!NOTATION")) return notation_declaration(doc, r);
    if (declaration::after(p, "<!--")) return comment(doc, p);
    if (declaration::after(p, "<?")) return instruction(doc, p);
    return fault_at(doc, EZXML_E_BAD_SUBSET, p), nullptr;
}

// The text from the checked end of the subset up to p: white space only.
bool subset_gap(ezxml_document *doc, const char *p) {
    checks &k = state(doc);
    const char *s = skip_s(k.subset_checked);
    if (s < p) return fault_at(doc, EZXML_E_BAD_SUBSET, s);
    return true;
}

// ---- Text runs and values -------------------------------------------------------------

}  // namespace

namespace ezxml::detail {

bool check_begin(ezxml_document *doc, parse_state &ps) {
    auto *k = static_cast<checks *>(alloc_zeroed(sizeof(checks)));
    if (k == nullptr) return false;
    new (k) checks{};
    k->strict = (ps.options & EZXML_STRICT) != 0;
    k->bytes = encoding_utf8;
    if (doc->source_form == form_as_is && doc->work_end - doc->work_start >= 0) {
        // An 8-bit text read as it stands keeps its declared encoding's bytes.
        size_t n = 0;
        const char *name = declared_encoding(doc->work_start, static_cast<size_t>(doc->work_end - doc->work_start), &n);
        encoding e = name != nullptr ? encoding_of(name, n) : encoding_utf8;
        if (e == encoding_latin1 || e == encoding_cp1252) k->bytes = encoding_latin1;
        if (e == encoding_ascii) k->bytes = encoding_ascii;
        k->cp1252 = e == encoding_cp1252;
    }
    if (doc->source_form == form_cp1252) k->cp1252 = true;
    // The terminator already stands over the input's last byte.
    if (doc->work_end - doc->work_start > 1)
        k->first_zero = static_cast<const char *>(
            std::memchr(doc->work_start, 0, static_cast<size_t>(doc->work_end - doc->work_start - 1)));
    ps.checks = k;
    ps.checking = true;
    return true;
}

void check_end(parse_state &ps) {
    if (ps.checks == nullptr) return;
    name_index_free(ps.checks->attributes);
    release(ps.checks->entity_marks);
    ps.checks->~checks();
    release(ps.checks);
    ps.checks = nullptr;
    ps.checking = false;
}

bool check_fault(ezxml_document *doc, int code, const char *pos, const char *arg, size_t n) {
    parse_state &ps = *doc->parse;
    ps.checking = false;
    // The parse stopped at an earlier error before it got here: what follows
    // was never read as XML (and the reader's terminators may stand in it).
    if (doc->error_info.code != EZXML_E_NONE &&
        (pos == nullptr || source_offset(doc, static_cast<size_t>(pos - doc->work_start)) >= doc->error_info.offset))
        return !ps.checks->strict;
    if (ps.checks->strict) {
        record_error(doc, code, pos, arg, n);
        ps.failed = true;
        return false;
    }
    record_warning(doc, code, pos, arg, n);
    return true;
}

bool check_stopped(ezxml_document *doc) { return doc->parse->failed; }

bool check_zero_byte(ezxml_document *doc) {
    const char *z = state(doc).first_zero;
    if (z == nullptr && doc->parse->saved_last == '\0') z = doc->work_end - 1;
    return z == nullptr || fault_at(doc, EZXML_E_BAD_CHAR, z);
}

bool check_name(ezxml_document *doc, const char *s, const char *e) { return one_name(doc, s, e); }

bool check_plain_utf8(const ezxml_document *doc) { return plain_utf8_applies(doc); }

const char *check_name_rest(ezxml_document *doc, const char *s, const char *p) {
    if (p == s && (static_cast<unsigned char>(*p) < 0x80)) return fault_at(doc, EZXML_E_BAD_NAME, p), nullptr;
    const char *e = name_end(doc, p, nullptr, p != s);
    if (e == s) return fault_at(doc, EZXML_E_BAD_NAME, s), nullptr;
    return e;
}

const unsigned char check_name_classes[256] = {
#define EZXML_NAME_CLASS(c)                                                                                           \
    static_cast<unsigned char>((classes.bits[c] & ascii_name_start ? check_name_start : 0) |                          \
                               (classes.bits[c] & ascii_name ? check_name_char : 0))
#define EZXML_NAME_CLASS_16(c)                                                                                        \
    EZXML_NAME_CLASS(c), EZXML_NAME_CLASS(c + 1), EZXML_NAME_CLASS(c + 2), EZXML_NAME_CLASS(c + 3),                   \
        EZXML_NAME_CLASS(c + 4), EZXML_NAME_CLASS(c + 5), EZXML_NAME_CLASS(c + 6), EZXML_NAME_CLASS(c + 7),           \
        EZXML_NAME_CLASS(c + 8), EZXML_NAME_CLASS(c + 9), EZXML_NAME_CLASS(c + 10), EZXML_NAME_CLASS(c + 11),         \
        EZXML_NAME_CLASS(c + 12), EZXML_NAME_CLASS(c + 13), EZXML_NAME_CLASS(c + 14), EZXML_NAME_CLASS(c + 15)
    EZXML_NAME_CLASS_16(0),   EZXML_NAME_CLASS_16(16),  EZXML_NAME_CLASS_16(32),  EZXML_NAME_CLASS_16(48),
    EZXML_NAME_CLASS_16(64),  EZXML_NAME_CLASS_16(80),  EZXML_NAME_CLASS_16(96),  EZXML_NAME_CLASS_16(112),
    EZXML_NAME_CLASS_16(128), EZXML_NAME_CLASS_16(144), EZXML_NAME_CLASS_16(160), EZXML_NAME_CLASS_16(176),
    EZXML_NAME_CLASS_16(192), EZXML_NAME_CLASS_16(208), EZXML_NAME_CLASS_16(224), EZXML_NAME_CLASS_16(240),
#undef EZXML_NAME_CLASS_16
#undef EZXML_NAME_CLASS
};

bool check_characters(ezxml_document *doc, const char *s, const char *e) { return characters(doc, s, e); }

bool check_outside(ezxml_document *doc, const char *s, const char *e) {
    const char *p = s;
    while (p < e && xml_space(*p)) ++p;
    if (p == e) return true;
    return fault_at(doc, EZXML_E_TEXT_OUTSIDE_ROOT, p);
}

char *check_text(ezxml_document *doc, char *p, bool *plain) {
    bool clean = true;
    const char *end = doc->work_end;
#if EZXML_FAST_PATHS
    // Plain UTF-8 and character references are stepped over in this loop,
    // which goes straight on with the next scan.
    const bool utf8 = plain_utf8_applies(doc);
    // The scanner hands the first byte to look at, which needs no scan to find.
    const auto first = static_cast<unsigned char>(*p);
    bool scan = !(first == '<' || first == '&' || first == ']' || first >= 0x80 ||
                  (first < 0x20 && first != '\t' && first != '\n'));
#else
    bool scan = true;
#endif
    for (;; scan = true) {
#if EZXML_FAST_PATHS && defined(__SSE2__)
        if (scan) p = const_cast<char *>(utf8 ? text_stop_utf8(p, end) : checked_text_stop(p, end));
#else
        if (scan) p = const_cast<char *>(checked_text_stop(p, end));
#endif
        char c = *p;
#if EZXML_FAST_PATHS
        if (static_cast<unsigned char>(c) >= 0x80 && utf8) {
            if (size_t n = plain_utf8_run_to(p, end - 1)) {
                p += n;
                continue;
            }
        } else if (c == '&' && p[1] == '#') {
            clean = false;
            if (size_t n = char_reference_length(p)) {
                p += n;
                continue;
            }
        }
#endif
        if (c == '<' || c == '\0') {
            // A zero byte that is no terminator is no character.
            if (c == '\0' && p + 1 < end && !fault_at(doc, EZXML_E_BAD_CHAR, p)) return nullptr;
            *plain = clean;
            return p;
        }
        if (c == '\r') {
            clean = false;
            ++p;
        } else if (c == ']') {
            if (p[1] == ']' && p[2] == '>') return fault_at(doc, EZXML_E_CDATA_END_IN_TEXT, p), nullptr;
            ++p;
        } else if (c == '&') {
            clean = false;
            const char *after = reference(doc, p, in_content);
            if (after == nullptr) return nullptr;
            p = const_cast<char *>(after);
        } else {
            size_t n = plain_utf8_run(doc, p);
            if (n == 0 && (n = high_character(doc, p)) == 0) return nullptr;
            p += n;
        }
    }
}

char *check_value(ezxml_document *doc, char *value, char quote, bool *plain) {
    bool clean = true;
#if EZXML_FAST_PATHS
    const bool utf8 = plain_utf8_applies(doc);
#endif
    for (char *p = value;; ++p) {
        while (!has(*p, value_stop) && *p != '\0') ++p;
        char c = *p;
#if EZXML_FAST_PATHS
        if (static_cast<unsigned char>(c) >= 0x80 && utf8) {
            if (size_t n = plain_utf8_run_to(p, doc->work_end - 1)) {
                p += n - 1;
                continue;
            }
        } else if (c == '&' && p[1] == '#') {
            clean = false;
            if (size_t n = char_reference_length(p)) {
                p += n - 1;
                continue;
            }
        }
#endif
        if (c == quote || c == '\0') {
            if (c == '\0' && p + 1 < doc->work_end && !fault_at(doc, EZXML_E_BAD_CHAR, p)) return nullptr;
            *plain = clean && c == quote;
            return p;
        }
        if (c == '<') return fault_at(doc, EZXML_E_LT_IN_VALUE, p), nullptr;
        if (c == '&') {
            clean = false;
            const char *after = reference(doc, p, in_value);
            if (after == nullptr) return nullptr;
            p = const_cast<char *>(after) - 1;
        } else if (c == '"' || c == '\'' || c == '\t' || c == '\n' || c == '\r') {
            clean = false;
        } else {
            size_t n = plain_utf8_run(doc, p);
            if (n == 0 && (n = high_character(doc, p)) == 0) return nullptr;
            p += n - 1;
        }
    }
}

bool check_name_stop(ezxml_document *doc, const char *p) {
    // A character that is no character at all says so first.
    if ((static_cast<unsigned char>(*p) >= 0x80 || has(*p, ascii_illegal)) && high_character(doc, p) == 0) return false;
    return fault_at(doc, EZXML_E_BAD_NAME, p);
}

bool check_attribute_name(ezxml_document *doc, parse_state &ps, const char *s, const char *e) {
    // The names of the tag's attributes before this one are terminated. Up
    // to the few dozen the scanner tells apart by their bits, this name's
    // bit is another's: they are compared; beyond, they are indexed.
    checks &k = state(doc);
    const size_t before = ps.attribute_count - 1, n = static_cast<size_t>(e - s);
    constexpr size_t walked = check_attributes_by_bit;
    auto same = [&](const char *other) { return other[0] == s[0] && std::strncmp(other, s, n) == 0 && other[n] == '\0'; };
    if (before < walked) {
        for (size_t i = 0; i < before; ++i)
            if (same(ps.attributes[2 * i])) return fault_at(doc, EZXML_E_DUPLICATE_ATTRIBUTE, s, s, n);
        return true;
    }
    if (before == walked && !name_index_start(k.attributes, 2 * walked)) {
        parse_out_of_memory(doc, s);
        return false;
    }
    for (size_t i = before == walked ? 0 : before - 1; i < before; ++i) {
        if (name_index_add(k.attributes, ps.attributes[2 * i], 0) < 0) {
            parse_out_of_memory(doc, s);
            return false;
        }
    }
    if (name_index_find(k.attributes, s, n) >= 0) return fault_at(doc, EZXML_E_DUPLICATE_ATTRIBUTE, s, s, n);
    return true;
}

bool check_instruction(ezxml_document *doc, const char *target, const char *close, bool at_start) {
    const char *t = target;
    const char *e = t;
    while (e < close && !xml_space(*e)) ++e;
    if (!one_name(doc, t, e)) return false;
    size_t n = static_cast<size_t>(e - t);
    bool xml = n == 3 && (t[0] | 0x20) == 'x' && (t[1] | 0x20) == 'm' && (t[2] | 0x20) == 'l';
    if (xml && std::strncmp(t, "xml", 3) != 0) return fault_at(doc, EZXML_E_RESERVED_TARGET, t, t, n);
    if (xml && !at_start) return fault_at(doc, EZXML_E_MISPLACED_XML_DECL, t - 2);
    if (!xml) return characters(doc, e, close);
    return check_xml_declaration(doc, e, close);
}

bool check_xml_declaration(ezxml_document *doc, const char *p, const char *close) {
    checks &k = state(doc);
    auto bad = [&](const char *at) { return fault_at(doc, EZXML_E_BAD_XML_DECL, at); };
    // S 'version' Eq quoted '1.' digits, then the other two in order, S? '?>'.
    auto pseudo = [&](const char *&q, const char *word, const char *&value, size_t &len) -> int {
        const char *s = skip_s(q);
        if (s == q) return 0;
        const char *r = declaration::after(s, word);
        if (r == nullptr) return 0;
        r = skip_s(r);
        if (*r != '=') return -1;
        r = skip_s(r + 1);
        char quote = *r;
        if (quote != '"' && quote != '\'') return -1;
        value = r + 1;
        const char *end = value;
        while (end < close && *end != quote) ++end;
        if (end == close) return -1;
        len = static_cast<size_t>(end - value);
        q = end + 1;
        return 1;
    };
    const char *value;
    size_t len;
    int got = pseudo(p, "version", value, len);
    if (got <= 0) return bad(p);
    bool version_ok = len >= 3 && value[0] == '1' && value[1] == '.';
    for (size_t i = 2; version_ok && i < len; ++i) version_ok = value[i] >= '0' && value[i] <= '9';
    if (!version_ok) return bad(value);
    const char *at = p;
    got = pseudo(p, "encoding", value, len);
    if (got < 0) return bad(at);
    if (got > 0) {
        bool name_ok = len > 0 && ((value[0] | 0x20) >= 'a' && (value[0] | 0x20) <= 'z');
        for (size_t i = 1; name_ok && i < len; ++i) {
            char c = value[i];
            name_ok = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                      c == '-';
        }
        if (!name_ok) return bad(value);
        encoding e = encoding_of(value, len);
        if (e == encoding_unknown) return fault_at(doc, EZXML_E_UNKNOWN_ENCODING, value, value, len);
        const unsigned form = doc->source_form;
        const bool utf16 = form & form_utf16;
        const bool utf8_mark =
            !utf16 && has_utf8_mark(doc->work_start, static_cast<size_t>(doc->work_end - doc->work_start));
        const bool marked = (form & form_marked) || utf8_mark;
        if (utf16 != (e == encoding_utf16) || (utf8_mark && e != encoding_utf8))
            return fault_at(doc, marked ? EZXML_E_ENCODING_MISMATCH : EZXML_E_ENCODING_CONTRADICTS_INPUT, value, value,
                            len);
        if (form == form_latin1 || form == form_cp1252) k.bytes = encoding_utf8;  // recoded already
    }
    at = p;
    got = pseudo(p, "standalone", value, len);
    if (got < 0) return bad(at);
    if (got > 0 && !((len == 3 && std::memcmp(value, "yes", 3) == 0) || (len == 2 && std::memcmp(value, "no", 2) == 0)))
        return bad(value);
    p = skip_s(p);
    if (p != close) return bad(p);
    return true;
}

bool check_doctype(ezxml_document *doc, const char *m, const char *end) {
    checks &k = state(doc);
    if (k.doctype_seen || doc->node.name != nullptr) return fault_at(doc, EZXML_E_MISPLACED_DOCTYPE, m - 1);
    k.doctype_seen = true;
    // <!DOCTYPE S Name (S ExternalID)? S? ('[' ... or '>'
    declaration d{doc, "DOCTYPE", EZXML_E_MALFORMED_DECLARATION};
    const char *p = m + 8;
    if ((p = d.space(p)) == nullptr || (p = d.name(p)) == nullptr) return false;
    const char *s = skip_s(p);
    if (s != p && (*s == 'S' || *s == 'P')) {
        if ((p = d.external_id(s)) == nullptr) return false;
        k.external_subset = true;
        s = skip_s(p);
    }
    if (s < end && *s != '[' && *s != '>') return d.malformed(s);
    return true;
}

const char *check_doctype_end(const char *m, const char **subset) {
    *subset = nullptr;
    const char *p = m + 8;
    // The declaration: its literals may hold '[' and '>'.
    for (;; ++p) {
        if (*p == '"' || *p == '\'') {
            const char *close = std::strchr(p + 1, *p);
            if (close == nullptr) return nullptr;
            p = close;
        } else if (*p == '>') {
            return p;
        } else if (*p == '[') {
            break;
        } else if (*p == '\0') {
            return nullptr;
        }
    }
    *subset = ++p;
    // The subset: literals, comments and instructions may hold "]>".
    for (;;) {
        const char *skip_to = nullptr;
        if (*p == '"' || *p == '\'') {
            const char *close = std::strchr(p + 1, *p);
            skip_to = close == nullptr ? nullptr : close + 1;
        } else if (std::strncmp(p, "<!--", 4) == 0) {
            const char *close = std::strstr(p + 4, "-->");
            skip_to = close == nullptr ? nullptr : close + 3;
        } else if (std::strncmp(p, "<?", 2) == 0) {
            const char *close = std::strstr(p + 2, "?>");
            skip_to = close == nullptr ? nullptr : close + 2;
        } else if (*p == ']') {
            return p;
        } else if (*p == '\0') {
            return nullptr;
        } else {
            ++p;
            continue;
        }
        if (skip_to == nullptr) return nullptr;
        p = skip_to;
    }
}

bool check_doctype_close(ezxml_document *doc, const char *close) {
    const char *p = skip_s(close + 1);
    // The terminator stands for the input's last byte.
    if (*p == '>' || (*p == '\0' && p + 1 == doc->work_end && doc->parse->saved_last == '>')) return true;
    if (*p == '%') return fault_at(doc, EZXML_E_PE_IN_DECLARATION, p);
    return fault_at(doc, EZXML_E_MALFORMED_DECLARATION, p, "DOCTYPE");
}

bool check_subset_item(ezxml_document *doc, const char *p) {
    checks &k = state(doc);
    if (k.subset_checked == nullptr) k.subset_checked = p;
    if (p < k.subset_checked) {
        // The reader stops inside what the grammar reads as one declaration
        // (a literal holding markup): from here it may take apart what
        // follows that declaration, so the rest is checked now, while it
        // is still the document's own text.
        const char *end = k.subset_checked + std::strlen(k.subset_checked);
        return check_subset_rest(doc, end);
    }
    if (!subset_gap(doc, p)) return false;
    if (*p == '\0') {
        k.subset_checked = p;
        return true;
    }
    const char *after = subset_item(doc, p);
    if (after == nullptr) return false;
    k.subset_checked = after;
    return true;
}

bool check_subset_start(ezxml_document *doc, const char *subset) {
    state(doc).subset_checked = subset;
    return true;
}

bool check_subset_rest(ezxml_document *doc, const char *end) {
    checks &k = state(doc);
    while (k.subset_checked != nullptr && k.subset_checked < end) {
        const char *p = k.subset_checked;
        p += std::strcspn(p, "<%");
        if (!check_subset_item(doc, p)) return false;
        if (*p == '\0') break;
    }
    return true;
}

}  // namespace ezxml::detail

#endif  // EZXML_CHECKS
