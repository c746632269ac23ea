// Writing a tree back out as XML text: escaped text and values, own attributes
// and missing declared defaults, instructions around a document's root. One
// output buffer, walked without recursion, cut to size once at the end.
#include "internal.h"

#include <cstring>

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

// Gives the buffer up after a failed allocation.
bool fail(output &o) {
    release(o.buf);
    o.buf = nullptr;
    o.len = o.cap = 0;
    return false;
}

// Makes sure that room bytes fit from the current length on. The capacity
// grows in whole 1024-byte steps, by at least half its size each time, so a
// long output is copied a bounded number of times instead of once per step.
bool reserve(output &o, size_t room) {
    size_t need = o.len + room;
    if (need < room) return fail(o);
    if (need <= o.cap) return true;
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

// Copies n bytes; names and values are mostly short, and a call into memcpy
// costs more than they do.
inline char *copy(char *dst, const char *src, size_t n) {
    if (n > 16) return static_cast<char *>(std::memcpy(dst, src, n)) + n;
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    return dst + n;
}

// Writes n bytes that the last reserve left room for. Every reserve also
// holds a terminator after its piece; the public calls write it at their end.
void put(output &o, const char *s, size_t n) {
    copy(o.buf + o.len, s, n);
    o.len += n;
}

void put_char(output &o, char c) { o.buf[o.len++] = c; }

// Escapes up to limit bytes of s (fewer when a zero byte comes first) and
// stores in *used how many it took. Before each character the buffer holds
// at least 10 free bytes, more than the longest replacement needs.
bool encode(output &o, const char *s, size_t limit, int mode, size_t *used) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    const auto *start = p;
    const bool *stop = table.stop[mode];
    size_t len = o.len;
    while (limit != 0 && *p != 0) {
        if (o.cap - len < 10) {
            o.len = len;
            if (!reserve(o, 10)) return false;
        }
        // As many characters as surely fit without another look at the room.
        size_t fit = (o.cap - len - 4) / longest_escape;
        if (fit > limit) fit = limit;
        char *dst = o.buf + len;
        const unsigned char *end = p + fit;
        while (p < end) {
            const unsigned char *run = p;
            // Never reads past the zero byte, which stops the scan.
            while (end - run >= 4 && !stop[run[0]] && !stop[run[1]] && !stop[run[2]] && !stop[run[3]]) run += 4;
            while (run < end && !stop[*run]) ++run;
            dst = copy(dst, reinterpret_cast<const char *>(p), static_cast<size_t>(run - p));
            p = run;
            if (p == end || *p == 0) break;
            dst = copy(dst, table.replacement[mode][*p], table.length[mode][*p]);
            ++p;
        }
        len = static_cast<size_t>(dst - o.buf);
        limit -= static_cast<size_t>(p - (end - fit));
        if (p < end) break;  // the zero byte
    }
    o.len = len;
    if (used != nullptr) *used = static_cast<size_t>(p - start);
    return true;
}

bool encode_all(output &o, const char *s, int mode) { return encode(o, s, static_cast<size_t>(-1), mode, nullptr); }

// " name=\"value\"" for an own or a default attribute.
bool write_attribute(output &o, const char *name, const char *value) {
    size_t n = std::strlen(name);
    if (!reserve(o, n + 7)) return false;
    put_char(o, ' ');
    put(o, name, n);
    put(o, "=\"", 2);
    if (!encode_all(o, value, 1)) return false;
    put_char(o, '"');  // the reserve of the value's last character holds it
    return true;
}

// Whether own[i] is the first attribute of its name, the one a query of the
// name yields. Later ones are never written, even when their value is the
// same pointer (the parser's shared "" for every attribute without a value):
// a start tag must not name an attribute twice.
bool is_visible(char **own, size_t i) {
    for (size_t j = 0; j < i; j += 2)
        if (own[j][0] == own[i][0] && std::strcmp(own[j], own[i]) == 0) return false;
    return true;
}

bool has_own_attribute(char **list, const char *name) {
    if (list == nullptr) return false;
    for (size_t i = 0; list[i] != nullptr; i += 2)
        if (std::strcmp(list[i], name) == 0) return true;
    return false;
}

// "<name", the attributes a reader would see, the declared defaults it would
// miss, and ">".
bool write_start_tag(output &o, ezxml_node *e, char ***defaults) {
    size_t n = std::strlen(e->name);
    if (!reserve(o, n + 4)) return false;
    put_char(o, '<');
    put(o, e->name, n);

    char **own = e->attributes;
    if (own != nullptr) {
        for (size_t i = 0; own[i] != nullptr; i += 2) {
            if (own[i + 1] == nullptr || !is_visible(own, i)) continue;
            if (!write_attribute(o, own[i], own[i + 1])) return false;
        }
    }

    if (defaults != nullptr) {
        char **list = nullptr;
        for (size_t i = 0; defaults[i] != nullptr; ++i) {
            if (std::strcmp(defaults[i][0], e->name) == 0) {
                list = defaults[i];
                break;
            }
        }
        for (size_t j = 1; list != nullptr && list[j] != nullptr; j += 3) {
            if (list[j + 1] == nullptr || has_own_attribute(own, list[j])) continue;
            bool earlier = false;
            for (size_t k = 1; k < j && !earlier; k += 3) earlier = std::strcmp(list[k], list[j]) == 0;
            if (earlier) continue;
            if (!write_attribute(o, list[j], list[j + 1])) return false;
        }
    }
    put_char(o, '>');  // the last reserve always leaves room for it
    return true;
}

