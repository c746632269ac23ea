// The single-pass scanner: writes terminators into the text and hands names,
// attributes and text to the tree builder, stopping at the first error with
// the tree built so far. A text run is scanned once for its end and for what
// decoding would change; an end tag's name is matched while it is scanned.
#include "common.h"
#include "input.h"
#include "decode.h"
#include "records.h"
#include "tables.h"
#include "parse_state.h"
#include "positions.h"
#include "checks.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace ezxml::detail;

namespace {

// Character classes of the scanner, one bit each.
enum : unsigned char {
    tag_name_end = 1,   // ends a tag name: "\t\r\n />" and the terminator
    attr_name_end = 2,  // ends an attribute name: "\t\r\n =/>" and the terminator
    end_name_end = 4,   // ends an end tag's name: "\t\r\n >" and the terminator
    space = 8,          // white space of the default locale: space, \t \n \v \f \r
    name_start = 16,    // starts a start tag: letter, '_', ':', bytes from 0x80
    value_special = 32, // may need decoding in an attribute value: '&', white space but
                        // the space itself, both quotes, and the terminator
    text_special = 64,  // ends or changes a text run: '<', '&', CR and the terminator
    cdata_special = 128,// ends or changes a CDATA section's scan: ']', CR and the terminator
};

struct class_table {
    unsigned char bits[256];
    constexpr class_table() : bits() {
        for (int c = 0; c < 256; ++c) {
            unsigned char b = 0;
            bool markup_space = c == '\t' || c == '\r' || c == '\n' || c == ' ';
            if (markup_space || c == '/' || c == '>' || c == 0) b |= tag_name_end;
            if (markup_space || c == '=' || c == '/' || c == '>' || c == 0) b |= attr_name_end;
            if (markup_space || c == '>' || c == 0) b |= end_name_end;
            if (c == ' ' || (c >= '\t' && c <= '\r')) b |= space;
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80)
                b |= name_start;
            if (c == '&' || c == '"' || c == '\'' || c == 0 || (c >= '\t' && c <= '\r')) b |= value_special;
            if (c == '<' || c == '&' || c == '\r' || c == 0) b |= text_special;
            if (c == ']' || c == '\r' || c == 0) b |= cdata_special;
            bits[c] = b;
        }
    }
};
constexpr class_table classes;

inline bool is(char c, unsigned char bit) { return classes.bits[static_cast<unsigned char>(c)] & bit; }

// The first character at or after p in class bit; every class holds the
// terminator, so the scan stops at the end. Four a step: runs are often long.
inline char *skip_to(char *p, unsigned char bit) {
    if (!EZXML_FAST_PATHS) {
        while (!is(*p, bit)) ++p;
        return p;
    }
    for (;;) {
        if (is(p[0], bit)) return p;
        if (is(p[1], bit)) return p + 1;
        if (is(p[2], bit)) return p + 2;
        if (is(p[3], bit)) return p + 3;
        p += 4;
    }
}

inline char *skip_markup_space(char *s) {
    while (is_markup_space(static_cast<unsigned char>(*s))) ++s;
    return s;
}

// The end of a text run from p: its first '<', '&', CR or terminator. Runs
// are scanned sixteen bytes a step (after the first four) where the host
// has the instructions and
// the work area has sixteen bytes left (bytes past it are never read); the
// class scan does the rest and is what other targets run.
inline char *text_run_stop(char *p, const char *work_end) {
#if defined(__SSE2__)
    // The first bytes one at a time: the line end and indentation between
    // tags are often that short, and a branch the host predicts costs less
    // than waiting for the step's result.
    for (int i = 0; i < 4; ++i)
        if (is(p[i], text_special)) return p + i;
    p += 4;
    while (work_end - p >= 16) {
        if (unsigned mask = text_stop_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))))
            return p + __builtin_ctz(mask);
        p += 16;
    }
#else
    (void)work_end;
#endif
    return skip_to(p, text_special);
}

// The first byte at or after p that may need decoding in an attribute
// value, or ends it (the class value_special), sixteen bytes a step where
// the host has them and the work area has them left.
[[gnu::noinline]] char *value_run_stop(char *p, const char *work_end) {
#if defined(__SSE2__)
    while (work_end - p >= 16) {
        if (unsigned mask = value_stop_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))))
            return p + __builtin_ctz(mask);
        p += 16;
    }
#else
    (void)work_end;
#endif
    return skip_to(p, value_special);
}

