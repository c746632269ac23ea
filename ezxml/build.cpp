// Tree building during a parse: children are linked as ezxml_insert links
// them, as appends through a child index in their parent's frame; one small
// frame per open element gathers the element's text pieces in a scratch
// buffer, allocated once when the element closes, and the attributes of a
// start tag are collected in scratch too and become one list of exact size.
// Outside a parse the same public steps fall back to copying each piece.
#include "common.h"
#include "decode.h"
#include "records.h"
#include "tables.h"
#include "parse_state.h"
#include "positions.h"
#include "checks.h"

#include <cstring>

using namespace ezxml::detail;

#if EZXML_FAST_PATHS
ezxml_node ezxml::detail::frame_indexed, ezxml::detail::frame_inserting;
#endif

namespace {

#if !EZXML_FAST_PATHS
// What a frame's last_child holds when the last child is not all it needs:
// the frame's index holds the element's chains, or ezxml_insert links the
// element's children.
ezxml_node frame_indexed, frame_inserting;
#endif

constexpr size_t first_text = 1024;
constexpr size_t first_attributes = 8;

open_frame &top(parse_state &ps) { return *ps.top; }

// Room for one more frame; false when memory runs out.
bool frame_room(parse_state &ps) {
    if (ps.top != nullptr && ps.top != &ps.block->frames[frames_per_block - 1]) return true;
    frame_block *next = ps.top == nullptr ? ps.first_block : ps.block->above;
    if (next != nullptr) return true;
    next = static_cast<frame_block *>(alloc(sizeof(frame_block)));
    if (next == nullptr) return false;
    next->below = ps.block;
    next->above = nullptr;
    for (open_frame &f : next->frames) f.index = nullptr;
    if (ps.block != nullptr)
        ps.block->above = next;
    else
        ps.first_block = next;
    return true;
}

// Pushes a frame; frame_room must have said yes.
void push_frame(parse_state &ps) {
    if (ps.top == nullptr) {
        ps.block = ps.first_block;
        ps.top = ps.block->frames;
    } else if (ps.top == &ps.block->frames[frames_per_block - 1]) {
        ps.block = ps.block->above;
        ps.top = ps.block->frames;
    } else {
        ++ps.top;
    }
    ++ps.depth;
    open_frame &f = *ps.top;
    f.text_length = 0;
    f.text_start = no_gathering;
    f.last_child = nullptr;
}

void pop_frame(parse_state &ps) {
    if (ps.top->last_child == &frame_indexed) child_index_clear(*ps.top->index);
    --ps.depth;
    if (ps.top != ps.block->frames) {
        --ps.top;
    } else if (ps.block->below != nullptr) {
        ps.block = ps.block->below;
        ps.top = &ps.block->frames[frames_per_block - 1];
    } else {
        ps.top = nullptr;
    }
}

// The frame's child index, made the first time it is needed, emptied; null
// when memory for it ran out.
child_index *fresh_index(parse_state &ps, open_frame &f) {
    if (f.index == nullptr) {
        if ((f.index = static_cast<child_index *>(alloc(sizeof(child_index)))) == nullptr) return nullptr;
        ++ps.frame_indexes;
    }
    child_index_reset(*f.index);
    return f.index;
}

#if EZXML_FAST_PATHS
// Links node as the second group of parent's children, the frame's last
// child (a record) heading the first: the frame's index takes them. False
// when memory for the index ran out; nothing changed then.
bool second_name(parse_state &ps, open_frame &f, ezxml_node *parent, ezxml_node *node) {
    ezxml_node *last = f.last_child;
    if (fresh_index(ps, f) == nullptr) return false;
    child_index &x = *f.index;
    x.groups = 2;
    x.few[0] = last;
    x.few[1] = node;
    x.last_slot = &x.few[1];
    parent->first_child->next_group = node;
    x.last_head = node;
    last->next_in_order = node;
    x.last_child = node;
    f.last_child = &frame_indexed;
    return true;
}
#endif

// Links node (name, offset and parent set, links clear) as the last child of
// parent. False when memory for an index ran out; nothing changed then.
bool append_child(parse_state &ps, open_frame &f, ezxml_node *parent, ezxml_node *node) {
    if (ezxml_node *last = f.last_child; last != &frame_indexed) {
        if (last == nullptr) {
            parent->first_child = node;
            f.last_child = node;
            return true;
        }
        if (names_equal(last->name, node->name)) {
            last->next_same_name = node;
            last->next_in_order = node;
            f.last_child = node;
            return true;
        }
#if EZXML_FAST_PATHS
        return second_name(ps, f, parent, node);
#else
        // A second name: one group so far, headed by the first child.
        if (fresh_index(ps, f) == nullptr) return false;
        child_index &x = *f.index;
        x.groups = 1;
        x.few[0] = last;
        x.last_slot = &x.few[0];
        x.last_head = parent->first_child;
        x.last_child = last;
        f.last_child = &frame_indexed;
#endif
    }
    return child_index_append(*f.index, parent, node);
}

#if EZXML_FAST_PATHS
}  // namespace

