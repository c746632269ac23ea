// Writing a tree back out as XML text: escaped text and values, own attributes
// and missing declared defaults, instructions around a document's root. One
// output buffer, walked without recursion, cut to size once at the end.
#include "common.h"
#include "input.h"
#include "decode.h"
#include "records.h"
#include "tables.h"

#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace ezxml::detail;

namespace {

constexpr size_t growth_step = 1024;
constexpr size_t longest_escape = 6;  // "&quot;"

// Escapes of the two modes; nullptr: the character is written as it is.
struct escape {
    unsigned char c;
    const char *text;
    const char *attribute;
};
constexpr escape escapes[] = {
    {'&', "&amp;", "&amp;"},    // starts a reference
    {'<', "&lt;", "&lt;"},      // starts markup
    {'>', "&gt;", "&gt;"},      // ends markup; also keeps "]]>" out of text
    {'"', nullptr, "&quot;"},   // delimits attribute values only
    {'\n', nullptr, "&#xA;"},   // a reader turns white space in values into spaces
    {'\t', nullptr, "&#x9;"},   // likewise
    {'\r', "&#xD;", "&#xD;"},   // a reader turns a literal carriage return into a line feed
};

// Per mode (0 text, 1 attribute) and byte: the replacement, or nullptr. The
// stop table also stops at the zero byte, which ends every input.
struct escape_table {
    const char *replacement[2][256];
    unsigned char length[2][256];
    bool stop[2][256];
};

constexpr escape_table make_escape_table() {
    escape_table t{};
    for (int mode = 0; mode < 2; ++mode) {
        t.stop[mode][0] = true;
        for (const escape &e : escapes) {
            const char *r = mode == 0 ? e.text : e.attribute;
            if (r == nullptr) continue;
            unsigned char n = 0;
            while (r[n] != '\0') ++n;
            t.replacement[mode][e.c] = r;
            t.length[mode][e.c] = n;
            t.stop[mode][e.c] = true;
        }
    }
    return t;
}
constexpr escape_table table = make_escape_table();

// The buffer, its length and capacity, held by value while a public call runs
// (so that byte stores cannot be taken to change them) and handed back to the
// caller at its end. When growing fails the buffer is released and all three
// are cleared, so no later write can reach it.
struct output {
    char *buf;
    size_t len;
    size_t cap;
};

// Gives the buffer up after a failed allocation (errno ENOMEM, as the
// allocator left it) or an exhausted budget.
bool fail(output &o) {
    release(o.buf);
    o.buf = nullptr;
    o.len = o.cap = 0;
    return false;
}

// Makes sure that room bytes fit from the current length on. The capacity
// grows in whole 1024-byte steps, by at least half its size each time, so a
// long output is copied a bounded number of times instead of once per step.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
bool grow_output(output &o, size_t room) {
    size_t need = o.len + room;
    if (need < room) return fail(o);
    size_t missing = need - o.cap;
    if (missing < o.cap / 2) missing = o.cap / 2;
    size_t steps = missing / growth_step + (missing % growth_step != 0);
    size_t cap = o.cap + steps * growth_step;
    void *grown = cap < o.cap ? nullptr : resize(o.buf, cap);
    if (grown == nullptr) return fail(o);
    o.buf = static_cast<char *>(grown);
    o.cap = cap;
    return true;
}

// The check on every piece stays inline; growing is the rare call.
inline bool reserve(output &o, size_t room) {
    return o.cap - o.len >= room || grow_output(o, room);
}

// Copies n bytes; names and values are mostly short, and a call into memcpy
// costs more than they do.
// Names are mostly short: a loop beats a call into strlen.
inline size_t name_length(const char *s) {
    if (!EZXML_FAST_PATHS) return std::strlen(s);
    size_t n = 0;
    while (n < 16 && s[n] != '\0') ++n;
    return n < 16 ? n : 16 + std::strlen(s + 16);
}

inline char *copy(char *dst, const char *src, size_t n) {
    if (!EZXML_FAST_PATHS || n > 16) return static_cast<char *>(std::memcpy(dst, src, n)) + n;
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    return dst + n;
}

// Writes a byte that the last reserve left room for. Every reserve also
// holds a terminator after its piece; the public calls write it at their end.
void put_char(output &o, char c) { o.buf[o.len++] = c; }

// Word-at-a-time test for the bytes a mode escapes: a word is loaded with
// memcpy (no alignment needed) and only asked whether any of its bytes is
// one of them, which is the same question on every byte order; the byte
// loop after it finds which. Returns how many leading bytes of the n at p
// lie in words without such a byte.
using word = uintptr_t;
constexpr word ones = ~word{0} / 255;  // 0x0101...

inline word has_byte(word v, unsigned char c) {
    word x = v ^ (ones * c);
    return (x - ones) & ~x & (ones << 7);
}

size_t clean_words(const unsigned char *p, size_t n, int mode) {
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes a step with the same tests where the host has them; the
    // word loop finishes (and is what every other target runs).
    const __m128i amp = _mm_set1_epi8('&'), gt = _mm_set1_epi8('>'), cr = _mm_set1_epi8('\r'),
                  quot = _mm_set1_epi8('"'), lf = _mm_set1_epi8('\n'), two = _mm_set1_epi8(2),
                  four = _mm_set1_epi8(4);
    for (; n - i >= 16; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(_mm_or_si128(v, two), gt));
        if (mode != 0)
            hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, four), cr),
                                                 _mm_or_si128(_mm_cmpeq_epi8(v, quot), _mm_cmpeq_epi8(v, lf))));
        else
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, cr));
        if (_mm_movemask_epi8(hit) != 0) break;
    }
