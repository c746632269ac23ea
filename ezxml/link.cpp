// Child chains and name groups: insertion in offset order on all three
// chains, detaching with the chain of heads kept whole, and flag setting.
#include "internal.h"

#include <cstring>

using namespace ezxml::detail;

namespace {

bool same_name(const ezxml_node *a, const ezxml_node *b) {
    return std::strcmp(a->name, b->name) == 0;
}

// Places head h into the chain of heads that starts at first: after every head
// whose offset is not larger than h's. Returns the chain's new start.
ezxml_node *place_head(ezxml_node *first, ezxml_node *h) {
    if (first == nullptr || h->offset < first->offset) {
        h->next_group = first;
        return h;
    }
    ezxml_node *at = first;
    while (at->next_group != nullptr && at->next_group->offset <= h->offset) at = at->next_group;
    h->next_group = at->next_group;
    at->next_group = h;
    return first;
}

// Takes head h out of the chain of heads starting at first; returns the start.
ezxml_node *unlink_head(ezxml_node *first, ezxml_node *h) {
    if (first == h) return h->next_group;
    for (ezxml_node *at = first; at != nullptr; at = at->next_group) {
        if (at->next_group == h) {
            at->next_group = h->next_group;
            break;
        }
    }
    return first;
}

}  // namespace

extern "C" {

EZXML_API ezxml_node *ezxml_insert(ezxml_node *node, ezxml_node *parent, size_t offset) {
    node->next_same_name = node->next_group = node->next_in_order = nullptr;
    node->offset = offset;
    node->parent = parent;
    ezxml_node *first = parent->first_child;
    if (first == nullptr) {
        parent->first_child = node;
        return node;
    }

    if (offset < first->offset) {
        node->next_in_order = first;
        parent->first_child = node;
    } else {
        ezxml_node *at = first;
        while (at->next_in_order != nullptr && at->next_in_order->offset <= offset) at = at->next_in_order;
        node->next_in_order = at->next_in_order;
        at->next_in_order = node;
    }

    ezxml_node *before = nullptr, *group = first;
    while (group != nullptr && !same_name(group, node)) {
        before = group;
        group = group->next_group;
    }

    if (group != nullptr && group->offset <= offset) {
        ezxml_node *at = group;
        while (at->next_same_name != nullptr && at->next_same_name->offset <= offset) at = at->next_same_name;
        node->next_same_name = at->next_same_name;
        at->next_same_name = node;
        return node;
    }

    // The element heads its group; a former head leaves the chain of heads.
    node->next_same_name = group;
    ezxml_node *heads = first;
    if (group != nullptr) {
        if (before != nullptr)
            before->next_group = group->next_group;
        else
            heads = group->next_group;
    }
    ezxml_node *start = place_head(heads, node);
    (void)start;  // when node went first, it is also parent->first_child
    return node;
}

EZXML_API ezxml_node *ezxml_add_child(ezxml_node *parent, const char *name, size_t offset) {
    if (parent == nullptr) return nullptr;
    auto *node = static_cast<ezxml_node *>(alloc_zeroed(sizeof(ezxml_node)));
    if (node == nullptr) return nullptr;
    node->name = const_cast<char *>(name);
    node->attributes = EZXML_NIL;
    node->text = const_cast<char *>("");
    return ezxml_insert(node, parent, offset);
}

EZXML_API ezxml_node *ezxml_detach(ezxml_node *node) {
    if (node == nullptr) return nullptr;
    ezxml_node *parent = node->parent;
    if (parent != nullptr) {
        // Find the element in its parent's in-order chain first: one that is
        // not linked there must leave every chain as it is.
        ezxml_node *before = nullptr, *at = parent->first_child;
        while (at != nullptr && at != node) {
            before = at;
            at = at->next_in_order;
        }
        if (at == nullptr) return node;

        ezxml_node *successor = node->next_same_name;
        if (before == nullptr) {
            // The first child heads the first group and the chain of heads.
            // Rebuild that chain from the other heads, put the group's next
            // member in by the insertion rule, and make sure the new first
            // child (the earliest remaining element, so a head) leads it.
            ezxml_node *heads = node->next_group;
            if (successor != nullptr) heads = place_head(heads, successor);
            ezxml_node *first = node->next_in_order;
            if (first != nullptr && heads != first) {
                heads = unlink_head(heads, first);
                first->next_group = heads;
                heads = first;
            }
            parent->first_child = first;
        } else {
            before->next_in_order = node->next_in_order;
            ezxml_node *head_before = nullptr, *head = parent->first_child;
            while (head != nullptr && !same_name(head, node)) {
                head_before = head;
                head = head->next_group;
            }
            if (successor != nullptr) successor->next_group = node->next_group;
            if (head == node) {
                // A later group's head: its next member takes its place.
                ezxml_node *replacement = successor != nullptr ? successor : node->next_group;
                if (head_before != nullptr) head_before->next_group = replacement;
            } else if (head != nullptr) {
                ezxml_node *member = head;
                while (member->next_same_name != nullptr && member->next_same_name != node)
                    member = member->next_same_name;
                if (member->next_same_name == node) member->next_same_name = successor;
            }
        }
    }
    node->next_same_name = node->next_group = node->next_in_order = nullptr;
    return node;
}

EZXML_API ezxml_node *ezxml_set_flag(ezxml_node *node, uint16_t flags) {
    if (node == nullptr) return nullptr;
    node->flags = static_cast<uint16_t>(node->flags | flags);
    return node;
}

}  // extern "C"
