// Object lists in memory: allocation, objects in the order added, parameters
// in the order first set, release. Failures leave a list as it was.
#include "vask_internal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vask::detail {

char *copy_string(const char *s) {
    size_t n = std::strlen(s) + 1;
    auto *copy = static_cast<char *>(std::malloc(n));
    if (copy != nullptr) std::memcpy(copy, s, n);
    return copy;
}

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
    if (end == value || *end != '\0' || n <= 0) return false;
    return ++counter.calls == n;
}

void free_object(vask_object *obj) {
    for (size_t i = 0; i < obj->param_count; ++i) {
        std::free(obj->params[i].name);
        std::free(obj->params[i].value);
    }
    std::free(obj->params);
    std::free(obj->name);
    std::free(obj);
}

}  // namespace vask::detail

using namespace vask::detail;

namespace {

fault_counter calloc_fault = {"VASK_FAIL_CALLOC", {}, false, 0};
const char *last_site_file = nullptr;
int last_site_line = 0;

vask_param *find_param(const vask_object *obj, const char *param) {
    for (size_t i = 0; i < obj->param_count; ++i)
        if (std::strcmp(obj->params[i].name, param) == 0) return &obj->params[i];
    return nullptr;
}

}  // namespace

extern "C" {

void *vask_calloc(size_t count, size_t size, const char *file, int line) {
    last_site_file = file;
    last_site_line = line;
    if (fault_now(calloc_fault) || (size != 0 && count > SIZE_MAX / size)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
    if (block == nullptr) errno = ENOMEM;
    return block;
}

void vask_lastAllocSite(const char **file, int *line) {
    if (file != nullptr) *file = last_site_file;
    if (line != nullptr) *line = last_site_line;
}

vask_object *vask_findObj(vask_objlist *list, const char *name) {
    if (list == nullptr || name == nullptr || !chain_ready(list)) return nullptr;
    for (vask_object *obj = VASK_FIRST_OBJ(list); obj != nullptr; obj = VASK_NEXT_OBJ(list, obj))
        if (std::strcmp(obj->name, name) == 0) return obj;
    return nullptr;
}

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
    if (vask_findObj(list, name) != nullptr) return 0;
    auto *obj = static_cast<vask_object *>(std::calloc(1, sizeof(vask_object)));
    char *copy = obj == nullptr ? nullptr : copy_string(name);
    if (copy == nullptr) {
        std::free(obj);
        errno = ENOMEM;
        return -1;
    }
    obj->name = copy;
    obj->link.prev = list->objects.prev;
    obj->link.next = &list->objects;
    list->objects.prev->next = &obj->link;
    list->objects.prev = &obj->link;
    ++list->object_count;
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
    char *new_value = copy_string(value);
    if (new_value == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (vask_param *p = find_param(obj, param)) {
        std::free(p->value);
        p->value = new_value;
        return 0;
    }
    char *new_name = copy_string(param);
    if (new_name == nullptr) {
        std::free(new_value);
        errno = ENOMEM;
        return -1;
    }
    if (obj->param_count == obj->param_capacity) {
        size_t capacity = obj->param_capacity == 0 ? 8 : obj->param_capacity * 2;
        auto *grown = static_cast<vask_param *>(std::realloc(obj->params, capacity * sizeof(vask_param)));
        if (grown == nullptr) {
            std::free(new_name);
            std::free(new_value);
            errno = ENOMEM;
            return -1;
        }
        obj->params = grown;
        obj->param_capacity = capacity;
    }
    obj->params[obj->param_count++] = vask_param{new_name, new_value};
    return 0;
}

int vask_delObj(vask_objlist *list, int, int) {
    if (list == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (chain_ready(list)) {
        vask_link *link = list->objects.next;
        while (link != &list->objects) {
            vask_link *next = link->next;
            free_object(reinterpret_cast<vask_object *>(link));
            link = next;
        }
    }
    std::free(list);
    return 0;
}

}  // extern "C"
