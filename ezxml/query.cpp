// Read-only look-ups: child by name, same-name index, attribute with declared
// default, (name, index) paths and instruction lists. Nothing is allocated;
// results are borrowed pointers into the tree or its document's tables.
#include "records.h"
#include "tables.h"

#include <cstring>

using namespace ezxml::detail;

extern "C" {

EZXML_API ezxml_node *ezxml_child(const ezxml_node *node, const char *name) {
    if (node == nullptr) return nullptr;
    ezxml_node *head = node->first_child;
    while (head != nullptr && std::strcmp(head->name, name) != 0) head = head->next_group;
    return head;
}

EZXML_API ezxml_node *ezxml_idx(const ezxml_node *node, int index) {
    if (index < 0) return nullptr;  // never counts down to 0: off the chain's end
    for (; node != nullptr && index > 0; --index) node = node->next_same_name;
    return const_cast<ezxml_node *>(node);
}

EZXML_API const char *ezxml_attr(const ezxml_node *node, const char *name) {
    if (node == nullptr || node->attributes == nullptr) return nullptr;
    if (long k = attributes_find(node->attributes, name); k >= 0)
        return attribute_value(node->attributes, static_cast<size_t>(k));
    // A root whose start tag was never read has no name to match defaults by.
    if (node->name == nullptr) return nullptr;
    ezxml_document *doc = document_of(node);
    char **list = tables_defaults_for(doc, node->name);
    size_t j = tables_default_slot(doc, list, name);
    return j == 0 ? nullptr : default_value(list, j);
}

EZXML_API ezxml_node *ezxml_vget(const ezxml_node *start, va_list ap) {
    ezxml_node *node = const_cast<ezxml_node *>(start);
    for (;;) {
        const char *name = va_arg(ap, const char *);
        if (name == nullptr || name[0] == '\0') return node;
        int index = va_arg(ap, int);
        node = ezxml_child(node, name);
        if (index < 0) return node;
        node = ezxml_idx(node, index);
    }
}

EZXML_API ezxml_node *ezxml_get_path(const ezxml_node *node, ...) {
    va_list ap;
    va_start(ap, node);
    ezxml_node *found = ezxml_vget(node, ap);
    va_end(ap);
    return found;
}

EZXML_API const char **ezxml_instructions(const ezxml_node *node, const char *target) {
    auto **none = const_cast<const char **>(nil_list());
    if (node == nullptr) return none;
    char **list = tables_instructions_for(document_of(node), target);
    return list == nullptr ? none : const_cast<const char **>(instruction_bodies(list));
}

EZXML_API ezxml_node *ezxml_open_element(const ezxml_node *node) {
    if (node == nullptr) return nullptr;
    return document_of(node)->current;
}

}  // extern "C"