void ezxml::detail::build_link_apart(parse_state &ps, open_frame &f, ezxml_node *parent, ezxml_node *node) {
    ezxml_node *last = f.last_child;
    if (last == &frame_indexed && f.index->tails == nullptr) {
        // A few groups in the plain array: the name's, or a new one while
        // there is room, found here without a call. The last child's entry
        // is brought up to date first; every other entry is its group's tail.
        child_index &x = *f.index;
        ezxml_node *tail = x.last_child;
        uint32_t g = 0;
        while (g < x.groups && !names_equal(x.few[g]->name, node->name)) ++g;
        if (g < few_groups) {
            *x.last_slot = tail;
            if (g < x.groups) {
                x.few[g]->next_same_name = node;
            } else {
                x.last_head->next_group = node;
                x.last_head = node;
                x.groups = g + 1;
            }
            x.few[g] = node;
            x.last_slot = &x.few[g];
            tail->next_in_order = node;
            x.last_child = node;
            return;
        }
    }
    if (last == &frame_indexed ? child_index_append_other(*f.index, node)
                               : last != &frame_inserting && second_name(ps, f, parent, node))
        return;
    if (f.last_child == &frame_indexed) child_index_clear(*f.index);
    f.last_child = &frame_inserting;
    link_insert(node, parent, f.text_length);
}

