// Document creation, element records, error recording and release. Records
// are carved from counted chunks during a parse; release walks the tree once
// without recursion, so no depth or width of a tree can exhaust the stack.
#include "internal.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdarg>
#include <cstdio>
#include <cstring>

using namespace ezxml::detail;

extern "C" {
EZXML_API char *EZXML_NIL[] = {nullptr};
}

namespace ezxml::detail {
const char out_of_memory_message[] = "out of memory";
const char expansion_limit_message[] = "entity expansion limit exceeded";
const char serialize_limit_message[] = "defaults on output beyond the expansion limit";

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
constexpr size_t chunk_header = (sizeof(record_chunk) + alignof(record_slot) - 1) / alignof(record_slot) *
                                alignof(record_slot);

// Line ends of the present text from the work area's start to end, counted
// on from the last count of the same parse when that lies before.
size_t present_line_ends(ezxml_document *doc, const char *end) {
    parse_state *ps = doc->parse;
    if (ps != nullptr && ps->counted_to != nullptr && ps->counted_to <= end) {
        ps->counted_lines += count_line_ends(ps->counted_to, end, doc->work_end);
        ps->counted_to = end;
        return ps->counted_lines;
    }
    size_t n = count_line_ends(doc->work_start, end, doc->work_end);
    if (ps != nullptr) {
        ps->counted_to = end;
        ps->counted_lines = n;
    }
    return n;
}

int line_of(ezxml_document *doc, const char *pos) {
    const char *s = doc->work_start;
    if (pos == nullptr || s == nullptr || pos <= s) return 1;
    const char *end = pos;
    if (doc->work_end != nullptr && end > doc->work_end) end = doc->work_end;
    long lines = static_cast<long>(present_line_ends(doc, end));
    if (parse_state *ps = doc->parse) {
        // The text behind the last change is the document's own again only
        // with the line ends that rewriting took away or added.
        if (ps->changed_end == nullptr || end >= ps->changed_end)
            lines += ps->line_delta;
        else if (ps->anchor != nullptr && end >= ps->anchor)
            lines += ps->anchor_delta;
        else
            lines += ps->line_delta;
    }
    return lines < 0 ? 1 : static_cast<int>(lines + 1);
}

}  // namespace

namespace ezxml::detail {

#ifdef EZXML_FAULT_INJECTION
long record_chunks_alive() { return chunks_alive; }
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

ezxml_node *record_alloc(ezxml_document *home) {
    auto *lone = static_cast<lone_slot *>(alloc_zeroed(sizeof(lone_slot)));
    if (lone == nullptr) return nullptr;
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
    return true;
}

size_t count_line_ends(const char *from, const char *to, const char *text_end) {
    size_t n = 0, crs = 0;
    const char *p = from;
#if defined(__SSE2__)
    // Sixteen bytes a step where the host has them; the byte loop below is
    // what every other target runs (small code for the gateways, where line
    // ends are counted only for an error or an unusual decode), and finishes
    // the tail here. Matches are counted per byte lane (each lane takes at
    // most 255 steps) and the lanes summed when a block is done.
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), zero = _mm_setzero_si128();
    __m128i crs_seen = zero;
    while (to - p >= 16) {
        __m128i lanes = zero;
        for (int steps = 0; steps < 255 && to - p >= 16; ++steps, p += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, lf));
            crs_seen = _mm_or_si128(crs_seen, _mm_cmpeq_epi8(v, cr));
        }
        __m128i sums = _mm_sad_epu8(lanes, zero);
        n += static_cast<size_t>(_mm_cvtsi128_si32(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
    }
    crs = static_cast<size_t>(_mm_movemask_epi8(crs_seen));
#endif
    for (; p < to; ++p) {
        n += *p == '\n';
        crs += *p == '\r';
    }
    if (crs == 0) return n;
    // A CR counts unless an LF follows it, which is counted itself.
    for (p = from; p < to && (p = static_cast<const char *>(std::memchr(p, '\r', to - p))); ++p)
        if (p + 1 >= text_end || p[1] != '\n') ++n;
    return n;
}

void parse_line_end_overwritten(ezxml_document *doc, const char *p, char was) {
    // An LF after a CR, or a CR before an LF, was one line end with its
    // neighbour, which still stands for it.
    bool paired = was == '\n' ? p > doc->work_start && p[-1] == '\r' : p + 1 < doc->work_end && p[1] == '\n';
    parse_lines_changed(doc, p, p + 1, paired ? 0 : 1);
}

void parse_lines_changed(ezxml_document *doc, const char *from, const char *to, long delta) {
    parse_state *ps = doc->parse;
    if (ps == nullptr) return;
    if (from > doc->work_start) --from;
    if (to < doc->work_end) ++to;
    ps->line_delta += delta;
    if (ps->changed_end == nullptr || to > ps->changed_end) ps->changed_end = to;
    // A count of the present text that reached into the change is stale.
    if (ps->counted_to != nullptr && ps->counted_to > from) ps->counted_to = nullptr;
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

EZXML_API ezxml_node *ezxml_err(ezxml_document *doc, const char *pos, const char *fmt, ...) {
    if (doc == nullptr) return nullptr;
    int line = line_of(doc, pos);
    // The message is expanded on its own first and then put behind the prefix,
    // so that no cut ever falls inside a conversion of the caller's format.
    char message[sizeof doc->error_text];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    int prefix = std::snprintf(doc->error_text, sizeof doc->error_text, "[error near line %d]: ", line);
    size_t at = prefix < 0 ? 0 : static_cast<size_t>(prefix);
    for (size_t i = 0; message[i] != '\0' && at + 1 < sizeof doc->error_text; ++i) doc->error_text[at++] = message[i];
    doc->error_text[at] = '\0';
    return &doc->node;
}

EZXML_API const char *ezxml_error(const ezxml_node *node) {
    if (node == nullptr) return "";
    return document_of(node)->error_text;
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
    }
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
            ezxml_free_attr(node->attributes);
            if (node->flags & EZXML_TEXT_OWNED) release(node->text);
            if (node->flags & EZXML_NAME_OWNED) release(node->name);
            if (up == nullptr) {
                auto *root = reinterpret_cast<ezxml_document *>(node);
                release_document_tables(root);
                child_index_drop(node);
                poison(root, sizeof *root);
                release(reinterpret_cast<char *>(root) - offsetof(document_slot, doc));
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