// For the checks: the first byte at or after p that an attribute value's
// checks look at: both quotes, '<', '&', controls (tab, LF and CR among them)
// and bytes from 0x80.
inline char *checked_value_stop(char *p, const char *work_end) {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'), dq = _mm_set1_epi8('"'),
                  sq = _mm_set1_epi8('\''), low = _mm_set1_epi8(0x20);
    while (work_end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
                                   _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, dq), _mm_cmpeq_epi8(v, sq)),
                                                _mm_cmplt_epi8(v, low)));
        if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#else
    (void)work_end;
#endif
    for (;; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '<' || c == '&' || c == '"' || c == '\'' || c < 0x20 || c >= 0x80) return p;
    }
}

// Steps want and s over the bytes they share, eight a step, while eight
// bytes of s are left in the work area (want, the open element's name,
// stands before s in it), up to the terminator of want or the word where
// they differ; the byte loop after it finds the end.
inline void match_words(const char *&want, char *&s, const char *work_end) {
#if EZXML_FAST_PATHS && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    while (work_end - s >= 8) {
        uint64_t w, t;
        std::memcpy(&w, want, 8);
        std::memcpy(&t, s, 8);
        // The lowest bit of either is in the first byte that differs or
        // ends the name (zero is exact up to the first zero byte).
        uint64_t stop = (w ^ t) | ((w - ones) & ~w & highs);
        if (stop != 0) {
            size_t at = static_cast<size_t>(__builtin_ctzll(stop)) / 8;
            want += at, s += at;
            return;
        }
        want += 8, s += 8;
    }
#else
    (void)want, (void)s, (void)work_end;
#endif
}

// Next c at or after s, or the terminator.
char *find_char_or_end(char *s, int c) {
#if defined(__GLIBC__)
    return ::strchrnul(s, c);
#else
    while (*s != static_cast<char>(c) && *s != '\0') ++s;
    return s;
#endif
}

}  // namespace

namespace {

#if !EZXML_FAST_PATHS
// The size build takes the general way every time.
inline bool build_run(ezxml_document *doc, char *text, size_t len, bool plain) {
    build_text(doc, text, len, '&', plain);
    return !parse_failed(doc);
}
inline ezxml_node *build_child(ezxml_document *doc, char *name, char **attributes, bool empty) {
    return build_element(doc, name, attributes, empty);
}
inline void build_end_tag(ezxml_document *doc) { build_close(doc); }
#endif

// The scanner comes in two: the lenient parse's, which the checks leave
// alone, and the one that hands what it passes over to the checks.
template <bool with_checks>
struct scanner {
    ezxml_document *doc;
    parse_state &ps;
    char last;       // the input's last byte, replaced by the terminator
    char *end_pos;   // position for the end-of-input messages
    const char *first;  // where the first markup may stand: after a UTF-8 byte-order mark

    // The checks of EZXML_STRICT and EZXML_WARN go on.
    bool checking() const { return with_checks && ps.checking; }
    // After a check found a fault: whether the parse goes on (EZXML_WARN).
    bool goes_on() const { return !check_stopped(doc); }
    // A check of what the scanner passed over; false when the parse stops.
    bool checked(bool ok) const { return ok || goes_on(); }
    // A fault the scanner itself finds: false, to be handed to checked().
    bool fault(const char *pos, int code, const char *arg = nullptr, size_t n = SIZE_MAX) {
        check_fault(doc, code, pos, arg, n);
        return false;
    }

    // The last tag with attributes and its default list: tags often repeat,
    // and only a DOCTYPE changes the defaults.
    const char *defaults_tag = nullptr;
    char **defaults = nullptr;

    // Whether the entity table holds the predefined entities alone, once
    // asked (-1 before): only a DOCTYPE changes it.
    int no_entities = -1;
    bool entities_predefined_only() {
#if EZXML_FAST_PATHS
        if (no_entities < 0) no_entities = no_declared_entities(doc);
#endif
        return no_entities > 0;
    }

    // The last start tag was an empty-element tag (read under EZXML_SKIP_BLANKS).
    bool closed_empty = false;

    // The '>' of the last DOCTYPE with a subset, under the checks.
    const char *doctype_gt = nullptr;

    // The bits of the start tag's attribute names so far, under the checks.
    uint64_t attribute_bits = 0;

    // Records the message and gives the scanner's "stop" result.
    char *fail(const char *pos, int code, const char *arg = nullptr, size_t n = SIZE_MAX) {
        record_error(doc, code, pos, arg, n);
        return nullptr;
    }

    // Closed by a '>' that is the saved last byte?
    bool closed_at_end(const char *p) const { return *p == '\0' && last == '>'; }

    void terminate_space(char *p) { parse_overwrite(doc, p, '\0'); }

