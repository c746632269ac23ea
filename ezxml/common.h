// The build's option switches and the allocation seam, which every module
// shares. Never installed. Every heap block of the library goes through the
// seam, so that a test build can make the k-th allocation fail.
#ifndef EZXML_COMMON_H
#define EZXML_COMMON_H

#include "ezxml.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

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

}  // namespace ezxml::detail

#endif  // EZXML_COMMON_H
