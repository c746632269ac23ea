// The one allocation seam of the library: every heap block is asked for here.
// In a fault-injection build the k-th allocation can be made to fail, so tests
// can prove that no failure crashes, leaks or corrupts a tree.
#include "internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ezxml::detail {

#ifdef EZXML_FAULT_INJECTION
namespace {
long countdown = 0;     // allocations left before failures start; 0: never fail
bool fail_once = false; // only the allocation at the countdown fails
long counted = 0;

bool should_fail() {
    ++counted;
    if (countdown == 0) return false;
    if (--countdown > 0) return false;
    if (fail_once) return true;  // countdown stays 0 afterwards: later ones succeed
    countdown = 1;               // keep failing every later allocation
    return true;
}
}  // namespace

void fail_after(long k) {
    countdown = k;
    fail_once = false;
    counted = 0;
}

void fail_only(long k) {
    countdown = k;
    fail_once = true;
    counted = 0;
}

long allocations() { return counted; }
#else
namespace {
inline bool should_fail() { return false; }
}  // namespace
#endif

void *alloc(size_t size) { return resize(nullptr, size); }

void *alloc_zeroed(size_t size) {
    if (should_fail()) return nullptr;
    return std::calloc(1, size == 0 ? 1 : size);
}

void *resize(void *block, size_t size) {
    if (should_fail()) return nullptr;
    return std::realloc(block, size == 0 ? 1 : size);
}

void release(void *block) { std::free(block); }

}  // namespace ezxml::detail

namespace ezxml::detail {

bool grow(void **block, size_t *capacity, size_t needed, size_t element_size, size_t first) {
    if (needed <= *capacity) return true;
    size_t room = *capacity != 0 ? *capacity : first != 0 ? first : 1;
    while (room < needed) {
        if (room > SIZE_MAX / 2) return false;
        room *= 2;
    }
    if (room > SIZE_MAX / element_size) return false;
    void *grown = resize(*block, room * element_size);
    if (grown == nullptr) return false;
    *block = grown;
    *capacity = room;
    return true;
}

}  // namespace ezxml::detail