    // Start tag at m; returns the markup's last character, or null after an
    // error has been recorded. Sets *ended when the tag closed at the end of
    // the input.
    char *start_tag(char *m, bool *ended) {
        if (doc->current == nullptr) return fail(m - 1, EZXML_E_OUTSIDE_ROOT);
        char *name = m;
        char *p = m;
        if (checking() && !checked_name(p, tag_name_end)) return nullptr;
        p = skip_to(p, tag_name_end);
        if (checking() && !checked_blanks(p)) return nullptr;
        while (is(*p, space)) terminate_space(p++);

        char **list = nil_list();
        if (*p != '\0' && *p != '/' && *p != '>') {
            p = attributes(m, name, p);
            if (p == nullptr) return nullptr;
            list = build_attribute_list(ps);
            if (list == nullptr) {
                parse_out_of_memory(doc, m);
                return nullptr;
            }
        }

        // One ending for both forms: an empty-element tag closes at once.
        bool empty = *p == '/';
        if (empty) *p++ = '\0';
        if (skip_blanks_carried) closed_empty = empty;
        if (*p == '>' || closed_at_end(p)) {
            *ended = *p == '\0';
            // The name must be terminated before it is matched against its
            // siblings' names.
            if (!empty) *p = '\0';
            if (build_child(doc, name, list, empty) == nullptr) {
                ezxml_free_attr(list);
                return nullptr;
            }
            return p;
        }
        ezxml_free_attr(list);
        return fail(m - 1, EZXML_E_MISSING_GT);
    }

    // The attributes of the start tag at m, from p; collected in the parse
    // state. Returns where they end, or null after an error.
    char *attributes(char *m, const char *tag, char *p) {
        if (!EZXML_FAST_PATHS) {
            defaults = tables_defaults_for(doc, tag);
        } else if (is_nil(doc->attribute_defaults)) {
            defaults = nullptr;  // a document without declarations
        } else if (defaults_tag == nullptr || !names_equal(defaults_tag, tag)) {
            defaults = tables_defaults_for(doc, tag);
            defaults_tag = tag;
        }
        while (*p != '\0' && *p != '/' && *p != '>') {
            if (!build_attribute(ps, p)) {
                parse_out_of_memory(doc, p);
                goto discard;
            }
            char *attr_name = p;
            if (checking() && !checked_name(p, attr_name_end)) goto discard;
            p = skip_to(p, attr_name_end);
            if (checking()) {
                // Only a name whose bit an earlier one has can repeat one
                // (until there are many); most names are followed by '='
                // and the quote at once.
                const size_t before = ps.attribute_count - 1;
                const uint64_t bit = check_attribute_bit(attr_name, static_cast<size_t>(p - attr_name));
                if (before == 0) attribute_bits = 0;
                const bool compare = before >= check_attributes_by_bit || (attribute_bits & bit) != 0;
                attribute_bits |= bit;
                if (compare && !checked(check_attribute_name(doc, ps, attr_name, p))) goto discard;
                if (!(p[0] == '=' && (p[1] == '"' || p[1] == '\'')) && !checked(equals(attr_name, p))) goto discard;
            }
            // The name is a string of its own once terminated here.
            const bool name_ended = *p == '=' || is_markup_space(static_cast<unsigned char>(*p));
            if (name_ended) {
                terminate_space(p++);
                while (*p == '=' || is_markup_space(static_cast<unsigned char>(*p))) ++p;
            }
            if (*p == '"' || *p == '\'') {
                char quote = *p;
                char *value = p + 1;
                // Most values hold nothing to decode: find that out on the
                // way to the closing quote.
                char *close = nullptr;
                bool plain = false;
                if (checking()) {
                    // Most values hold nothing the checks stop at before their quote.
                    char *stop = checked_value_stop(value, doc->work_end);
                    if (*stop == quote) {
                        close = stop;
                        plain = true;
                    } else if ((close = check_value(doc, stop, quote, &plain)) == nullptr && !goes_on()) {
                        goto discard;
                    }
                }
                bool spent = false;
                // Declared types decode otherwise; the name must be read after
                // its value is terminated when nothing ended it before.
                char mode = ' ';
                bool mode_known = defaults == nullptr;
                if (close == nullptr) {
                    close = value;
                    if (EZXML_FAST_PATHS) close = value_run_stop(close, doc->work_end);
                    plain = EZXML_FAST_PATHS && *close == quote;
#if EZXML_FAST_PATHS
                    // Most values that need decoding are decoded on the way
                    // to their quote: those of undeclared attributes in a
                    // document that declares no entities.
                    if (!plain && *close != '\0' && !mode_known && name_ended) {
                        mode = tables_attribute_mode(doc, defaults, attr_name);
                        mode_known = true;
                    }
                    if (!plain && *close != '\0' && mode_known && mode == ' ' && !checking() && entities_predefined_only()) {
                        size_t length;
                        close = decode_value_run(doc, value, close, quote, &length, &spent);
                        plain = true;
                    }
#endif
                    if (!plain) close = find_char_or_end(close, quote);
                }
                if (*close == '\0') {
                    record_error(doc, EZXML_E_MISSING_QUOTE, m - 1, &quote, 1);
                    goto discard;
                }
                *close = '\0';
                p = close + 1;
                if (checking() && !is_markup_space(static_cast<unsigned char>(*p)) && *p != '/' && *p != '>' &&
                    *p != '\0' && !checked(apart(p))) {
                    goto discard;
                }
                if (!mode_known) mode = tables_attribute_mode(doc, defaults, attr_name);
                if (plain && mode == ' ') {
                    build_attribute_value(ps, value, false);
                    if (EZXML_FAST_PATHS && spent) {
                        record_error(doc, EZXML_E_EXPANSION_LIMIT, value);
                        ps.failed = true;
                        goto discard;
                    }
                } else {
                    decode_result r = decode_in_document(doc, value, static_cast<size_t>(close - value), doc->entities,
                                                         tables_entities(doc), mode, value);
                    build_attribute_value(ps, r.text, r.text != value);
                    if (r.status != decode_status::ok) goto discard;
                }
            }
            if (checking() && !checked_blanks(p)) goto discard;
            while (is(*p, space)) ++p;
        }
        return p;
    discard:
        // Whatever stopped the tag, the values it collected go with it.
        build_discard_attributes(ps);
        return nullptr;
    }

