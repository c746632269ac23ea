// Character and entity references, line ends and white space, per decode
// mode. One forward pass per step: the text is edited in place while it does
// not grow and moves to a heap string the first time a replacement is longer
// than its reference. Expansion is bounded by a budget of inserted bytes.
#include "common.h"
#include "decode.h"
#include "records.h"
#include "tables.h"
#include "parse_state.h"
#include "positions.h"
#include "checks.h"

#include <cstring>

using namespace ezxml::detail;

namespace {

// Carriage return + line feed and a lone carriage return become one line
// feed. Returns the new length.
size_t normalise_line_ends(char *s, size_t len) {
    char *cr = static_cast<char *>(std::memchr(s, '\r', len));
    if (cr == nullptr) return len;
    size_t w = static_cast<size_t>(cr - s), r = w;
    while (r < len) {
        char c = s[r++];
        if (c == '\r') {
            c = '\n';
            if (r < len && s[r] == '\n') ++r;
        }
        s[w++] = c;
    }
    s[w] = '\0';
    return w;
}

// Length of the character reference at s ("&#...;"), with its code point in
// *cp; 0 when it is no reference this decoder replaces (no digit, no ';',
// zero, a surrogate or beyond U+10FFFF): such text stays as it is.
size_t char_reference(const char *s, uint32_t *cp) {
    const auto *p = reinterpret_cast<const unsigned char *>(s) + 2;
    // Past U+10FFFF the value is held at 0x110000: more digits cannot bring
    // it back, nor overflow it.
    constexpr uint32_t beyond = 0x110000;
    uint32_t value = 0;
    const unsigned char *digits;
    if (*p == 'x') {
        digits = ++p;
        for (;; ++p) {
            uint32_t d = *p - uint32_t{'0'};
            if (d > 9) {
                d = (*p | 0x20u) - uint32_t{'a'};  // a letter's small form; no digit or other byte becomes a-f
                if (d > 5) break;
                d += 10;
            }
            value = value * 16 + d;
            if (value > 0x10FFFF) value = beyond;
        }
    } else {
        digits = p;
        for (uint32_t d; (d = *p - uint32_t{'0'}) <= 9; ++p) {
            value = value * 10 + d;
            if (value > 0x10FFFF) value = beyond;
        }
    }
    if (p == digits || *p != ';' || value == beyond) return 0;
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *cp = value;
    return static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(s)) + 1;
}

// A reference runs from its '&' or '%' to the first ';' after it; names carry
// their ';', so that is the name's first ';'.
size_t reference_length(const char *name, const char *after) {
    const char *semi = std::strchr(name, ';');
    if (semi == nullptr) {
        // Tables built by hand may hold names without ';'.
        semi = std::strchr(after, ';');
        if (semi == nullptr) return 1 + std::strlen(name);
        return 1 + static_cast<size_t>(semi - after) + 1;
    }
    return 1 + static_cast<size_t>(semi - name) + 1;
}

// Text being decoded: output in [0, w), unread text in [r, end) with a
// terminator at end. In place, buf is the caller's text; once a replacement
// is longer than its reference, buf is a heap block with the unread text kept
// at its far end, so that a replacement is put in front of the unread rest
// (and rescanned) without moving what follows it.
struct cursor {
    char *buf;
    size_t w, r, end, capacity;
    bool heap;
};

// Room for n more bytes in front of the unread text; false when no memory.
bool make_room(cursor &c, size_t n) {
    if (c.heap && c.r - c.w >= n) return true;
    size_t unread = c.end - c.r;
    size_t need = c.w + n + unread + 1;
    size_t capacity = need;
    if (c.heap) {
        capacity = c.capacity * 2;
        if (capacity < need) capacity = need;
    } else {
        capacity = need + need / 4 + 16;
    }
    auto *block = static_cast<char *>(alloc(capacity));
    if (block == nullptr) return false;
    std::memcpy(block, c.buf, c.w);
    size_t new_r = capacity - 1 - unread;
    std::memcpy(block + new_r, c.buf + c.r, unread + 1);
    if (c.heap) release(c.buf);
    c.buf = block;
    c.r = new_r;
    c.end = capacity - 1;
    c.capacity = capacity;
    c.heap = true;
    return true;
}

// Moves the unread bytes [r, to) to the output.
inline void pass_over(cursor &c, size_t to) {
    if (c.w != c.r) std::memmove(c.buf + c.w, c.buf + c.r, to - c.r);
    c.w += to - c.r;
    c.r = to;
}

// What may need work in the modes that scan by table (mode '&' looks for
// '&' alone, mode 'c' for nothing). A space is already what white space
// becomes, so it never stops the scan.
enum : unsigned char { stops_parameter = 1, stops_space = 2 };

