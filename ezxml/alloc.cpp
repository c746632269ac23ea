// The one allocation seam of the library: every heap block is asked for here,
// from the caller's allocator when one is set, else from the C library. In a
// fault-injection build the k-th allocation can be made to fail, so tests can
// prove that no failure crashes, leaks or corrupts a tree.
#include "common.h"
#include "tables.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define EZXML_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EZXML_ASAN 1
#endif
#endif
#if defined(EZXML_FAULT_INJECTION) && defined(EZXML_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace ezxml::detail {

#ifdef EZXML_FAULT_INJECTION
namespace {
long countdown = 0;     // allocations left before failures start; 0: never fail
bool fail_once = false; // only the allocation at the countdown fails
long counted = 0;

// The blocks alive: open addressing by address, at most half full, removal
// by shifting later entries back (no tombstones). Its own memory comes
// straight from malloc, outside the seam and its failures.
struct block_set {
    uintptr_t *slots = nullptr;
    size_t mask = 0, used = 0;

    size_t home(uintptr_t p) const { return static_cast<size_t>((p >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask; }

    void add(const void *block) {
        if (2 * (used + 1) > mask + 1) rehash(mask == 0 ? 1024 : 2 * (mask + 1));
        auto p = reinterpret_cast<uintptr_t>(block);
        size_t i = home(p);
        while (slots[i] != 0 && slots[i] != p) i = (i + 1) & mask;
        if (slots[i] == 0) ++used;
        slots[i] = p;
    }
    bool contains(const void *block) const {
        auto p = reinterpret_cast<uintptr_t>(block);
        if (slots == nullptr || p == 0) return false;
        for (size_t i = home(p); slots[i] != 0; i = (i + 1) & mask)
            if (slots[i] == p) return true;
        return false;
    }
    // True when the block was there.
    bool remove(const void *block) {
        auto p = reinterpret_cast<uintptr_t>(block);
        if (slots == nullptr || p == 0) return false;
        size_t i = home(p);
        while (slots[i] != p) {
            if (slots[i] == 0) return false;
            i = (i + 1) & mask;
        }
        slots[i] = 0;
        --used;
        for (size_t j = (i + 1) & mask; slots[j] != 0; j = (j + 1) & mask) {
            uintptr_t q = slots[j];
            size_t want = home(q);
            // q stays unless the emptied slot lies on its way from home to j.
            if (((j - want) & mask) >= ((j - i) & mask)) {
                slots[i] = q;
                slots[j] = 0;
                i = j;
            }
        }
        return true;
    }
    void rehash(size_t n) {
        uintptr_t *old = slots;
        size_t old_size = mask == 0 ? 0 : mask + 1;
        slots = static_cast<uintptr_t *>(std::calloc(n, sizeof *slots));
        if (slots == nullptr) std::abort();  // the testing build's own bookkeeping
        mask = n - 1;
        used = 0;
        for (size_t i = 0; i < old_size; ++i)
            if (old[i] != 0) add(reinterpret_cast<void *>(old[i]));
        std::free(old);
    }
};
block_set live;

// A failure made here looks like the allocator's own: errno ENOMEM.
bool should_fail() {
    ++counted;
    if (countdown == 0) return false;
    if (--countdown > 0) return false;
    errno = ENOMEM;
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
long live_blocks() { return static_cast<long>(live.used); }
bool block_is_live(const void *block) { return live.contains(block); }
void block_handed_out(const void *block) { live.remove(block); }
void block_taken(const void *block) {
    if (block != nullptr) live.add(block);
}

void poison(void *p, size_t n) {
    std::memset(p, 0xA5, n);
#if defined(EZXML_ASAN)
    __asan_poison_memory_region(p, n);
#endif
}
#else
namespace {
inline bool should_fail() { return false; }
}  // namespace
#endif

#ifdef EZXML_FAULT_INJECTION
#define EZXML_LIVE(statement) statement
#else
#define EZXML_LIVE(statement) ((void)0)
#endif

namespace {
// The C library in the allocator's shape: what ezxml_get_allocator gives
// when no caller set one, and in the size build the seam's one path.
void *c_allocate(void *, size_t size) { return std::malloc(size); }
void *c_reallocate(void *, void *block, size_t size) { return std::realloc(block, size); }
void c_release(void *, void *block) { std::free(block); }
constexpr ezxml_allocator c_shape{c_allocate, c_reallocate, c_release, nullptr};
#if EZXML_FAST_PATHS
// None: the seam calls the C library itself, without a call through a pointer.
constexpr ezxml_allocator c_library{};
#else
constexpr ezxml_allocator c_library = c_shape;
#endif
// The caller's allocator, copied, or c_library; allocate null: the C library's.
ezxml_allocator chosen = c_library;
// Whether the seam calls the C library itself (never in the size build).
inline bool c_library_in_use() { return EZXML_FAST_PATHS && chosen.allocate == nullptr; }
}  // namespace

void *alloc(size_t size) { return resize(nullptr, size); }

void *alloc_zeroed(size_t size) {
    if (!c_library_in_use()) {
        void *block = alloc(size);
        if (block != nullptr) std::memset(block, 0, size);
        return block;
    }
    if (should_fail()) return nullptr;
    void *block = std::calloc(1, size == 0 ? 1 : size);
    EZXML_LIVE(if (block != nullptr) live.add(block));
    return block;
}

void *resize(void *block, size_t size) {
    if (should_fail()) return nullptr;
    // A block the caller handed in is the library's once it has resized it.
    EZXML_LIVE(const bool was_live = live.remove(block));
    size = size == 0 ? 1 : size;
    void *grown = c_library_in_use() ? std::realloc(block, size)
                  : block == nullptr   ? chosen.allocate(chosen.context, size)
                                       : chosen.reallocate(chosen.context, block, size);
    EZXML_LIVE(if (grown != nullptr) live.add(grown); else if (was_live) live.add(block));
    return grown;
}

void release(void *block) {
    if (block == nullptr) return;
    EZXML_LIVE(live.remove(block));
    if (c_library_in_use())
        std::free(block);
    else
        chosen.release(chosen.context, block);
}

char *copy_string(const char *s) {
    size_t n = std::strlen(s) + 1;
    auto *copy = static_cast<char *>(alloc(n));
    if (copy != nullptr) std::memcpy(copy, s, n);
    return copy;
}

}  // namespace ezxml::detail

// A struct lacking any of its three functions counts as none: the seam then
// never calls through a null pointer.
extern "C" EZXML_API void ezxml_set_allocator(const ezxml_allocator *allocator) {
    using ezxml::detail::chosen;
    if (allocator != nullptr && allocator->allocate != nullptr && allocator->reallocate != nullptr &&
        allocator->release != nullptr)
        chosen = *allocator;
    else
        chosen = ezxml::detail::c_library;
}

extern "C" EZXML_API void ezxml_get_allocator(ezxml_allocator *allocator) {
    using ezxml::detail::chosen;
    if (allocator != nullptr) *allocator = chosen.allocate != nullptr ? chosen : ezxml::detail::c_shape;
}

namespace ezxml::detail {

bool grow(void *block_at, size_t *capacity, size_t needed, size_t element_size, size_t first) {
    if (needed <= *capacity) return true;
    size_t room = *capacity != 0 ? *capacity : first != 0 ? first : 1;
    while (room < needed) {
        if (room > SIZE_MAX / 2) return false;
        room *= 2;
    }
    if (room > SIZE_MAX / element_size) return false;
    // Read and written as bytes: the pointer there may be of any object type.
    void *block;
    std::memcpy(&block, block_at, sizeof block);
    void *grown = resize(block, room * element_size);
    if (grown == nullptr) return false;
    std::memcpy(block_at, &grown, sizeof grown);
    *capacity = room;
    return true;
}

}  // namespace ezxml::detail