    // The name at p, checked on the way to its end in markup of class ends
    // (where p is left, unless a fault under EZXML_WARN leaves it where the
    // lenient scan takes over); false when the parse stops.
    bool checked_name(char *&p, unsigned char ends) {
        const char *e = check_name_at(doc, p);
        if (e == nullptr) return goes_on();
        if (!is(*e, ends)) return checked(check_name_stop(doc, e));
        p = const_cast<char *>(e);
        return true;
    }

    // The input's last byte, under the terminator at p, when it ends a text
    // run after the root: white space like the rest.
    bool last_byte(const char *p) {
        if (doc->current != nullptr || is_markup_space(static_cast<unsigned char>(last))) return true;
        return fault(p, EZXML_E_TEXT_OUTSIDE_ROOT);
    }

    // The white space the scanner passes over from p: \v and \f among it are
    // no characters.
    bool checked_blanks(const char *p) {
        const char *q = p;
        bool odd = false;
        for (; is(*q, space); ++q) odd |= *q == '\v' || *q == '\f';
        return !odd || checked(check_characters(doc, p, q));
    }

    // What follows an attribute's value at p is neither white space nor the
    // tag's end: a character that is none at all says so first.
    bool apart(const char *p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x80) return check_characters(doc, p, p + 1) && fault(p, EZXML_E_ATTRIBUTES_NOT_APART);
        return fault(p, EZXML_E_ATTRIBUTES_NOT_APART);
    }

    // What stands between an attribute's name and its value, from after
    // (the name's end): S? '=' S? and a quote.
    bool equals(const char *name, const char *after) {
        const char *q = after, *second = nullptr;
        int n = 0;
        for (; *q == '=' || is_markup_space(static_cast<unsigned char>(*q)); ++q)
            if (*q == '=' && ++n == 2) second = q;
        if (n == 0) return fault(name, EZXML_E_ATTRIBUTE_WITHOUT_EQUALS, name, static_cast<size_t>(after - name));
        if (second != nullptr) return fault(second, EZXML_E_UNQUOTED_VALUE);
        if (*q != '"' && *q != '\'') return fault(q, EZXML_E_UNQUOTED_VALUE);
        return true;
    }

    char *end_tag(char *m) {
        char *name = m + 1;
        // Match the open element's name while scanning this one.
        if (ezxml_node *current = doc->current; current != nullptr && current->name != nullptr) {
            const char *want = current->name;
            char *s = name;
            match_words(want, s, doc->work_end);
            while (*want != '\0' && *want == *s) ++want, ++s;
            if (*want == '\0' && is(*s, end_name_end)) {
                if (*s == '\0' && last != '>') return fail(m - 1, EZXML_E_MISSING_GT);
                build_end_tag(doc);
                char *q = skip_markup_space(s);
                if (checking() && *q != '>' && !closed_at_end(q) &&
                    !checked(fault(q, EZXML_E_BAD_END_TAG, name, static_cast<size_t>(s - name))))
                    return nullptr;
                return q;
            }
        }
        char *stop = name;
        stop = skip_to(stop, end_name_end);
        if (*stop == '\0' && last != '>') return fail(m - 1, EZXML_E_MISSING_GT);
        *stop = '\0';
        ezxml_close_tag(doc, name, m - 1);  // does not match: records the error
        return nullptr;
    }

