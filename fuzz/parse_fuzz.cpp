// libFuzzer target: any bytes parsed, walked, queried, edited, serialised and
// parsed again. Every input ends in a tree or null, never in a crash, leak or
// hang; every tree keeps its linking invariants through every edit, and what
// the serialiser writes for a tree that parsed cleanly parses cleanly again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"

namespace {

char *heap_copy(const char *s) {
    size_t n = std::strlen(s) + 1;
    char *p = static_cast<char *>(std::malloc(n));
    std::memcpy(p, s, n);
    return p;
}

// The elements of the tree in document order, without recursion.
std::vector<ezxml_node *> elements(ezxml_node *root) {
    std::vector<ezxml_node *> all;
    for (ezxml_node *n = root; n != nullptr;) {
        all.push_back(n);
        if (n->first_child != nullptr) {
            n = n->first_child;
            continue;
        }
        while (n != nullptr && n != root && n->next_in_order == nullptr) n = n->parent;
        if (n == nullptr || n == root) break;
        n = n->next_in_order;
    }
    return all;
}

void query(ezxml_node *root, const std::vector<ezxml_node *> &all) {
    for (ezxml_node *n : all) {
        if (n->parent != nullptr) {
            // Found again through its name group, and by index along it.
            ezxml_node *same = ezxml_child(n->parent, n->name);
            int index = 0;
            while (same != nullptr && same != n) same = same->next_same_name, ++index;
            FUZZ_REQUIRE(same == n, "element not in its name group");
            FUZZ_REQUIRE(ezxml_idx(ezxml_child(n->parent, n->name), index) == n, "ezxml_idx misses the element");
        }
        for (size_t i = 0; n->attributes[i] != nullptr; i += 2) {
            // The first attribute of a name is what the query gives.
            size_t first = 0;
            while (std::strcmp(n->attributes[first], n->attributes[i]) != 0) first += 2;
            FUZZ_REQUIRE(ezxml_attr(n, n->attributes[i]) == n->attributes[first + 1], "ezxml_attr differs from the list");
        }
        (void)ezxml_attr(n, "Instance");
    }
    if (root->first_child != nullptr)
        FUZZ_REQUIRE(ezxml_get_path(root, root->first_child->name, 0, nullptr) == root->first_child,
                     "path to the first child");
    const char **bodies = ezxml_instructions(root, "xml-stylesheet");
    FUZZ_REQUIRE(bodies != nullptr, "instructions never NULL");
}

// Edits chosen by the input's bytes; the invariants are checked after each.
void edit(ezxml_node *root, std::vector<ezxml_node *> all, const uint8_t *data, size_t size) {
    for (size_t step = 0; step < 8 && step < size && !all.empty(); ++step) {
        ezxml_node *n = all[data[size - 1 - step] % all.size()];
        switch (data[step] % 7) {
        case 0:
            ezxml_set_attribute(n, "fz", "v&<\"");
            FUZZ_REQUIRE(std::strcmp(ezxml_attr(n, "fz"), "v&<\"") == 0, "added attribute");
            break;
        case 1:
            ezxml_set_flag(n, EZXML_TAKE_STRINGS);
            ezxml_set_attribute(n, heap_copy(n->attributes[0] ? n->attributes[0] : "t"), heap_copy("taken"));
            FUZZ_REQUIRE((n->flags & EZXML_TAKE_STRINGS) == 0, "flag cleared");
            break;
        case 2:
            if (n->attributes[0] != nullptr) {
                std::string name = n->attributes[0];
                ezxml_set_attribute(n, name.c_str(), nullptr);
            }
            break;
        case 3:
            ezxml_set_text(n, "new text ]]> &");
            break;
        case 4:
            if (ezxml_node *c = ezxml_add_child(n, data[step] & 8 || n->name == nullptr ? "added" : n->name, std::strlen(n->text) / 2))
                all.push_back(c);
            break;
        case 5:
            if (n != root) {
                ezxml_node *gone = ezxml_detach(n);
                // Its subtree goes with it: keep only elements still under root.
                std::vector<ezxml_node *> kept;
                for (ezxml_node *e : all) {
                    ezxml_node *up = e;
                    while (up != nullptr && up != gone) up = up->parent;
                    if (up == nullptr) kept.push_back(e);
                }
                all.swap(kept);
                FUZZ_REQUIRE(gone->next_in_order == nullptr, "a detached element keeps a sibling");
                ezxml_free(gone);
            }
            break;
        case 6:
            // Moved to the front of the root's children.
            if (n != root) ezxml_insert(ezxml_detach(n), root, 0);
            break;
        }
        require_consistent(root, false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_parse p(data, size);
    if (p.root == nullptr) return 0;
    require_consistent(p.root);
    const bool clean = ezxml_error(p.root)[0] == '\0';
    std::vector<ezxml_node *> all = elements(p.root);
    query(p.root, all);
    std::string before = serialized(p.root);
    if (clean && p.root->name != nullptr) {
        fuzz_parse again(before.data(), before.size());
        FUZZ_REQUIRE(again.root != nullptr, "serialised text gives no document");
        require_consistent(again.root);
        FUZZ_REQUIRE(ezxml_error(again.root)[0] == '\0', "serialised text of a clean parse has an error");
    }
    edit(p.root, all, data, size);
    std::string after = serialized(p.root);
    if (clean && p.root->name != nullptr) {
        fuzz_parse again(after.data(), after.size());
        FUZZ_REQUIRE(again.root != nullptr, "serialised text of an edited tree gives no document");
        require_consistent(again.root);
        FUZZ_REQUIRE(ezxml_error(again.root)[0] == '\0', "serialised text of an edited tree has an error");
    }
    return 0;
}
