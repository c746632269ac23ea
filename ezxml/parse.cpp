// The single-pass scanner: writes terminators into the text and hands names,
// attributes and text to the tree builder, stopping at the first error with
// the tree built so far. A text run is scanned once for its end and for what
// decoding would change; an end tag's name is matched while it is scanned.
#include "internal.h"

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
// are scanned sixteen bytes a step where the host has the instructions and
// the work area has sixteen bytes left (bytes past it are never read); the
// class scan does the rest and is what other targets run.
inline char *text_run_stop(char *p, const char *work_end) {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'), cr = _mm_set1_epi8('\r'),
                  nul = _mm_setzero_si128();
    while (work_end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, nul)));
        if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#else
    (void)work_end;
#endif
    return skip_to(p, text_special);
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

namespace ezxml::detail {

void parse_out_of_memory(ezxml_document *doc, const char *pos) {
    ezxml_err(doc, pos, "%s", out_of_memory_message);
    if (doc->parse != nullptr) doc->parse->failed = true;
}

}  // namespace ezxml::detail


namespace {

struct scanner {
    ezxml_document *doc;
    parse_state &ps;
    char last;       // the input's last byte, replaced by the terminator
    char *end_pos;   // position for the end-of-input messages
    // The last tag with attributes and its default list: tags often repeat,
    // and only a DOCTYPE changes the defaults.
    const char *defaults_tag = nullptr;
    char **defaults = nullptr;

    // Records the message and gives the scanner's "stop" result.
    char *fail(const char *pos, const char *fmt, const char *arg = nullptr) {
        if (arg != nullptr)
            ezxml_err(doc, pos, fmt, arg);
        else
            ezxml_err(doc, pos, "%s", fmt);
        return nullptr;
    }

    // Closed by a '>' that is the saved last byte?
    bool closed_at_end(const char *p) const { return *p == '\0' && last == '>'; }

    void terminate_space(char *p) { parse_overwrite(doc, p, '\0'); }

