// What the library's modules share with each other. Never installed.
// Every heap block of the library goes through the allocation seam below, so
// that a test build can make the k-th allocation fail.
#ifndef EZXML_INTERNAL_H
#define EZXML_INTERNAL_H

#include "ezxml.h"

#include <cstddef>
#include <cstdint>

namespace ezxml::detail {

// ---- Allocation seam (alloc.cpp) -----------------------------------------
// malloc/realloc/free with one switch for tests: in a build with
// EZXML_FAULT_INJECTION, fail_after(k) makes the k-th following allocation
// (counting from 1) and every one after it fail, until fail_after(0).
void *alloc(size_t size);
void *alloc_zeroed(size_t size);
void *resize(void *block, size_t size);
void release(void *block);

#ifdef EZXML_FAULT_INJECTION
void fail_after(long k);    // 0 turns failures off
long allocations();         // allocations asked for since the last fail_after
void fail_only(long k);     // only the k-th following allocation fails
#endif

// ---- Loading (load.cpp) -----------------------------------------------------
#ifdef EZXML_FAULT_INJECTION
// While on, every file mapping fails, so a regular file takes the heap
// path as it does where mmap is refused (some filesystems, seccomp).
void refuse_file_mappings(bool refuse);
#endif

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

// ezxml_decode with a known length (len bytes before the terminator) and a
// budget that it draws from. When the budget runs out, or a heap copy cannot
// be made, replacing stops and the rest of the text is left as it stands.
decode_result decode(char *text, size_t len, char **entities, char mode, budget &b);

// ezxml_ent_ok that can say it ran out of memory: 1 no cycle, 0 a reference
// leads back to name, -1 no memory for the walk.
int ent_ok_status(const char *name, const char *text, char **entities);

// ---- Errors (document.cpp) ----------------------------------------------
extern const char out_of_memory_message[];      // "out of memory"
extern const char expansion_limit_message[];    // "entity expansion limit exceeded"

// ---- Parse state (parse.cpp) ---------------------------------------------
// Per-document state that exists only while ezxml_parse_str runs: the
// expansion budget shared by every decode of the parse, and one frame per open
// element so that children and text are appended without walks.
struct open_frame {
    ezxml_node *last_child;     // tail of the in-order chain
    ezxml_node *last_head;      // tail of the chain of heads
    size_t group_base;          // first of this element's entries in parse_state::groups
    uint32_t group_count;       // name groups among its children
    uint32_t last_group;        // group of last_child
    uint32_t *group_index;      // hash of names to groups, once there are many; else null
    uint32_t group_index_mask;
    size_t text_length;         // strlen of the element's text
    size_t text_capacity;       // heap size of an owned text grown by the parser; 0 otherwise
};

}  // namespace ezxml::detail

struct ezxml_parse_state {
    ezxml::detail::budget expansion;
    ezxml::detail::open_frame *frames;         // frames[0] is the root element
    size_t depth;               // frames in use
    size_t frames_capacity;
    ezxml_node **groups;        // tail of each open element's name groups
    size_t groups_used;
    size_t groups_capacity;
    bool failed;                // an error was recorded and the parse must stop
};

namespace ezxml::detail {
using parse_state = ::ezxml_parse_state;

// Decodes a piece of the document's text under the parse's budget (or a fresh
// one outside a parse); records "entity expansion limit exceeded" or "out of
// memory" at pos and sets failed when decoding could not finish.
decode_result parse_decode(ezxml_document *doc, char *text, size_t len, char **entities,
                           char mode, const char *pos);

// Records "out of memory" at pos and marks the parse as failed.
void parse_out_of_memory(ezxml_document *doc, const char *pos);

inline bool parse_failed(const ezxml_document *doc) {
    return doc->parse != nullptr && doc->parse->failed;
}

// ---- Small shared helpers --------------------------------------------------
inline ezxml_document *document_of(ezxml_node *node) {
    while (node->parent != nullptr) node = node->parent;
    return reinterpret_cast<ezxml_document *>(node);
}

inline bool is_nil(const void *list) {
    return list == static_cast<const void *>(EZXML_NIL);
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

#endif  // EZXML_INTERNAL_H