    char *comment(char *m) {
        char *dashes = std::strstr(m + 3, "--");
        if (dashes == nullptr || !(dashes[2] == '>' || closed_at_end(dashes + 2))) {
            // A comment that ends later has "--" inside it.
            if (checking() && dashes != nullptr && std::strstr(dashes, "-->") != nullptr &&
                !checked(fault(dashes, EZXML_E_DASHES_IN_COMMENT)))
                return nullptr;
            return fail(m - 1, EZXML_E_UNCLOSED_COMMENT);
        }
        if (checking() && !checked(check_characters(doc, m + 3, dashes))) return nullptr;
        return dashes + 2;
    }

    char *cdata(char *m) {
        char *content = m + 8;
        if (checking() && (doc->current == nullptr || doc->current->name == nullptr) &&
            !checked(fault(m - 1, EZXML_E_TEXT_OUTSIDE_ROOT)))
            return nullptr;
        // One scan finds the end and whether line ends need normalising.
        bool plain = true;
        char *close = content;
        for (;;) {
            char *from = close;
            close = skip_to(close, cdata_special);
            if (checking() && !checked(check_characters(doc, from, close))) return nullptr;
            if (*close == '\0') return fail(m - 1, EZXML_E_UNCLOSED_CDATA);
            if (*close == '\r') {
                plain = false;
            } else if (close[1] == ']' && close[2] == '>') {
                break;
            }
            ++close;
        }
        build_text(doc, content, static_cast<size_t>(close - content), 'c', plain);
        if (parse_failed(doc)) return nullptr;
        return close + 2;
    }

    // Under EZXML_WARN, where the grammar reads the DOCTYPE at m otherwise
    // than the lenient scan (its end e, its subset's start): the DOCTYPE as
    // the grammar has it is still checked, its subset on its own (terminated
    // for the while) and what follows that, before the lenient reading takes
    // over with the checks ended.
    void doctype_apart(char *m, const char *e, const char *subset) {
        if (check_doctype(doc, m, subset != nullptr ? subset - 1 : e) && subset != nullptr) {
            char *close = const_cast<char *>(e);
            char kept = *close;
            *close = '\0';
            bool whole = check_subset_start(doc, subset) && check_subset_rest(doc, close);
            *close = kept;
            if (whole) check_doctype_close(doc, e);
        }
        ps.checking = false;
    }

    // Sets *ended when the declaration ran to the end of the input.
    char *doctype(char *m, bool *ended) {
        bool in_subset = false, unclosed = false;
        char *p = m;
        for (;;) {
            char c = *p;
            if (c == '\0') {
                if (last != '>') {
                    unclosed = true;
                    break;
                }
                if (!in_subset) {
                    end_pos = m;
                    if (checking() && !checked(check_doctype(doc, m, p))) return nullptr;
                    return p;
                }
                break;
            }
            if (in_subset && c == ']' && *skip_markup_space(p + 1) == '>') break;
            if (!in_subset && c == '>') break;
            ++p;
            while (*p != '\0' && *p != '[' && *p != ']' && *p != '>') ++p;
            if (*p == '[') in_subset = true;
        }
        char *subset = in_subset ? std::strchr(m, '[') + 1 : nullptr;
        if (checking()) {
            // The grammar's end lies beyond a "]>" or '>' inside a literal
            // (or, in the subset, a comment or instruction), its subset
            // begins after a '[' inside a literal, or it ends where the
            // lenient scan finds no end: a strict parse reads on to it, a
            // warning one keeps the lenient reading and checks no further.
            const char *true_subset;
            const char *e = check_doctype_end(m, &true_subset);
            if (e != nullptr && (unclosed || e != p || true_subset != subset)) {
                if (!(ps.options & EZXML_STRICT)) {
                    doctype_apart(m, e, true_subset);
                } else {
                    p = const_cast<char *>(e);
                    subset = const_cast<char *>(true_subset);
                    unclosed = false;
                }
            }
        }
        if (unclosed) return fail(m - 1, EZXML_E_UNCLOSED_DOCTYPE);
        if (checking() && !checked(check_doctype(doc, m, subset != nullptr ? subset - 1 : p))) return nullptr;
        if (subset == nullptr) return p;
        bool to_end = *p == '\0';
        if (EZXML_FAST_PATHS) defaults_tag = nullptr, no_entities = -1;
        // The DTD reader anchors its own messages; the end-of-input ones that
        // may follow stand at the subset's start, before what it rewrote, and
        // take the DOCTYPE's anchor again.
        const char *anchor = ps.anchor, *column_anchor = ps.column_anchor, *anchored_until = ps.column_anchored_until;
        const long anchor_delta = ps.anchor_delta;
        column_mark anchored = ps.column_anchored;
        if (EZXML_EXACT_COLUMNS && column_anchor != anchor) {
            // Nothing changed since the DOCTYPE began: its mark holds up to
            // the subset, where the reader's changes begin.
            column_anchor = anchor, anchored = ps.column, anchored_until = subset;
        }
        if (!ezxml_internal_dtd(doc, subset, static_cast<size_t>(p - subset)) || parse_failed(doc)) return nullptr;
        ps.anchor = anchor, ps.anchor_delta = anchor_delta;
        if (EZXML_EXACT_COLUMNS)
            ps.column_anchor = column_anchor, ps.column_anchored = anchored, ps.column_anchored_until = anchored_until;
        if (to_end) {
            *ended = true;
            end_pos = subset;
            return p;
        }
        // Blanks may stand between the ']' and the '>', which the text run
        // that follows then begins with: no text outside the root.
        if (checking()) {
            if (!checked(check_doctype_close(doc, p))) return nullptr;
            doctype_gt = skip_markup_space(p + 1);
        }
        // The content step writes its terminator over the character after
        // the ']', which may be a line end (blanks may come before the '>').
        if (p[1] == '\n' || p[1] == '\r') parse_line_end_overwritten(doc, p + 1, p[1]);
        return p + 1;
    }

