// String marks and the layouts that carry them: attribute lists, the
// document's tables and the name indexes over them.
#ifndef EZXML_TABLES_H
#define EZXML_TABLES_H

#include "common.h"

namespace ezxml::detail {

// ---- String marks ------------------------------------------------------------
// One character per entry of a table, stored with the strings it speaks for
// and never zero: which of them the table owns. The same vocabulary serves
// attribute lists (name and value) and the entity and default tables (the
// replacement text or default, the value bit).
//   mark_in_place       neither string owned (in the text, a constant, or the
//                       caller's)
//   mark_name_owned     the name is a heap string, freed alone
//   mark_value_owned    the value is a heap string, freed alone
// The bits 0x10 and 0x08 are kept free for strings carved from blocks of
// the document (freed with those blocks, never alone): a kind release can
// tell apart without the caller's help, and that an element leaving the
// document copies like a string in its text.
constexpr char mark_in_place = ' ';
constexpr unsigned char mark_name_owned = 0x80;
constexpr unsigned char mark_value_owned = 0x40;
constexpr char mark_copied = '@';  // the parser's: the value is a decoded heap copy (mark_value_owned)

// A heap copy of s through the seam; null when memory runs out.
char *copy_string(const char *s);  // alloc.cpp

// n bytes carved from the document's text blocks, freed with the document
// by text_blocks_release; null when memory runs out (document.cpp; builds
// with EZXML_FAST_PATHS).
char *text_carve(ezxml_document *doc, size_t n);
// The same, aligned for pointers: room for a carved attribute list.
void *text_carve_aligned(ezxml_document *doc, size_t n);
void text_blocks_release(ezxml_document *doc);
#if EZXML_FAST_PATHS
// Text blocks: a chain, newest first, each carved from its front.
struct text_block {
    text_block *next;
    size_t used, size;
};
// text_carve, without a call while the newest block has room.
inline char *text_carve_near(ezxml_document *doc, size_t n) {
    if (auto *b = static_cast<text_block *>(doc->text_blocks); b != nullptr && b->size - b->used >= n) {
        char *at = reinterpret_cast<char *>(b + 1) + b->used;
        b->used += n;
        return at;
    }
    return text_carve(doc, n);
}
#endif

// The text a document's strings point into when nobody owns them alone: an
// element that leaves the document for another takes copies of those.
struct document_text {
    uintptr_t start, end;  // inclusive; start 0 for a document without text
    bool holds(const char *s) const {
        const auto p = reinterpret_cast<uintptr_t>(s);
        return start != 0 && p >= start && p <= end;
    }
};

// ---- Attribute lists (attributes.cpp) ---------------------------------------
// The one module that knows an element's own attribute list:
//
//   name, value, name, value, ..., NULL, marks
//
// marks: one string mark per attribute, in order, terminated. EZXML_NIL is
// the shared empty list. Elsewhere the pairs are reached as
//   for (size_t k = 0; attribute_name(list, k) != nullptr; ++k) ...
inline char *attribute_name(char **list, size_t k) { return list[2 * k]; }
inline char *attribute_value(char **list, size_t k) { return list[2 * k + 1]; }
// The number of the first attribute named name, -1 for none (list may be
// null or EZXML_NIL).
long attributes_find(char **list, const char *name);
// A list of exact size from count pairs and their marks (not terminated);
// EZXML_NIL for none, null when memory runs out (nothing taken over then).
// With carve_from, a list whose marks own nothing is carved from that
// document's text blocks (attributes_carved says so); any other is a heap
// block.
char **attributes_assemble(char *const *pairs, const char *marks, size_t count,
                           ezxml_document *carve_from = nullptr);
// Whether list (not null, not EZXML_NIL) was carved from a document's
// blocks: its marks start one byte after the marks pointer's slot, where a
// heap list's start right at it.
inline bool attributes_carved_at(char **list, size_t end) {
    return list[end + 1] == reinterpret_cast<char *>(list + end + 2) + 1;
}
bool attributes_carved(char **list);
// Gives node a heap copy of its list when it is carved, before an edit
// changes it or the element leaves its document. False when memory runs
// out; the element keeps its list then.
bool attributes_unshare_carved(ezxml_node *node);
// Copies every string of the list that from holds and marks the copies
// owned. False when memory runs out: what was copied so far stays copied,
// so the list is as good as before.
bool attributes_adopt(char **list, const document_text &from);
// The same for one pair of strings and its mark (an element's name and text
// with its flags' owned bits, which are the marks' bits).
bool adopt_pair(char *&name, char *&value, unsigned char &mark, const document_text &from);
static_assert(EZXML_NAME_OWNED == mark_name_owned && EZXML_TEXT_OWNED == mark_value_owned,
              "an element's owned flags are the marks' bits");
// What ezxml_set_attribute keeps about the long list it last changed in a
// document (its pairs by name, and its blocks' room), so that many distinct
// names cost O(1) each; one per document, in its tables, freed with them.
struct attribute_edits;
#if EZXML_FAST_PATHS
void attributes_edits_free(attribute_edits *edits);
#else
inline void attributes_edits_free(attribute_edits *) {}  // the size build keeps none
#endif

// A record's private byte: the byte after flags, in the record's padding,
// so that no public flag ever carries a layout bit. Records the library
// makes start with it zero.
//   private_text_carved  text was carved from one of the document's text
//                        blocks and goes with them, never alone (it is not
//                        EZXML_TEXT_OWNED: no heap string of its own)
//   private_list_carved  attributes is a list carved from those blocks that
//                        owns no string: release need not read it
// Only the library's calls change them (ezxml_set_text, the attribute
// setters, an element moving to another document); a text or list written
// by hand under a set bit is then leaked, never freed wrongly. Only save
// time: the size build gives each text and list a heap block of its own.
static_assert(offsetof(ezxml_node, flags) + sizeof(uint16_t) < sizeof(ezxml_node),
              "a record has padding after its flags");
// The list's bit is the low one: a parse stores a comparison's result as
// it is (an element costs three instructions for it, not five).
constexpr unsigned char private_list_carved = EZXML_FAST_PATHS ? 1 : 0;
constexpr unsigned char private_text_carved = EZXML_FAST_PATHS ? 2 : 0;
inline unsigned char &record_private(ezxml_node *node) {
    return reinterpret_cast<unsigned char *>(node)[offsetof(ezxml_node, flags) + sizeof(uint16_t)];
}
inline unsigned char record_private(const ezxml_node *node) {
    return reinterpret_cast<const unsigned char *>(node)[offsetof(ezxml_node, flags) + sizeof(uint16_t)];
}
// Whether release frees the element's text alone.
inline bool text_on_heap(const ezxml_node *node) {
    return (node->flags & EZXML_TEXT_OWNED) && !(record_private(node) & private_text_carved);
}
// Whether release must read the element's attribute list.
inline bool list_on_heap(const ezxml_node *node) { return !(record_private(node) & private_list_carved); }
inline bool attributes_unshare(ezxml_node *node) { return list_on_heap(node) || attributes_unshare_carved(node); }

// ---- Name hashing (hash.cpp) -------------------------------------------------
// The hash of n bytes for every index over names: SipHash-1-3 (HalfSipHash
// on 32-bit targets) under a key chosen at random once per process, so that
// no input can choose names that collide. Only ever compared within one
// run. Safe to call from any thread; the first call chooses the key.
uint32_t name_hash(const char *s, size_t n);
#ifdef EZXML_FAULT_INJECTION
// Replaces the process's key: only while no index is alive, as an index
// built under one key cannot answer under another.
void hash_fix_key(uint64_t k0, uint64_t k1);
// SipHash-2-4 (HalfSipHash-2-4 on 32-bit targets, which reads 8 key bytes)
// of n bytes under the key's bytes: the published test vectors' form of the
// hash that name_hash runs with fewer rounds.
uint64_t hash_sip24(const unsigned char key[16], const char *s, size_t n);
#endif

// ---- Name index (tables.cpp) --------------------------------------------------
// Entry numbers by name: open addressing, at most half full, each name held
// once (for the first entry added under it). Names are borrowed and must stay
// as they are while indexed. All zero is the empty index.
struct name_index {
    struct slot {
        const char *name;  // null: empty
        uint32_t entry;
        uint32_t hash;     // compared first, so a probe rarely reads a name
    };
    slot *slots;
    size_t mask;      // slots probed - 1, a power of two less one
    size_t used;
    size_t capacity;  // slots of the block
};

// The entry of the name that is the len bytes at key (all of it up to its
// terminator for whole_name), or -1.
constexpr size_t whole_name = SIZE_MAX;
long name_index_find(const name_index &ix, const char *key, size_t len);
// Adds name for entry unless an entry holds it already. Returns the entry
// that holds it now, -1 when memory runs out (the index as it was).
long name_index_add(name_index &ix, const char *name, uint32_t entry);
// Room for one more name; false when memory runs out.
bool name_index_reserve(name_index &ix);
// Empties the index and makes room for count names, so that adding them
// cannot fail; false when memory runs out (the index is then empty).
bool name_index_start(name_index &ix, size_t count);
void name_index_free(name_index &ix);

// ---- Document tables (tables.cpp) -------------------------------------------
// The one module that knows the layouts of the document's tables and keeps
// their indexes. Every table is an array of text pointers, null terminated at
// all times (a caller may read it between any two calls):
//
//   entities            name;, replacement, name;, replacement, ..., NULL, marks
//                       (the first ten slots are the predefined entities)
//   attribute_defaults  list, list, ..., NULL, or EZXML_NIL; one list per
//                       element name:
//                         element, (attribute, default or NULL, type), ..., NULL, marks
//                       where type is type_cdata (" ") or type_other ("*"),
//                       whose character is the decode mode of the values
//   instructions        list, list, ..., NULL, or EZXML_NIL; one list per
//                       target:
//                         target, body, body, ..., NULL, positions
//                       positions: one position_before or position_after per
//                       body, terminated
//
// entities and default lists end, after their null, with a marks pointer:
// one string mark per entry (below) saying whether its replacement text or
// default is a heap copy that release frees; an entity table has none (null)
// until it owns a text. Marks are written when an entry is stored, never
// worked out from where a string lies.
//
// Searches take the first match in declaration order. The indexes give the
// same answers as those walks; capacities live in the index, never in the
// layouts. An index is checked in O(1) before each use (the table pointer,
// and the terminator at the indexed count) and rebuilt when the table was
// changed behind its back. A document without a DTD and instructions has no
// index at all.
constexpr char position_before = '<';       // recorded before the root's start tag
constexpr char position_after = '>';
// Hidden, like every name of the library's own, so that code built position
// independent reaches them without the global offset table.
extern const char type_cdata[] __attribute__((visibility("hidden")));  // " "
extern const char type_other[] __attribute__((visibility("hidden")));  // "*"

// An entity table's index: the pairs by name, for the decoder's prefix
// search and the circular test. Opaque outside tables.cpp.
struct entity_index;

// The index of doc->entities, made or checked now; null while the table is
// small (a walk is then as fast) or when no memory is left for it.
entity_index *tables_entities(ezxml_document *doc);

// A new entity table with its index, empty (the DTD reader's parameter
// entities); null when memory runs out. The table is entity_table(index)
// until entity_table_free, which also frees the replacement texts its marks
// say it owns.
entity_index *entity_table_new();
char **entity_table(const entity_index *index);
void entity_table_free(entity_index *index);

// An index of a caller's table for the length of one call (the public
// decoder and circular test); null when the table is small or memory runs
// out. entity_index_free releases the index only.
entity_index *entity_index_for(char **table);
void entity_index_free(entity_index *index);

// The first pair (its slot) whose name is a prefix of after (the text after
// '&' or '%'), exactly as the walk in table order finds it; -1 for none.
// index may be null, stale, or of a table with a name that is not regular
// (hand-made tables): the table is then walked. semi is the
// distance from after to its first ';' (no_semicolon when there is none):
// callers that scan a text keep it from one reference to the next, so that
// no look-up reads further than its own name.
constexpr size_t no_semicolon = SIZE_MAX;
long entity_find(char **table, entity_index *index, const char *after, size_t semi);

// Room for one more pair in the table (*table, which is index's table or
// doc->entities, may move); false when memory runs out, the table as it
// was. The index used is returned (index itself, or the document's for its
// entities), null when memory runs out. entity_add then appends the pair,
// its mark saying whether the table owns text (a heap copy): false when
// memory for the marks runs out, the table as it was.
entity_index *entity_reserve(ezxml_document *doc, entity_index *index, char ***table);
bool entity_add(entity_index *index, char *name, char *text, bool owned);

// Marks for one circular test: entity_visit_begin starts a fresh set,
// entity_visit is true the first time a pair is visited. false from begin
// when there is no index (or no memory): the caller keeps its own marks.
bool entity_visit_begin(entity_index *index, char **table);
bool entity_visit(entity_index *index, long slot);

// A default list's triples, by the slot of the attribute name:
//   for (size_t j = default_first; default_attribute(list, j); j = default_next(j))
constexpr size_t default_first = 1;
inline size_t default_next(size_t j) { return j + 3; }
inline char *default_element(char **list) { return list[0]; }
inline char *default_attribute(char **list, size_t j) { return list[j]; }
inline char *default_value(char **list, size_t j) { return list[j + 1]; }
inline char default_mode(char **list, size_t j) { return list[j + 2][0]; }

// An instruction list: its target and its bodies (null terminated, in
// document order; the position string follows the null).
inline char *instruction_target(char **list) { return list[0]; }
inline char **instruction_bodies(char **list) { return list + 1; }

// Attribute defaults. The first list declared for tag, or null.
char **tables_defaults_for(ezxml_document *doc, const char *tag);
// The first triple of list (from tables_defaults_for) naming attribute: its
// slot (the attribute name's), or 0 for none.
size_t tables_default_slot(ezxml_document *doc, char **list, const char *attribute);
// The decode mode of an attribute of a tag with that list: its type's
// character when declared, else ' '. O(1) however many the tag declares.
char tables_attribute_mode(ezxml_document *doc, char **list, const char *attribute);
// The DTD reader's steps: the position of tag's list (the count of lists
// when it has none yet), then appending a triple there (the list is made
// when it does not exist), owned when value is a heap copy the document is
// to free. false when memory runs out, the tables as they were.
size_t tables_defaults_position(ezxml_document *doc, const char *tag);
bool tables_add_default(ezxml_document *doc, size_t position, char *element, char *attribute,
                        char *value, const char *type, bool owned);

// Instructions. The first list of target, or null; appending one body of
// target with its position character (false when memory runs out, the
// tables as they were).
char **tables_instructions_for(ezxml_document *doc, const char *target);
bool tables_add_instruction(ezxml_document *doc, char *target, char *body, char position);
// The position string of a list: the slot after its null.
char *instruction_positions(char **list);

// Releases the three tables, what they own (texts and defaults outside the
// work area, lists, position strings) and the indexes.
void tables_release(ezxml_document *doc);
// Where the document keeps its attribute_edits (null until the first); null
// when memory runs out, and always in the size build, which walks the list.
#if EZXML_FAST_PATHS
attribute_edits **tables_attribute_edits(ezxml_document *doc);
#else
inline attribute_edits **tables_attribute_edits(ezxml_document *) { return nullptr; }
#endif

}  // namespace ezxml::detail

#endif  // EZXML_TABLES_H
