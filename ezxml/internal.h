// What the library's modules share with each other. Never installed.
// Every heap block of the library goes through the allocation seam below, so
// that a test build can make the k-th allocation fail.
#ifndef EZXML_INTERNAL_H
#define EZXML_INTERNAL_H

#include "ezxml.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Paths that only save time (predefined references read straight from the
// text, line ends watched rather than counted, short copies inline, scans
// unrolled) give the results of the general paths they stand beside. A
// build for size (-Os) leaves them out: gateways that build so buy bytes
// with time. -DEZXML_FAST_PATHS=0 or 1 chooses by hand.
#if !defined(EZXML_FAST_PATHS)
#if defined(__OPTIMIZE_SIZE__)
#define EZXML_FAST_PATHS 0
#else
#define EZXML_FAST_PATHS 1
#endif
#endif

// The writer's options (indentation, the declaration, defaults left out)
// and saving to a file. A build for size may leave them out
// (-DEZXML_FORMAT=OFF): the calls then refuse a format that asks for any of
// them, and saving, with ENOTSUP.
#if !defined(EZXML_FORMAT)
#define EZXML_FORMAT 1
#endif

// Path queries (ezxml_find, ezxml_select), ezxml_insert_before, ezxml_copy
// and ezxml_set_name_copy. A build for size may leave them out
// (-DEZXML_TREE_TOOLS=OFF): the calls then give NULL (0) with ENOTSUP.
#if !defined(EZXML_TREE_TOOLS)
#define EZXML_TREE_TOOLS 1
#endif

// The well-formedness checks of EZXML_STRICT and EZXML_WARN, and the
// recoding of EZXML_RECODE; a build configured without them gives
// EZXML_E_UNSUPPORTED_OPTION for those bits.
#if !defined(EZXML_CHECKS)
#define EZXML_CHECKS 1
#endif

// Exact columns after text the parse rewrote (decoded references, line ends
// taken away): a build configured without them keeps only the span of the
// rewritten text and gives column 0 ("unknown") for a place after a piece
// of it on the same line.
#if !defined(EZXML_EXACT_COLUMNS)
#define EZXML_EXACT_COLUMNS 1
#endif

// UTF-16 without a byte-order mark recognised by "<?" as its first two
// units; a build configured without it knows UTF-16 by the mark alone.
#if !defined(EZXML_UTF16_UNMARKED)
#define EZXML_UTF16_UNMARKED 1
#endif