struct stop_table {
    unsigned char bits[256];
    constexpr stop_table() : bits() {
        bits[static_cast<unsigned char>('&')] = stops_parameter | stops_space;
        bits[static_cast<unsigned char>('%')] = stops_parameter;
        for (int c = '\t'; c <= '\r'; ++c) bits[c] = stops_space;
        bits[0] = stops_parameter | stops_space;  // the terminator
    }
};
constexpr stop_table stops;

// Next position from r that may need work in this mode.
size_t next_special(const cursor &c, char mode) {
    const char *p = c.buf + c.r;
    unsigned char bit;
    switch (mode) {
    case '%':
        bit = stops_parameter;
        break;
    case ' ':
    case '*':
        bit = stops_space;
        break;
    default: {
        const void *amp = std::memchr(p, '&', c.end - c.r);
        return amp == nullptr ? c.end : static_cast<size_t>(static_cast<const char *>(amp) - c.buf);
    }
    }
    while (!(stops.bits[static_cast<unsigned char>(*p)] & bit)) ++p;
    return static_cast<size_t>(p - c.buf);
}

// The character of a predefined entity's reference at s ("&lt;" and so on)
// and its length in *n; 0 for any other text. The first letters choose the
// one name to compare.
char predefined_reference(const char *s, size_t *n) {
    const char *name;
    char c;
    switch (s[1]) {
    case 'l': name = "lt;", c = '<'; break;
    case 'g': name = "gt;", c = '>'; break;
    case 'q': name = "quot;", c = '"'; break;
    case 'a':
        if (s[2] == 'm')
            name = "amp;", c = '&';
        else
            name = "apos;", c = '\'';
        break;
    default: return 0;
    }
    size_t k = 0;
    while (name[k] != '\0' && name[k] == s[1 + k]) ++k;
    if (name[k] != '\0') return 0;
    *n = 1 + k;
    return c;
}

// What a predefined reference costs the one-pass decoders' budget, as it
// does the general decoder's: its replacement's rescan, five bytes for each
// ("&#60;" and the others). A constant: a local static would need the C++
// runtime's guard, which a C program linking the static library lacks.
constexpr size_t predefined_cost = 5;

// Whether a table starts with the predefined entities themselves, which no
// later entry can override.
bool starts_predefined(char **entities) {
    // Stops at the first difference: a shorter table's terminator is one,
    // and nothing after it is read.
    for (int i = 0; i < 10; ++i)
        if (entities[i] != predefined_entities[i]) return false;
    return true;
}

// Called before a step that would make, move or take away a line end: the
// output so far has the line ends of the input read so far, so the count
// before decoding is theirs plus the unread text's.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void note_lines_change(line_watch &watch, const cursor &c) {
    watch.kept = false;
    const char *end = c.buf + c.end;
    watch.before = count_line_ends(c.buf, c.buf + c.w, end) + count_line_ends(c.buf + c.r, end, end);
}

// Mode '*': spaces before the first other character and after the last are
// removed, runs of spaces between two others become one. Returns the length.
size_t collapse_spaces(char *s, size_t len) {
    size_t w = 0;
    bool pending = false;
    for (size_t r = 0; r < len; ++r) {
        if (s[r] == ' ') {
            pending = w > 0;
            continue;
        }
        if (pending) s[w++] = ' ';
        pending = false;
        s[w++] = s[r];
    }
    s[w] = '\0';
    return w;
}

// What a reference step did: replaced the reference, found none there (the
// byte is copied as it stands), or stopped the decode (status says why).
enum class step { taken, not_one, stopped };

// One decode's state and its steps, each called where the scan stops: a
// character reference, an entity reference and white space.
struct decoder {
    cursor &c;  // apart from the rest, whose fields then stay in registers
    char **entities;
    entity_index *index;
    budget &b;
    line_watch *watch;
    bool predefined;  // the table starts with the predefined entities
    decode_status status = decode_status::ok;
    // A predefined reference costs what its replacement's rescan would.
    size_t predefined_cost = std::strlen(predefined_entities[1]);
    // The first ';' at or after a position of the unread text, kept from one
    // reference to the next: [semi_from, semi_at) holds no ';', and semi_at
    // is one or the end. A replacement rewrites only the unread text in front
    // of the reference's end, and moving the text drops what is kept.
    bool semi_known = false;
    size_t semi_from = 0, semi_at = 0;

    void lines_change() {
        if (EZXML_FAST_PATHS && watch != nullptr && watch->kept) note_lines_change(*watch, c);
    }

    size_t semicolon_after(size_t p) {
        if (!(semi_known && p >= semi_from && p <= semi_at)) {
            size_t limit = semi_known && semi_from > p ? semi_from : c.end;
            const void *hit = std::memchr(c.buf + p, ';', limit - p);
            size_t q = hit != nullptr ? static_cast<size_t>(static_cast<const char *>(hit) - c.buf)
                                      : limit == c.end ? c.end : semi_at;
            semi_known = true;
            semi_from = p;
            semi_at = q;
        }
        return semi_at == c.end ? no_semicolon : semi_at - p;
    }

