// The converter's allocation seam, with the testing build's failure hook.
#include "alloc.h"

#include <cstdlib>

namespace xml2db {

#ifdef XML2DB_TESTING
bool (*alloc_hook)() = nullptr;
static bool hooked_failure() { return alloc_hook != nullptr && alloc_hook(); }
#else
static constexpr bool hooked_failure() { return false; }
#endif

void *allocate(size_t size) { return hooked_failure() ? nullptr : std::malloc(size == 0 ? 1 : size); }

void *reallocate(void *block, size_t size) {
    return hooked_failure() ? nullptr : std::realloc(block, size == 0 ? 1 : size);
}

void release(void *block) { std::free(block); }

}  // namespace xml2db
