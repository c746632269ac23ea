// The converter's allocation seam: a count of what is alive against the
// budget, with the testing build's failure hook. Each block carries in a
// header what it costs, as the C library's heap holds it (its bookkeeping
// and rounding counted), so a release knows what it gives back.
#include "alloc.h"

#include <malloc.h>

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
    size_t cost;  // the bytes of heap the block holds
};

size_t budget_bytes = SIZE_MAX, limit = SIZE_MAX, alive = 0, peak = 0;
bool refused = false;

// What a block of size bytes costs at least: the header, the heap's word
// of bookkeeping, rounded as the heap rounds; SIZE_MAX when it cannot be had.
size_t cost(size_t size) {
    const size_t round = alignof(std::max_align_t);
    if (size > SIZE_MAX - sizeof(header) - sizeof(size_t) - round) return SIZE_MAX;
    return (size + sizeof(header) + sizeof(size_t) + round - 1) / round * round;
}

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
    const size_t old = block != nullptr ? of(block)->cost : 0, least = cost(size);
    // Growing in place or not, the new size is what stays alive.
    if (least > old && !fits(least - old)) return nullptr;
    auto *h = static_cast<header *>(std::realloc(block != nullptr ? of(block) : nullptr, least - sizeof(size_t)));
    if (h == nullptr) return nullptr;
    // What the heap really gave, and its word before the block.
    h->cost = malloc_usable_size(h) + sizeof(size_t);
    alive -= old;
    counted(h->cost);
    return h + 1;
}

void release(void *block) {
    if (block == nullptr) return;
    alive -= of(block)->cost;
    std::free(of(block));
}

// The blocks are held to seven eighths of the budget: the rest is for what
// the heap holds beyond them (blocks freed but kept, the tail of a page) and
// the process's stacks and buffers, so that the whole run stays within it.
void set_budget(size_t bytes) {
    budget_bytes = bytes;
    limit = bytes == SIZE_MAX ? SIZE_MAX : bytes - bytes / 8;
}
size_t budget() { return budget_bytes; }
bool over_budget() { return refused; }
size_t peak_use() { return peak; }

namespace {
void *library_allocate(void *, size_t size) { return allocate(size); }
void *library_reallocate(void *, void *block, size_t size) { return reallocate(block, size); }
void library_release(void *, void *block) { release(block); }
}  // namespace

const ezxml_allocator library_allocator = {library_allocate, library_reallocate, library_release, nullptr};

}  // namespace xml2db