    char *instruction(char *m) {
        char *q = m + 1;
        for (;;) {
            q = std::strchr(q, '?');
            if (q == nullptr) return fail(m - 1, EZXML_E_UNCLOSED_PI);
            if (q[1] == '>' || q[1] == '\0') break;
            ++q;
        }
        if (q[1] == '\0' && last != '>') return fail(m - 1, EZXML_E_UNCLOSED_PI);
        if (checking() && !checked(check_instruction(doc, m + 1, q, m - 1 == first))) return nullptr;
        ezxml_proc_inst(doc, m + 1, static_cast<size_t>(q - (m + 1)));
        if (parse_failed(doc)) return nullptr;
        return q + 1;
    }

#if EZXML_FAST_PATHS
    // The end of the text run whose rest begins at rest: its '<' or the
    // terminator.
    static char *run_end(char *rest) {
        return *rest == '<' || *rest == '\0' ? rest : find_char_or_end(rest, '<');
    }

    // A last run, cut off by the input's end, is not kept, though it was
    // rewritten; what is recorded at its start (end_pos) takes the lines
    // from before it, delta, from before the first pass over it.
    void last_run_dropped(long delta) {
        if (ps.anchor == end_pos) return;
        ps.anchor = end_pos;
        ps.anchor_delta = delta;
    }

    // The run of an element's text from p whose first stop lt is a '&': its
    // references are replaced on the way to its end, as far as they are
    // characters' and the predefined entities'; what is left goes the
    // general way, from the p and lt this leaves (plain when nothing is
    // left). False when the parse stops.
    [[gnu::noinline]] bool decode_on_the_way(char *&p, char *&lt, bool &plain) {
        if (ps.top->text_length != 0) {
            // Text after a child is gathered in the scratch: decoded
            // straight into it, with the input as it stands.
            size_t gathered;
            char *rest = decode_gathered_run(doc, p, lt, &gathered);
            if (rest == nullptr) return false;
            if (rest != lt) {
                char *end = run_end(rest);
                if (*end != '\0') ps.top->text_length = gathered;
                ps.text_used = ps.top->text_start + ps.top->text_length;
                p = rest;
                lt = end;
                plain = rest == end;
            }
        } else {
            size_t decoded;
            const long delta = ps.line_delta;
            char *rest = decode_text_run(doc, p, lt, &decoded);
            if (rest != p + decoded) {
                char *end = run_end(rest);
                if (*end == '\0') {
                    last_run_dropped(delta);
                    lt = end;
                } else {
                    build_text(doc, p, decoded, '&', true);
                    if (parse_failed(doc)) return false;
                    p = rest;
                    lt = end;
                    plain = rest == end;
                }
            }
        }
        return true;
    }
#endif