namespace ezxml::detail {

// Skipping blank text between elements goes with them: the size build
// reads every document as it stands.
constexpr bool skip_blanks_carried = EZXML_CHECKS != 0;
constexpr unsigned available_options =
    EZXML_CHECKS ? EZXML_STRICT | EZXML_WARN | EZXML_RECODE | EZXML_SKIP_BLANKS : 0u;

// ---- Allocation seam (alloc.cpp) -----------------------------------------
// malloc/realloc/free with one switch for tests: in a build with
// EZXML_FAULT_INJECTION, fail_after(k) makes the k-th following allocation
// (counting from 1) and every one after it fail, until fail_after(0).
void *alloc(size_t size);
void *alloc_zeroed(size_t size);
void *resize(void *block, size_t size);
void release(void *block);

// Makes the block whose pointer (to any object type: every one has the
// same representation) lies at block_at hold at least needed elements of
// element_size bytes. The capacity (in elements) starts at first and
// doubles, so n appends cost O(n) in all. On failure block and capacity stay
// as they were: false.
bool grow(void *block_at, size_t *capacity, size_t needed, size_t element_size, size_t first);

template <class T>
inline bool grow(T *&block, size_t &capacity, size_t needed, size_t first = 8) {
    // Most calls find room: they need no call.
    if (EZXML_FAST_PATHS && needed <= capacity) return true;
    // The pointer itself is rewritten, with no copy at every call.
    return grow(static_cast<void *>(&block), &capacity, needed, sizeof(T), first);
}

#ifdef EZXML_FAULT_INJECTION
long record_chunks_alive(); // chunks of element records not yet freed
void fail_after(long k);    // 0 turns failures off
long allocations();         // allocations asked for since the last fail_after
void fail_only(long k);     // only the k-th following allocation fails
// Blocks of the library alive now: every block the seam handed out and has
// not seen released, less those handed over to the caller (below). Blocks
// the caller hands in are not counted.
long live_blocks();
// Whether block is one the seam handed out and nobody has freed: a string
// that free() may take.
bool block_is_live(const void *block);
// The caller takes the block over (a serialised string, a decoded copy): it
// is the caller's to free from now on.
void block_handed_out(const void *block);
// The caller hands a block of its own to the tree (EZXML_TAKE_STRINGS,
// EZXML_TEXT_OWNED): it counts as the library's from now on.
void block_taken(const void *block);
// Fills n bytes that are given up with a pattern no pointer or text holds,
// so that a test reading them after their release sees garbage (and, under
// AddressSanitizer, an error).
void poison(void *p, size_t n);
#else
inline void block_handed_out(const void *) {}
inline void block_taken(const void *) {}
inline void poison(void *, size_t) {}
#endif

// ---- Loading (load.cpp) -----------------------------------------------------
#ifdef EZXML_FAULT_INJECTION
// While on, every file mapping fails, so a regular file takes the heap
// path as it does where mmap is refused (some filesystems, seccomp).
void refuse_file_mappings(bool refuse);
#endif

// ---- Witness of places (places.cpp) ------------------------------------------
#ifdef EZXML_FAULT_INJECTION
// A parse's input as it was handed in, copied outside the seam before the
// parse writes into it.
struct places_input {
    unsigned char *bytes;
    size_t length;
    places_input(const char *text, size_t len);
    ~places_input();
    places_input(const places_input &) = delete;
    places_input &operator=(const places_input &) = delete;
};
// Checks the place of the error and the warning the parse left in root
// against the input's own bytes.
void places_check(const ezxml_node *root, const places_input &input);
// The disagreements found since the last call (the count is reset), the
// first one described into first.
long places_disagreements(char *first, size_t size);
#endif

// ---- Input forms (encoding.cpp) ---------------------------------------------
// How the work area was made from the text handed to the parser.
// UTF-16 forms have form_utf16 set, with form_big_endian and form_marked
// saying how.
enum source_form : unsigned {
    form_as_is = 0,               // the text itself
    form_utf16 = 1,               // UTF-16 from its first byte, recognised by "<?"
    form_big_endian = 2,
    form_marked = 4,              // UTF-16 after a byte-order mark
    form_latin1 = 8,              // EZXML_RECODE: ISO-8859-1
    form_cp1252 = 16,             // EZXML_RECODE: windows-1252
};

// The offset in the text handed in of the byte at work_offset of the work area.
size_t source_offset(const ezxml_document *doc, size_t work_offset);

// What the text of len bytes is, by its first bytes and, with EZXML_RECODE
// among the options, by its XML declaration: one of the forms above.
unsigned input_form(const char *text, size_t len, unsigned options);
// Converts *text (*len bytes) from form (not form_as_is) into a new heap
// block of UTF-8 without a terminator, replacing *text and *len; returns
// it. Null and nothing changed when memory runs out; null with *text null
// when UTF-16 gave nothing to convert.
char *convert_input(char **text, size_t *len, unsigned form, bool mark_unpaired = false);
// Under EZXML_STRICT or EZXML_WARN (strict says which), a UTF-16 input's
// first fault becomes the parse's error or warning unless one stands
// before it (call at the end of the parse).
void check_utf16_input(ezxml_document *doc, bool strict);
bool has_high_byte(const char *text, size_t len);

// The encodings the library knows by name.
enum encoding { encoding_unknown, encoding_utf8, encoding_utf16, encoding_latin1, encoding_cp1252, encoding_ascii };
encoding encoding_of(const char *name, size_t n);
// The name the XML declaration at the very start of text gives as its
// encoding (n bytes, not terminated), or null when there is none to find;
// parsed: in a text a parse has written its terminators into.
const char *declared_encoding(const char *text, size_t len, size_t *n, bool parsed = false);
// The encoding the declaration of a document read as it stands names, when
// its bytes are not UTF-8 (ISO-8859-1, windows-1252, or a name the library
// does not know): what its tree's text is in. Null otherwise.
const char *declared_8bit_encoding(const ezxml_document *doc, size_t *n);

// UTF-16 from byte start (utf16.cpp): ezxml_str2utf8 without the mark's
// test (mark_unpaired: a surrogate that is no half of a well-formed pair
// becomes the byte 0xFF, which the checks refuse, instead of a character);
// and the offset in the UTF-16 text of byte utf8_offset of its UTF-8.
char *utf16_convert(char **text, size_t *len, bool big_endian, size_t start, bool mark_unpaired);
size_t utf16_source_offset(const char *text, size_t n, bool big_endian, size_t start, size_t utf8_offset);
// The first fault of UTF-16 text from byte start: a surrogate that is no
// half of a well-formed pair, else an odd last byte; with its line and
// column (a lone CR, and CR LF, end a line). false when there is none.
struct utf16_fault {
    size_t offset = 0;        // bytes from the text's start
    unsigned long line = 1, column = 1;
    bool odd_length = false;
};
bool utf16_first_fault(const char *text, size_t n, bool big_endian, size_t start, utf16_fault &fault);

// ---- Decoding (decode.cpp) -------------------------------------------------
enum class decode_status { ok, budget_exhausted, out_of_memory };

struct decode_result {
    char *text;          // the input itself, or a heap string the caller owns
    size_t length;       // bytes before the terminator
    decode_status status;
};

// Expansion budget: bytes that replacements may still insert. Counting the
// bytes inserted (not the net growth) also ends reference cycles that do not
// grow the text.
struct budget {
    size_t remaining;
};

// The budget a document's parse (or one public decode) starts with: at least
// 8 MiB, or 100 times the input size.
size_t decode_budget_for(size_t input_size);

// What decoding did to the line ends of its text, for a parse that counts
// the document's own. While kept holds, every line end of the text is where
// the output has it, none was made, and the bytes after the output's
// terminator are the input's own; once that fails, before holds the text's
// line ends as they were. narrow: every character a reference put in was
// ASCII, and no declared entity was replaced (with kept, the text then holds
// as many characters as before).
struct line_watch {
    bool kept = true;
    bool narrow = true;   // no character above ASCII, nor an entity's text, was put in
    size_t added = 0;     // the continuation bytes those characters put in
    size_t before = 0;
    int has_cr = -1;      // whether the text holds a CR, when the caller looked (else -1)
};

// ezxml_decode with a known length (len bytes before the terminator) and a
// budget that it draws from, with the table's index (null: walked) and a
// watch on its line ends (null: none). When the budget runs out, or a heap
// copy cannot be made, replacing stops and the rest of the text is left as
// it stands.
struct entity_index;
decode_result decode(char *text, size_t len, char **entities, entity_index *index, char mode, budget &b,
                     line_watch *watch = nullptr);
inline decode_result decode(char *text, size_t len, char **entities, char mode, budget &b) {
    return decode(text, len, entities, nullptr, mode, b);
}

// ezxml_ent_ok that can say it ran out of memory, with the table's index
// (null: walked): 1 no cycle, 0 a reference leads back to name, -1 no memory
// for the walk.
int ent_ok_status(const char *name, const char *text, char **entities, entity_index *index);
inline int ent_ok_status(const char *name, const char *text, char **entities) {
    return ent_ok_status(name, text, entities, nullptr);
}

// A decode of a piece of a document's text under the parse's budget (or a
// fresh one outside a parse), with the table's index; records "entity
// expansion limit exceeded" or "out of memory" at pos and marks the parse as
// failed when decoding could not finish. During a parse the text is one that
// starts after markup, and the line ends it changes are kept count of.
decode_result decode_in_document(ezxml_document *doc, char *text, size_t len, char **entities,
                                 entity_index *index, char mode, const char *pos);

// The UTF-8 encoding of a code point up to U+10FFFF (RFC 3629) at out, which
// has room for 4 bytes; returns the bytes written.
size_t utf8_put(char *out, uint32_t c);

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

// Line ends in [from, to): LF, CR LF and a lone CR each count once. Reads the
// byte at to when the last one is CR; to must then be inside the text.
size_t count_line_ends(const char *from, const char *to, const char *text_end);

// The bits set in a lane mask; a loop rather than __builtin_popcount, which
// without a popcount instruction calls into libgcc and would make the shared
// library need libgcc_s.
inline size_t bits_set(unsigned m) {
    size_t n = 0;
    for (; m != 0; m &= m - 1) ++n;
    return n;
}

// Rewriting [from, to) of the work area during a parse changed its line
// ends: delta is the line ends it had minus those it has now. No-op outside
// a parse.
void parse_lines_changed(ezxml_document *doc, const char *from, const char *to, long delta);
// Keeps count of the line end that was the byte at p, now overwritten with
// something that is none; nothing for a byte that was none, or outside a
// parse.
void parse_line_end_overwritten(ezxml_document *doc, const char *p, char was);
// Writes c (no line end) over the byte at p, keeping count of a line end it
// takes away.
#if EZXML_FAST_PATHS
inline void parse_overwrite(ezxml_document *doc, char *p, char c) {
    char was = *p;
    *p = c;
    if ((was == '\n' || was == '\r') && doc->parse != nullptr) parse_line_end_overwritten(doc, p, was);
}
#else
void parse_overwrite(ezxml_document *doc, char *p, char c);  // error.cpp: one copy, not one a module
#endif
// The byte after the last line end (LF or CR) in [stop, to), or null when
// there is none; *continuation the continuation bytes (UTF-8 bytes that
// start no character) from there, or stop, to to. Walks back, sixteen bytes
// a step where the host has them; a step may read the bytes before stop down
// to floor, and leaves them out.
inline const char *after_last_line_end(const char *stop, const char *to, size_t *continuation, const char *floor) {
    size_t n = 0;
    const char *p = to;
#if EZXML_FAST_PATHS && defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), cont = _mm_set1_epi8(-64);
    while (p > stop && p - floor >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 16));
        __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr));
        unsigned keep = p - stop < 16 ? ~0u << (16 - (p - stop)) : ~0u;  // the lanes from stop on
        // Most steps hold neither a line end nor a byte above 0x7F.
        if ((static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(v, ends))) & keep) == 0) {
            p -= 16;
            continue;
        }
        unsigned e = static_cast<unsigned>(_mm_movemask_epi8(ends)) & keep;
        // Signed, continuation bytes (0x80 to 0xBF) are those below -64.
        unsigned c = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, cont))) & keep;
        if (e != 0) {
            int last = 31 - __builtin_clz(e);
            if (c != 0) n += bits_set(c >> last >> 1);
            *continuation = n;
            return p - 16 + last + 1;
        }
        if (c != 0) n += bits_set(c);
        p -= 16;
    }
    if (p < stop) p = stop;
