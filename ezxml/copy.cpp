// Deep copies: an element and its subtree in records and strings of their
// own, detached and at home in no document, so the copy outlives the
// original and goes under any document's element.
#include "common.h"
#include "records.h"
#include "tables.h"

#include <cerrno>

using namespace ezxml::detail;

#if EZXML_TREE_TOOLS

namespace {

// The home and kept parent of every copy until it is inserted: an empty
// document that nothing parses, edits or releases. Its tables are the
// shared empty ones and its text is none, so a copy finds no defaults,
// no instructions and no error through it, and moving a copy into a
// document copies nothing more.
// Marked as walked from the start, so that no copy, from any thread, ever
// writes to it.
using holder_slot = document_slot;
holder_slot make_holder() {
    holder_slot h{};
    h.walk = true;
    h.doc.node.name = const_cast<char *>("");
    h.doc.node.text = const_cast<char *>("");
    h.doc.node.attributes = EZXML_NIL;
    h.doc.entities = const_cast<char **>(predefined_entities);
    h.doc.attribute_defaults = reinterpret_cast<char ***>(EZXML_NIL);
    h.doc.instructions = reinterpret_cast<char ***>(EZXML_NIL);
    return h;
}
holder_slot holder = make_holder();

// The element's own attributes in a list of its own, every string copied
// and owned; EZXML_NIL for none, null when memory runs out.
char **copy_attributes(char **list) {
    size_t count = 0;
    while (list != nullptr && attribute_name(list, count) != nullptr) ++count;
    if (count == 0) return EZXML_NIL;
    auto **pairs = static_cast<char **>(alloc(2 * count * sizeof(char *) + count));
    if (pairs == nullptr) return nullptr;
    char *marks = reinterpret_cast<char *>(pairs + 2 * count);
    size_t made = 0;
    for (; made < 2 * count; ++made) {
        const char *s = list[made] != nullptr ? list[made] : "";
        if ((pairs[made] = copy_string(s)) == nullptr) break;
    }
    char **copy = nullptr;
    if (made == 2 * count) {
        std::memset(marks, static_cast<int>(mark_name_owned | mark_value_owned), count);
        copy = attributes_assemble(pairs, marks, count);
    }
    if (copy == nullptr)
        for (size_t i = 0; i < made; ++i) release(pairs[i]);
    release(pairs);
    return copy;
}

// One record with copies of e's name, text and attributes, not linked;
// null when memory runs out (nothing left behind).
ezxml_node *copy_one(const ezxml_node *e) {
    ezxml_node *c = record_alloc(&holder.doc);
    if (c == nullptr) return nullptr;
    // Detached under the holder from the start, so that ezxml_free takes it
    // for the lone element it is.
    c->parent = &holder.doc.node;
    record_word(c) |= record_detached;
    c->attributes = EZXML_NIL;
    c->text = const_cast<char *>("");
    if (e->name != nullptr) {
        if ((c->name = copy_string(e->name)) == nullptr) {
            record_free(c);
            return nullptr;
        }
        c->flags = EZXML_NAME_OWNED;
    }
    if (e->text != nullptr && e->text[0] != '\0') {
        if ((c->text = copy_string(e->text)) == nullptr) {
            ezxml_free(c);
            return nullptr;
        }
        c->flags = static_cast<uint16_t>(c->flags | EZXML_TEXT_OWNED);
    }
    if ((c->attributes = copy_attributes(e->attributes)) == nullptr) {
        c->attributes = EZXML_NIL;
        ezxml_free(c);
        return nullptr;
    }
    return c;
}

}  // namespace

extern "C" {

EZXML_API ezxml_node *ezxml_copy(const ezxml_node *node) {
    // A nameless element (the root of a document whose parse found no
    // start tag) could never be linked.
    if (node == nullptr || node->name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Parents before children, the copy's parent kept beside the walk: no
    // recursion, and each copy is linked where its original stands.
    const ezxml_node *e = node;
    ezxml_node *top = nullptr, *parent = nullptr;
    for (size_t depth = 0;;) {
        ezxml_node *c = copy_one(e);
        if (c == nullptr) {
            if (top != nullptr) ezxml_free(top);
            errno = ENOMEM;
            return nullptr;
        }
        if (top == nullptr) {
            top = c;
        } else {
            link_insert(c, parent, e->offset);
        }
        if (e->first_child != nullptr) {
            parent = c;
            e = e->first_child;
            ++depth;
            continue;
        }
        while (depth > 0 && e->next_in_order == nullptr) {
            e = e->parent;
            parent = parent->parent;
            --depth;
        }
        if (depth == 0) return top;
        e = e->next_in_order;
    }
}

}  // extern "C"

#else

extern "C" {

EZXML_API ezxml_node *ezxml_copy(const ezxml_node *) {
    errno = ENOTSUP;
    return nullptr;
}

}  // extern "C"

#endif