    void run(char *s) {
        char *p = find_char_or_end(s, '<');
        if (checking() && !checked(check_outside(doc, first, p))) return;
        if (*p == '\0') {
            fail(p, EZXML_E_ROOT_MISSING);
            return;
        }
        // A blank run skipped only for the start tag that follows it.
        char *blank_before = nullptr;
        for (;;) {
            char *m = p + 1;
            char *q;
            bool ended = false;
            // The markup closed a child of the current element.
            bool after_child = false;
            end_pos = m;
            // Errors of this markup are recorded at its '<'.
            ps.anchor = p;
            ps.anchor_delta = ps.line_delta;
            if (is(*m, name_start)) {
                q = start_tag(m, &ended);
                after_child = closed_empty;
                // No child came of it: the run was the element's text after all.
                if (skip_blanks_carried && q == nullptr && blank_before != nullptr)
                    build_text(doc, blank_before, static_cast<size_t>(p - blank_before), '&',
                               std::memchr(blank_before, '\r', static_cast<size_t>(p - blank_before)) == nullptr);
            } else {
                if (*m == '/') {
                    end_pos = m + 1;
                    q = end_tag(m);
                    after_child = true;
                } else if (m[0] == '!' && m[1] == '-' && m[2] == '-') {
                    q = comment(m);
                } else if (std::strncmp(m, "![CDATA[", 8) == 0) {
                    q = cdata(m);
                } else if (std::strncmp(m, "!DOCTYPE", 8) == 0) {
                    q = doctype(m, &ended);
                } else if (*m == '?') {
                    q = instruction(m);
                } else {
                    fail(m - 1, EZXML_E_UNEXPECTED_LT);
                    return;
                }
                if (q != nullptr && *q == '\0') ended = true;
            }
            if (q == nullptr) return;
            if (skip_blanks_carried) blank_before = nullptr;
            if (ended) break;

            // Content step: the markup's last character becomes a terminator;
            // a text run follows up to the next '<'. (After an end tag that
            // junk follows it is a byte of that: one that began no character
            // counts as one now.)
            if (is_continuation(static_cast<unsigned char>(*q))) column_rewritten(ps, doc->work_start, q, q + 1, {nullptr, 1});
            *q = '\0';
            p = q + 1;
            end_pos = p;
            if (*p == '<') continue;
            if (*p == '\0') {
                if (checking() && p + 1 == doc->work_end && !checked(last_byte(p))) return;
                break;
            }
            // Blank text beside a child's tag is layout, not content; the
            // bytes stay as they are (the checks find nothing in them).
            if (skip_blanks_carried && (ps.options & EZXML_SKIP_BLANKS) && is_markup_space(static_cast<unsigned char>(*p))) {
                q = skip_markup_space(p);
                if (*q == '<' && (after_child || is(q[1], name_start))) {
                    blank_before = after_child ? nullptr : p;
                    p = q;
                    continue;
                }
            }
            // One scan to the run's end, noting whether decoding would
            // change anything in it.
            char *lt = nullptr;
            bool plain = false;
            if (checking() && doc->current != nullptr && doc->current->name != nullptr) {
                // Most runs hold nothing the checks stop at before their '<'.
                char *stop = const_cast<char *>(checked_text_stop(p, doc->work_end));
                if (*stop == '<') {
                    lt = stop;
                    plain = true;
                } else {
#if EZXML_FAST_PATHS && EZXML_CHECKS
                    // What is checked on the way is decoded on it too, as the
                    // lenient pass does; check_text takes over where that
                    // pass stops, before its piece is kept, so that a strict
                    // parse that stops there keeps nothing of the run.
                    if (ps.top->text_length != 0) {
                        // Text after a child goes straight into the scratch, as
                        // the lenient pass's does: nothing of the input moves.
                        size_t gathered;
                        char *rest = decode_checked_gathered_run(doc, p, stop, check_plain_utf8(doc), &gathered);
                        if (rest == nullptr) return;
                        if (*rest == '<') {
                            lt = rest;
                            plain = true;
                        } else {
                            lt = check_text(doc, rest, &plain);
                        }
                        if (lt == nullptr && !goes_on()) return;
                        if (rest != stop) {
                            if (*(lt != nullptr ? lt : run_end(rest)) != '\0') ps.top->text_length = gathered;
                            ps.text_used = ps.top->text_start + ps.top->text_length;
                            p = rest;
                        }
                    } else {
                        size_t decoded;
                        const long delta = ps.line_delta;
                        char *rest = decode_checked_text_run(doc, p, stop, check_plain_utf8(doc), &decoded);
                        const bool replaced = rest != p + decoded;
                        if (*rest == '<') {
                            lt = rest;
                            plain = true;
                        } else {
                            lt = check_text(doc, rest, &plain);
                        }
                        if (lt == nullptr && !goes_on()) return;
                        // A run that the input's end cuts off is not kept (after
                        // a fault that ended the checks, the lenient scan goes on
                        // after what was decoded).
                        if (replaced) {
                            if (*(lt != nullptr ? lt : run_end(rest)) != '\0') {
                                build_text(doc, p, decoded, '&', true);
                                if (parse_failed(doc)) return;
                            } else {
                                last_run_dropped(delta);
                            }
                            p = rest;
                        }
                    }
#else
                    if ((lt = check_text(doc, stop, &plain)) == nullptr && !goes_on()) return;
#endif
                }
            }
            if (lt == nullptr) {
                lt = text_run_stop(p, doc->work_end);
                plain = *lt == '<' || *lt == '\0';
#if EZXML_FAST_PATHS
                // An element's text: its references are replaced on the way
                // to its end, out of line beside the common runs.
                if (*lt == '&' && !checking() && doc->current != nullptr && doc->current->name != nullptr &&
                    !decode_on_the_way(p, lt, plain))
                    return;
#endif
                if (!plain) lt = find_char_or_end(lt, '<');
                // Checks still going: the run stands outside the root (after
                // what closes a DOCTYPE's subset, when it begins with that).
                const char *outside = doctype_gt != nullptr && doctype_gt >= p && doctype_gt < lt ? doctype_gt + 1 : p;
                if (checking() && !checked(check_outside(doc, outside, lt))) return;
            }
            if (*lt == '\0') {  // a last run without markup after it is not kept
                if (checking() && lt + 1 == doc->work_end && !checked(last_byte(lt))) return;
                break;
            }
            if (!build_run(doc, p, static_cast<size_t>(lt - p), plain)) return;
            p = lt;
        }
        if (doc->current == nullptr) return;
        if (doc->current == &doc->node && doc->node.name == nullptr)
            fail(end_pos, EZXML_E_ROOT_MISSING);
        else
            fail(end_pos, EZXML_E_UNCLOSED_TAG, doc->current->name);
    }
};

}  // namespace