    // "&#...;" at at: false when it is no character reference.
    bool character_reference(const char *at) {
        uint32_t cp;
        size_t n = char_reference(at, &cp);
        if (n == 0) return false;
        // Written behind the cursor: never rescanned as a reference or
        // turned into a space.
        if (cp == '\n' || cp == '\r') lines_change();
        // Its character is never longer than the reference, which is read.
        size_t k = utf8_put(c.buf + c.w, cp);
        if (k > 1 && watch != nullptr) {
            watch->narrow = false;
            if (EZXML_EXACT_COLUMNS) watch->added += k - 1;
        }
        c.w += k;
        c.r += n;
        return true;
    }

    // A predefined or declared entity's reference at at.
    step entity_reference(const char *at) {
        size_t n;
        if (char ch = predefined ? predefined_reference(at, &n) : 0) {
            if (predefined_cost > b.remaining) return stop(decode_status::budget_exhausted);
            b.remaining -= predefined_cost;
            c.r += n;
            c.buf[c.w++] = ch;
            return step::taken;
        }
        long i = entity_find(entities, index, at + 1, semicolon_after(c.r + 1));
        if (i < 0) return step::not_one;
        const char *replacement = entities[i + 1];
        n = reference_length(entities[i], at + 1);
        size_t k = std::strlen(replacement);
        if (k > b.remaining) return stop(decode_status::budget_exhausted);
        // Declared entities are few: their replacements are not followed for
        // line ends, the text is counted again instead, nor for their
        // characters.
        lines_change();
        if (watch != nullptr) watch->narrow = false;
        uint32_t cp;
        if (replacement[0] == '&' && replacement[1] == '#' && char_reference(replacement, &cp) == k) {
            // A replacement that is one character reference (as the
            // predefined entities' are) goes in as its character, as its
            // rescan would leave it; the text stays in place unless that
            // character is longer than the reference.
            char bytes[4];
            size_t m = utf8_put(bytes, cp);
            if (m > n) {
                if (!make_room(c, m - n)) return stop(decode_status::out_of_memory);
                semi_known = false;
            }
            b.remaining -= k;
            c.r += n;
            std::memcpy(c.buf + c.w, bytes, m);
            c.w += m;
            return step::taken;
        }
        if (k > n) {
            if (!make_room(c, k - n)) return stop(decode_status::out_of_memory);
            semi_known = false;
        }
        b.remaining -= k;
        c.r += n;
        if (semi_known && semi_from < c.r) {
            semi_from = c.r;  // what lies before the reference's end is rewritten
            semi_known = semi_from <= semi_at;
        }
        c.r -= k;
        std::memmove(c.buf + c.r, replacement, k);
        return step::taken;
    }

    step stop(decode_status why) {
        status = why;
        return step::stopped;
    }

    // White space at the cursor, in the modes that make it a space.
    void white_space(char at) {
        if (at == '\n') lines_change();
        c.buf[c.w++] = ' ';
        ++c.r;
    }

    // Ends the output: the rest as it stands after a stop, the terminator,
    // mode '*''s collapsing, and a heap block cut to fit.
    decode_result finish(char mode) {
        if (status != decode_status::ok) {
            lines_change();
            pass_over(c, c.end);  // the rest stays as it stands
        }
        c.buf[c.w] = '\0';
        size_t out_len = c.w;
        if (mode == '*' && status == decode_status::ok) {
            lines_change();  // collapsing leaves output bytes after the new end
            out_len = collapse_spaces(c.buf, out_len);
        }
        if (c.heap && c.capacity > out_len + 1 + 64) {  // a little room is cheaper kept than cut
            if (void *fit = resize(c.buf, out_len + 1)) c.buf = static_cast<char *>(fit);
        }
        return {c.buf, out_len, status};
    }
};

}  // namespace

