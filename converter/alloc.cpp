// The converter's allocation seam: a count of what is alive against the
// budget, with the testing build's failure hook. Each block carries its size
// in a header, so a release knows what it gives back.
#include "alloc.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace xml2db {

#ifdef XML2DB_TESTING
bool (*alloc_hook)() = nullptr;
static bool hooked_failure() { return alloc_hook != nullptr && alloc_hook(); }
#else
static constexpr bool hooked_failure() { return false; }
#endif

namespace {

// Keeps the block after it aligned as malloc's are.
struct alignas(alignof(std::max_align_t)) header {
    size_t size;  // what the caller asked for
};

size_t limit = SIZE_MAX, alive = 0, peak = 0;
bool refused = false;

// The cost of a block of size bytes; SIZE_MAX when it cannot be had.
size_t cost(size_t size) { return size > SIZE_MAX - sizeof(header) ? SIZE_MAX : size + sizeof(header); }

// Whether alive may grow by more bytes; notes a refusal.
bool fits(size_t more) {
    if (more <= limit && alive <= limit - more) return true;
    refused = true;
    errno = ENOMEM;
    return false;
}

header *of(void *block) { return static_cast<header *>(block) - 1; }

void counted(size_t more) {
    alive += more;
    if (alive > peak) peak = alive;
}

}  // namespace

void *allocate(size_t size) { return reallocate(nullptr, size); }

void *reallocate(void *block, size_t size) {
    if (size == 0) size = 1;
    if (hooked_failure()) return nullptr;
    const size_t old = block != nullptr ? cost(of(block)->size) : 0, now = cost(size);
    // Growing in place or not, the new size is what stays alive.
    if (now > old && !fits(now - old)) return nullptr;
    auto *h = static_cast<header *>(std::realloc(block != nullptr ? of(block) : nullptr, now));
    if (h == nullptr) return nullptr;
    h->size = size;
    alive -= old;
    counted(now);
    return h + 1;
}

void release(void *block) {
    if (block == nullptr) return;
    alive -= cost(of(block)->size);
    std::free(of(block));
}

void set_budget(size_t bytes) { limit = bytes; }
size_t budget() { return limit; }
bool over_budget() { return refused; }
size_t peak_use() { return peak; }

namespace {
void *library_allocate(void *, size_t size) { return allocate(size); }
void *library_reallocate(void *, void *block, size_t size) { return reallocate(block, size); }
void library_release(void *, void *block) { release(block); }
}  // namespace

const ezxml_allocator library_allocator = {library_allocate, library_reallocate, library_release, nullptr};

}  // namespace xml2db