#endif
    for (; n - i >= sizeof(word); i += sizeof(word)) {
        word v;
        std::memcpy(&v, p + i, sizeof v);
        // '<' and '>' differ in one bit, as do '\t' and '\r': with that bit
        // set in every byte, one test finds either (and nothing else).
        word hit = has_byte(v, '&') | has_byte(v | ones * 2, '>');
        hit |= mode != 0 ? has_byte(v | ones * 4, '\r') | has_byte(v, '"') | has_byte(v, '\n') : has_byte(v, '\r');
        if (hit != 0) break;
    }
    return i;
}

// Escapes up to limit bytes of s (fewer when a zero byte comes first) and
// returns where it stopped in s; null when the buffer could not grow. Before
// each character the buffer holds at least 10 free bytes, more than the
// longest replacement needs.
const char *encode(output &o, const char *s, size_t limit, int mode) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    if (!EZXML_FAST_PATHS) {
        // A character at a time, each with its room checked.
        for (; limit != 0 && *p != 0; --limit, ++p) {
            if (!reserve(o, 10)) return nullptr;
            const unsigned char n = table.length[mode][*p];
            if (n == 0)
                o.buf[o.len++] = static_cast<char>(*p);
            else
                o.len = static_cast<size_t>(copy(o.buf + o.len, table.replacement[mode][*p], n) - o.buf);
        }
        return reinterpret_cast<const char *>(p);
    }
    const bool *stop = table.stop[mode];
    size_t len = o.len;
    while (limit != 0 && *p != 0) {
        if (o.cap - len < 10) {
            o.len = len;
            if (!reserve(o, 10)) return nullptr;
        }
        // As many characters as surely fit without another look at the room.
        size_t fit = (o.cap - len - 4) / longest_escape;
        if (fit > limit) fit = limit;
        char *dst = o.buf + len;
        const unsigned char *chunk = p;
        // The bytes before the zero byte, so that whole words can be read.
        const unsigned char *end = p + strnlen(reinterpret_cast<const char *>(p), fit);
        while (p < end) {
            const unsigned char *run = p + clean_words(p, static_cast<size_t>(end - p), mode);
            while (run < end && !stop[*run]) ++run;
            dst = copy(dst, reinterpret_cast<const char *>(p), static_cast<size_t>(run - p));
            p = run;
            if (p == end) break;
            dst = copy(dst, table.replacement[mode][*p], table.length[mode][*p]);
            ++p;
        }
        len = static_cast<size_t>(dst - o.buf);
        limit -= static_cast<size_t>(p - chunk);
        if (p < chunk + fit) break;  // the zero byte
    }
    o.len = len;
    return reinterpret_cast<const char *>(p);
}

bool encode_all(output &o, const char *s, int mode) { return encode(o, s, static_cast<size_t>(-1), mode) != nullptr; }

// A declared attribute name that a start tag can hold: the DTD reader takes
// any bytes up to white space, but '=', '/' and '>' would end it in a tag.
bool writable_name(const char *name) { return name[std::strcspn(name, "=/>")] == '\0'; }