namespace ezxml::detail {

size_t utf8_put(char *out, uint32_t c) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (!EZXML_FAST_PATHS) {
        // The size build's loop: six bits a continuation byte from the
        // last, then the lead byte with its length's bits (0xF00 >> n cut
        // to a byte: 0xC0, 0xE0, 0xF0).
        const size_t n = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        for (size_t i = n - 1; i > 0; --i, c >>= 6) out[i] = static_cast<char>(0x80 | (c & 0x3F));
        out[0] = static_cast<char>((0xF00u >> n) | c);
        return n;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

size_t decode_budget_for(size_t input_size) {
    const size_t floor = size_t{8} << 20;
    if (input_size > SIZE_MAX / 100) return SIZE_MAX;
    return input_size * 100 > floor ? input_size * 100 : floor;
}

decode_result decode(char *text, size_t len, char **entities, entity_index *index, char mode, budget &b,
                     line_watch *watch) {
    if (watch != nullptr && EZXML_FAST_PATHS && watch->has_cr < 0)
        watch->has_cr = std::memchr(text, '\r', len) != nullptr;
    if (watch != nullptr && (!EZXML_FAST_PATHS || watch->has_cr == 1)) {
        watch->kept = false;
        watch->before = count_line_ends(text, text + len, text + len);
    }
    // A text known to hold no CR has no line ends to normalise.
    if (!EZXML_FAST_PATHS || watch == nullptr || watch->has_cr != 0) len = normalise_line_ends(text, len);
    if (mode == 'c') return {text, len, decode_status::ok};

    const char entity_mark = mode == '%' ? '%' : (mode == '&' || mode == ' ' || mode == '*') ? '&' : 0;
    const bool spaces = mode == ' ' || mode == '*';
    cursor c{text, 0, 0, len, 0, false};
    decoder d{c, entities, index, b, watch, EZXML_FAST_PATHS && entity_mark == '&' && starts_predefined(entities)};
    for (;;) {
        pass_over(c, next_special(c, mode));
        if (c.r >= c.end) break;
        char *at = c.buf + c.r;
        if (at[0] == '&' && at[1] == '#') {
            if (d.character_reference(at)) continue;
        } else if (at[0] == entity_mark) {
            if (step s = d.entity_reference(at); s != step::not_one) {
                if (s == step::taken) continue;
                break;
            }
        } else if (spaces && is_space(static_cast<unsigned char>(at[0]))) {
            d.white_space(at[0]);
            continue;
        }
        c.buf[c.w++] = at[0];
        ++c.r;
    }
    return d.finish(mode);
}

// Whether the replacement text of a declaration reaches the declared name
// through '&' references: a walk over the table that visits each entry once.
// The index's marks cost nothing per table entry; without it, one mark per
// entry is allocated for the call.
int ent_ok_status(const char *name, const char *text, char **entities, entity_index *index) {
    unsigned char *visited = nullptr;
    if (!entity_visit_begin(index, entities)) {
        index = nullptr;
        size_t pairs = 0;
        while (entities[2 * pairs] != nullptr) ++pairs;
        visited = static_cast<unsigned char *>(alloc_zeroed(pairs + 1));
        if (visited == nullptr) return -1;
    }
    auto first_visit = [&](long i) {
        if (index != nullptr) return entity_visit(index, i);
        if (visited[i / 2]) return false;
        visited[i / 2] = 1;
        return true;
    };
    const size_t name_len = std::strlen(name);
    // A name whose only ';' is its last character begins a text exactly when
    // the text's first ';' is as far as the name's (which only saves time).
    const char *name_semi = EZXML_FAST_PATHS ? std::strchr(name, ';') : nullptr;
    const bool regular = name_semi != nullptr && name_semi[1] == '\0';
    const char *first[16];  // texts still to scan; on the heap once deeper
    const char **stack = first;
    size_t depth = 0, capacity = sizeof first / sizeof *first;
    stack[depth++] = text;
    int result = 1;
    while (depth > 0 && result == 1) {
        const char *s = stack[--depth];
        const char *semi_at = nullptr;  // the first ';' after the last '&', or the end
        bool semi_none = false;
        for (const char *amp = std::strchr(s, '&'); amp != nullptr; amp = std::strchr(amp + 1, '&')) {
            const char *after = amp + 1;
            if (semi_at == nullptr || semi_at < after) {
                semi_at = std::strchr(after, ';');
                semi_none = semi_at == nullptr;
                if (semi_none) semi_at = after + std::strlen(after);
            }
            const size_t semi = semi_none ? no_semicolon : static_cast<size_t>(semi_at - after);
            if (regular ? semi == name_len - 1 && std::memcmp(after, name, name_len) == 0
                        : std::strncmp(after, name, name_len) == 0) {
                result = 0;
                break;
            }
            long i = entity_find(entities, index, after, semi);
            if (i < 0 || !first_visit(i)) continue;
            if (depth == capacity) {
                const char **heap = stack == first ? nullptr : stack;
                size_t grown = capacity;
                if (!grow(heap, grown, capacity + 1)) {
                    result = -1;
                    break;
                }
                if (stack == first) std::memcpy(heap, first, sizeof first);
                stack = heap;
                capacity = grown;
            }
            stack[depth++] = entities[i + 1];
        }
    }
    if (stack != first) release(stack);
    release(visited);
    return result;
}

}  // namespace ezxml::detail

namespace {

// After [text, text + len) of the work area was rewritten during a parse
// (in place to out_len bytes and a terminator, or not in place), with now
// line ends in it that the input did not have there (negative: fewer): the
// lines and columns of what follows stay the input's.
void after_rewrite(ezxml_document *doc, parse_state &ps, char *text, size_t len, size_t out_len, bool in_place,
                   long now, const column_piece &piece, const line_watch &watch) {
    const char *end = text + len;
    parse_lines_changed(doc, text, end, -now);
#if EZXML_EXACT_COLUMNS
    if (!(column_plain(piece) && watch.kept && watch.narrow))
        column_after_rewrite(ps, doc->work_start, text, text + len, in_place ? out_len : len, piece, watch);
#else
    // Every reference but a declared entity's shortens the text, which
    // is not narrow after one: a text of its length, in place, narrow
    // and with its line ends counts as it did (a lone CR made an LF, a
    // tab a space).
    if (!watch.narrow || now != 0 || !in_place || out_len != len) column_rewritten(ps, nullptr, text, end, piece);
#endif
}

}  // namespace

namespace ezxml::detail {

decode_result decode_in_document(ezxml_document *doc, char *text, size_t len, char **entities,
                                 entity_index *index, char mode, const char *pos) {
    parse_state *ps = doc->parse;
    budget fresh{ps == nullptr ? decode_budget_for(len) : 0};
    line_watch watch;
    column_piece piece{};
    if (EZXML_EXACT_COLUMNS && ps != nullptr) {
        // One look at the piece tells the decoder whether it holds a CR and
        // the columns whether it is plain.
        if (piece_is_plain(text, text + len, doc->work_start, doc->work_end)) {
            watch.has_cr = 0;
        } else if (EZXML_FAST_PATHS && EZXML_MEMRCHR && std::memchr(text, '\r', len) == nullptr) {
            // Without a CR the last line end is the last LF.
            watch.has_cr = 0;
            const auto *lf = static_cast<const char *>(last_lf(text, len));
            piece.line_start = lf != nullptr ? lf + 1 : nullptr;
            piece.continuation = continuation_count(lf != nullptr ? lf + 1 : text, text + len, doc->work_end);
        } else {
            piece = column_piece_of(doc->work_start, text, text + len);
        }
    }
    decode_result r = decode(text, len, entities, index, mode, ps != nullptr ? ps->expansion : fresh,
                             ps != nullptr ? &watch : nullptr);
    if (r.status == decode_status::budget_exhausted) {
        record_error(doc, EZXML_E_EXPANSION_LIMIT, pos);
        if (ps != nullptr) ps->failed = true;
    } else if (r.status == decode_status::out_of_memory) {
        parse_out_of_memory(doc, pos);
    }
    if (ps != nullptr) {
        // Kept: only the input's own bytes after the output's terminator
        // differ; a value whose white space becomes spaces keeps its line
        // ends only when it had none. (Texts start after markup, never after
        // a CR that their first byte could pair with.)
        const char *end = text + len, *tail = text + r.length + 1;
        long now;
        if (EZXML_FAST_PATHS && watch.kept)
            now = tail < end && mode != ' ' ? static_cast<long>(count_line_ends(tail, end, end)) : 0;
        else
            now = static_cast<long>(count_line_ends(text, end, end)) - static_cast<long>(watch.before);
        after_rewrite(doc, *ps, text, len, r.length, r.text == text, now, piece, watch);
    }
    return r;
}

#if EZXML_FAST_PATHS
}  // namespace ezxml::detail

namespace {

#if EZXML_CHECKS
// Under the checks, what the text pass may step over at r itself: a ']'
// that begins no "]]>" and, where plain_utf8, the characters above ASCII
// from r that are legal on sight, whose continuation bytes go to
// *continuation; its length, or 0 for check_text to judge.
inline size_t checked_step(const char *r, const char *work_end, bool plain_utf8, size_t *continuation) {
    const auto b = static_cast<unsigned char>(*r);
    if (b == ']') return r[1] == ']' && r[2] == '>' ? 0 : 1;
    if (b < 0x80 || !plain_utf8) return 0;
    const char *q = r;
    while (size_t n = plain_utf8_char(q, work_end - 1)) {
        q += n;
        *continuation += n - 1;
    }
    return static_cast<size_t>(q - r);
}
#endif

// The reference at r (a '&') as the one-pass decoders take it: its length,
// with the code point of its character in *cp (a predefined entity's
// draws on the budget: *predefined); 0 for one they leave be (a declared
// entity's, or none).
inline size_t one_pass_reference(const char *r, uint32_t *cp, bool *predefined) {
    *predefined = false;
    if (r[1] == '#') return char_reference(r, cp);
    size_t n;
    const char ch = predefined_reference(r, &n);
    if (ch == 0) return 0;
    *cp = static_cast<unsigned char>(ch);
    *predefined = true;
    return n;
}

// Where a one-pass run stops, sixteen lanes at once: a text's '<', '&', CR
// and terminator, a value's bytes of value_stop_lanes, or (checked) what
// the checks stop at but letters legal on sight; and one byte at a time.
#if defined(__SSE2__)
template <bool in_value, bool checked>
inline unsigned run_stop_lanes(__m128i v, [[maybe_unused]] bool plain_utf8) {
#if EZXML_CHECKS
    if (checked) return plain_utf8 ? checked_text_lanes(v) & ~plain_utf8_lanes(v) : checked_text_lanes(v);
#endif
    return in_value ? value_stop_lanes(v) : text_stop_lanes(v);
}
#endif
template <bool in_value, bool checked>
inline bool run_stop_byte(unsigned char b) {
#if EZXML_CHECKS
    if (checked) return checked_text_byte(b);  // the terminator among them
#endif
    if (in_value) return b == '&' || b == '"' || b == '\'' || b == '\0' || (b != ' ' && is_space(b));
    return b == '<' || b == '&' || b == '\r' || b == '\0';
}

// The one pass of decode_text_run (in_value false), decode_checked_text_run
// (checked too) and decode_value_run (in_value: the value's quote is quote)
// from first, the first byte that needs work (checked: the first the checks
// stop at, stepping over what they pass, checked_step, and replacing only
// the references they take, so that all it went over is checked).
// *spent: a value's budget ran out.
template <bool in_value, bool checked = false>
char *decode_run(ezxml_document *doc, char *text, char *first, char quote, [[maybe_unused]] bool plain_utf8,
                 size_t *out_len, bool *spent) {
    parse_state &ps = *doc->parse;
    const char *work_end = doc->work_end;
    char *r = first;
#if EZXML_CHECKS
    if (checked) {
        // Up to the first reference nothing moves: the checks' own scan.
        for (size_t ignored = 0; *r != '&';) {
            size_t n = checked_step(r, work_end, plain_utf8, &ignored);
            if (n == 0) {
                *out_len = static_cast<size_t>(r - text);
                return r;
            }
            r += n;
#if defined(__SSE2__)
            r = const_cast<char *>(plain_utf8 ? text_stop_utf8(r, work_end) : checked_text_stop(r, work_end));
#else
            r = const_cast<char *>(checked_text_stop(r, work_end));
#endif
        }
        *out_len = static_cast<size_t>(r - text);
        if (!starts_predefined(doc->entities)) return r;
        first = r;
    }
#endif
    char *w = r;
    line_watch watch;
    // Past first, in the input as it was: the line ends (which a value
    // turns into spaces), the last of them, and the continuation bytes
    // after that (or all of them, with none).
    size_t lines = 0;
    const char *line_end = nullptr;
    size_t continuation = 0;
    for (;;) {
        const char c = *r;
        if (c == '&') {
            uint32_t cp;
            bool predefined;
            if (const size_t n = one_pass_reference(r, &cp, &predefined); n != 0) {
                if (!predefined && (cp == '\n' || cp == '\r')) {
                    // A line end put in: a text leaves it to the general
                    // decode, a value has its line ends counted again.
                    if (!in_value) break;
                    watch.kept = false;
                }
                // Nor does the checks' text take another control, U+FFFE or U+FFFF.
                if (checked && ((cp < 0x20 && cp != '\t') || cp == 0xFFFE || cp == 0xFFFF)) break;
                if (predefined && predefined_cost > ps.expansion.remaining) {
                    if (!in_value) break;
                    // As the general decode does: the rest stays as it stands.
                    *spent = true;
                    watch.kept = false;
                    char *close = r;
                    while (*close != quote && *close != '\0') ++close;
                    std::memmove(w, r, static_cast<size_t>(close - r));
                    w += close - r;
                    r = close;
                    break;
                }
                if (predefined) ps.expansion.remaining -= predefined_cost;
                size_t k = utf8_put(w, cp);  // never longer than the reference
                watch.added += k - 1;
                w += k;
                r += n;
            } else {
                // A declared entity's (or none): a text leaves it to the
                // general decode; values come here only without declared
                // entities, and it stays as it stands.
                if (!in_value) break;
                *w++ = '&';
                ++r;
            }
        } else if (in_value && c != ' ' && is_space(static_cast<unsigned char>(c))) {
            // White space but the space itself becomes a space; CR LF and
            // a lone CR are one line end.
            if (c == '\n' || c == '\r') {
                ++lines;
                watch.kept = false;
                r += c == '\r' && r[1] == '\n' ? 2 : 1;
                line_end = r - 1;
                continuation = 0;
            } else {
                ++r;
            }
            *w++ = ' ';
        } else if (in_value && c != quote && c != '\0') {
            *w++ = c;  // the other quote
            ++r;
        }
#if EZXML_CHECKS
        else if (size_t n; checked && (n = checked_step(r, work_end, plain_utf8, &continuation)) != 0) {
            for (size_t i = 0; i < n; ++i) w[i] = r[i];
            w += n, r += n;
        }
#endif
        else {
            break;  // the end: a text's '<', CR or terminator, a value's quote or terminator
        }
        // On to the next byte that needs work, moving the text down.
#if defined(__SSE2__)
        const __m128i lfs = _mm_set1_epi8('\n');
        for (;;) {
            if (work_end - r < 16) goto bytes;
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r));
            const unsigned m = run_stop_lanes<in_value, checked>(v, plain_utf8);
            // The lanes before the stop, or all sixteen.
            size_t k = m == 0 ? 16 : static_cast<size_t>(__builtin_ctz(m));
            unsigned keep = m == 0 ? 0xFFFFu : (1u << k) - 1;
            unsigned ends = in_value ? 0 : static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lfs))) & keep;
            unsigned cont = continuation_lanes(v) & keep;
            if (in_value) {
                if (cont != 0) continuation += lanes_set(cont);  // values: no LF, letters seldom
            } else {
                // Without a branch: in texts letters and line ends come at random.
                const unsigned last = 31 - static_cast<unsigned>(__builtin_clz(ends | 1u));
                const unsigned after = ends != 0 ? ~((2u << last) - 1) : ~0u;
                continuation = (ends != 0 ? 0 : continuation) + lanes_set(cont & after);
                line_end = ends != 0 ? r + last : line_end;
            }
            if (m == 0) {
                // No stop among them, the terminator neither: they lie before the end.
                _mm_storeu_si128(reinterpret_cast<__m128i *>(w), v);
                w += 16, r += 16;
                continue;
            }
            move_bytes(w, r, k);  // the loads come before the stores
            w += k, r += k;
            break;
        }
        continue;
    bytes:
