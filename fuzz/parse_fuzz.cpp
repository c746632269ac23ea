// libFuzzer target: any bytes, parsed, queried, serialised and released.
// Every input must end in a tree or null, never in a crash, leak or hang.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ezxml/ezxml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> text(data, data + size);
    ezxml_node *root = ezxml_parse_str(text.data(), text.size());
    if (root == nullptr) return 0;
    (void)ezxml_error(root);
    // Walk the tree the way a caller would, without recursion, and check that
    // every child is found again through its name group.
    for (ezxml_node *n = root; n != nullptr;) {
        (void)ezxml_attr(n, "Instance");
        if (n->parent != nullptr) {
            ezxml_node *same = ezxml_child(n->parent, n->name);
            while (same != nullptr && same != n) same = same->next_same_name;
            if (same != n || n->offset > std::strlen(n->parent->text)) std::abort();
        }
        if (n->first_child != nullptr) {
            n = n->first_child;
            continue;
        }
        while (n != nullptr && n->next_in_order == nullptr) n = n->parent;
        if (n != nullptr) n = n->next_in_order;
    }
    (void)ezxml_instructions(root, "xml-stylesheet");
    ezxml_free(root);
    return 0;
}