// " name=\"value\"" for an own or a default attribute.
bool write_attribute(output &o, const char *name, const char *value) {
    size_t n = name_length(name);
    // Most values are short: room for one is reserved with the name, and
    // the value is escaped byte by byte while that room surely lasts.
    if (!reserve(o, n + 7 + 8 * longest_escape)) return false;
    char *d = o.buf + o.len;
    *d++ = ' ';
    d = copy(d, name, n);
    *d++ = '=';
    *d++ = '"';
    const auto *p = reinterpret_cast<const unsigned char *>(value);
    const bool *stop = table.stop[1];
    for (size_t fit = EZXML_FAST_PATHS ? (o.cap - static_cast<size_t>(d - o.buf) - 4) / longest_escape : 0; fit != 0;
         --fit) {
        unsigned char ch = *p;
        if (!stop[ch]) {
            *d++ = static_cast<char>(ch);
            ++p;
            continue;
        }
        if (ch == 0) break;
        d = copy(d, table.replacement[1][ch], table.length[1][ch]);
        ++p;
    }
    o.len = static_cast<size_t>(d - o.buf);
    if (*p != 0 && !encode_all(o, reinterpret_cast<const char *>(p), 1)) return false;
    put_char(o, '"');  // the room left after the value's last character holds it
    return true;
}

// Below this many attributes a walk is faster than a hash set: the walk
// compares first letters, the set hashes every name.
constexpr size_t walk_limit = 32;

// The own attribute names of one element with many attributes: one set per
// serialisation, reused from element to element, so that the first-of-name
// test and the defaults cost one look-up per attribute.
struct name_set {
    name_index ix{};
    name_set() = default;
    name_set(const name_set &) = delete;
    name_set &operator=(const name_set &) = delete;
    ~name_set() { name_index_free(ix); }
};

// What a walk needs besides the output: the document whose defaults are
// written (its index serves them when they are its own table) and the set.
// Defaults are written only as far as the document's expansion budget goes:
// a few declarations on many elements could otherwise multiply the input
// without bound.
struct context {
    ezxml_document *doc;
    char ***defaults;
    bool indexed;  // defaults are doc's own table
    size_t budget;  // bytes of defaults still to be written
    name_set own;
    const char *last_tag = nullptr;  // siblings mostly repeat a name: the last look-up is kept
    char **last_list = nullptr;
    bool over_budget = false;
};

char **defaults_for(context &c, const char *tag) {
    if (c.defaults == nullptr) return nullptr;
    if (EZXML_FAST_PATHS && c.last_tag != nullptr && std::strcmp(c.last_tag, tag) == 0) return c.last_list;
    c.last_tag = tag;
    if (c.indexed) return c.last_list = tables_defaults_for(c.doc, tag);
    c.last_list = nullptr;
    for (size_t i = 0; c.defaults[i] != nullptr; ++i)
        if (std::strcmp(default_element(c.defaults[i]), tag) == 0) return c.last_list = c.defaults[i];
    return nullptr;
}

// Whether triple j of list is the first of its attribute name. The tables
// answer for any list: through the index for one of the document's own
// lists, by a walk for another.
bool first_triple(context &c, char **list, size_t j) {
    return tables_default_slot(c.doc, list, default_attribute(list, j)) == j;
}

// "<name", the attributes a reader would see, the declared defaults it would
// miss, and ">". n is the name's length.
bool write_start_tag(output &o, const ezxml_node *e, size_t n, context &c) {
    if (!reserve(o, n + 4)) return false;
    char *d = o.buf + o.len;
    *d++ = '<';
    o.len = static_cast<size_t>(copy(d, e->name, n) - o.buf);

    char **own = e->attributes;
    size_t count = 0;
    if (own != nullptr)
        while (attribute_name(own, count) != nullptr) ++count;
    const bool use_set = count > walk_limit && name_index_start(c.own.ix, count);
    for (size_t k = 0; k < count; ++k) {
        // Only the first attribute of a name, the one a query yields, is
        // written, even when a later one has the same value pointer (the
        // parser's shared "" for every attribute without a value): a start
        // tag must not name an attribute twice.
        const char *name = attribute_name(own, k), *value = attribute_value(own, k);
        bool first = use_set ? name_index_add(c.own.ix, name, static_cast<uint32_t>(k)) == static_cast<long>(k)
                             : attributes_find(own, name) == static_cast<long>(k);
        if (value == nullptr || !first) continue;
        if (!write_attribute(o, name, value)) return false;
    }

    char **list = c.defaults != nullptr ? defaults_for(c, e->name) : nullptr;
    for (size_t j = default_first; list != nullptr && default_attribute(list, j) != nullptr; j = default_next(j)) {
        const char *name = default_attribute(list, j), *value = default_value(list, j);
        if (value == nullptr || !writable_name(name)) continue;
        if (use_set ? name_index_find(c.own.ix, name, whole_name) >= 0 : attributes_find(own, name) >= 0) continue;
        if (!first_triple(c, list, j)) continue;
        const size_t before = o.len;
        if (!write_attribute(o, name, value)) return false;
        if (o.len - before > c.budget) {
            c.over_budget = true;
            return fail(o);
        }
        c.budget -= o.len - before;
    }
    put_char(o, '>');  // the last reserve always leaves room for it
    return true;
}