namespace {
#endif

// Gives the element the text gathered for it, as one string of exact size
// carved from the document's text blocks. False when memory runs out: the
// element keeps the text it had.
bool settle_text(parse_state &ps, ezxml_node *node, open_frame &f) {
    if (f.text_start == no_gathering) return true;
#if EZXML_FAST_PATHS
    char *text = text_carve(ps.records.home, f.text_length + 1);
#else
    auto *text = static_cast<char *>(alloc(f.text_length + 1));
#endif
    ps.text_used = f.text_start;
    f.text_start = no_gathering;
    if (text == nullptr) {
        // The children stood in the text that is lost: they move to the end
        // of what is kept, in the same order.
        size_t kept = std::strlen(node->text);
        for (ezxml_node *c = node->first_child; c != nullptr; c = c->next_in_order)
            if (c->offset > kept) c->offset = kept;
        f.text_length = kept;
        return false;
    }
    move_bytes(text, ps.text + ps.text_used, f.text_length);
    text[f.text_length] = '\0';
    if (text_on_heap(node)) release(node->text);
    node->text = text;
#if EZXML_FAST_PATHS
    // The document's, not the element's: no heap string of its own.
    node->flags = static_cast<uint16_t>(node->flags & ~EZXML_TEXT_OWNED);
    record_private(node) |= private_text_carved;
#else
    ezxml_set_flag(node, EZXML_TEXT_OWNED);
    document_walk(ps.records.home);
#endif
    return true;
}

// Appends decoded text to the current element's gathered text, moving its
// first piece into the scratch when this is the second.
bool gather_text(parse_state &ps, ezxml_node *node, open_frame &f, const char *piece, size_t len) {
    const size_t start = gathered_at(ps, f);
    if (!grow(ps.text, ps.text_capacity, start + f.text_length + len, first_text)) return false;
    gather_first_piece(ps, f, node);
    move_bytes(ps.text + start + f.text_length, piece, len);
    f.text_length += len;
    ps.text_used = start + f.text_length;
    return true;
}

// Text appended outside a parse: the element's text becomes a heap string
// holding the old text and the new piece.
void append_text_unparsed(ezxml_document *doc, ezxml_node *node, char *given, decode_result r) {
    const bool heap = text_on_heap(node);
    if (node->text[0] == '\0') {
        if (heap) release(node->text);
        node->flags = static_cast<uint16_t>(node->flags & ~EZXML_TEXT_OWNED);
        record_private(node) &= static_cast<unsigned char>(~private_text_carved);
        node->text = r.text;
    } else {
        size_t old = std::strlen(node->text);
        char *grown = heap ? static_cast<char *>(resize(node->text, old + r.length + 1))
                           : static_cast<char *>(alloc(old + r.length + 1));
        if (grown == nullptr) {
            if (r.text != given) release(r.text);
            record_error(doc, EZXML_E_OUT_OF_MEMORY, given);
            return;
        }
        if (!heap) std::memcpy(grown, node->text, old);
        std::memcpy(grown + old, r.text, r.length + 1);
        if (r.text != given) release(r.text);
        node->text = grown;
        record_private(node) &= static_cast<unsigned char>(~private_text_carved);
    }
    if (node->text != given) {
        ezxml_set_flag(node, EZXML_TEXT_OWNED);
        document_walk(doc);
    }
}

// Every piece build_text does not copy in place at once; kept out of line
// beside the fast paths, so that their copy needs no registers saved.
#if EZXML_FAST_PATHS
[[gnu::noinline]]
#endif
void build_text_piece(ezxml_document *doc, ezxml_node *current, char *text, size_t len, char mode, bool plain);

}  // namespace

namespace ezxml::detail {

bool build_begin(ezxml_document *doc, parse_state &ps, size_t input_len, unsigned options) {
    ps = parse_state{};
    ps.options = options;
    ps.expansion.remaining = decode_budget_for(input_len);
    ps.records.home = doc;
    column_start(doc, ps);
    doc->parse = &ps;
    if ((options & (EZXML_STRICT | EZXML_WARN)) && !check_begin(doc, ps)) return false;
    if (!frame_room(ps)) return false;
    push_frame(ps);  // the root element's frame
    return true;
}

void build_end(ezxml_document *doc) {
    parse_state &ps = *doc->parse;
    // Elements left open keep the text gathered for them.
    ezxml_node *open = doc->current;
    while (ps.depth > 0) {
        open_frame &f = top(ps);
        if (open != nullptr) {
            if (!settle_text(ps, open, f) && ps.failed == false) parse_out_of_memory(doc, nullptr);
            open = open->parent;
        }
        pop_frame(ps);
    }
    build_discard_attributes(ps);
    for (frame_block *b = ps.first_block; b != nullptr;) {
        frame_block *above = b->above;
        // Most documents never index a frame, deep ones have many frames.
        for (size_t i = 0; (!EZXML_FAST_PATHS || ps.frame_indexes > 0) && i < frames_per_block; ++i) {
            if (b->frames[i].index != nullptr) {
                release(b->frames[i].index);
                --ps.frame_indexes;
            }
        }
        release(b);
        b = above;
    }
    release(ps.text);
    release(ps.attributes);
    release(ps.marks);
    release(ps.column_fixes);
    record_carver_end(ps.records);
    if (ps.failed) document_walk(doc);
    check_end(ps);
    doc->parse = nullptr;
}

bool build_attribute_room(parse_state &ps) {
    const size_t k = ps.attribute_count;
    // Both scratch arrays grow from the same size; the smaller capacity
    // stands for both should one of them fail.
    size_t pairs = k, marks = k;
    if (!grow(static_cast<void *>(&ps.attributes), &pairs, k + 1, 2 * sizeof(char *), first_attributes) ||
        !grow(ps.marks, marks, k + 1, first_attributes))
        return false;
    ps.attribute_capacity = pairs < marks ? pairs : marks;
    return true;
}

char **build_attribute_list(parse_state &ps) {
    const size_t count = ps.attribute_count;
    char **list = attributes_assemble(ps.attributes, ps.marks, ps.attribute_count,
                                      EZXML_FAST_PATHS ? ps.records.home : nullptr);
    if (list == nullptr)
        build_discard_attributes(ps);
    else
        ps.attribute_count = 0;
    if (list != nullptr && !is_nil(list)) {
        if (EZXML_FAST_PATHS && attributes_carved_at(list, 2 * count))
            ps.carved_list = list;
        else
            document_walk(ps.records.home);
    }
    return list;
}

void build_discard_attributes(parse_state &ps) {
    for (size_t i = 0; i < ps.attribute_count; ++i)
        if (ps.marks[i] & mark_value_owned) release(ps.attributes[2 * i + 1]);
    ps.attribute_count = 0;
}

void build_text(ezxml_document *doc, char *text, size_t len, char mode, bool plain) {
    ezxml_node *current = doc->current;
    if (current == nullptr || current->name == nullptr || len == 0) return;
    text[len] = '\0';
    if (parse_state *ps = doc->parse; EZXML_FAST_PATHS && plain && ps != nullptr) {
        // Most pieces are a leaf's whole text or the short runs between an
        // element's children: taken with no call.
        if (take_plain_piece(*ps, current, text, len)) return;
    }
    build_text_piece(doc, current, text, len, mode, plain);
}

}  // namespace ezxml::detail

