// What the object-list modules share: the allocation seam, string copies,
// the name index, the fault-injection counters of the testing build's
// environment hooks, and list look-ups.
#ifndef VASK_INTERNAL_H
#define VASK_INTERNAL_H

#include "vask_objlist.h"

#include <cstdint>

namespace vask::detail {

// ---- Allocation seam (objlist.cpp) ----------------------------------------
// Every heap block of the stand-in is asked for here. In the testing build
// (VASK_FAULT_INJECTION) a test may install alloc_hook: while it is set, an
// allocation fails when the hook returns true.
void *allocate(size_t size);
void *allocate_zeroed(size_t count, size_t size);  // NULL also when count * size overflows
void *reallocate(void *block, size_t size);
void release(void *block);

#ifdef VASK_FAULT_INJECTION
extern bool (*alloc_hook)();
#endif

// A heap copy of s through the seam, or nullptr.
char *copy_string(const char *s);

// FNV-1a over the bytes of a terminated string; 64 bits on every target.
uint64_t hash_name(const char *s);

#ifdef VASK_FAULT_INJECTION
// One environment test hook: true on the N-th call since the variable was
// first seen with its current value (N being that value); false when it is
// unset, not a positive number, or for every other call.
struct fault_counter {
    const char *variable;
    char seen[24];
    bool active;
    long calls;
};
bool fault_now(fault_counter &counter);
#endif

// True when the list's chain has been made by VASK_CREATE_OBJ.
inline bool chain_ready(const vask_objlist *list) { return list->objects.next != nullptr; }

// Releases one object, its strings and its index (it must be unlinked).
void free_object(vask_object *obj);

}  // namespace vask::detail

#endif