bool write_end_tag(output &o, const char *name, size_t n) {
    if (!reserve(o, n + 4)) return false;
    char *d = o.buf + o.len;
    *d++ = '<';
    *d++ = '/';
    d = copy(d, name, n);
    *d++ = '>';
    o.len = static_cast<size_t>(d - o.buf);
    return true;
}

// What ezxml_serialize_opts asks for beyond the plain form: indentation
// (null: none) and whether declared defaults are written. A build without
// the writer's options knows the plain form at compile time.
#if EZXML_FORMAT
struct layout {
    const char *indent = nullptr;
    size_t indent_length = 0;
    bool defaults = true;
};
#else
struct layout {
    static constexpr const char *indent = nullptr;
    static constexpr size_t indent_length = 0;
    static constexpr bool defaults = true;
};
#endif

// One entry per open element of the walk (a deep tree's walk is as long as
// its depth, so it is kept small): the element, with how its parent's
// children were laid out under indentation in its pointer's two low bits;
// its parent's text, and where the walk goes on in it when the element
// closes. That is the element's offset, cut to the text's end: a parent
// whose text was shortened after its children were added. The name's
// length is measured again for the end tag.
struct open_levels {
    struct level {
        uintptr_t node;
        const char *text;
        size_t resume;
    };
    static constexpr uintptr_t lined_bit = 1, raw_bit = 2;
    static_assert(alignof(ezxml_node) >= 4, "two low bits of an element's address are free");
    level *items = nullptr;
    size_t used = 0, capacity = 0;
    open_levels() = default;
    open_levels(const open_levels &) = delete;
    open_levels &operator=(const open_levels &) = delete;
    ~open_levels() { release(items); }

    bool push(const ezxml_node *node, const char *text, size_t resume, bool lined, bool raw) {
        if (!grow(items, capacity, used + 1, 64)) return false;
        items[used++] = {reinterpret_cast<uintptr_t>(node) | (lined ? lined_bit : 0) | (raw ? raw_bit : 0), text, resume};
        return true;
    }
    static const ezxml_node *node_of(const level &l) {
        return reinterpret_cast<const ezxml_node *>(l.node & ~(lined_bit | raw_bit));
    }
};

// Indentation stops growing at this depth, so that the output of a deep
// tree grows with its depth, not with its square.
constexpr size_t indent_depth_limit = 60;

// A line break and depth indents (at most indent_depth_limit).
bool write_line_start(output &o, const layout &form, size_t depth) {
    if (depth > indent_depth_limit) depth = indent_depth_limit;
    if (form.indent_length != 0 && depth > SIZE_MAX / form.indent_length - 2) return fail(o);
    if (!reserve(o, 2 + depth * form.indent_length)) return false;
    char *d = o.buf + o.len;
    *d++ = '\n';
    for (size_t i = 0; i < depth; ++i) d = copy(d, form.indent, form.indent_length);
    o.len = static_cast<size_t>(d - o.buf);
    return true;
}

// Text that holds nothing but markup white space: indentation may replace it.
bool is_blank(const char *s) {
    while (is_markup_space(static_cast<unsigned char>(*s))) ++s;
    return *s == '\0';
}