#endif
        for (;; ++r, ++w) {
            const char b = *r;
            if (run_stop_byte<in_value, checked>(static_cast<unsigned char>(b))) break;
            if (b == '\n') {
                line_end = r;
                continuation = 0;
            } else {
                continuation += is_continuation(static_cast<unsigned char>(b));
            }
            *w = b;
        }
    }
    // A text with nothing replaced is left alone; a value may have had
    // its white space replaced in place.
    if (w == r) {
        if (!in_value) {
            *out_len = static_cast<size_t>(r - text);
            return r;
        }
    } else {
        *w = '\0';  // (a value's quote, where nothing moved, is the caller's to end)
    }
    const size_t len = static_cast<size_t>(r - text), length = static_cast<size_t>(w - text);
    *out_len = length;
    long now = 0;
    if (!watch.kept) {
        // The present text counted again, against the input's line ends
        // (none before first).
        now = static_cast<long>(count_line_ends(text, r, r)) - static_cast<long>(lines);
    } else if (!in_value) {
        // The bytes after the output's terminator are the input's own;
        // without a CR among them their line ends are their LFs. (A value
        // that kept its line ends had none.)
        const char *t = w + 1;
#if defined(__SSE2__)
        for (; r - t >= 16; t += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t));
            now += static_cast<long>(bits_set(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))))));
        }
