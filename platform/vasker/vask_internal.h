// What the object-list modules share: string copies, the fault-injection
// counters of the environment test hooks, and list look-ups.
#ifndef VASK_INTERNAL_H
#define VASK_INTERNAL_H

#include "vask_objlist.h"

namespace vask::detail {

// A heap copy of s (malloc), or nullptr.
char *copy_string(const char *s);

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

// True when the list's chain has been made by VASK_CREATE_OBJ.
inline bool chain_ready(const vask_objlist *list) { return list->objects.next != nullptr; }

// Releases one object and its strings (it must be unlinked already).
void free_object(vask_object *obj);

}  // namespace vask::detail

#endif