namespace {

void build_text_piece(ezxml_document *doc, ezxml_node *current, char *text, size_t len, char mode, bool plain) {
    decode_result r{text, len, decode_status::ok};
    if (!plain) {
        r = decode_in_document(doc, text, len, doc->entities, tables_entities(doc), mode, text);
        if (r.status != decode_status::ok) {
            if (r.text != text) release(r.text);
            return;
        }
    }
    parse_state *ps = doc->parse;
    if (ps == nullptr) {
        append_text_unparsed(doc, current, text, r);
        return;
    }
    open_frame &f = top(*ps);
    if (f.text_length == 0) {
        if (r.length == 0) {
            if (r.text != text) release(r.text);
            return;
        }
        f.text_length = r.length;
#if EZXML_FAST_PATHS
        // A grown copy moves into the document's blocks, so that release
        // has no string of the element's to free.
        if (r.text != text) {
            if (char *carved = text_carve(doc, r.length + 1); carved != nullptr) {
                std::memcpy(carved, r.text, r.length + 1);
                release(r.text);
                r.text = text = carved;
                record_private(current) |= private_text_carved;
            }
        }
#endif
        current->text = r.text;
        if (r.text != text) {
            ezxml_set_flag(current, EZXML_TEXT_OWNED);
            document_walk(doc);
        }
        return;
    }
    bool ok = gather_text(*ps, current, f, r.text, r.length);
    if (r.text != text) release(r.text);
    if (!ok) parse_out_of_memory(doc, text);
}

}  // namespace