// Writes node and, unless alone, its later siblings with their parent's text
// from start. Depth-first along first_child; the way back up is the walk's
// own stack, so a sibling's parent record is never read. Nothing in the tree
// is written to.
//
// With indentation, the children of an element whose text is blank go on
// lines of their own, one indent deeper than it, and its text is left out;
// an element whose text holds more (mixed content) is written as it stands,
// with everything inside it, so that no text that says something changes.
bool write_run(output &o, const ezxml_node *node, size_t start, bool alone, context &c, const layout &form) {
    const ezxml_node *top = node->parent;
    const char *t = top != nullptr && !alone ? top->text : "";  // the text of the elements' parent at this level
    size_t pos = strnlen(t, start);
    bool lined = false;  // the elements at this level go on lines of their own
    bool raw = false;    // inside mixed content: written as it stands
    open_levels open;
    const ezxml_node *e = node;
    for (;;) {
        if (EZXML_FORMAT && lined) {
            if (!write_line_start(o, form, open.used)) return false;
        } else if (e->offset > pos) {
            const char *stopped = encode(o, t + pos, e->offset - pos, 0);
            if (stopped == nullptr) return false;
            pos = static_cast<size_t>(stopped - t);
        } else {
            pos = e->offset;
        }
        size_t n = name_length(e->name);
        if (EZXML_FAST_PATHS && e->first_child == nullptr && e->attributes == EZXML_NIL && c.defaults == nullptr &&
            e->text[0] == '\0') {
            // The commonest leaf, written in one step: "<name></name>", with
            // room left for the terminator that may follow it.
            if (!reserve(o, 2 * n + 6)) return false;
            char *d = o.buf + o.len;
            *d++ = '<';
            d = copy(d, e->name, n);
            *d++ = '>';
            *d++ = '<';
            *d++ = '/';
            d = copy(d, e->name, n);
            *d++ = '>';
            o.len = static_cast<size_t>(d - o.buf);
        } else {
            if (!write_start_tag(o, e, n, c)) return false;
            if (e->first_child != nullptr) {
                if (!open.push(e, t, pos, lined, raw)) return fail(o);
                if (EZXML_FORMAT && form.indent != nullptr && !raw) {
                    lined = is_blank(e->text);
                    raw = !lined;
                }
                t = e->text;
                e = e->first_child;
                pos = 0;
                continue;
            }
            if (e->text[0] != '\0' && !encode_all(o, e->text, 0)) return false;
            if (!write_end_tag(o, e->name, n)) return false;
        }

        while (open.used == 0 ? alone || e->next_in_order == nullptr : e->next_in_order == nullptr) {
            if (!(EZXML_FORMAT && lined) && t[pos] != '\0' && !encode_all(o, t + pos, 0)) return false;
            if (open.used == 0) return true;
            const open_levels::level &l = open.items[--open.used];
            if (EZXML_FORMAT && lined && !write_line_start(o, form, open.used)) return false;
            e = open_levels::node_of(l);
            if (!write_end_tag(o, e->name, name_length(e->name))) return false;
            t = l.text;
            pos = l.resume;
            lined = (l.node & open_levels::lined_bit) != 0;
            raw = (l.node & open_levels::raw_bit) != 0;
        }
        e = e->next_in_order;
    }
}

// One instruction line per body whose position character is not `skip`.
bool write_instructions(output &o, char ***lists, char skip, bool after) {
    if (lists == nullptr) return true;
    for (size_t i = 0; lists[i] != nullptr; ++i) {
        const char *target = instruction_target(lists[i]);
        char **bodies = instruction_bodies(lists[i]);
        const char *positions = instruction_positions(lists[i]);
        size_t target_length = std::strlen(target);
        for (size_t j = 0; bodies[j] != nullptr; ++j) {
            if (positions[j] == skip) continue;
            size_t body = std::strlen(bodies[j]);
            if (!reserve(o, target_length + body + 7)) return false;
            char *d = o.buf + o.len;
            if (after) *d++ = '\n';
            *d++ = '<';
            *d++ = '?';
            d = copy(d, target, target_length);
            if (body != 0) *d++ = ' ';
            d = copy(d, bodies[j], body);
            *d++ = '?';
            *d++ = '>';
            if (!after) *d++ = '\n';
            o.len = static_cast<size_t>(d - o.buf);
        }
    }
    return true;
}

// write_run with the defaults to write (none when null or empty), served by
// the index of node's document when they are its own table, within that
// document's budget. When the budget runs out the buffer is released and
// the failure recorded in the document, errno E2BIG; out of memory gives
// ENOMEM. Out of line: both public writers share it.
[[gnu::noinline]] bool write_tree(output &o, ezxml_document *doc, const ezxml_node *node, size_t start, bool alone,
                                  char ***defaults, const layout &form) {
    if (!form.defaults) defaults = nullptr;
    const size_t text = doc->work_start == nullptr ? 0 : static_cast<size_t>(doc->work_end - doc->work_start);
    context c{doc, defaults != nullptr && defaults[0] != nullptr ? defaults : nullptr,
              defaults == doc->attribute_defaults, decode_budget_for(text), {}};
    if (write_run(o, node, start, alone, c, form)) return true;
    if (c.over_budget) {
        record_error(doc, EZXML_E_SERIALIZE_LIMIT, nullptr);
        errno = E2BIG;
    }
    return false;
}

