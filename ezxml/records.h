// Documents and their element records: chunks, homes, child indexes, error
// recording and the walks over a tree.
#ifndef EZXML_RECORDS_H
#define EZXML_RECORDS_H

#include "common.h"

namespace ezxml::detail {

// ---- Errors (error.cpp) ------------------------------------------------------
// Records the message of code (EZXML_E_...) at pos as the document's error,
// with its line, column and offset; arg fills the message's "%s" (arg_len
// bytes of it at most) or "%c". Returns the document.
ezxml_node *record_error(ezxml_document *doc, int code, const char *pos, const char *arg, size_t arg_len = SIZE_MAX);
// The same for a message without an argument: fewer values at every call.
ezxml_node *record_error(ezxml_document *doc, int code, const char *pos);
// The same as the document's warning, unless it has one already (a build
// with the checks).
void record_warning(ezxml_document *doc, int code, const char *pos, const char *arg = nullptr,
                    size_t arg_len = SIZE_MAX);
// The message of code (one without an argument) as the error or warning,
// replacing one recorded before, at a place worked out by the caller.
void record_placed(ezxml_document *doc, bool warning, int code, const ezxml_error_info &place);

// ---- Documents (document.cpp) --------------------------------------------
// The five predefined entities as a table (name, replacement pairs, the
// terminator, no marks); every document's table starts as a copy of it.
extern const char *const predefined_entities[12];

// Moves n bytes from s to d (the two may overlap). Most pieces of text are
// a few bytes long: up to 16 are moved without a call, each span read
// whole before it is written.
inline void move_bytes(char *d, const char *s, size_t n) {
    if (!EZXML_FAST_PATHS || n > 16) {
        std::memmove(d, s, n);
    } else if (n >= 8) {
        uint64_t head, tail;
        std::memcpy(&head, s, 8);
        std::memcpy(&tail, s + n - 8, 8);
        std::memcpy(d, &head, 8);
        std::memcpy(d + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, s, 4);
        std::memcpy(&tail, s + n - 4, 4);
        std::memcpy(d, &head, 4);
        std::memcpy(d + n - 4, &tail, 4);
    } else if (n != 0) {
        // One to three bytes: the first, middle and last cover them all.
        char first = s[0], middle = s[n / 2], last = s[n - 1];
        d[0] = first;
        d[n / 2] = middle;
        d[n - 1] = last;
    }
}

// Exact comparison of two names; names are short, so a plain loop beats a
// call to strcmp.
inline bool names_equal(const char *a, const char *b) {
    if (!EZXML_FAST_PATHS) return std::strcmp(a, b) == 0;
    while (*a == *b) {
        if (*a == '\0') return true;
        ++a, ++b;
    }
    return false;
}

// ---- Element records (document.cpp) ---------------------------------------
// Every element record the library makes is preceded by one hidden word. It
// names the chunk the record was carved from during a parse, or, with
// record_homed set, the record's home (below), or, with record_indexed set,
// the child index attached to the element, which then holds the word the
// record had before. A chunk counts its live records, plus one while a parse
// carves from it, and is freed with the last of them, so a detached element
// outlives its document and may be freed alone or moved under another one.
//
// Every record knows in constant time the document it belongs to: a
// carved record its chunk's, unless it has a home of its own. Records that
// ezxml_add_child makes carry their home in front of their slot; a carved
// record that moves to another document gets one in a block of its own.
// Moving keeps the rule that every record of a tree (or of an element
// detached from it) has that tree's document as its home.
struct record_chunk {
    size_t live;
    ezxml_document *home;  // the document whose parse carved it
    record_chunk *next;    // the document's chain of chunks
};

struct record_home {
    ezxml_document *doc;
    record_chunk *chunk;  // null for a record allocated alone (the home sits in its block)
};

struct child_index;

// Blocks from the allocation seam are aligned to at least 8 bytes, so the
// word's three low bits are free.
constexpr uintptr_t record_indexed = 1;   // the word points at a child_index
constexpr uintptr_t record_detached = 2;  // taken out of its parent by ezxml_detach
constexpr uintptr_t record_homed = 4;     // the word (or the index's) points at a record_home
constexpr uintptr_t record_bits = record_indexed | record_detached | record_homed;

struct record_slot {
    uintptr_t word;
    ezxml_node node;
};

// The block of a document: the root's hidden word, the document, then what
// release needs to know without reading a record. walk is set by every call
// that may leave something to free one by one (a string or list on the heap,
// a record of its own or moved, an index, a detached or freed element, a
// failed parse); while it is clear, release frees the chunks and the text
// blocks whole.
struct document_slot {
    uintptr_t word;
    ezxml_document doc;
    record_chunk *chunks;  // every chunk the document's parses carved, newest first
    bool walk;
};
inline document_slot &document_of(ezxml_document *doc) {
    return *reinterpret_cast<document_slot *>(reinterpret_cast<char *>(doc) - offsetof(document_slot, doc));
}
// Release must visit every record of doc (or of node's document). The size
// build always does.
inline void document_walk(ezxml_document *doc) {
    // Read first: a document already walked is not written (the copies'
    // shared holder is one, used from every thread).
    if (EZXML_FAST_PATHS && !document_of(doc).walk) document_of(doc).walk = true;
}
void document_walk_home(ezxml_node *node);
inline void document_walk_node(ezxml_node *node) {
    if (EZXML_FAST_PATHS) document_walk_home(node);
}

inline uintptr_t &record_word(ezxml_node *node) {
    return reinterpret_cast<record_slot *>(reinterpret_cast<char *>(node) - offsetof(record_slot, node))->word;
}

inline child_index *record_index(ezxml_node *node) {
    uintptr_t w = record_word(node);
    return (w & record_indexed) ? reinterpret_cast<child_index *>(w & ~record_bits) : nullptr;
}

// Carves records for one parse out of chunks of growing size.
struct record_carver {
    record_chunk *chunk;   // the chunk being carved, holding one count for the carver
    record_slot *next;
    record_slot *end;
    size_t slots;          // size of the next chunk
    ezxml_document *home;  // the document being parsed
};

// A record carved from the parse's chunks, its fields for the caller to fill;
// null when memory runs out. record_carve_chunk starts a new chunk when the
// carver's is used up.
ezxml_node *record_carve_chunk(record_carver &c);
inline ezxml_node *record_carve(record_carver &c) {
    if (!EZXML_FAST_PATHS || c.next == c.end) return record_carve_chunk(c);
    record_slot *slot = c.next++;
    ++c.chunk->live;
    slot->word = reinterpret_cast<uintptr_t>(c.chunk);
    return &slot->node;
}
// Gives up the carver's count on its chunk.
void record_carver_end(record_carver &c);
// A zero-filled record of its own, at home in doc; null when memory runs out.
ezxml_node *record_alloc(ezxml_document *home);
// Frees a record made by record_carve or record_alloc (not a document's root),
// its home block and the child index attached to it.
void record_free(ezxml_node *node);
// The document node belongs to (a root is its own), in constant time.
ezxml_document *record_home_of(ezxml_node *node);
// Makes doc node's home: a carved record gets a block of its own for it
// first. False when memory runs out (nothing changed); never once node has
// a home of its own (any record ezxml_add_child made, or one set before).
bool record_set_home(ezxml_node *node, ezxml_document *doc);

// ---- Child index (link.cpp) -------------------------------------------------
// What appending a child needs without walking its siblings: the tails of the
// in-order chain and of the chain of heads, and the tail of every name group.
// ezxml_insert attaches one to an element whose children it had to walk far,
// and drops it whenever that element's chains change in any other way; the
// parser keeps one in each open element's frame.
constexpr uint32_t few_groups = 8;  // groups kept in a plain array; more are hashed

struct child_index {
    ezxml_node *last_child;    // tail of the in-order chain (and of its own group)
    ezxml_node *last_head;     // tail of the chain of heads
    ezxml_node **last_slot;    // the entry of last_child's group, updated lazily
    ezxml_node **tails;        // open addressing by name once groups > few_groups
    uint32_t groups;           // name groups among the children
    uint32_t mask;             // size of tails - 1
    ezxml_node *few[few_groups];
    uintptr_t owner;           // when attached: the record's word before (its chunk or its home)
};

// Links node (name set, links clear) as the last child of parent: the chains
// ezxml_insert builds for an offset no smaller than any sibling's. False when
// memory runs out; nothing has changed then.
bool child_index_append_new(child_index &x, ezxml_node *parent, ezxml_node *node);
#if EZXML_FAST_PATHS
// The same for a node whose name is not the last child's (there is one).
bool child_index_append_other(child_index &x, ezxml_node *node);
#endif
inline bool child_index_append(child_index &x, ezxml_node *parent, ezxml_node *node) {
    // Consecutive children of one name: the last child is its group's tail,
    // and its entry is brought up to date only when the name changes.
    ezxml_node *last = x.last_child;
    if (!EZXML_FAST_PATHS || last == nullptr || !names_equal(last->name, node->name))
        return child_index_append_new(x, parent, node);
    last->next_same_name = node;
    last->next_in_order = node;
    x.last_child = node;
    return true;
}
// Empties an index that holds nothing to release yet.
inline void child_index_reset(child_index &x) {
    x.last_child = x.last_head = nullptr;
    x.last_slot = x.tails = nullptr;
    x.groups = x.mask = 0;
}
// Releases what the index holds (not the index itself) and empties it.
inline void child_index_clear(child_index &x) {
    if (x.tails != nullptr) release(x.tails);
    child_index_reset(x);
}
// Drops the index attached to node, if any.
void child_index_drop(ezxml_node *node);
// ezxml_insert's linking alone, for a record that was never linked (the
// parser's, when no index can be had).
ezxml_node *link_insert(ezxml_node *node, ezxml_node *parent, size_t offset);

// ---- Moving between documents (adopt.cpp) -----------------------------------
// Makes node (detached, with its subtree) at home in doc: every name, text
// and attribute string that its own document's text holds is copied and
// marked owned, so that document may be released at once. False when
// memory runs out: the strings copied so far stay copied and owned, and the
// element stays its document's.
bool adopt_element(ezxml_node *node, ezxml_document *doc);

// ---- Small shared helpers --------------------------------------------------
// The document an element belongs to; a read-only caller's element still
// gives the document, as strchr gives a writable pointer.
inline ezxml_document *document_of(const ezxml_node *node) {
    return record_home_of(const_cast<ezxml_node *>(node));
}

// Walks from e up the parent links, handing each element to stop until it
// says yes (the walk's result is then that element) or a root has been
// passed (null). A detached element's kept parent may lie below it, so the
// links may run in a circle: a second pointer at half speed meets the first
// there, which ends the walk too (null), in constant memory.
template <class Stop>
ezxml_node *walk_up(ezxml_node *e, Stop stop) {
    ezxml_node *slow = e;
    for (bool odd = false; e != nullptr; odd = !odd) {
        if (stop(e)) return e;
        e = e->parent;
        if (odd && (slow = slow->parent) == e) return nullptr;
    }
    return nullptr;
}

// Visits top and every element of its subtree (not top's siblings), parents
// before children, without recursion; stops when visit says no (false).
template <class Visit>
bool each_in_subtree(ezxml_node *top, Visit visit) {
    ezxml_node *e = top;
    for (size_t depth = 0;;) {
        if (!visit(e)) return false;
        if (e->first_child != nullptr) {
            e = e->first_child;
            ++depth;
            continue;
        }
        while (depth > 0 && e->next_in_order == nullptr) {
            e = e->parent;
            --depth;
        }
        if (depth == 0) return true;
        e = e->next_in_order;
    }
}

// EZXML_NIL, the shared empty list. The size build reads its address from
// a hidden copy: position-independent code then reaches it without the
// global offset table, which costs two loads and a second literal a use.
#if EZXML_FAST_PATHS
inline char **nil_list() { return EZXML_NIL; }
#else
extern char **const nil_address __attribute__((visibility("hidden")));  // document.cpp
inline char **nil_list() { return nil_address; }
#endif

inline bool is_nil(const void *list) {
    return list == static_cast<const void *>(nil_list());
}

// White space of markup: tab, carriage return, line feed, space.
inline bool is_markup_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// White space of the default locale's classification (adds vertical tab and
// form feed); bytes from 0x80 up are never white space.
inline bool is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace ezxml::detail

#endif  // EZXML_RECORDS_H
