// Writing a tree back out as XML text: escaped text and values, own attributes
// and missing declared defaults, instructions around a document's root. One
// output buffer, walked without recursion, cut to size once at the end.
#include "internal.h"

#include <cstring>

using namespace ezxml::detail;

namespace {

constexpr size_t growth_step = 1024;
constexpr size_t longest_escape = 6;  // "&quot;"
constexpr size_t encode_window = 4096;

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

// The caller's buffer, length and capacity. When growing fails the buffer is
// released and all three are cleared, so no later write can reach it.
struct output {
    char **buf;
    size_t *len;
    size_t *cap;
};

// Gives the buffer up after a failed allocation.
bool fail(output &o) {
    release(*o.buf);
    *o.buf = nullptr;
    *o.len = *o.cap = 0;
    return false;
}

// Makes sure that room bytes fit from the current length on. The capacity
// grows in whole 1024-byte steps, by at least half its size each time, so a
// long output is copied a bounded number of times instead of once per step.
bool reserve(output &o, size_t room) {
    size_t need = *o.len + room;
    if (need < room) return fail(o);
    if (need <= *o.cap) return true;
    size_t missing = need - *o.cap;
    if (missing < *o.cap / 2) missing = *o.cap / 2;
    size_t steps = missing / growth_step + (missing % growth_step != 0);
    size_t cap = *o.cap + steps * growth_step;
    void *grown = cap < *o.cap ? nullptr : resize(*o.buf, cap);
    if (grown == nullptr) return fail(o);
    *o.buf = static_cast<char *>(grown);
    *o.cap = cap;
    return true;
}

// Writes n bytes that the last reserve left room for, and a terminator.
void put(output &o, const char *s, size_t n) {
    std::memcpy(*o.buf + *o.len, s, n);
    *o.len += n;
    (*o.buf)[*o.len] = '\0';
}

void put_char(output &o, char c) {
    (*o.buf)[(*o.len)++] = c;
    (*o.buf)[*o.len] = '\0';
}

// Escapes up to limit bytes of s (fewer when a zero byte comes first) and
// stores in *used how many it took. Each window of input is reserved for at
// once: its worst case plus 4 leaves every character the 10 bytes it needs.
bool encode(output &o, const char *s, size_t limit, int mode, size_t *used) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    const bool *stop = table.stop[mode];
    size_t taken = 0;
    while (taken < limit) {
        size_t window = limit - taken < encode_window ? limit - taken : encode_window;
        size_t n = strnlen(reinterpret_cast<const char *>(p), window);
        if (n == 0) break;
        if (!reserve(o, n * longest_escape + 4)) return false;
        char *dst = *o.buf + *o.len;
        const unsigned char *end = p + n;
        while (p < end) {
            const unsigned char *run = p;
            while (run < end && !stop[*run]) ++run;
            std::memcpy(dst, p, static_cast<size_t>(run - p));
            dst += run - p;
            p = run;
            if (p == end) break;
            std::memcpy(dst, table.replacement[mode][*p], table.length[mode][*p]);
            dst += table.length[mode][*p];
            ++p;
        }
        *dst = '\0';
        *o.len = static_cast<size_t>(dst - *o.buf);
        taken += n;
        if (n < window) break;
    }
    if (used != nullptr) *used = taken;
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
            // Only the first attribute of each name is what a query sees.
            if (own[i + 1] == nullptr || (i != 0 && ezxml_attr(e, own[i]) != own[i + 1])) continue;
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

}  // namespace

extern "C" {

EZXML_API char *ezxml_ampencode(const char *text, ptrdiff_t count, char **buf, size_t *len,
                                size_t *cap, uint16_t mode) {
    if (buf == nullptr || len == nullptr || cap == nullptr || *buf == nullptr) return nullptr;
    if (text == nullptr || count == 0) return *buf;
    output o{buf, len, cap};
    size_t limit = count < 0 ? static_cast<size_t>(-1) : static_cast<size_t>(count);
    if (!encode(o, text, limit, mode != 0 ? 1 : 0, nullptr)) return nullptr;
    return *buf;
}

EZXML_API char *ezxml_toxml_r(ezxml_node *node, char **buf, size_t *len, size_t *cap,
                              size_t start, char ***attribute_defaults) {
    if (buf == nullptr || len == nullptr || cap == nullptr || *buf == nullptr) return nullptr;
    if (node == nullptr) return *buf;
    output o{buf, len, cap};
    if (!write_run(o, node, start, attribute_defaults)) return nullptr;
    return *buf;
}

EZXML_API char *ezxml_serialize(ezxml_node *node) {
    size_t len = 0, cap = growth_step;
    auto *buf = static_cast<char *>(alloc(cap));
    if (buf == nullptr) return nullptr;
    buf[0] = '\0';
    if (node == nullptr || node->name == nullptr) return cut_to_size(buf, 0);

    output o{&buf, &len, &cap};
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
    return cut_to_size(buf, len);
}

}  // extern "C"