#endif
        for (; t < r; ++t) now += *t == '\n';
    }
    watch.narrow = watch.added == 0;
    column_piece piece{};
    if (EZXML_EXACT_COLUMNS) {
        if (line_end != nullptr) {
            piece = {line_end + 1, continuation};
        } else {
            // The line began before first, which the text up to it (no
            // line end there but a text's LFs) tells as it stood.
            piece.line_start = after_last_line_end(text, first, &piece.continuation, doc->work_start);
            piece.continuation += continuation;
        }
    }
    after_rewrite(doc, ps, text, len, length, true, now, piece, watch);
    return r;
}

}  // namespace

namespace ezxml::detail {

char *decode_text_run(ezxml_document *doc, char *text, char *amp, size_t *out_len) {
    *out_len = static_cast<size_t>(amp - text);
    if (!starts_predefined(doc->entities)) return amp;
    return decode_run<false>(doc, text, amp, '\0', false, out_len, nullptr);
}

#if EZXML_CHECKS
char *decode_checked_text_run(ezxml_document *doc, char *text, char *from, bool plain_utf8, size_t *out_len) {
    return decode_run<false, true>(doc, text, from, '\0', plain_utf8, out_len, nullptr);
}
#endif

}  // namespace ezxml::detail

namespace {

// decode_gathered_run; checked, from the first byte the checks stop at,
// stepping over what they pass (checked_step) and replacing only the
// references they take, so that all it went over is checked.
template <bool checked>
char *gathered_run(ezxml_document *doc, char *text, char *amp, [[maybe_unused]] bool plain_utf8, size_t *gathered) {
    parse_state &ps = *doc->parse;
    open_frame &f = *ps.top;
    *gathered = f.text_length;
    if (!starts_predefined(doc->entities)) return amp;
    const size_t start = gathered_at(ps, f);
    const size_t plain = static_cast<size_t>(amp - text);
    // Room for the text so far, the plain start of the run, and a step.
    if (!grow(ps.text, ps.text_capacity, start + f.text_length + plain + 64, 1024)) {
        parse_out_of_memory(doc, text);
        return nullptr;
    }
    gather_first_piece(ps, f, doc->current);
    size_t w = start + f.text_length;
    std::memcpy(ps.text + w, text, plain);
    w += plain;
    const char *r = amp;
    const char *work_end = doc->work_end;
    for (;;) {
        // r is at a '&', a CR or the run's end (checked: at a byte the
        // checks stop at); four bytes of room at w.
        const char c = *r;
        if (c == '&') {
            uint32_t cp;
            bool predefined;
            const size_t n = one_pass_reference(r, &cp, &predefined);
            if (n == 0) break;  // a declared entity's, or none: the general decode knows
            // Nor does the checks' text take a control but tab and LF, U+FFFE or U+FFFF.
            if (checked && ((cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0xFFFE || cp == 0xFFFF)) break;
            if (predefined) {
                if (predefined_cost > ps.expansion.remaining) break;
                ps.expansion.remaining -= predefined_cost;
            }
            w += utf8_put(ps.text + w, cp);
            r += n;
        } else if (!checked && c == '\r') {
            // CR LF and a lone CR are an LF; the input keeps its own.
            ps.text[w++] = '\n';
            r += r[1] == '\n' ? 2 : 1;
        }
#if EZXML_CHECKS
        else if (size_t n, ignored = 0; checked && (n = checked_step(r, work_end, plain_utf8, &ignored)) != 0) {
            // (its count of continuation bytes is of no use: the input stays as it stands)
            if (ps.text_capacity - w < n + 4 && !grow(ps.text, ps.text_capacity, w + n + 64, 1024)) {
                parse_out_of_memory(doc, text);
                return nullptr;
            }
            std::memcpy(ps.text + w, r, n);
            w += n, r += n;
        }
#endif
        else {
            break;
        }
        // On to the next '<', '&', CR or terminator, copied as scanned.
        for (;;) {
            if (ps.text_capacity - w < 16 + 4 &&
                !grow(ps.text, ps.text_capacity, ps.text_capacity + ps.text_capacity / 2 + 64, 1024)) {
                parse_out_of_memory(doc, text);
                return nullptr;
            }
#if defined(__SSE2__)
            if (work_end - r >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r));
                const unsigned m = run_stop_lanes<false, checked>(v, plain_utf8);
                // The scratch has room past the output: all sixteen go, the
                // lanes up to the stop count.
                _mm_storeu_si128(reinterpret_cast<__m128i *>(ps.text + w), v);
                if (m == 0) {
                    r += 16, w += 16;
                    continue;
                }
                const unsigned k = static_cast<unsigned>(__builtin_ctz(m));
                r += k, w += k;
                break;
            }
#endif
            const char b = *r;
            if (run_stop_byte<false, checked>(static_cast<unsigned char>(b))) break;
            ps.text[w++] = b;
            ++r;
        }
    }
    *gathered = w - start;
    return const_cast<char *>(r);
}

}  // namespace