#else
    (void)floor;
#endif
    while (p > stop) {
        unsigned char b = static_cast<unsigned char>(*--p);
        if (b == '\n' || b == '\r') {
            *continuation = n;
            return p + 1;
        }
        n += (b & 0xC0) == 0x80;
    }
    *continuation = n;
    return nullptr;
}

// Columns around a rewritten piece [from, to) of the work area. Before the
// rewriting, what the piece holds: the byte after its last line end (null
// for none) and the continuation bytes from there, or from, to its end
// (backwards an LF comes before the CR it pairs with, and a CR that ends
// the piece is followed by markup). Most pieces are plain: on one line,
// ASCII only; one whose rewriting made or took no line end and put in
// ASCII only then counts in the present text as the original did, and
// needs nothing. Any other piece leaves a mark after the rewriting
// (column_rewritten), made the parse's then: errors recorded meanwhile
// stand before it. floor: the start of the work area.
struct column_piece {
    const char *line_start;
    size_t continuation;
};
inline column_piece column_piece_of(const char *floor, const char *from, const char *to) {
    column_piece piece;
    piece.line_start = after_last_line_end(from, to, &piece.continuation, floor);
    return piece;
}
inline bool column_plain(const column_piece &piece) {
    return EZXML_FAST_PATHS && piece.line_start == nullptr && piece.continuation == 0;
}
// Whether [from, to) holds neither a line end nor a byte from 0x80 (most
// pieces; such a one is plain without the walk back), as far as a quick look
// tells: sixteen bytes a step where the host has them, reading on into the
// work area [floor, work_end) (lanes outside the piece left out). False
// when it holds one or the look cannot tell.
inline bool piece_is_plain(const char *from, const char *to, const char *floor, const char *work_end) {
#if EZXML_FAST_PATHS && defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    auto odd = [&](const char *at) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        return _mm_or_si128(v, _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    };
    const size_t n = static_cast<size_t>(to - from);
    if (n >= 16) {
        if (_mm_movemask_epi8(odd(to - 16)) != 0) return false;  // the last sixteen; the loop the rest
        for (const char *p = from; to - p > 16; p += 16)
            if (_mm_movemask_epi8(odd(p)) != 0) return false;
        return true;
    }
    if (work_end - from >= 16) return (static_cast<unsigned>(_mm_movemask_epi8(odd(from))) & ((1u << n) - 1)) == 0;
    if (to - floor >= 16) return (static_cast<unsigned>(_mm_movemask_epi8(odd(to - 16))) >> (16 - n)) == 0;
#else
    (void)from, (void)to, (void)floor, (void)work_end;
#endif
    return false;
}
// The last LF of n bytes at s, where the C library finds it quickly.
#if defined(__GLIBC__)
#define EZXML_MEMRCHR 1
inline const void *last_lf(const char *s, size_t n) { return memrchr(s, '\n', n); }
#else
#define EZXML_MEMRCHR 0
inline const void *last_lf(const char *, size_t) { return nullptr; }
#endif
// The continuation bytes of [from, to), sixteen a step where the host has
// them.
inline size_t continuation_count(const char *from, const char *to, const char *work_end) {
    size_t n = 0;
    const char *p = from;
#if EZXML_FAST_PATHS && defined(__SSE2__)
    // Signed, continuation bytes (0x80 to 0xBF) are those below -64; most
    // steps hold none. The last step may read on into the work area, the
    // lanes past to left out.
    const __m128i cont = _mm_set1_epi8(-64);
    for (; p < to && work_end - p >= 16; p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, cont)));
        if (to - p < 16) m &= (1u << (to - p)) - 1;
        for (; m != 0; m &= m - 1) ++n;
    }
    if (p >= to) return n;