// The result is cut to its length once; when even that fails the larger
// block is still a valid result.
char *cut_to_size(char *buf, size_t len) {
    void *cut = resize(buf, len + 1);
    return cut != nullptr ? static_cast<char *>(cut) : buf;
}

// Hands the state back to the caller's three values; the terminator goes
// after what was written (every reserve left room for it).
char *finish(output &o, bool ok, bool wrote, char **buf, size_t *len, size_t *cap) {
    if (ok && wrote) o.buf[o.len] = '\0';
    *buf = o.buf;
    *len = o.len;
    *cap = o.cap;
    return ok ? o.buf : nullptr;
}

}  // namespace

extern "C" {

EZXML_API char *ezxml_ampencode(const char *text, ptrdiff_t count, char **buf, size_t *len,
                                size_t *cap, uint16_t mode) {
    if (buf == nullptr || len == nullptr || cap == nullptr || *buf == nullptr) return nullptr;
    if (text == nullptr || count == 0) return *buf;
    output o{*buf, *len, *cap};
    size_t limit = count < 0 ? static_cast<size_t>(-1) : static_cast<size_t>(count);
    bool ok = encode(o, text, limit, mode != 0 ? 1 : 0) != nullptr;
    block_handed_out(o.buf);
    return finish(o, ok, o.len != *len, buf, len, cap);
}

EZXML_API char *ezxml_toxml_r(ezxml_node *node, char **buf, size_t *len, size_t *cap,
                              size_t start, char ***attribute_defaults) {
    if (buf == nullptr || len == nullptr || cap == nullptr || *buf == nullptr) return nullptr;
    if (node == nullptr) return *buf;
    output o{*buf, *len, *cap};
    bool ok = write_tree(o, document_of(node), node, start, false, attribute_defaults, layout{});
    block_handed_out(o.buf);
    return finish(o, ok, true, buf, len, cap);
}

EZXML_API char *ezxml_serialize_opts(const ezxml_node *node, const ezxml_format *format) {
    static const char declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    layout form;
#if EZXML_FORMAT
    if (format != nullptr) {
        form.indent = format->indent;
        form.indent_length = format->indent != nullptr ? std::strlen(format->indent) : 0;
        form.defaults = format->skip_defaults == 0;
    }
#else
    if (format != nullptr && (format->indent != nullptr || format->declaration != 0 || format->skip_defaults != 0)) {
        errno = ENOTSUP;
        return nullptr;
    }
#endif
    output o{static_cast<char *>(alloc(growth_step)), 0, growth_step};
    if (o.buf == nullptr) return nullptr;
    if (node != nullptr && node->name != nullptr) {
        ezxml_document *doc = document_of(node);
        if (EZXML_FORMAT && format != nullptr && format->declaration != 0) {
            std::memcpy(o.buf, declaration, sizeof declaration - 1);  // the first block holds it
            o.len = sizeof declaration - 1;
#if EZXML_CHECKS
            // A tree read as it stands from 8-bit text holds that text's
            // bytes: the declaration names their encoding, not UTF-8.
            size_t n = 0;
            if (const char *name = declared_8bit_encoding(doc, &n)) {
                static const char after[] = "\"?>\n";
                const size_t before = sizeof declaration - 1 - (sizeof after - 1) - 5;  // up to the name
                std::memcpy(o.buf + before, name, n);  // at most 40 bytes: the first block holds it
                std::memcpy(o.buf + before + n, after, sizeof after - 1);
                o.len = before + n + sizeof after - 1;
            }
#endif
        }
        const bool root = node->parent == nullptr;
        // An element with a parent is written alone: none of its siblings
        // and none of its parent's text.
        bool ok = (!root || write_instructions(o, doc->instructions, '>', false)) &&
             write_tree(o, doc, node, 0, true, doc->attribute_defaults, form) &&
             (!root || write_instructions(o, doc->instructions, '<', true));
        if (!ok) return nullptr;  // the buffer went with the failure
    }
    o.buf[o.len] = '\0';
    char *result = cut_to_size(o.buf, o.len);
    block_handed_out(result);
    return result;
}

EZXML_API char *ezxml_serialize(const ezxml_node *node) { return ezxml_serialize_opts(node, nullptr); }

}  // extern "C"