namespace {

ezxml_node *parse_text(char *text, size_t len, unsigned options) {
    ezxml_node *root = ezxml_new(nullptr);
    if (root == nullptr) return nullptr;
    auto *doc = reinterpret_cast<ezxml_document *>(root);
    doc->source = text;
    doc->source_length = len;
    if (options & ~available_options) return record_error(doc, EZXML_E_UNSUPPORTED_OPTION, nullptr);
    if (len == 0 || text == nullptr) return record_error(doc, EZXML_E_ROOT_MISSING, nullptr);

    const unsigned form = input_form(text, len, options);
    if (form != form_as_is) {
        // A strict parse stops where UTF-16 breaks, at a byte the checks refuse.
        doc->utf8_copy = convert_input(&text, &len, form, EZXML_CHECKS && (options & EZXML_STRICT));
        if (text == nullptr) {
            ezxml_free(root);
            return nullptr;
        }
        doc->source_form = form;
    }
    doc->work_start = text;
    doc->work_end = text + len;
    if (form != form_as_is && doc->utf8_copy == nullptr) {
        // Reading UTF-16 or 8-bit bytes as if they were UTF-8 would give a
        // wrong tree; say why there is none instead.
        doc->source_form = form_as_is;
        return record_error(doc, EZXML_E_OUT_OF_MEMORY, nullptr);
    }

    parse_state ps;
    char saved = text[len - 1];
    text[len - 1] = '\0';
    if (build_begin(doc, ps, len, options)) {
        ps.saved_last = saved;
        const bool mark = form == form_as_is && has_utf8_mark(text, len);
        const char *first = text + (mark ? 3 : 0);
        if (EZXML_CHECKS && ps.checking) {
            scanner<EZXML_CHECKS != 0> sc{doc, ps, saved, nullptr, first};
            sc.run(text);
            if (ps.checking) check_zero_byte(doc);
        } else {
            scanner<false> sc{doc, ps, saved, nullptr, first};
            sc.run(text);
        }
    } else {
        parse_out_of_memory(doc, nullptr);
    }
#if EZXML_CHECKS
    if (options & (EZXML_STRICT | EZXML_WARN)) check_utf16_input(doc, options & EZXML_STRICT);
#endif
    build_end(doc);
    return root;
}

}  // namespace

extern "C" {

EZXML_API ezxml_node *ezxml_parse_str_opts(char *text, size_t len, unsigned options) {
#ifdef EZXML_FAULT_INJECTION
    // The testing build checks every place a parse records.
    places_input input(text, len);
    ezxml_node *root = parse_text(text, len, options);
    places_check(root, input);
    return root;
#else
    return parse_text(text, len, options);
#endif
}

EZXML_API ezxml_node *ezxml_parse_str(char *text, size_t len) { return ezxml_parse_str_opts(text, len, 0); }

}  // extern "C"
