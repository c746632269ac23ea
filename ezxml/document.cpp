// Document creation, element records and release. Records
// are carved from counted chunks during a parse; release walks the tree once
// without recursion, so no depth or width of a tree can exhaust the stack.
#include "internal.h"

#include <sys/mman.h>

#include <cstring>

using namespace ezxml::detail;

extern "C" {
EZXML_API char *EZXML_NIL[] = {nullptr};
}

namespace ezxml::detail {
// The predefined entities. Their replacements are character references, so
// decoding turns them into the characters they stand for; coming first in
// every table, they can never be redefined.
const char *const predefined_entities[11] = {
    "lt;",   "&#60;",  // <
    "gt;",   "&#62;",  // >
    "quot;", "&#34;",  // "
    "apos;", "&#39;",  // '
    "amp;",  "&#38;",  // &
    nullptr,
};
}  // namespace ezxml::detail

namespace {

// The tables (and their indexes) go with tables.cpp, which knows their
// layouts; the buffers they point into go last.
void release_document_tables(ezxml_document *doc) {
    tables_release(doc);
    if (doc->source_release == -1)
        release(doc->source);
    else if (doc->source_release != 0)
        munmap(doc->source, static_cast<size_t>(doc->source_release));
    release(doc->utf8_copy);
}

// The document record carries the same hidden word as every element record,
// so that a root can hold a child index like any other parent.
struct document_slot {
    uintptr_t word;
    ezxml_document doc;
};
static_assert(offsetof(document_slot, doc) == offsetof(record_slot, node),
              "a root's hidden word sits where an element's does");

constexpr size_t first_chunk_slots = 32;
// Large requests make the allocator merge every small block freed since the
// last one; few and large chunks keep that rare. Pages a chunk never uses are
// never touched.
constexpr size_t largest_chunk_slots = 16384;  // about 1.4 MB

record_chunk *chunk_of(uintptr_t word) {
    if (word & record_indexed) return reinterpret_cast<child_index *>(word & ~record_bits)->chunk;
    return reinterpret_cast<record_chunk *>(word & ~record_bits);
}

#ifdef EZXML_FAULT_INJECTION
long chunks_alive = 0;
#define EZXML_COUNT_CHUNK(n) (chunks_alive += (n))
#else
#define EZXML_COUNT_CHUNK(n) ((void)0)
#endif

void chunk_put_last(record_chunk *chunk) {
    release(chunk);
    EZXML_COUNT_CHUNK(-1);
}

void chunk_put(record_chunk *chunk) {
    if (--chunk->live == 0) chunk_put_last(chunk);
}

// Slots start after the chunk's header, aligned for a record.
constexpr size_t chunk_header = (sizeof(record_chunk) + alignof(record_slot) - 1) / alignof(record_slot) *
                                alignof(record_slot);

}  // namespace

namespace ezxml::detail {

#ifdef EZXML_FAULT_INJECTION
long record_chunks_alive() { return chunks_alive; }
#endif

ezxml_node *record_carve_chunk(record_carver &c) {
    size_t slots = c.slots < first_chunk_slots ? first_chunk_slots : c.slots;
    auto *chunk = static_cast<record_chunk *>(alloc(chunk_header + slots * sizeof(record_slot)));
    if (chunk == nullptr) return nullptr;
    EZXML_COUNT_CHUNK(1);
    record_carver_end(c);
    chunk->live = 1;
    c.chunk = chunk;
    c.next = reinterpret_cast<record_slot *>(reinterpret_cast<char *>(chunk) + chunk_header);
    c.end = c.next + slots;
    c.slots = slots < largest_chunk_slots ? slots * 2 : slots;
    return record_carve(c);
}

void record_carver_end(record_carver &c) {
    if (c.chunk != nullptr) chunk_put(c.chunk);
    c.chunk = nullptr;
    c.next = c.end = nullptr;
}

ezxml_node *record_alloc() {
    auto *slot = static_cast<record_slot *>(alloc_zeroed(sizeof(record_slot)));
    return slot == nullptr ? nullptr : &slot->node;
}

void record_free(ezxml_node *node) {
    uintptr_t word = record_word(node);
    record_chunk *chunk = chunk_of(word);
    if (word & record_indexed) {
        auto *x = reinterpret_cast<child_index *>(word & ~record_bits);
        child_index_clear(*x);
        release(x);
    }
    if (chunk != nullptr)
        chunk_put(chunk);
    else
        release(reinterpret_cast<char *>(node) - offsetof(record_slot, node));
}

}  // namespace ezxml::detail

extern "C" {

EZXML_API ezxml_node *ezxml_new(const char *name) {
    auto *slot = static_cast<document_slot *>(alloc_zeroed(sizeof(document_slot)));
    if (slot == nullptr) return nullptr;
    ezxml_document *doc = &slot->doc;
    auto *ent = static_cast<char **>(alloc(sizeof predefined_entities));
    if (ent == nullptr) {
        release(slot);
        return nullptr;
    }
    std::memcpy(ent, predefined_entities, sizeof predefined_entities);
    doc->node.name = const_cast<char *>(name);
    doc->node.text = const_cast<char *>("");
    doc->node.attributes = EZXML_NIL;
    doc->current = &doc->node;
    doc->entities = ent;
    doc->attribute_defaults = reinterpret_cast<char ***>(EZXML_NIL);
    doc->instructions = reinterpret_cast<char ***>(EZXML_NIL);
    return &doc->node;
}

EZXML_API void ezxml_free_attr(char **attributes) {
    if (attributes == nullptr || is_nil(attributes)) return;
    size_t i = 0;
    while (attributes[i] != nullptr) i += 2;
    auto *marks = reinterpret_cast<unsigned char *>(attributes[i + 1]);
    for (size_t k = 0; marks != nullptr && marks[k] != 0; ++k) {
        if (marks[k] & mark_name_owned) release(attributes[2 * k]);
        if (marks[k] & mark_value_owned) release(attributes[2 * k + 1]);
    }
    release(marks);
    release(attributes);
}

EZXML_API void ezxml_free(ezxml_node *node) {
    if (node == nullptr) return;
    ezxml_node *stop = node->parent;
    // A linked element leaves its parent's chains pointing at what is freed
    // here; whatever the parent remembered for appending goes with it.
    if (stop != nullptr && !(record_word(node) & record_detached)) child_index_drop(stop);
    // Post-order along the chains: down to a leaf, free it, then its next
    // sibling's subtree, or, after a parent's last child, the parent itself.
    for (;;) {
        while (node->first_child != nullptr) node = node->first_child;
        for (;;) {
            ezxml_node *next = node->next_in_order;
            ezxml_node *up = node->parent;
            ezxml_free_attr(node->attributes);
            if (node->flags & EZXML_TEXT_OWNED) release(node->text);
            if (node->flags & EZXML_NAME_OWNED) release(node->name);
            if (up == nullptr) {
                auto *doc = reinterpret_cast<ezxml_document *>(node);
                release_document_tables(doc);
                child_index_drop(node);
                release(reinterpret_cast<char *>(doc) - offsetof(document_slot, doc));
                return;
            }
            // A record carved in a parse with nothing attached: the chunk's
            // count is all there is to it.
            if (uintptr_t word = record_word(node); word != 0 && (word & record_bits) == 0) {
                auto *chunk = reinterpret_cast<record_chunk *>(word);
                if (--chunk->live == 0) chunk_put_last(chunk);
            } else {
                record_free(node);
            }
            if (next != nullptr) {
                node = next;
                break;
            }
            if (up == stop) return;
            node = up;
        }
    }
}

}  // extern "C"