namespace ezxml::detail {

void build_close(ezxml_document *doc) {
    ezxml_node *current = doc->current;
    if (parse_state *ps = doc->parse; ps != nullptr && ps->depth > 0) {
        open_frame &f = top(*ps);
        if (f.text_start != no_gathering && !settle_text(*ps, current, f)) parse_out_of_memory(doc, nullptr);
        // What helped append to a wide element is of no use once it closes.
        if (record_word(current) & record_indexed) child_index_drop(current);
        pop_frame(*ps);
    }
    doc->current = current->parent;
}

void build_link(parse_state &ps, open_frame &f, ezxml_node *parent, ezxml_node *node) {
    if (f.last_child == &frame_inserting || !append_child(ps, f, parent, node)) {
        if (f.last_child == &frame_indexed) child_index_clear(*f.index);
        f.last_child = &frame_inserting;
        link_insert(node, parent, f.text_length);
    }
}

#if EZXML_FAST_PATHS
void build_close_gathered(ezxml_document *doc) {
    parse_state &ps = *doc->parse;
    ezxml_node *current = doc->current;
    open_frame *f = ps.top;
    // The text becomes one string carved from the document's blocks, as
    // settle_text makes it, in this one call.
    if (text_on_heap(current) || f == ps.block->frames || (record_word(current) & record_indexed) ||
        (f->last_child == &frame_indexed && f->index->tails != nullptr)) {
        build_close(doc);
        return;
    }
    size_t start = f->text_start, n = f->text_length;
    char *text = text_carve_near(doc, n + 1);
    if (text == nullptr) {
        build_close(doc);
        return;
    }
    move_bytes(text, ps.text + start, n);
    text[n] = '\0';
    ps.text_used = start;
    current->text = text;
    current->flags = static_cast<uint16_t>(current->flags & ~EZXML_TEXT_OWNED);
    record_private(current) |= private_text_carved;
    // An index without a table holds nothing to release: it is emptied when
    // the frame's next element needs one.
    ps.top = f - 1;
    --ps.depth;
    doc->current = current->parent;
}
#endif

ezxml_node *build_element(ezxml_document *doc, char *name, char **attributes, bool empty) {
    ezxml_node *current = doc->current;
    if (current == nullptr) return nullptr;
    parse_state *ps = doc->parse;
    ezxml_node *node;
    if (current->name == nullptr) {
        // A root made without a name gets its start tag: the tag's attributes
        // are its own, and a list it was given before goes.
        if (current->attributes != attributes && list_on_heap(current)) ezxml_free_attr(current->attributes);
        if (EZXML_FAST_PATHS)
            record_private(current) = static_cast<unsigned char>(
                (record_private(current) & ~private_list_carved) |
                (ps != nullptr && attributes == ps->carved_list ? private_list_carved : 0));
        current->name = name;
        node = current;
    } else if (ps == nullptr) {
        node = ezxml_add_child(current, name, std::strlen(current->text));
        if (node == nullptr) return nullptr;
        if (empty) {
            node->attributes = attributes;
            return node;
        }
    } else {
        // Room for the element's frame first, so that a failure changes nothing.
        node = record_carve(ps->records);
        if (node == nullptr || (!empty && !frame_room(*ps))) {
            if (node != nullptr) record_free(node);
            // The chunk's count now tells whether it still holds a record.
            document_walk(doc);
            parse_out_of_memory(doc, name);
            return nullptr;
        }
        open_frame &f = top(*ps);
        node->name = name;
        node->attributes = attributes;
        node->text = const_cast<char *>("");
        node->first_child = nullptr;
        node->flags = 0;
        if (EZXML_FAST_PATHS) record_private(node) = attributes == ps->carved_list;
        // Offsets never decrease during a parse: the frame's index takes
        // every child at the end of its chains.
        node->offset = f.text_length;
        node->parent = current;
        node->next_same_name = node->next_group = node->next_in_order = nullptr;
        build_link(*ps, f, current, node);
        // An empty element needs no frame: nothing is added to it.
        if (empty) return node;
        push_frame(*ps);
    }
    node->attributes = attributes;
    doc->current = node;
    if (empty) build_close(doc);
    return node;
}

}  // namespace ezxml::detail

extern "C" {

EZXML_API void ezxml_open_tag(ezxml_document *doc, char *name, char **attributes) {
    build_element(doc, name, attributes, false);
}

EZXML_API ezxml_node *ezxml_close_tag(ezxml_document *doc, char *name, char *pos) {
    ezxml_node *current = doc->current;
    if (current != nullptr && current->name != nullptr && names_equal(current->name, name)) {
        build_close(doc);
        return nullptr;
    }
    return record_error(doc, EZXML_E_CLOSING_TAG, pos, name);
}

EZXML_API void ezxml_char_content(ezxml_document *doc, char *text, size_t len, char mode) {
    build_text(doc, text, len, mode, false);
}

}  // extern "C"
