// Document creation, element records and release. Records
// are carved from counted chunks during a parse; release walks the tree once
// without recursion, so no depth or width of a tree can exhaust the stack.
#include "common.h"
#include "records.h"
#include "tables.h"

#include <sys/mman.h>

#include <cstring>

using namespace ezxml::detail;

extern "C" {
EZXML_API char *EZXML_NIL[] = {nullptr};
}

#if !EZXML_FAST_PATHS
char **const ezxml::detail::nil_address = EZXML_NIL;
#endif

namespace ezxml::detail {
// The predefined entities. Their replacements are character references, so
// decoding turns them into the characters they stand for; coming first in
// every table, they can never be redefined.
const char *const predefined_entities[12] = {
    "lt;",   "&#60;",  // <
    "gt;",   "&#62;",  // >
    "quot;", "&#34;",  // "
    "apos;", "&#39;",  // '
    "amp;",  "&#38;",  // &
    nullptr,
    nullptr,           // marks: none until the table owns a text
};
}  // namespace ezxml::detail

namespace {

// The tables (and their indexes) go with tables.cpp, which knows their
// layouts; the buffers they point into go last.
void release_document_tables(ezxml_document *doc) {
    tables_release(doc);
#if EZXML_FAST_PATHS
    text_blocks_release(doc);
#endif
    // A testing build spoils the text it gives back, so that a test reading
    // an element whose document is gone sees garbage, not the old text.
    if (doc->work_start != nullptr && (doc->utf8_copy != nullptr || doc->source_release == -1))
        poison(doc->work_start, static_cast<size_t>(doc->work_end - doc->work_start));
    if (doc->source_release == -1)
        release(doc->source);
    else if (doc->source_release != 0)
        munmap(doc->source, static_cast<size_t>(doc->source_release));
    release(doc->utf8_copy);
}

// The document record carries the same hidden word as every element record,
// so that a root can hold a child index like any other parent.
static_assert(offsetof(document_slot, doc) == offsetof(record_slot, node),
              "a root's hidden word sits where an element's does");

constexpr size_t first_chunk_slots = 32;
// Large requests make the allocator merge every small block freed since the
// last one; few and large chunks keep that rare. Pages a chunk never uses are
// never touched.
constexpr size_t largest_chunk_slots = 16384;  // about 1.4 MB

// A record allocated alone: its home, then the slot.
struct lone_slot {
    record_home home;
    record_slot slot;
};

// The record's word with an attached index looked through: its chunk, or
// its home with record_homed.
uintptr_t base_word(ezxml_node *node) {
    uintptr_t w = record_word(node);
    if (w & record_indexed) w = reinterpret_cast<child_index *>(w & ~record_bits)->owner;
    return w & ~(record_indexed | record_detached);
}

record_home *home_block(uintptr_t base) { return reinterpret_cast<record_home *>(base & ~record_homed); }

// Rewrites the record's base word (where an attached index keeps it).
void set_base_word(ezxml_node *node, uintptr_t base) {
    uintptr_t &w = record_word(node);
    if (w & record_indexed)
        reinterpret_cast<child_index *>(w & ~record_bits)->owner = base;
    else
        w = base | (w & record_detached);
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
// A document whose records need nothing freed one by one (no call set walk):
// its root's own strings, its tables and buffers, then every chunk whole.
void release_whole(ezxml_document *doc) {
    ezxml_node *root = &doc->node;
    if (list_on_heap(root)) ezxml_free_attr(root->attributes);
    if (text_on_heap(root)) release(root->text);
    if (root->flags & EZXML_NAME_OWNED) release(root->name);
    release_document_tables(doc);
    child_index_drop(root);
    for (record_chunk *c = document_of(doc).chunks; c != nullptr;) {
        record_chunk *next = c->next;
        chunk_put_last(c);
        c = next;
    }
    poison(doc, sizeof *doc);
    release(&document_of(doc));
}

constexpr size_t chunk_header = (sizeof(record_chunk) + alignof(record_slot) - 1) / alignof(record_slot) *
                                alignof(record_slot);

}  // namespace

namespace ezxml::detail {

#ifdef EZXML_FAULT_INJECTION
long record_chunks_alive() { return chunks_alive; }
#endif

#if EZXML_FAST_PATHS
// A block grows with the text carved so far, so that a large document
// makes few.
constexpr size_t first_text_block = 4096, largest_text_block = size_t{1} << 20;

char *text_carve(ezxml_document *doc, size_t n) {
    auto *b = static_cast<text_block *>(doc->text_blocks);
    if (b == nullptr || b->size - b->used < n) [[unlikely]] {
        size_t size = b == nullptr ? first_text_block : b->size < largest_text_block ? 2 * b->size : b->size;
        if (size < n) size = n;
        if (size > SIZE_MAX - sizeof(text_block)) return nullptr;
        auto *fresh = static_cast<text_block *>(alloc(sizeof(text_block) + size));
        if (fresh == nullptr) return nullptr;
        fresh->next = b, fresh->used = 0, fresh->size = size;
        doc->text_blocks = b = fresh;
    }
    char *at = reinterpret_cast<char *>(b + 1) + b->used;
    b->used += n;
    return at;
}

void *text_carve_aligned(ezxml_document *doc, size_t n) {
    // A block's bytes start aligned for pointers (its header is three words).
    static_assert(sizeof(text_block) % alignof(char *) == 0, "carved lists are aligned");
    if (auto *b = static_cast<text_block *>(doc->text_blocks); b != nullptr) {
        size_t pad = (alignof(char *) - b->used % alignof(char *)) % alignof(char *);
        // Without room for both, the rest of the block is left unused: a
        // fresh block starts aligned.
        b->used = b->size - b->used >= pad + n ? b->used + pad : b->size;
    }
    return text_carve(doc, n);
}

void text_blocks_release(ezxml_document *doc) {
    for (auto *b = static_cast<text_block *>(doc->text_blocks); b != nullptr;) {
        text_block *next = b->next;
        poison(b + 1, b->size);
        release(b);
        b = next;
    }
    doc->text_blocks = nullptr;
}
#endif

ezxml_node *record_carve_chunk(record_carver &c) {
    if (c.next != c.end) {
        record_slot *slot = c.next++;
        ++c.chunk->live;
        slot->word = reinterpret_cast<uintptr_t>(c.chunk);
        return &slot->node;
    }
    size_t slots = c.slots < first_chunk_slots ? first_chunk_slots : c.slots;
    auto *chunk = static_cast<record_chunk *>(alloc(chunk_header + slots * sizeof(record_slot)));
    if (chunk == nullptr) return nullptr;
    EZXML_COUNT_CHUNK(1);
    record_carver_end(c);
    chunk->live = 1;
    chunk->home = c.home;
    if (EZXML_FAST_PATHS) {
        document_slot &slot = document_of(c.home);
        chunk->next = slot.chunks;
        slot.chunks = chunk;
    }
    c.chunk = chunk;
    c.next = reinterpret_cast<record_slot *>(reinterpret_cast<char *>(chunk) + chunk_header);
    c.end = c.next + slots;
    c.slots = slots < largest_chunk_slots ? slots * 2 : slots;
    return record_carve_chunk(c);
}

void record_carver_end(record_carver &c) {
    if (c.chunk != nullptr) chunk_put(c.chunk);
    c.chunk = nullptr;
    c.next = c.end = nullptr;
}

void document_walk_home(ezxml_node *node) { document_walk(record_home_of(node)); }

ezxml_node *record_alloc(ezxml_document *home) {
    auto *lone = static_cast<lone_slot *>(alloc_zeroed(sizeof(lone_slot)));
    if (lone == nullptr) return nullptr;
    document_walk(home);
    lone->home.doc = home;
    lone->slot.word = reinterpret_cast<uintptr_t>(&lone->home) | record_homed;
    return &lone->slot.node;
}

void record_free(ezxml_node *node) {
    uintptr_t word = record_word(node), base = base_word(node);
    if (word & record_indexed) {
        auto *x = reinterpret_cast<child_index *>(word & ~record_bits);
        child_index_clear(*x);
        release(x);
    }
    poison(node, sizeof *node);
    if (!(base & record_homed)) return chunk_put(reinterpret_cast<record_chunk *>(base));
    // A carved record's home is a block of its own; a lone record's home is
    // the front of its block.
    record_home *home = home_block(base);
    record_chunk *chunk = home->chunk;
    release(home);
    if (chunk != nullptr) chunk_put(chunk);
}

ezxml_document *record_home_of(ezxml_node *node) {
    if (node->parent == nullptr) return reinterpret_cast<ezxml_document *>(node);
    uintptr_t base = base_word(node);
    if (base & record_homed) return home_block(base)->doc;
    return reinterpret_cast<record_chunk *>(base)->home;
}

bool record_set_home(ezxml_node *node, ezxml_document *doc) {
    uintptr_t base = base_word(node);
    if (!(base & record_homed)) {
        auto *home = static_cast<record_home *>(alloc(sizeof(record_home)));
        if (home == nullptr) return false;
        home->chunk = reinterpret_cast<record_chunk *>(base);
        base = reinterpret_cast<uintptr_t>(home) | record_homed;
        set_base_word(node, base);
    }
    home_block(base)->doc = doc;
    document_walk(doc);
    return true;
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
    doc->node.attributes = nil_list();
    doc->current = &doc->node;
    doc->entities = ent;
    doc->attribute_defaults = reinterpret_cast<char ***>(nil_list());
    doc->instructions = reinterpret_cast<char ***>(nil_list());
    return &doc->node;
}

EZXML_API void ezxml_free(ezxml_node *node) {
    if (node == nullptr) return;
    ezxml_node *above = node->parent;
    // A linked element leaves its parent's chains pointing at what is freed
    // here; whatever the parent remembered for appending goes with it, and
    // the document's current element, should it be freed, becomes that
    // parent. A detached element's document may be gone: it is not read.
    ezxml_document *doc = nullptr;
    if (above != nullptr && !(record_word(node) & record_detached)) {
        child_index_drop(above);
        doc = record_home_of(node);
        document_walk(doc);
    }
    if (above == nullptr && EZXML_FAST_PATHS && !document_of(reinterpret_cast<ezxml_document *>(node)).walk)
        return release_whole(reinterpret_cast<ezxml_document *>(node));
    // Post-order along the chains: down to a leaf, free it, then its next
    // sibling's subtree, or, after a parent's last child, the parent itself.
    // The depth, not the parent links, says when the walk is back where it
    // began: a detached element's kept parent may lie in its own subtree.
    size_t depth = 0;
    for (;;) {
        while (node->first_child != nullptr) {
            node = node->first_child;
            ++depth;
        }
        for (;;) {
            ezxml_node *next = node->next_in_order;
            ezxml_node *up = node->parent;
            if (doc != nullptr && doc->current == node) doc->current = above;
            if (list_on_heap(node)) ezxml_free_attr(node->attributes);
            if (text_on_heap(node)) release(node->text);
            if (node->flags & EZXML_NAME_OWNED) release(node->name);
            if (up == nullptr) {
                auto *root = reinterpret_cast<ezxml_document *>(node);
                release_document_tables(root);
                child_index_drop(node);
                poison(root, sizeof *root);
                release(&document_of(root));
                return;
            }
            // A record carved in a parse with nothing attached: the chunk's
            // count is all there is to it.
            if (uintptr_t word = record_word(node); EZXML_FAST_PATHS && word != 0 && (word & record_bits) == 0) {
                auto *chunk = reinterpret_cast<record_chunk *>(word);
                poison(node, sizeof *node);
                if (--chunk->live == 0) chunk_put_last(chunk);
            } else {
                record_free(node);
            }
            if (next != nullptr) {
                node = next;
                break;
            }
            if (depth == 0) return;
            --depth;
            node = up;
        }
    }
}

}  // extern "C"
