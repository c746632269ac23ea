// The state of one parse (frames, the start tag's attributes, line and
// column bookkeeping) and the builder the scanner hands the tree to.
#ifndef EZXML_PARSE_STATE_H
#define EZXML_PARSE_STATE_H

#include "common.h"
#include "decode.h"
#include "records.h"
#include "tables.h"

namespace ezxml::detail {

// ---- Parse state (build.cpp) ------------------------------------------------
// Per-document state that exists only while ezxml_parse_str runs.
// Children arrive in document order, so every child is an append: while
// they share one name the frame's last child is all it takes; the second
// name brings in a child index, made once per frame and kept for the next
// element at that depth. Without memory for it the element's later children
// are linked by ezxml_insert.
struct open_frame {
    size_t text_length;      // bytes of the element's text so far
    size_t text_start;       // its text gathered in the scratch from here; no_gathering while one piece
    ezxml_node *last_child;  // or a mark of the builder's when that is not all it needs
    child_index *index;      // null until first needed
};

constexpr size_t no_gathering = ~size_t{0};

// Frames live in blocks that are kept once made, so a deep document neither
// moves its frames nor asks for memory on every level.
constexpr size_t frames_per_block = 64;

struct frame_block {
    frame_block *below;
    frame_block *above;
    open_frame frames[frames_per_block];
};

}  // namespace ezxml::detail

struct ezxml_checks;  // what the checks keep for one parse (check.cpp)

namespace ezxml::detail {
// Where the original lines began, for a column: at the present position at,
// the line the original text is on began at line_start, and between the two
// the original held continuation bytes (UTF-8 bytes that start no
// character). From at on the present text is the original's up to the next
// change that the parse records.
struct column_mark {
    const char *at;
    const char *line_start;
    size_t continuation;
};
// A rewritten piece [from, to) on one line whose line ends stayed: where
// the present text counts delta characters fewer than the original did
// (negative: more). Kept in order, so that a column adds those of its line.
struct column_fix {
    const char *from, *to;
    long delta;
};
}  // namespace ezxml::detail

struct ezxml_parse_state {
    // First, where the short forms of Thumb's loads and stores reach them.
    bool failed;                        // an error was recorded and the parse must stop
    bool checking;                      // the checks go on (until the first fault)
    char saved_last;                    // the input's last byte, under the terminator
    unsigned options;                   // of the _opts loader
    ezxml::detail::budget expansion;
    ezxml::detail::record_carver records;
    ezxml::detail::frame_block *first_block;
    ezxml::detail::frame_block *block;  // the block holding top
    ezxml::detail::open_frame *top;     // frame of the current element; the first is the root's
    size_t depth;                       // frames in use
    size_t frame_indexes;               // child indexes the frames hold
    char *text;                         // scratch where texts of several pieces are gathered
    size_t text_used, text_capacity;
    char **attributes;                  // the start tag's name, value pairs so far
    char *marks;                        // and their marks
    size_t attribute_count, attribute_capacity;
    char **carved_list;                 // the last list carved from the text blocks
    // Line ends destroyed or made by rewriting the text, so that an error's
    // line counts the document's own: original minus present line ends
    // behind changed_end, and the same figure as it was at anchor.
    long line_delta;
    const char *changed_end;
    const char *anchor;
    long anchor_delta;
    const char *counted_to;             // line ends of the present text before here
    size_t counted_lines;
    const char *rewritten_from, *rewritten_to;  // the span of every rewrite (without exact columns)
    // Columns: the mark after the last change, the one before it (valid up
    // to where that change began), and the one that held when the changes
    // after the current anchor began (valid up to the first of them).
    const char *column_changed_from;
    ezxml::detail::column_mark column, column_before, column_anchored;
    const char *column_anchor;
    const char *column_anchored_until;
    ezxml::detail::column_fix *column_fixes;  // in the order of the text (a heap block)
    size_t column_fix_count, column_fix_capacity;
    ezxml_checks *checks;               // EZXML_STRICT or EZXML_WARN
};

