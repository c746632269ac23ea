// The converter's one allocation seam: every heap block it asks for itself
// comes from here. In the testing build (XML2DB_TESTING) a test may install
// alloc_hook: while it is set, an allocation fails when the hook says so.
#ifndef XML2DB_ALLOC_H
#define XML2DB_ALLOC_H

#include <cstddef>

namespace xml2db {

void *allocate(size_t size);                // NULL when memory runs out
void *reallocate(void *block, size_t size); // NULL and block untouched when memory runs out
void release(void *block);

#ifdef XML2DB_TESTING
extern bool (*alloc_hook)();
#endif

}  // namespace xml2db

#endif
