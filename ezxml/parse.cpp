// The single-pass scanner: writes terminators into the text, builds the tree
// in place and stops at the first error with the tree built so far. Children
// and text are appended in amortised constant time through per-element frames that
// exist only while the parse runs, so no shape of document costs more than
// linear time, and nothing recurses.
#include "internal.h"

#include <cstring>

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
            bits[c] = b;
        }
    }
};
constexpr class_table classes;

inline bool is(char c, unsigned char bit) { return classes.bits[static_cast<unsigned char>(c)] & bit; }

// Names differ mostly in their first bytes: test those before calling strcmp.
inline bool same_name(const char *a, const char *b) { return a[0] == b[0] && std::strcmp(a, b) == 0; }

inline char *skip_markup_space(char *s) {
    while (is_markup_space(static_cast<unsigned char>(*s))) ++s;
    return s;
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

// ---- Frames: appending children and text without walks -------------------

constexpr uint32_t linear_group_limit = 8;  // more name groups than this: hash them
constexpr size_t slack_kept = 64;           // heap room left unused rather than cut off

uint32_t hash_name(const char *s) {
    uint32_t h = 2166136261u;
    for (; *s != '\0'; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
    return h;
}

// Room for one more frame; false when memory runs out.
bool reserve_frame(parse_state &ps) {
    if (ps.depth == ps.frames_capacity) {
        size_t capacity = ps.frames_capacity == 0 ? 64 : ps.frames_capacity * 2;
        auto *frames = static_cast<open_frame *>(resize(ps.frames, capacity * sizeof(open_frame)));
        if (frames == nullptr) return false;
        ps.frames = frames;
        ps.frames_capacity = capacity;
    }
    return true;
}

void push_frame(parse_state &ps) {
    open_frame &f = ps.frames[ps.depth++];
    f = open_frame{};
    f.group_base = ps.groups_used;
}

// Cuts an element's text grown ahead by the parser back to its size, when
// enough is left over to be worth a call.
void fit_text(ezxml_node *node, open_frame &f) {
    if (f.text_capacity > f.text_length + 1 + slack_kept) {
        if (void *fit = resize(node->text, f.text_length + 1)) node->text = static_cast<char *>(fit);
    }
}

void pop_frame(parse_state &ps, ezxml_node *node) {
    open_frame &f = ps.frames[--ps.depth];
    fit_text(node, f);
    release(f.group_index);
    ps.groups_used = f.group_base;
}

// Index of the group named name among the frame's groups, or -1.
long find_group(const parse_state &ps, const open_frame &f, const char *name) {
    ezxml_node **groups = ps.groups + f.group_base;
    if (f.group_index == nullptr) {
        for (uint32_t g = 0; g < f.group_count; ++g)
            if (same_name(groups[g]->name, name)) return g;
        return -1;
    }
    for (uint32_t i = hash_name(name) & f.group_index_mask;; i = (i + 1) & f.group_index_mask) {
        uint32_t slot = f.group_index[i];
        if (slot == 0) return -1;
        if (same_name(groups[slot - 1]->name, name)) return slot - 1;
    }
}

void index_group(open_frame &f, ezxml_node **groups, uint32_t g) {
    uint32_t i = hash_name(groups[g]->name) & f.group_index_mask;
    while (f.group_index[i] != 0) i = (i + 1) & f.group_index_mask;
    f.group_index[i] = g + 1;
}

// Keeps the hash index at most half full once there are many groups.
bool grow_group_index(parse_state &ps, open_frame &f) {
    uint32_t needed = f.group_count + 1;
    if (needed <= linear_group_limit) return true;
    size_t size = f.group_index == nullptr ? 0 : size_t{f.group_index_mask} + 1;
    if (needed * 2 <= size) return true;
    size_t new_size = size == 0 ? 32 : size * 2;
    auto *index = static_cast<uint32_t *>(alloc_zeroed(new_size * sizeof(uint32_t)));
    if (index == nullptr) return false;
    release(f.group_index);
    f.group_index = index;
    f.group_index_mask = static_cast<uint32_t>(new_size - 1);
    for (uint32_t g = 0; g < f.group_count; ++g) index_group(f, ps.groups + f.group_base, g);
    return true;
}

// Appends a new element as the last child of the frame's element: the same
// chains that ezxml_add_child builds for an offset no smaller than any
// sibling's, without walking the siblings.
ezxml_node *append_child(parse_state &ps, ezxml_node *parent, char *name) {
    open_frame &f = ps.frames[ps.depth - 1];
    // Room for a new group entry first, so that a failure changes nothing.
    if (ps.groups_used == ps.groups_capacity) {
        size_t capacity = ps.groups_capacity == 0 ? 256 : ps.groups_capacity * 2;
        auto *groups = static_cast<ezxml_node **>(resize(ps.groups, capacity * sizeof(ezxml_node *)));
        if (groups == nullptr) return nullptr;
        ps.groups = groups;
        ps.groups_capacity = capacity;
    }
    auto *node = static_cast<ezxml_node *>(alloc_zeroed(sizeof(ezxml_node)));
    if (node == nullptr) return nullptr;
    node->name = name;
    node->attributes = EZXML_NIL;
    node->text = const_cast<char *>("");
    node->offset = f.text_length;
    node->parent = parent;

    ezxml_node **groups = ps.groups + f.group_base;
    long g = -1;
    if (f.last_child == nullptr) {
        parent->first_child = node;
    } else {
        f.last_child->next_in_order = node;
        g = same_name(f.last_child->name, name) ? long{f.last_group} : find_group(ps, f, name);
    }
    if (g >= 0) {
        groups[g]->next_same_name = node;
        groups[g] = node;
    } else {
        if (!grow_group_index(ps, f)) {
            if (f.last_child == nullptr)
                parent->first_child = nullptr;
            else
                f.last_child->next_in_order = nullptr;
            release(node);
            return nullptr;
        }
        // Groups open in document order, so the newest head is the last one.
        if (f.last_head != nullptr) f.last_head->next_group = node;
        f.last_head = node;
        g = f.group_count++;
        groups[g] = node;
        ++ps.groups_used;
        if (f.group_index != nullptr) index_group(f, groups, static_cast<uint32_t>(g));
    }
    f.last_child = node;
    f.last_group = static_cast<uint32_t>(g);
    return node;
}

}  // namespace

namespace ezxml::detail {

void parse_out_of_memory(ezxml_document *doc, const char *pos) {
    ezxml_err(doc, pos, "%s", out_of_memory_message);
    if (doc->parse != nullptr) doc->parse->failed = true;
}

decode_result parse_decode(ezxml_document *doc, char *text, size_t len, char **entities, char mode,
                           const char *pos) {
    budget fresh{0};
    if (doc->parse == nullptr) fresh.remaining = decode_budget_for(len);
    budget &b = doc->parse != nullptr ? doc->parse->expansion : fresh;
    decode_result r = decode(text, len, entities, mode, b);
    if (r.status == decode_status::budget_exhausted) {
        ezxml_err(doc, pos, "%s", expansion_limit_message);
        if (doc->parse != nullptr) doc->parse->failed = true;
    } else if (r.status == decode_status::out_of_memory) {
        parse_out_of_memory(doc, pos);
    }
    return r;
}

}  // namespace ezxml::detail

extern "C" {

EZXML_API void ezxml_open_tag(ezxml_document *doc, char *name, char **attributes) {
    ezxml_node *current = doc->current;
    if (current == nullptr) return;
    ezxml_node *node = current;
    parse_state *ps = doc->parse;
    if (current->name == nullptr) {
        current->name = name;
    } else {
        if (ps != nullptr)
            node = reserve_frame(*ps) ? append_child(*ps, current, name) : nullptr;
        else
            node = ezxml_add_child(current, name, std::strlen(current->text));
        if (node == nullptr) {
            if (ps != nullptr) parse_out_of_memory(doc, name);
            return;
        }
        if (ps != nullptr) push_frame(*ps);
    }
    node->attributes = attributes;
    doc->current = node;
}

EZXML_API ezxml_node *ezxml_close_tag(ezxml_document *doc, char *name, char *pos) {
    ezxml_node *current = doc->current;
    if (current != nullptr && current->name != nullptr && same_name(current->name, name)) {
        if (doc->parse != nullptr && doc->parse->depth > 0) pop_frame(*doc->parse, current);
        doc->current = current->parent;
        return nullptr;
    }
    return ezxml_err(doc, pos, "unexpected closing tag </%s>", name);
}

EZXML_API void ezxml_char_content(ezxml_document *doc, char *text, size_t len, char mode) {
    ezxml_node *current = doc->current;
    if (current == nullptr || current->name == nullptr || len == 0) return;
    text[len] = '\0';
    decode_result r = parse_decode(doc, text, len, doc->entities, mode, text);
    if (r.status != decode_status::ok) {
        if (r.text != text) release(r.text);
        return;
    }
    parse_state *ps = doc->parse;
    open_frame scratch{};
    open_frame &f = ps != nullptr && ps->depth > 0 ? ps->frames[ps->depth - 1] : scratch;
    if (ps == nullptr || ps->depth == 0) {
        f.text_length = std::strlen(current->text);
        f.text_capacity = (current->flags & EZXML_TEXT_OWNED) ? f.text_length + 1 : 0;
    }

    if (current->text[0] == '\0') {
        // An owned empty text (a copy that decoded to nothing) is given back.
        if (current->flags & EZXML_TEXT_OWNED) {
            release(current->text);
            current->flags = static_cast<uint16_t>(current->flags & ~EZXML_TEXT_OWNED);
        }
        current->text = r.text;
        f.text_length = r.length;
        f.text_capacity = r.text != text ? r.length + 1 : 0;
    } else {
        size_t need = f.text_length + r.length + 1;
        if (f.text_capacity < need) {
            // Geometric growth while parsing: text runs between many children
            // must not copy the text each time.
            size_t capacity = ps != nullptr ? need + need / 2 : need;
            char *grown;
            if (current->flags & EZXML_TEXT_OWNED) {
                grown = static_cast<char *>(resize(current->text, capacity));
            } else {
                grown = static_cast<char *>(alloc(capacity));
                if (grown != nullptr) std::memcpy(grown, current->text, f.text_length + 1);
            }
            if (grown == nullptr) {
                if (r.text != text) release(r.text);
                parse_out_of_memory(doc, text);
                return;
            }
            current->text = grown;
            f.text_capacity = capacity;
            current->flags = static_cast<uint16_t>(current->flags | EZXML_TEXT_OWNED);
        }
        std::memcpy(current->text + f.text_length, r.text, r.length + 1);
        f.text_length += r.length;
        if (r.text != text) release(r.text);
    }
    if (current->text != text) ezxml_set_flag(current, EZXML_TEXT_OWNED);
}

}  // extern "C"

namespace {

// Grows the attribute list of a start tag by one pair in the list layout
// (name, value, ..., null, marks), ahead of need so that a tag with many
// attributes costs linear time. False when memory runs out; the list stays
// well formed either way.
struct attribute_builder {
    char **list = EZXML_NIL;
    size_t count = 0, slots = 0, mark_room = 0;

    bool add(char *name) {
        size_t need = 2 * count + 4;
        char *marks = count == 0 ? nullptr : list[2 * count + 1];
        if (mark_room < count + 2) {
            size_t room = mark_room == 0 ? 8 : mark_room * 2;
            auto *grown = static_cast<char *>(resize(marks, room));
            if (grown == nullptr) return false;
            marks = grown;
            mark_room = room;
            if (count > 0) list[2 * count + 1] = marks;
        }
        if (slots < need) {
            size_t room = slots == 0 ? 8 : slots * 2;
            auto **grown = static_cast<char **>(resize(count == 0 ? nullptr : list, room * sizeof(char *)));
            if (grown == nullptr) {
                if (count == 0) release(marks);
                return false;
            }
            list = grown;
            slots = room;
        }
        list[2 * count] = name;
        list[2 * count + 1] = const_cast<char *>("");
        list[2 * count + 2] = nullptr;
        list[2 * count + 3] = marks;
        marks[count] = ' ';
        marks[count + 1] = '\0';
        ++count;
        return true;
    }

    void mark_copied() { list[2 * count + 1][count - 1] = '@'; }
    void set_value(char *value) { list[2 * count - 1] = value; }
    void discard() {
        ezxml_free_attr(list);
        list = EZXML_NIL;
        count = 0;
    }
};

// The decode mode of attribute name under the tag's default list: the
// character of its type marker when declared, else ' '.
char attribute_mode(char **defaults, const char *name) {
    if (defaults == nullptr) return ' ';
    for (size_t j = 1; defaults[j] != nullptr; j += 3)
        if (std::strcmp(defaults[j], name) == 0) return defaults[j + 2][0];
    return ' ';
}

char **defaults_for(ezxml_document *doc, const char *tag) {
    char ***lists = doc->attribute_defaults;
    for (size_t i = 0; lists[i] != nullptr; ++i)
        if (std::strcmp(lists[i][0], tag) == 0) return lists[i];
    return nullptr;
}

struct scanner {
    ezxml_document *doc;
    char last;       // the input's last byte, replaced by the terminator
    char *end_pos;   // position for the end-of-input messages

    ezxml_node *fail(const char *pos, const char *fmt, const char *arg = nullptr) {
        if (arg != nullptr)
            ezxml_err(doc, pos, fmt, arg);
        else
            ezxml_err(doc, pos, "%s", fmt);
        return &doc->node;
    }

    // Closed by a '>' that is the saved last byte?
    bool closed_at_end(const char *p) const { return *p == '\0' && last == '>'; }

    // Start tag at m; returns the markup's last character, or null after an
    // error has been recorded. Sets *ended when the tag closed at the end of
    // the input.
    char *start_tag(char *m, bool *ended) {
        if (doc->current == nullptr) {
            fail(m, "markup outside of root element");
            return nullptr;
        }
        char *name = m;
        char *p = m;
        while (!is(*p, tag_name_end)) ++p;
        while (is(*p, space)) *p++ = '\0';

        attribute_builder attrs;
        char **defaults = nullptr;
        if (*p != '\0' && *p != '/' && *p != '>') defaults = defaults_for(doc, name);
        while (*p != '\0' && *p != '/' && *p != '>') {
            if (!attrs.add(p)) {
                attrs.discard();
                parse_out_of_memory(doc, p);
                return nullptr;
            }
            char *attr_name = p;
            while (!is(*p, attr_name_end)) ++p;
            if (*p == '=' || is_markup_space(static_cast<unsigned char>(*p))) {
                *p++ = '\0';
                while (*p == '=' || is_markup_space(static_cast<unsigned char>(*p))) ++p;
            }
            if (*p == '"' || *p == '\'') {
                char quote = *p;
                char *value = p + 1;
                // Most values hold nothing to decode: find that out on the
                // way to the closing quote.
                char *close = value;
                while (!is(*close, value_special)) ++close;
                bool plain = *close == quote;
                if (!plain) close = find_char_or_end(close, quote);
                if (*close == '\0') {
                    attrs.discard();
                    ezxml_err(doc, m, "missing %c", quote);
                    return nullptr;
                }
                *close = '\0';
                p = close + 1;
                char mode = attribute_mode(defaults, attr_name);
                if (plain && mode == ' ') {
                    attrs.set_value(value);
                } else {
                    decode_result r = parse_decode(doc, value, static_cast<size_t>(close - value), doc->entities,
                                                   mode, value);
                    attrs.set_value(r.text);
                    if (r.text != value) attrs.mark_copied();
                    if (r.status != decode_status::ok) {
                        attrs.discard();
                        return nullptr;
                    }
                }
            }
            while (is(*p, space)) ++p;
        }

        if (*p == '/') {
            *p++ = '\0';
            if (*p == '>' || closed_at_end(p)) {
                *ended = *p == '\0';
                ezxml_open_tag(doc, name, attrs.list);
                if (parse_failed(doc)) {
                    attrs.discard();
                    return nullptr;
                }
                ezxml_close_tag(doc, name, p);
                return p;
            }
        } else if (*p == '>' || closed_at_end(p)) {
            // The name ends here: it must be terminated before the element
            // is matched against its siblings' names.
            *ended = *p == '\0';
            *p = '\0';
            ezxml_open_tag(doc, name, attrs.list);
            if (parse_failed(doc)) {
                attrs.discard();
                return nullptr;
            }
            return p;
        }
        attrs.discard();
        fail(m, "missing >");
        return nullptr;
    }

    char *end_tag(char *m) {
        char *name = m + 1;
        char *stop = name;
        while (!is(*stop, end_name_end)) ++stop;
        if (*stop == '\0' && last != '>') {
            fail(name, "missing >");
            return nullptr;
        }
        char kept = *stop;
        *stop = '\0';
        if (ezxml_close_tag(doc, name, stop) != nullptr) return nullptr;
        *stop = kept;
        return skip_markup_space(stop);
    }

    char *comment(char *m) {
        char *dashes = std::strstr(m + 3, "--");
        if (dashes == nullptr || !(dashes[2] == '>' || closed_at_end(dashes + 2))) {
            fail(m, "unclosed <!--");
            return nullptr;
        }
        return dashes + 2;
    }

    char *cdata(char *m) {
        char *close = std::strstr(m, "]]>");
        if (close == nullptr) {
            fail(m, "unclosed <![CDATA[");
            return nullptr;
        }
        ezxml_char_content(doc, m + 8, static_cast<size_t>(close - (m + 8)), 'c');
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
                if (last != '>') {
                    fail(m, "unclosed <!DOCTYPE");
                    return nullptr;
                }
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
            if (q == nullptr) {
                fail(m, "unclosed <?");
                return nullptr;
            }
            if (q[1] == '>' || q[1] == '\0') break;
            ++q;
        }
        if (q[1] == '\0' && last != '>') {
            fail(m, "unclosed <?");
            return nullptr;
        }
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
            if (is(*m, name_start)) {
                q = start_tag(m, &ended);
            } else {
                if (*m == '/') {
                    end_pos = m + 1;
                    q = end_tag(m);
                } else if (std::strncmp(m, "!--", 3) == 0) {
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
            if (*p == '\0') break;
            if (*p != '<') {
                char *lt = find_char_or_end(p, '<');
                if (*lt == '\0') break;  // a last run without markup after it is not kept
                ezxml_char_content(doc, p, static_cast<size_t>(lt - p), '&');
                if (parse_failed(doc)) return;
                p = lt;
            }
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
    doc->utf8_copy = ezxml_str2utf8(&text, &len);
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

    parse_state ps{};
    ps.expansion.remaining = decode_budget_for(len);
    doc->parse = &ps;
    if (reserve_frame(ps)) {
        push_frame(ps);  // the root element's frame
        scanner sc{doc, text[len - 1], nullptr};
        text[len - 1] = '\0';
        sc.run(text);
    } else {
        text[len - 1] = '\0';
        parse_out_of_memory(doc, nullptr);
    }

    // Open elements keep what the parser grew for them, cut to size.
    ezxml_node *open = doc->current;
    for (size_t d = ps.depth; d > 0 && open != nullptr; --d, open = open->parent) {
        fit_text(open, ps.frames[d - 1]);
        release(ps.frames[d - 1].group_index);
    }
    release(ps.frames);
    release(ps.groups);
    doc->parse = nullptr;
    return root;
}

}  // extern "C"
