// The converter's one allocation seam: every heap block it asks for itself,
// and every block of the XML library (through library_allocator), comes from
// here and counts against the run's memory budget. In the testing build
// (XML2DB_TESTING) a test may install alloc_hook: while it is set, an
// allocation fails when the hook says so.
#ifndef XML2DB_ALLOC_H
#define XML2DB_ALLOC_H

#include <cstddef>

#include "ezxml/ezxml.h"

namespace xml2db {

void *allocate(size_t size);                // NULL when memory runs out
void *reallocate(void *block, size_t size); // NULL and block untouched when memory runs out
void release(void *block);

// What the run's memory may come to: the blocks alive at once, each counted
// as the heap holds it (header, bookkeeping and rounding), may come to seven
// eighths of it, the rest left for the heap's own slack. SIZE_MAX (the
// start) bounds nothing. Set before the first block is taken.
void set_budget(size_t bytes);
size_t budget();
// Whether a request has been refused for the budget (rather than by the
// system or a hook) since the start.
bool over_budget();
// The most the blocks alive came to at once, counted as the budget counts.
size_t peak_use();

// The seam as the XML library's allocator (ezxml_set_allocator).
extern const ezxml_allocator library_allocator;

#ifdef XML2DB_TESTING
extern bool (*alloc_hook)();
#endif

}  // namespace xml2db

#endif