bool write_end_tag(output &o, const char *name) {
    size_t n = std::strlen(name);
    if (!reserve(o, n + 4)) return false;
    put(o, "</", 2);
    put(o, name, n);
    put_char(o, '>');
    return true;
}

// Elements whose offset lies beyond the end of their parent's (shortened)
// text, with that text's length: the walk keeps no other per-level state, and
// a parsed tree never needs an entry here.
struct cut_offsets {
    struct entry {
        ezxml_node *node;
        size_t position;
    };
    entry *items = nullptr;
    size_t used = 0;
    size_t capacity = 0;

    bool push(ezxml_node *node, size_t position) {
        if (used == capacity) {
            size_t grown = capacity == 0 ? 16 : capacity * 2;
            void *p = resize(items, grown * sizeof(entry));
            if (p == nullptr) return false;
            items = static_cast<entry *>(p);
            capacity = grown;
        }
        items[used++] = {node, position};
        return true;
    }
    ~cut_offsets() { release(items); }
};

// Writes node and its later siblings with their parent's text from start.
// Depth-first along first_child; coming back up follows parent. The position
// in the text of the level left behind is the offset of the element that the
// walk comes back to, cut to that text's end (the cut ones are remembered).
bool write_run(output &o, ezxml_node *node, size_t start, char ***defaults) {
    ezxml_node *top = node->parent;
    size_t pos = strnlen(top != nullptr ? top->text : "", start);
    cut_offsets cut;
    ezxml_node *e = node;
    for (;;) {
        const char *t = e->parent != nullptr ? e->parent->text : "";
        bool text_ended = false;
        if (e->offset > pos) {
            size_t want = e->offset - pos, used = 0;
            if (!encode(o, t + pos, want, 0, &used)) return false;
            pos += used;
            text_ended = used < want;
        } else {
            pos = e->offset;
        }
        if (!write_start_tag(o, e, defaults)) return false;
        if (e->first_child != nullptr) {
            if (text_ended && !cut.push(e, pos)) return fail(o);
            e = e->first_child;
            pos = 0;
            continue;
        }
        if (!encode_all(o, e->text, 0) || !write_end_tag(o, e->name)) return false;

        while (e->next_in_order == nullptr) {
            ezxml_node *up = e->parent;
            if (!encode_all(o, (up != nullptr ? up->text : "") + pos, 0)) return false;
            if (up == top) return true;
            if (!write_end_tag(o, up->name)) return false;
            e = up;
            if (cut.used != 0 && cut.items[cut.used - 1].node == e)
                pos = cut.items[--cut.used].position;
            else
                pos = e->offset;
        }
        e = e->next_in_order;
    }
}

// One instruction line per body whose position character is not `skip`.
bool write_instructions(output &o, char ***lists, char skip, bool after) {
    if (lists == nullptr) return true;
    for (size_t i = 0; lists[i] != nullptr; ++i) {
        char **list = lists[i];
        size_t end = 1;
        while (list[end] != nullptr) ++end;
        const char *positions = list[end + 1];
        size_t target = std::strlen(list[0]);
        for (size_t j = 1; j < end; ++j) {
            if (positions[j - 1] == skip) continue;
            size_t body = std::strlen(list[j]);
            if (!reserve(o, target + body + 7)) return false;
            if (after) put_char(o, '\n');
            put(o, "<?", 2);
            put(o, list[0], target);
            if (body != 0) put_char(o, ' ');
            put(o, list[j], body);
            put(o, "?>", 2);
            if (!after) put_char(o, '\n');
        }
    }
    return true;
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
    bool ok = encode(o, text, limit, mode != 0 ? 1 : 0, nullptr);
    return finish(o, ok, o.len != *len, buf, len, cap);
}

EZXML_API char *ezxml_toxml_r(ezxml_node *node, char **buf, size_t *len, size_t *cap,
                              size_t start, char ***attribute_defaults) {
    if (buf == nullptr || len == nullptr || cap == nullptr || *buf == nullptr) return nullptr;
    if (node == nullptr) return *buf;
    output o{*buf, *len, *cap};
    bool ok = write_run(o, node, start, attribute_defaults);
    return finish(o, ok, true, buf, len, cap);
}

EZXML_API char *ezxml_serialize(ezxml_node *node) {
    output o{static_cast<char *>(alloc(growth_step)), 0, growth_step};
    if (o.buf == nullptr) return nullptr;
    o.buf[0] = '\0';
    if (node == nullptr || node->name == nullptr) return cut_to_size(o.buf, 0);

    ezxml_node *next = node->next_in_order;
    ezxml_node *parent = node->parent;
    ezxml_document *doc = document_of(node);
    bool ok = parent != nullptr || write_instructions(o, doc->instructions, '>', false);
    if (ok) {
        // Cut loose, the element is a run of one without a parent's text.
        node->next_in_order = nullptr;
        node->parent = nullptr;
        ok = write_run(o, node, 0, doc->attribute_defaults);
        node->next_in_order = next;
        node->parent = parent;
    }
    if (ok && parent == nullptr) ok = write_instructions(o, doc->instructions, '<', true);
    if (!ok) return nullptr;  // the buffer went with the failed growth
    o.buf[o.len] = '\0';
    return cut_to_size(o.buf, o.len);
}

}  // extern "C"
