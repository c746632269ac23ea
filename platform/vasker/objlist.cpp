// Object lists in memory: allocation, objects in the order added, parameters
// in the order first set, each found through an index of names, release.
// Failures leave a list as it was.
#include "vask_internal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ezxml/siphash.h"

// Open addressing over the names of a list's objects or an object's
// parameters. A slot holds 0 (empty) or a value that names one entry: an
// object's address, or a parameter's position plus one.
struct vask_index {
    // Halving the fill keeps at least one slot empty, and that is what ends a probe for an absent
    // name. The power of two lets a mask replace a division.
    size_t capacity;  // a power of two, at least twice the entries held
    // Declared with one slot but allocated with capacity of them, so index_reserve adds capacity -
    // 1 to the struct's size.
    uintptr_t slots[1];
};

namespace vask::detail {

#ifdef VASK_FAULT_INJECTION
bool (*alloc_hook)() = nullptr;
static bool hooked_failure() { return alloc_hook != nullptr && alloc_hook(); }
#else
static constexpr bool hooked_failure() { return false; }
#endif

// A zero size asks for one byte, so nullptr from here means failure and nothing else.
void *allocate(size_t size) { return hooked_failure() ? nullptr : std::malloc(size == 0 ? 1 : size); }

void *allocate_zeroed(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return hooked_failure() ? nullptr : std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

// On failure the old block is untouched and still the caller's, so the result must be checked
// before it overwrites the only pointer.
void *reallocate(void *block, size_t size) {
    return hooked_failure() ? nullptr : std::realloc(block, size == 0 ? 1 : size);
}

void release(void *block) { std::free(block); }

char *copy_string(const char *s) {
    size_t n = std::strlen(s) + 1;
    auto *copy = static_cast<char *>(allocate(n));
    if (copy != nullptr) std::memcpy(copy, s, n);
    return copy;
}

// Keyed once per process, so that names cannot be chosen to collide.
uint64_t hash_name(const char *s) {
    return ezxml::keyed::hash(ezxml::keyed::process_key(), s, std::strlen(s));
}

#ifdef VASK_FAULT_INJECTION
bool fault_now(fault_counter &counter) {
    const char *value = std::getenv(counter.variable);
    if (value == nullptr) {
        counter.active = false;  // a later setting counts afresh
        return false;
    }
    if (!counter.active || std::strncmp(counter.seen, value, sizeof counter.seen) != 0) {
        std::strncpy(counter.seen, value, sizeof counter.seen - 1);
        counter.seen[sizeof counter.seen - 1] = '\0';
        counter.active = true;
        counter.calls = 0;
    }
    char *end = nullptr;
    long n = std::strtol(value, &end, 10);
    // A value that is not a whole positive decimal number injects no failure, and the call is not
    // counted.
    if (end == value || *end != '\0' || n <= 0) return false;
    // With the variable at "3", calls one and two pass, the third fails and the fourth passes
    // again.
    return ++counter.calls == n;
}
#endif

// Does not unlink obj from its chain or clear its slot in the list's index, so it suits an object
// never linked or a list being torn down whole.
void free_object(vask_object *obj) {
    for (size_t i = 0; i < obj->param_count; ++i) {
        release(obj->params[i].name);
        release(obj->params[i].value);
    }
    release(obj->params);
    release(obj->param_index);
    release(obj->name);
    release(obj);
}

}  // namespace vask::detail

using namespace vask::detail;

namespace {

#ifdef VASK_FAULT_INJECTION
fault_counter calloc_fault = {"VASK_FAIL_CALLOC", {}, false, 0};
#endif
const char *last_site_file = nullptr;
int last_site_line = 0;

// Below this many entries a walk is as quick as the index; none is kept.
constexpr size_t indexed_from = 8;

// The name a slot value stands for, in one kind of index.
struct object_names {
    static const char *of(uintptr_t value) { return reinterpret_cast<vask_object *>(value)->name; }
};
struct param_names {
    const vask_param *params;
    // Slots hold positions, not addresses, so the index stays valid when the params array moves.
    // Value 1 means params[0], which leaves 0 free to mean empty.
    const char *of(uintptr_t value) const { return params[value - 1].name; }
};

// The slot that holds name, or the empty slot where it would go.
template <class Names>
uintptr_t *index_slot(vask_index *index, const char *name, const Names &names) {
    size_t mask = index->capacity - 1;
    size_t i = static_cast<size_t>(hash_name(name)) & mask;
    while (index->slots[i] != 0 && std::strcmp(names.of(index->slots[i]), name) != 0) i = (i + 1) & mask;
    return &index->slots[i];
}

// Makes room for entries names in *index (built from the values the walk
// gives when the index is first needed or grows). False when memory runs
// out; *index is then as it was.
template <class Names, class Values>
bool index_reserve(vask_index **index, size_t entries, const Names &names, Values each_value) {
    // Counts the entry about to be added. Eight entries build 16 slots, the ninth needs 18 and
    // doubles that to 32, and the seventeenth moves to 64.
    if (entries < indexed_from) return true;
    size_t capacity = *index == nullptr ? 16 : (*index)->capacity;
    while (capacity < entries * 2) capacity *= 2;
    if (*index != nullptr && capacity == (*index)->capacity) return true;
    auto *grown = static_cast<vask_index *>(
        allocate_zeroed(1, sizeof(vask_index) + (capacity - 1) * sizeof(uintptr_t)));
    if (grown == nullptr) return false;
    grown->capacity = capacity;
    // The mask changed with the capacity, so each present name is placed anew. The entry being
    // added is not among them; the caller stores it afterwards.
    each_value([&](uintptr_t value) { *index_slot(grown, names.of(value), names) = value; });
    release(*index);
    *index = grown;
    return true;
}

// The pointer leads into the params array and goes stale when vask_editNode grows it.
vask_param *find_param(const vask_object *obj, const char *param) {
    if (obj->param_index != nullptr) {
        uintptr_t value = *index_slot(obj->param_index, param, param_names{obj->params});
        return value == 0 ? nullptr : &obj->params[value - 1];
    }
    for (size_t i = 0; i < obj->param_count; ++i)
        if (std::strcmp(obj->params[i].name, param) == 0) return &obj->params[i];
    return nullptr;
}

template <class Visit>
void each_object(vask_objlist *list, Visit visit) {
    for (vask_object *obj = VASK_FIRST_OBJ(list); obj != nullptr; obj = VASK_NEXT_OBJ(list, obj))
        visit(reinterpret_cast<uintptr_t>(obj));
}

}  // namespace

extern "C" {

void *vask_calloc(size_t count, size_t size, const char *file, int line) {
    // Recorded before the attempt, so after a failure vask_lastAllocSite names the call that
    // failed.
    last_site_file = file;
    last_site_line = line;
#ifdef VASK_FAULT_INJECTION
    if (fault_now(calloc_fault)) {
        errno = ENOMEM;
        return nullptr;
    }
#endif
    void *block = allocate_zeroed(count, size);
    if (block == nullptr) errno = ENOMEM;
    return block;
}

void vask_lastAllocSite(const char **file, int *line) {
    if (file != nullptr) *file = last_site_file;
    if (line != nullptr) *line = last_site_line;
}

vask_object *vask_findObj(vask_objlist *list, const char *name) {
    if (list == nullptr || name == nullptr || !chain_ready(list)) return nullptr;
    // An absent name yields an empty slot, whose 0 becomes the null result.
    if (list->object_index != nullptr)
        return reinterpret_cast<vask_object *>(*index_slot(list->object_index, name, object_names{}));
    for (vask_object *obj = VASK_FIRST_OBJ(list); obj != nullptr; obj = VASK_NEXT_OBJ(list, obj))
        if (std::strcmp(obj->name, name) == 0) return obj;
    return nullptr;
}

// The string returned still belongs to the object: setting the parameter again or deleting the
// list frees it.
const char *vask_getParam(const vask_object *obj, const char *param) {
    if (obj == nullptr || param == nullptr) return nullptr;
    const vask_param *p = find_param(obj, param);
    return p == nullptr ? nullptr : p->value;
}

int vask_addObjList(vask_objlist *list, const char *name, int, int, int, int) {
    if (list == nullptr || name == nullptr || !chain_ready(list)) {
        errno = EINVAL;
        return -1;
    }
    // Adding a name twice succeeds and changes nothing, so a caller to whom a duplicate is an
    // error, as in parse_file, must look first.
    if (vask_findObj(list, name) != nullptr) return 0;
    auto *obj = static_cast<vask_object *>(allocate_zeroed(1, sizeof(vask_object)));
    char *copy = obj == nullptr ? nullptr : copy_string(name);
    // Everything that can fail happens before the object is linked, so a failure only has to free
    // the two new blocks.
    if (copy == nullptr ||
        !index_reserve(&list->object_index, list->object_count + 1, object_names{},
                       [&](auto put) { each_object(list, put); })) {
        release(copy);
        release(obj);
        errno = ENOMEM;
        return -1;
    }
    obj->name = copy;
    // The list head closes the ring, so in an empty list its prev is the head itself and the same
    // four assignments serve. The old tail must be given its new next before the head's prev moves
    // on.
    obj->link.prev = list->objects.prev;
    obj->link.next = &list->objects;
    list->objects.prev->next = &obj->link;
    list->objects.prev = &obj->link;
    ++list->object_count;
    if (list->object_index != nullptr)
        *index_slot(list->object_index, copy, object_names{}) = reinterpret_cast<uintptr_t>(obj);
    return 0;
}

int vask_editNode(vask_objlist *list, const char *name, const char *param, const char *value, int,
                  int) {
    if (list == nullptr || name == nullptr || param == nullptr || value == nullptr ||
        !chain_ready(list)) {
        errno = EINVAL;
        return -1;
    }
    vask_object *obj = vask_findObj(list, name);
    if (obj == nullptr) {
        errno = ENOENT;
        return -1;
    }
    // Copied before the old value is released, because value may be the very string vask_getParam
    // returned for this parameter.
    char *new_value = copy_string(value);
    if (new_value == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (vask_param *p = find_param(obj, param)) {
        release(p->value);
        p->value = new_value;
        return 0;
    }
    char *new_name = copy_string(param);
    bool room = new_name != nullptr;
    if (room && obj->param_count == obj->param_capacity) {
        size_t capacity = obj->param_capacity == 0 ? 8 : obj->param_capacity * 2;
        auto *grown = static_cast<vask_param *>(reallocate(obj->params, capacity * sizeof(vask_param)));
        if (grown != nullptr) {
            // Stored at once, since the old block is gone after a successful reallocation. If a
            // later step fails, the object merely keeps spare capacity.
            obj->params = grown;
            obj->param_capacity = capacity;
        }
        room = grown != nullptr;
    }
    // The names view is built from obj->params only here, after the array may have moved.
    room = room && index_reserve(&obj->param_index, obj->param_count + 1, param_names{obj->params},
                                 [&](auto put) {
                                     for (size_t i = 0; i < obj->param_count; ++i) put(i + 1);
                                 });
    if (!room) {
        release(new_name);
        release(new_value);
        errno = ENOMEM;
        return -1;
    }
    obj->params[obj->param_count++] = vask_param{new_name, new_value};
    // param_count has already been raised, so it equals the new position plus one: the eighth
    // parameter sits at params[7] and is stored as 8.
    if (obj->param_index != nullptr)
        *index_slot(obj->param_index, new_name, param_names{obj->params}) = obj->param_count;
    return 0;
}

// Frees the whole list, the vask_objlist block included, so list must come from the heap and not
// be used afterwards.
int vask_delObj(vask_objlist *list, int, int) {
    if (list == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (chain_ready(list)) {
        vask_link *link = list->objects.next;
        while (link != &list->objects) {
            // Read before the object is freed, as the link lies inside it. The cast below relies
            // on link being at the very start of vask_object.
            vask_link *next = link->next;
            free_object(reinterpret_cast<vask_object *>(link));
            link = next;
        }
    }
    release(list->object_index);
    release(list);
    return 0;
}

}  // extern "C"