namespace ezxml::detail {
using parse_state = ::ezxml_parse_state;

// Records "out of memory" at pos and marks the parse as failed.
void parse_out_of_memory(ezxml_document *doc, const char *pos);

inline bool parse_failed(const ezxml_document *doc) {
    return doc->parse != nullptr && doc->parse->failed;
}

// ---- Tree building during a parse (build.cpp) -------------------------------
// The scanner's one way into the tree: attributes of the start tag being read
// are collected here and become one list of exact size.
bool build_attribute_room(parse_state &ps);  // grows both scratch arrays by one; false when memory runs out
inline bool build_attribute(parse_state &ps, char *name) {  // value "" and mark_in_place
    const size_t k = ps.attribute_count;
    if (k == ps.attribute_capacity && !build_attribute_room(ps)) return false;
    ps.attributes[2 * k] = name;
    ps.attributes[2 * k + 1] = const_cast<char *>("");
    ps.marks[k] = mark_in_place;
    ps.attribute_count = k + 1;
    return true;
}
inline void build_attribute_value(parse_state &ps, char *value, bool copied) {
    ps.attributes[2 * ps.attribute_count - 1] = value;
    if (copied) ps.marks[ps.attribute_count - 1] = mark_copied;
}
char **build_attribute_list(parse_state &ps);  // EZXML_NIL for none; null when memory runs out
void build_discard_attributes(parse_state &ps);
// Text of the current element; plain when decoding in mode would change nothing.
void build_text(ezxml_document *doc, char *text, size_t len, char mode, bool plain);
// Opens an element under the current one (or names the root) with its
// attribute list; an empty one is closed at once. Null when memory runs out,
// recorded; the list is then not attached.
ezxml_node *build_element(ezxml_document *doc, char *name, char **attributes, bool empty);
// Closes the current element (its name already matched).
void build_close(ezxml_document *doc);
// Starts and ends the parse state of a document.
bool build_begin(ezxml_document *doc, parse_state &ps, size_t input_len, unsigned options);
void build_end(ezxml_document *doc);
// Links node (its fields set) as the last child of the frame's element by
// the frame's index, or ezxml_insert's linking when none can be had.
void build_link(parse_state &ps, open_frame &f, ezxml_node *parent, ezxml_node *node);

// Where an element's gathered text begins in the scratch (or, while it is
// one piece, would begin).
inline size_t gathered_at(const parse_state &ps, const open_frame &f) {
    return f.text_start != no_gathering ? f.text_start : ps.text_used;
}

// Once the scratch has room for the element's text so far: its first piece
// moves there as the second comes.
inline void gather_first_piece(parse_state &ps, open_frame &f, const ezxml_node *node) {
    if (f.text_start != no_gathering) return;
    move_bytes(ps.text + ps.text_used, node->text, f.text_length);
    f.text_start = ps.text_used;
}

// A plain piece of the current element's text (terminated), without a
// call: a leaf's whole text stays where it is, the runs between an
// element's children are gathered while the scratch has room. False when
// the general step must take it.
inline bool take_plain_piece(parse_state &ps, ezxml_node *current, char *text, size_t len) {
    open_frame &f = *ps.top;
    if (f.text_length == 0) {
        current->text = text;
        f.text_length = len;
        return true;
    }
    const size_t end = gathered_at(ps, f) + f.text_length;
    if (end + len > ps.text_capacity) return false;
    gather_first_piece(ps, f, current);
    move_bytes(ps.text + end, text, len);
    f.text_length += len;
    ps.text_used = end + len;
    return true;
}

#if EZXML_FAST_PATHS
// What a frame's last_child holds when the last child is not all it needs:
// the frame's index holds the element's chains, or ezxml_insert links the
// element's children.
extern ezxml_node frame_indexed, frame_inserting;
// build_link for a node whose name is not the last child's, or when the
// frame's last_child is one of the marks above.
void build_link_apart(parse_state &ps, open_frame &f, ezxml_node *parent, ezxml_node *node);

// The scanner's ways into the builder: most elements and text runs take the
// common steps here, in line; the rest, and the first step that may fail,
// go the general way.

// A text run of the current element's (the scanner's, mode '&'); false when
// the parse stops.
inline bool build_run(ezxml_document *doc, char *text, size_t len, bool plain) {
    parse_state &ps = *doc->parse;
    if (ezxml_node *current = doc->current; plain && len != 0 && current != nullptr && current->name != nullptr) {
        text[len] = '\0';
        if (take_plain_piece(ps, current, text, len)) return true;
    }
    build_text(doc, text, len, '&', plain);
    return !ps.failed;
}

// A start tag's element under the current one (never the root); null as
// build_element's.
inline ezxml_node *build_child(ezxml_document *doc, char *name, char **attributes, bool empty) {
    parse_state &ps = *doc->parse;
    ezxml_node *current = doc->current;
    record_carver &c = ps.records;
    // Room for the record and, unless the element is empty, for its frame
    // in the block of its parent's.
    if (current->name == nullptr || c.next == c.end || (!empty && ps.top == &ps.block->frames[frames_per_block - 1]))
        return build_element(doc, name, attributes, empty);
    record_slot *slot = c.next++;
    ++c.chunk->live;
    slot->word = reinterpret_cast<uintptr_t>(c.chunk);
    ezxml_node *node = &slot->node;
    open_frame &f = *ps.top;
    node->name = name;
    node->attributes = attributes;
    node->text = const_cast<char *>("");
    node->first_child = nullptr;
    node->flags = 0;
    record_private(node) = attributes == ps.carved_list;
    node->offset = f.text_length;
    node->parent = current;
    node->next_same_name = node->next_group = node->next_in_order = nullptr;
    // Consecutive children of one name take one step; a name that differs
    // from the last child's opens or finds its group.
    if (ezxml_node *last = f.last_child; last == nullptr) {
        current->first_child = node;
        f.last_child = node;
    } else if (last == &frame_indexed) {
        child_index &x = *f.index;
        if (ezxml_node *tail = x.last_child; names_equal(tail->name, name)) {
            tail->next_same_name = node;
            tail->next_in_order = node;
            x.last_child = node;
        } else {
            build_link_apart(ps, f, current, node);
        }
    } else if (last != &frame_inserting && names_equal(last->name, name)) {
        last->next_same_name = node;
        last->next_in_order = node;
        f.last_child = node;
    } else {
        build_link_apart(ps, f, current, node);
    }
    if (empty) return node;
    open_frame &g = *++ps.top;
    ++ps.depth;
    g.text_length = 0;
    g.text_start = no_gathering;
    g.last_child = nullptr;
    doc->current = node;
    return node;
}

// Closes the current element, its text gathered (build.cpp).
void build_close_gathered(ezxml_document *doc);

// Closes the current element, its name matched.
inline void build_end_tag(ezxml_document *doc) {
    parse_state &ps = *doc->parse;
    ezxml_node *current = doc->current;
    open_frame *f = ps.top;
    if (f->text_start != no_gathering) {
        build_close_gathered(doc);
        return;
    }
    // An index to let go of, or the first frame of a block: the general way.
    if (f == ps.block->frames || f->last_child == &frame_indexed ||
        (record_word(current) & record_indexed)) {
        build_close(doc);
        return;
    }
    ps.top = f - 1;
    --ps.depth;
    doc->current = current->parent;
}
#endif

}  // namespace ezxml::detail

#endif  // EZXML_PARSE_STATE_H