#else
    (void)work_end;
#endif
    for (; p < to; ++p) n += (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
    return n;
}
// After the rewriting of [from, to), whose output is out_len bytes and its
// terminator: records what the columns need, unless the piece needs nothing
// (exact columns only).
void column_after_rewrite(parse_state &ps, const char *floor, char *from, char *to, size_t out_len,
                          const column_piece &piece, const line_watch &watch);
void column_rewritten(parse_state &ps, const char *floor, const char *from, const char *to, const column_piece &piece);
void column_commit(parse_state &ps, const char *from, const column_mark &next);
void column_start(ezxml_document *doc, parse_state &ps);
// Errors may be recorded at pos after later text is rewritten.
inline void parse_anchor(ezxml_document *doc, const char *pos) {
    if (parse_state *ps = doc->parse) {
        ps->anchor = pos;
        ps->anchor_delta = ps->line_delta;
    }
}

// ---- Well-formedness checks (check.cpp) -------------------------------------
// While ps.checking, the scanner and the DTD reader hand what they reach to
// these. Each returns false after a fault, which check_fault records: under
// EZXML_STRICT as the parse's error (check_stopped: the parse stops), under
// EZXML_WARN as its warning, and the checks end; the caller then goes on as
// a lenient parse does.
// The first byte at or after p that a text run's checks look at: '<', '&',
// ']', controls but tab and LF (CR and the terminator among them) and bytes
// from 0x80; sixteen a step where the host has them, within [p, end).
inline const char *checked_text_stop(const char *p, const char *end) {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'), rb = _mm_set1_epi8(']'),
                  tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'), low = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        // Signed: below 0x20 are the controls and the bytes from 0x80.
        __m128i odd = _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                                       _mm_cmplt_epi8(v, low));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, rb), odd));
        if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#else
    (void)end;