    // Start tag at m; returns the markup's last character, or null after an
    // error has been recorded. Sets *ended when the tag closed at the end of
    // the input.
    char *start_tag(char *m, bool *ended) {
        if (doc->current == nullptr) return fail(m, "markup outside of root element");
        char *name = m;
        char *p = m;
        p = skip_to(p, tag_name_end);
        while (is(*p, space)) terminate_space(p++);

        char **list = EZXML_NIL;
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
        if (*p == '>' || closed_at_end(p)) {
            *ended = *p == '\0';
            // The name must be terminated before it is matched against its
            // siblings' names.
            if (!empty) *p = '\0';
            if (build_element(doc, name, list, empty) == nullptr) {
                ezxml_free_attr(list);
                return nullptr;
            }
            return p;
        }
        ezxml_free_attr(list);
        return fail(m, "missing >");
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
                build_discard_attributes(ps);
                parse_out_of_memory(doc, p);
                return nullptr;
            }
            char *attr_name = p;
            p = skip_to(p, attr_name_end);
            if (*p == '=' || is_markup_space(static_cast<unsigned char>(*p))) {
                terminate_space(p++);
                while (*p == '=' || is_markup_space(static_cast<unsigned char>(*p))) ++p;
            }
            if (*p == '"' || *p == '\'') {
                char quote = *p;
                char *value = p + 1;
                // Most values hold nothing to decode: find that out on the
                // way to the closing quote.
                char *close = value;
                if (EZXML_FAST_PATHS) close = skip_to(close, value_special);
                bool plain = EZXML_FAST_PATHS && *close == quote;
                if (!plain) close = find_char_or_end(close, quote);
                if (*close == '\0') {
                    build_discard_attributes(ps);
                    ezxml_err(doc, m, "missing %c", quote);
                    return nullptr;
                }
                *close = '\0';
                p = close + 1;
                char mode = defaults != nullptr ? tables_attribute_mode(doc, defaults, attr_name) : ' ';
                if (plain && mode == ' ') {
                    build_attribute_value(ps, value, false);
                } else {
                    decode_result r = decode_in_document(doc, value, static_cast<size_t>(close - value), doc->entities,
                                                         tables_entities(doc), mode, value);
                    build_attribute_value(ps, r.text, r.text != value);
                    if (r.status != decode_status::ok) {
                        build_discard_attributes(ps);
                        return nullptr;
                    }
                }
            }
            while (is(*p, space)) ++p;
        }
        return p;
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
                if (*s == '\0' && last != '>') return fail(name, "missing >");
                build_close(doc);
                return skip_markup_space(s);
            }
        }
        char *stop = name;
        stop = skip_to(stop, end_name_end);
        if (*stop == '\0' && last != '>') return fail(name, "missing >");
        *stop = '\0';
        ezxml_close_tag(doc, name, stop);  // does not match: records the error
        return nullptr;
    }

    char *comment(char *m) {
        char *dashes = std::strstr(m + 3, "--");
        if (dashes == nullptr || !(dashes[2] == '>' || closed_at_end(dashes + 2))) return fail(m, "unclosed <!--");
        return dashes + 2;
    }

    char *cdata(char *m) {
        char *content = m + 8;
        // One scan finds the end and whether line ends need normalising.
        bool plain = true;
        char *close = content;
        for (;;) {
            close = skip_to(close, cdata_special);
            if (*close == '\0') return fail(m, "unclosed <![CDATA[");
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

    // Sets *ended when the declaration ran to the end of the input.
    char *doctype(char *m, bool *ended) {
        bool in_subset = false;
        char *p = m;
        for (;;) {
            char c = *p;
            if (c == '\0') {
                if (last != '>') return fail(m, "unclosed <!DOCTYPE");
                if (!in_subset) {
                    end_pos = m;
                    return p;
                }
                break;
            }
            if (in_subset && c == ']' && *skip_markup_space(p + 1) == '>') break;
            if (!in_subset && c == '>') return p;
            ++p;
            while (*p != '\0' && *p != '[' && *p != ']' && *p != '>') ++p;
            if (*p == '[') in_subset = true;
        }
        char *subset = std::strchr(m, '[') + 1;
        bool to_end = *p == '\0';
        if (EZXML_FAST_PATHS) defaults_tag = nullptr;
        if (!ezxml_internal_dtd(doc, subset, static_cast<size_t>(p - subset)) || parse_failed(doc)) return nullptr;
        if (to_end) {
            *ended = true;
            end_pos = subset;
            return p;
        }
        return p + 1;
    }

    char *instruction(char *m) {
        char *q = m + 1;
        for (;;) {
            q = std::strchr(q, '?');
            if (q == nullptr) return fail(m, "unclosed <?");
            if (q[1] == '>' || q[1] == '\0') break;
            ++q;
        }
        if (q[1] == '\0' && last != '>') return fail(m, "unclosed <?");
        ezxml_proc_inst(doc, m + 1, static_cast<size_t>(q - (m + 1)));
        if (parse_failed(doc)) return nullptr;
        return q + 1;
    }

    void run(char *s) {
        char *p = find_char_or_end(s, '<');
        if (*p == '\0') {
            fail(p, "root tag missing");
            return;
        }
        for (;;) {
            char *m = p + 1;
            char *q;
            bool ended = false;
            end_pos = m;
            ps.anchor = m;
            ps.anchor_delta = ps.line_delta;
            if (is(*m, name_start)) {
                q = start_tag(m, &ended);
            } else {
                if (*m == '/') {
                    end_pos = m + 1;
                    q = end_tag(m);
                } else if (m[0] == '!' && m[1] == '-' && m[2] == '-') {
                    q = comment(m);
                } else if (std::strncmp(m, "![CDATA[", 8) == 0) {
                    q = cdata(m);
                } else if (std::strncmp(m, "!DOCTYPE", 8) == 0) {
                    q = doctype(m, &ended);
                } else if (*m == '?') {
                    q = instruction(m);
                } else {
                    fail(m, "unexpected <");
                    return;
                }
                if (q != nullptr && *q == '\0') ended = true;
            }
            if (q == nullptr) return;
            if (ended) break;

            // Content step: the markup's last character becomes a terminator;
            // a text run follows up to the next '<'.
            *q = '\0';
            p = q + 1;
            end_pos = p;
            if (*p == '<') continue;
            if (*p == '\0') break;
            // One scan to the run's end, noting whether decoding would
            // change anything in it.
            char *lt = p;
            lt = text_run_stop(lt, doc->work_end);
            bool plain = *lt == '<' || *lt == '\0';
            if (!plain) lt = find_char_or_end(lt, '<');
            if (*lt == '\0') break;  // a last run without markup after it is not kept
            build_text(doc, p, static_cast<size_t>(lt - p), '&', plain);
            if (parse_failed(doc)) return;
            p = lt;
        }
        if (doc->current == nullptr) return;
        if (doc->current == &doc->node && doc->node.name == nullptr)
            fail(end_pos, "root tag missing");
        else
            fail(end_pos, "unclosed tag <%s>", doc->current->name);
    }
};

}  // namespace

extern "C" {

EZXML_API ezxml_node *ezxml_parse_str(char *text, size_t len) {
    ezxml_node *root = ezxml_new(nullptr);
    if (root == nullptr) return nullptr;
    auto *doc = reinterpret_cast<ezxml_document *>(root);
    doc->source = text;
    if (len == 0 || text == nullptr) return ezxml_err(doc, nullptr, "root tag missing");

    const bool utf16 = static_cast<unsigned char>(text[0]) == 0xFE || static_cast<unsigned char>(text[0]) == 0xFF;
    doc->utf8_copy = utf16_to_utf8(&text, &len);
    if (text == nullptr) {
        ezxml_free(root);
        return nullptr;
    }
    doc->work_start = text;
    doc->work_end = text + len;
    if (utf16 && doc->utf8_copy == nullptr) {
        // Reading UTF-16 bytes as if they were 8-bit text would give a wrong
        // tree; say why there is none instead.
        return ezxml_err(doc, nullptr, "%s", out_of_memory_message);
    }

    parse_state ps;
    char saved = text[len - 1];
    text[len - 1] = '\0';
    if (build_begin(doc, ps, len)) {
        scanner sc{doc, ps, saved, nullptr, nullptr, nullptr};
        sc.run(text);
    } else {
        parse_out_of_memory(doc, nullptr);
    }
    build_end(doc);
    return root;
}

}  // extern "C"
