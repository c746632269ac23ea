// Child chains and name groups: insertion in offset order on all three
// chains, appends in constant time through a child index, detaching with the
// chain of heads kept whole, and flag setting.
#include "common.h"
#include "records.h"
#include "tables.h"

#include <cerrno>
#include <cstring>

using namespace ezxml::detail;

namespace {

bool same_name(const ezxml_node *a, const ezxml_node *b) { return names_equal(a->name, b->name); }

inline bool same_name(const char *a, const char *b) { return names_equal(a, b); }


// The entry of the group named name: its slot in the table, or, when there
// is none, the free slot where it goes (null in the plain array when full).
ezxml_node **group_slot(child_index &x, const char *name) {
    if (x.tails == nullptr) {
        for (uint32_t g = 0; g < x.groups; ++g)
            if (same_name(x.few[g]->name, name)) return &x.few[g];
        if (x.groups == few_groups) return nullptr;
        x.few[x.groups] = nullptr;  // the array beyond the groups holds nothing meaningful
        return &x.few[x.groups];
    }
    for (uint32_t i = name_hash(name, std::strlen(name)) & x.mask;; i = (i + 1) & x.mask)
        if (x.tails[i] == nullptr || same_name(x.tails[i]->name, name)) return &x.tails[i];
}

// Whether one more group fits without growing.
bool has_room(const child_index &x) {
    if (x.tails == nullptr) return x.groups < few_groups;
    return (size_t{x.groups} + 1) * 2 <= size_t{x.mask} + 1;
}

// Room for one more group: the table kept at most half full. False when
// memory runs out; the index is as it was.
bool reserve_group(child_index &x) {
    uint32_t needed = x.groups + 1;
    if (x.tails == nullptr && needed <= few_groups) return true;
    size_t size = x.tails == nullptr ? 0 : size_t{x.mask} + 1;
    if (size_t{needed} * 2 <= size) return true;
    size_t new_size = size == 0 ? 16 : size * 2;
    auto **table = static_cast<ezxml_node **>(alloc_zeroed(new_size * sizeof(ezxml_node *)));
    if (table == nullptr) return false;
    if (x.last_slot != nullptr) *x.last_slot = x.last_child;
    ezxml_node **old = x.tails != nullptr ? x.tails : x.few;
    size_t old_count = x.tails != nullptr ? size : x.groups;
    ezxml_node **old_table = x.tails;
    x.tails = table;
    x.mask = static_cast<uint32_t>(new_size - 1);
    for (size_t i = 0; i < old_count; ++i)
        if (old[i] != nullptr) *group_slot(x, old[i]->name) = old[i];
    release(old_table);
    x.last_slot = x.last_child != nullptr ? group_slot(x, x.last_child->name) : nullptr;
    return true;
}

// Builds the index of parent's children from their chains. False when memory
// runs out.
bool index_children(child_index &x, ezxml_node *parent) {
    child_index_reset(x);
    for (ezxml_node *head = parent->first_child; head != nullptr; head = head->next_group) {
        if (!reserve_group(x)) {
            child_index_clear(x);
            return false;
        }
        ezxml_node *tail = head;
        while (tail->next_same_name != nullptr) tail = tail->next_same_name;
        *group_slot(x, head->name) = tail;
        ++x.groups;
        x.last_head = head;
    }
    ezxml_node *last = parent->first_child;
    while (last != nullptr && last->next_in_order != nullptr) last = last->next_in_order;
    x.last_child = last;
    x.last_slot = last != nullptr ? group_slot(x, last->name) : nullptr;
    return true;
}

// Children walked past before ezxml_insert indexes a parent for appending.
constexpr size_t index_after_steps = 32;

// Attaches an index of parent's children; without memory for it, none.
void attach_index(ezxml_node *parent) {
    auto *x = static_cast<child_index *>(alloc(sizeof(child_index)));
    if (x == nullptr) return;
    if (!index_children(*x, parent)) {
        release(x);
        return;
    }
    // An attached index is freed with its record, one by one.
    document_walk_node(parent);
    uintptr_t &word = record_word(parent);
    x->owner = word & ~record_detached;
    word = reinterpret_cast<uintptr_t>(x) | (word & record_detached) | record_indexed;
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

// Puts node, already in the in-order chain, into its name group and the
// chain of heads; first is the first child before node was linked.
ezxml_node *link_into_groups(ezxml_node *node, ezxml_node *parent, ezxml_node *first, size_t offset) {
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
    (void)parent;
    return node;
}

}  // namespace

namespace ezxml::detail {

#if !EZXML_FAST_PATHS
namespace {  // only the builder's fast paths call it from outside
#endif
bool child_index_append_other(child_index &x, ezxml_node *node) {
    ezxml_node *last = x.last_child;
    ezxml_node **slot = group_slot(x, node->name);
    if ((slot == nullptr || *slot == nullptr) && !has_room(x)) {
        if (!reserve_group(x)) return false;
        slot = group_slot(x, node->name);
    }
    *x.last_slot = last;
    if (*slot != nullptr) {
        (*slot)->next_same_name = node;
    } else {
        // Groups open in document order, so the newest head goes last.
        x.last_head->next_group = node;
        x.last_head = node;
        ++x.groups;
    }
    *slot = node;
    x.last_slot = slot;
    last->next_in_order = node;
    x.last_child = node;
    return true;
}
#if !EZXML_FAST_PATHS
}  // namespace
#endif

bool child_index_append_new(child_index &x, ezxml_node *parent, ezxml_node *node) {
    ezxml_node *last = x.last_child;
    if (last == nullptr) {
        // An empty index holds no table: the first group goes in the array.
        parent->first_child = node;
        x.few[0] = node;
        x.last_slot = &x.few[0];
        x.groups = 1;
        x.last_head = node;
        x.last_child = node;
        return true;
    }
    if (!same_name(last->name, node->name)) return child_index_append_other(x, node);
    last->next_same_name = node;
    last->next_in_order = node;
    x.last_child = node;
    return true;
}

void child_index_drop(ezxml_node *node) {
    uintptr_t &word = record_word(node);
    if (!(word & record_indexed)) return;
    auto *x = reinterpret_cast<child_index *>(word & ~record_bits);
    word = x->owner | (word & record_detached);
    release(x->tails);
    release(x);
}

}  // namespace ezxml::detail

namespace {

// Whether target is e or one of its ancestors: the walk up ends at a root or
// at a detached element, whose kept parent no longer holds it.
[[gnu::noinline]] bool among_ancestors(ezxml_node *e, const ezxml_node *target) {
    return walk_up(e, [target](ezxml_node *at) {
               return at == target || (record_word(at) & record_detached) != 0;
           }) == target;
}

// Links node (not linked anywhere) under parent at offset by the insertion
// rule.
ezxml_node *link_child(ezxml_node *node, ezxml_node *parent, size_t offset) {
    node->next_same_name = node->next_group = node->next_in_order = nullptr;
    node->offset = offset;
    node->parent = parent;
    record_word(node) &= ~record_detached;
    // An element goes after every sibling whose offset is not larger: with an
    // offset no smaller than the last child's, that is the end of each chain.
    if (child_index *x = record_index(parent)) {
        if (offset >= x->last_child->offset && child_index_append(*x, parent, node)) return node;
        child_index_drop(parent);
    }
    ezxml_node *first = parent->first_child;
    if (first == nullptr) {
        parent->first_child = node;
        return node;
    }

    size_t steps = 0;
    if (offset < first->offset) {
        node->next_in_order = first;
        parent->first_child = node;
    } else {
        ezxml_node *at = first;
        while (at->next_in_order != nullptr && at->next_in_order->offset <= offset) {
            at = at->next_in_order;
            ++steps;
        }
        node->next_in_order = at->next_in_order;
        at->next_in_order = node;
    }
    // A caller building a wide element in document order walks ever longer
    // chains; once they are long, appends go through an index instead.
    if (steps >= index_after_steps && node->next_in_order == nullptr) {
        link_into_groups(node, parent, first, offset);
        attach_index(parent);
        return node;
    }
    return link_into_groups(node, parent, first, offset);
}

#if EZXML_TREE_TOOLS
// Puts node, already in parent's in-order chain, into its name group and the
// chain of heads (heads: that chain's start, without node): after the last
// element of its name before it in order, or as its group's new head, placed
// after the last head before it in order. Returns the chain's new start,
// which is parent->first_child again.
ezxml_node *link_groups_in_place(ezxml_node *parent, ezxml_node *node, ezxml_node *heads) {
    ezxml_node *same_before = nullptr, *head_before = nullptr, *next_head = heads;
    // Heads stand in the order of their groups' first elements: walking both
    // chains together finds the last head before node.
    for (ezxml_node *at = parent->first_child; at != node; at = at->next_in_order) {
        if (at == next_head) {
            head_before = at;
            next_head = at->next_group;
        }
        if (same_name(at, node)) same_before = at;
    }
    node->next_group = nullptr;
    if (same_before != nullptr) {
        node->next_same_name = same_before->next_same_name;
        same_before->next_same_name = node;
        return heads;
    }
    ezxml_node *group = heads;
    while (group != nullptr && !same_name(group, node)) group = group->next_group;
    node->next_same_name = group;
    if (group != nullptr) heads = unlink_head(heads, group);
    if (head_before == nullptr) {
        node->next_group = heads;
        return node;
    }
    node->next_group = head_before->next_group;
    head_before->next_group = node;
    return heads;
}

// Takes node out of its name group and the chain of heads of parent, which
// starts at heads; it stays in the in-order chain. Returns the chain's start.
ezxml_node *unlink_groups(ezxml_node *node, ezxml_node *heads) {
    ezxml_node *before = nullptr, *head = heads;
    while (head != nullptr && !same_name(head, node)) {
        before = head;
        head = head->next_group;
    }
    if (head == node) {
        // Its next member, if any, takes its place among the heads.
        ezxml_node *next = node->next_same_name;
        ezxml_node *replacement = node->next_group;
        if (next != nullptr) {
            next->next_group = node->next_group;
            replacement = next;
        }
        if (before == nullptr) heads = replacement;
        else before->next_group = replacement;
    } else if (head != nullptr) {
        ezxml_node *member = head;
        while (member->next_same_name != nullptr && member->next_same_name != node) member = member->next_same_name;
        if (member->next_same_name == node) member->next_same_name = node->next_same_name;
    }
    node->next_same_name = node->next_group = nullptr;
    return heads;
}
#endif

}  // namespace

namespace ezxml::detail {

ezxml_node *link_insert(ezxml_node *node, ezxml_node *parent, size_t offset) {
    return link_child(node, parent, offset);
}

}  // namespace ezxml::detail

extern "C" {

EZXML_API ezxml_node *ezxml_insert(ezxml_node *node, ezxml_node *parent, size_t offset) {
    // Only a detached element moves: a root is no one's child, and a linked
    // element would leave its parent's chains pointing at it.
    if (node->parent == nullptr || !(record_word(node) & record_detached)) return nullptr;
    ezxml_document *to = record_home_of(parent);
    if (record_home_of(node) != to) {
        // From another document: what points into that one's text is copied
        // first. The subtree holds no element of this document, parent none.
        if (!adopt_element(node, to)) return nullptr;
    } else if ((node->first_child != nullptr || node == parent) && among_ancestors(parent, node)) {
        return nullptr;  // node would become its own ancestor
    }
    return link_child(node, parent, offset);
}

EZXML_API ezxml_node *ezxml_add_child(ezxml_node *parent, const char *name, size_t offset) {
    if (parent == nullptr) return nullptr;
    ezxml_node *node = record_alloc(record_home_of(parent));
    if (node == nullptr) return nullptr;
    node->name = const_cast<char *>(name);
    node->attributes = nil_list();
    node->text = const_cast<char *>("");
    return link_child(node, parent, offset);
}

EZXML_API ezxml_node *ezxml_detach(ezxml_node *node) {
    if (node == nullptr) return nullptr;
    ezxml_node *parent = node->parent;
    // A detached element's kept parent may be gone (freed after it was
    // detached itself): it is not read.
    if (parent != nullptr && !(record_word(node) & record_detached)) {
        // Find the element in its parent's in-order chain first: one that is
        // not linked there must leave every chain as it is.
        ezxml_node *before = nullptr, *at = parent->first_child;
        while (at != nullptr && at != node) {
            before = at;
            at = at->next_in_order;
        }
        if (at == nullptr) return node;
        child_index_drop(parent);
        // The document's current element leaves with it: it becomes the
        // parent, the nearest ancestor still linked.
        ezxml_document *doc = record_home_of(node);
        document_walk(doc);
        if (among_ancestors(doc->current, node))  // false for a null current
            doc->current = parent;
        record_word(node) |= record_detached;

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

#if EZXML_TREE_TOOLS
EZXML_API ezxml_node *ezxml_insert_before(ezxml_node *node, ezxml_node *sibling) {
    if (node == nullptr || sibling == nullptr) return nullptr;
    ezxml_node *parent = sibling->parent;
    // The same refusals as ezxml_insert's, and a sibling that is linked.
    if (parent == nullptr || (record_word(sibling) & record_detached) || node->parent == nullptr ||
        !(record_word(node) & record_detached))
        return nullptr;
    ezxml_node *first = parent->first_child, *before = nullptr;
    if (first != sibling) {
        before = first;
        while (before != nullptr && before->next_in_order != sibling) before = before->next_in_order;
        if (before == nullptr) return nullptr;
    }
    ezxml_document *to = record_home_of(parent);
    if (record_home_of(node) != to) {
        if (!adopt_element(node, to)) return nullptr;
    } else if (node->first_child != nullptr && among_ancestors(parent, node)) {
        return nullptr;
    }
    child_index_drop(parent);
    record_word(node) &= ~record_detached;
    node->parent = parent;
    // At the sibling's place in the parent's text, and before it in every
    // chain: after the siblings of equal offset that come before it.
    node->offset = sibling->offset;
    node->next_in_order = sibling;
    if (before == nullptr)
        parent->first_child = node;
    else
        before->next_in_order = node;
    link_groups_in_place(parent, node, first);
    return node;
}

EZXML_API ezxml_node *ezxml_set_name_copy(ezxml_node *node, const char *name) {
    if (node == nullptr || name == nullptr) return nullptr;
    char *copy = copy_string(name);
    if (copy == nullptr) return nullptr;
    // An owned name is freed one by one: release must visit this record.
    document_walk_node(node);
    ezxml_node *parent = node->parent;
    // A linked element changes groups: out of its old one, into the new
    // one at its place in order.
    bool linked = parent != nullptr && !(record_word(node) & record_detached);
    if (linked) {
        child_index_drop(parent);
        ezxml_node *heads = unlink_groups(node, parent->first_child);
        if (node->flags & EZXML_NAME_OWNED) release(node->name);
        node->name = copy;
        link_groups_in_place(parent, node, heads);
    } else {
        if (node->flags & EZXML_NAME_OWNED) release(node->name);
        node->name = copy;
    }
    node->flags = static_cast<uint16_t>(node->flags | EZXML_NAME_OWNED);
    return node;
}
#else
EZXML_API ezxml_node *ezxml_insert_before(ezxml_node *, ezxml_node *) {
    errno = ENOTSUP;
    return nullptr;
}

EZXML_API ezxml_node *ezxml_set_name_copy(ezxml_node *, const char *) {
    errno = ENOTSUP;
    return nullptr;
}
#endif

EZXML_API ezxml_node *ezxml_set_flag(ezxml_node *node, uint16_t flags) {
    if (node == nullptr) return nullptr;
    node->flags = static_cast<uint16_t>(node->flags | flags);
    if (flags & EZXML_TEXT_OWNED) block_taken(node->text);
    if (flags & EZXML_NAME_OWNED) block_taken(node->name);
    return node;
}

}  // extern "C"