namespace ezxml::detail {

char *decode_gathered_run(ezxml_document *doc, char *text, char *amp, size_t *gathered) {
    return gathered_run<false>(doc, text, amp, false, gathered);
}

#if EZXML_CHECKS
char *decode_checked_gathered_run(ezxml_document *doc, char *text, char *from, bool plain_utf8, size_t *gathered) {
    return gathered_run<true>(doc, text, from, plain_utf8, gathered);
}
#endif

char *decode_value_run(ezxml_document *doc, char *value, char *first, char quote, size_t *out_len, bool *spent) {
    *spent = false;
    return decode_run<true>(doc, value, first, quote, false, out_len, spent);
}

bool no_declared_entities(const ezxml_document *doc) {
    return starts_predefined(doc->entities) && doc->entities[10] == nullptr;
}
#endif

}  // namespace ezxml::detail

extern "C" {

EZXML_API char *ezxml_decode(char *text, char **entities, char mode) {
    size_t len = std::strlen(text);
    budget b{decode_budget_for(len)};
    // An index pays only for a text that refers to entities at all.
    const char mark = mode == '%' ? '%' : '&';
    entity_index *index =
        !EZXML_FAST_PATHS || (mode != 'c' && std::strchr(text, mark) != nullptr) ? entity_index_for(entities) : nullptr;
    char *result = decode(text, len, entities, index, mode, b).text;
    entity_index_free(index);
    if (result != text) block_handed_out(result);
    return result;
}

EZXML_API int ezxml_ent_ok(const char *name, const char *text, char **entities) {
    entity_index *index = !EZXML_FAST_PATHS || std::strchr(text, '&') != nullptr ? entity_index_for(entities) : nullptr;
    int ok = ent_ok_status(name, text, entities, index);
    entity_index_free(index);
    return ok == 1 ? 1 : 0;
}

}  // extern "C"