#endif
    for (;; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '<' || c == '&' || c == ']' || c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n')) return p;
    }
}

#if EZXML_CHECKS
bool check_begin(ezxml_document *doc, parse_state &ps);  // false: no memory
void check_end(parse_state &ps);
bool check_fault(ezxml_document *doc, int code, const char *pos, const char *arg = nullptr, size_t n = SIZE_MAX);
bool check_stopped(ezxml_document *doc);
// After the scan: a zero byte in the input, which every scan stops at as at
// the terminator, so that what follows it was never read.
bool check_zero_byte(ezxml_document *doc);
// [s, e) is one name.
bool check_name(ezxml_document *doc, const char *s, const char *e);
// ASCII name characters, for a scan of a name folded into the scanner's:
// check_name_start may begin a name, check_name_char go on with one.
enum : unsigned char { check_name_start = 1, check_name_char = 2 };
extern const unsigned char check_name_classes[256];
// The name that starts at s and whose ASCII characters run to p: its end,
// reading on from p (a character above ASCII, or what ends it), or null
// after a fault (no name, or a character no name starts with).
const char *check_name_rest(ezxml_document *doc, const char *s, const char *p);
// A name ends at p with a character that does not end it in the markup
// it stands in: the fault (always false).
bool check_name_stop(ezxml_document *doc, const char *p);
// The scan of a name at s folded: its end as a name, or null after a fault.
inline const char *check_name_at(ezxml_document *doc, const char *s) {
    const char *p = s;
    if (check_name_classes[static_cast<unsigned char>(*p)] & check_name_start)
        while (check_name_classes[static_cast<unsigned char>(*++p)] & check_name_char) {
        }
    if (p != s && static_cast<unsigned char>(*p) < 0x80) return p;
    return check_name_rest(doc, s, p);
}
// The characters of [s, e) are legal (and well-formed UTF-8, as the
// declared encoding has it).
bool check_characters(ezxml_document *doc, const char *s, const char *e);
// [s, e), outside the root element, is white space.
bool check_outside(ezxml_document *doc, const char *s, const char *e);
// A text run from p inside the root: its end (the first '<' or terminator)
// and whether nothing in it needs decoding, as the scanner's own scan gives
// them, or null after a fault.
char *check_text(ezxml_document *doc, char *p, bool *plain);
// An attribute value from value: its closing quote (or the terminator) and
// whether it needs no decoding, as the scanner's scan gives them; null after
// a fault.
char *check_value(ezxml_document *doc, char *value, char quote, bool *plain);
// The name [s, e) of the start tag's last attribute (ps.attributes holds the
// tag's attributes so far, every name before it terminated): the first of
// its name in the tag.
bool check_attribute_name(ezxml_document *doc, parse_state &ps, const char *s, const char *e);
// An instruction: target and text from target up to its closing '?';
// at_start when it stands first in the document (the XML declaration).
bool check_instruction(ezxml_document *doc, const char *target, const char *close, bool at_start);
bool check_xml_declaration(ezxml_document *doc, const char *p, const char *close);
// The DOCTYPE at m ('!'), up to end (its '[' or '>').
bool check_doctype(ezxml_document *doc, const char *m, const char *end);
// Where the DOCTYPE at m ends as its grammar has it, outside literals (and
// in the subset outside comments and instructions): its '>', or the ']' of
// its subset (the first there, whatever follows it), whose start goes to
// *subset; null when it runs to the end.
const char *check_doctype_end(const char *m, const char **subset);
// What follows the subset's ']' at close: white space and the DOCTYPE's '>'.
bool check_doctype_close(ezxml_document *doc, const char *close);
// The internal subset, as the DTD reader goes through it: from its start,
// each place the reader stops at ('<', '%' or the terminator), and what is
// left once the reader ends before the terminator at end.
bool check_subset_start(ezxml_document *doc, const char *subset);
bool check_subset_item(ezxml_document *doc, const char *p);
bool check_subset_rest(ezxml_document *doc, const char *end);
#else
inline bool check_begin(ezxml_document *, parse_state &) { return true; }
inline void check_end(parse_state &) {}
inline bool check_fault(ezxml_document *, int, const char *, const char * = nullptr, size_t = SIZE_MAX) { return true; }
inline bool check_stopped(ezxml_document *) { return false; }
inline bool check_zero_byte(ezxml_document *) { return true; }
inline bool check_name(ezxml_document *, const char *, const char *) { return true; }
inline bool check_name_stop(ezxml_document *, const char *) { return true; }
inline const char *check_name_at(ezxml_document *, const char *s) { return s; }
inline bool check_characters(ezxml_document *, const char *, const char *) { return true; }
inline bool check_outside(ezxml_document *, const char *, const char *) { return true; }
inline char *check_text(ezxml_document *, char *, bool *) { return nullptr; }
inline char *check_value(ezxml_document *, char *, char, bool *) { return nullptr; }
inline bool check_attribute_name(ezxml_document *, parse_state &, const char *, const char *) { return true; }
inline bool check_instruction(ezxml_document *, const char *, const char *, bool) { return true; }
inline bool check_doctype(ezxml_document *, const char *, const char *) { return true; }
inline const char *check_doctype_end(const char *, const char **) { return nullptr; }
inline bool check_doctype_close(ezxml_document *, const char *) { return true; }
inline bool check_subset_start(ezxml_document *, const char *) { return true; }
inline bool check_subset_item(ezxml_document *, const char *) { return true; }
inline bool check_subset_rest(ezxml_document *, const char *) { return true; }
#endif

inline bool checking(const ezxml_document *doc) { return EZXML_CHECKS && doc->parse != nullptr && doc->parse->checking; }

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

// ---- Tree building during a parse (build.cpp) -------------------------------
// The scanner's one way into the tree: attributes of the start tag being read
// are collected here and become one list of exact size.
bool build_attribute(parse_state &ps, char *name);        // value "" and mark_in_place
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

}  // namespace ezxml::detail

#endif  // EZXML_INTERNAL_H
