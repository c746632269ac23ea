// Tree linking: insertion in offset order on all three chains, detaching
// with every remaining name group kept reachable, moving detached elements,
// flag setting. Every operation is followed by the invariant checker.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/kit.h"
#include "support/fault.h"
#include "support/tree_check.h"

namespace {

// Children are told apart by their text, which linking never touches:
// "a3" is the third child added, named a.
const char *const labels[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};

// For a child named a with the text "3" this gives "a3". An element without text shows as its bare
// name.
std::string label(const ezxml_node *n) { return std::string(n->name) + n->text; }

// "order a1 b2 a3; heads a1 b2; groups a1 a3 | b2": the in-order chain, the
// chain of heads, and each head's name group. A cycle shows as "...".
std::string chains(const ezxml_node *p) {
    // Larger than any list compared through this function, so a sound tree never reaches it.
    const int limit = 64;
    std::string out = "order";
    int n = 0;
    // The counter may go one past the limit. That step prints the dots and the loop condition then
    // ends the walk, so a circular chain gives a wrong text instead of a hang.
    for (const ezxml_node *c = p->first_child; c != nullptr && n <= limit; c = c->next_in_order)
        out += ++n > limit ? " ..." : " " + label(c);
    out += "; heads";
    n = 0;
    for (const ezxml_node *h = p->first_child; h != nullptr && n <= limit; h = h->next_group)
        out += ++n > limit ? " ..." : " " + label(h);
    out += "; groups";
    n = 0;
    bool first = true;
    // Both loops here are bounded too, but without dots: a circular group shows as a long run of
    // repeated labels. The inner count starts again at each head.
    for (const ezxml_node *h = p->first_child; h != nullptr && n <= limit; h = h->next_group, ++n) {
        out += first ? " " : " | ";
        first = false;
        int m = 0;
        for (const ezxml_node *g = h; g != nullptr && m <= limit; g = g->next_same_name, ++m)
            out += (g == h ? "" : " ") + label(g);
    }
    return out;
}

// The fourth invariant's companion: heads in non-decreasing offset order.
bool heads_in_offset_order(const ezxml_node *p) {
    // Stops at the last head, which has no successor to compare with. No children, or a single
    // group, count as ordered.
    for (const ezxml_node *h = p->first_child; h != nullptr && h->next_group != nullptr; h = h->next_group)
        if (h->next_group->offset < h->offset) return false;
    return true;
}

// ezxml_add_child stores the name's pointer without copying it, so the name has to outlive the
// tree. The tables use string literals.
struct child {
    const char *name;
    size_t offset;
};

// Adds the children in order, each labelled by its position, checking the
// invariants after each one.
std::vector<ezxml_node *> add_children(ezxml_node *parent, const std::vector<child> &children) {
    // Holds the elements in the order they were added, which is not the order of the chains. The
    // tests find an element by this position whatever its offset.
    std::vector<ezxml_node *> made;
    for (const child &c : children) {
        ezxml_node *n = ezxml_add_child(parent, c.name, c.offset);
        EXPECT_NE(n, nullptr);
        // The caller then gets fewer elements than it asked for, and the failed expectation above
        // has already been recorded.
        if (n == nullptr) break;
        // There are nine labels, so a list may have at most nine children. No ownership flag is
        // set, so releasing the tree leaves these literals alone.
        n->text = const_cast<char *>(labels[made.size()]);
        made.push_back(n);
        // The second argument is false because the offsets need not lie within the parent's text,
        // which here is only a label or empty.
        EXPECT_TRUE(tree_is_consistent(parent, false)) << "after adding " << label(n);
    }
    return made;
}

struct insert_case {
    const char *note;
    std::vector<child> children;  // added in this order
    const char *expected;
};

// A new child goes after every sibling whose offset is not greater than its own. In example 4, b
// at 4 passes a at 3 and stops before b at 5, giving a1 b3 b2. As it now comes before the old b in
// order, it becomes the head of that group and b2 follows it there.
const insert_case insert_cases[] = {
    {"1: a, b, a with no character data: all at offset 0", {{"a", 0}, {"b", 0}, {"a", 0}},
     "order a1 b2 a3; heads a1 b2; groups a1 a3 | b2"},
    {"2: the same with text x, yy, z, w around them: offsets 1, 3, 4", {{"a", 1}, {"b", 3}, {"a", 4}},
     "order a1 b2 a3; heads a1 b2; groups a1 a3 | b2"},
    {"3: c at 2 between a (0) and b (5) is a new head between them", {{"a", 0}, {"b", 5}, {"c", 2}},
     "order a1 c3 b2; heads a1 c3 b2; groups a1 | c3 | b2"},
    {"4: b at 4 before the b at 5 takes over the group's head", {{"a", 3}, {"b", 5}, {"b", 4}},
     "order a1 b3 b2; heads a1 b3; groups a1 | b3 b2"},
    {"5: a at 1 before everything heads the first group; a stands once", {{"a", 3}, {"b", 5}, {"a", 1}},
     "order a3 a1 b2; heads a3 b2; groups a3 a1 | b2"},
    {"6: a at an equal offset goes after the a there", {{"a", 3}, {"a", 3}}, "order a1 a2; heads a1; groups a1 a2"},
    {"the first child of a childless element", {{"a", 7}}, "order a1; heads a1; groups a1"},
    {"a new name before the first child", {{"a", 3}, {"b", 1}}, "order b2 a1; heads b2 a1; groups b2 | a1"},
    {"a new name at the first child's offset goes after it", {{"a", 3}, {"b", 3}},
     "order a1 b2; heads a1 b2; groups a1 | b2"},
    {"joining a group between two members", {{"a", 0}, {"a", 4}, {"b", 2}, {"a", 2}},
     "order a1 b3 a4 a2; heads a1 b3; groups a1 a4 a2 | b3"},
    {"a middle group's new head keeps its place among the heads", {{"a", 0}, {"b", 5}, {"c", 6}, {"b", 2}},
     "order a1 b4 b2 c3; heads a1 b4 c3; groups a1 | b4 b2 | c3"},
    {"the first group's new head with later groups", {{"a", 3}, {"b", 5}, {"c", 7}, {"a", 1}},
     "order a4 a1 b2 c3; heads a4 b2 c3; groups a4 a1 | b2 | c3"},
    {"equal offsets everywhere keep insertion order", {{"b", 2}, {"a", 2}, {"b", 2}, {"c", 2}, {"a", 2}},
     "order b1 a2 b3 c4 a5; heads b1 a2 c4; groups b1 b3 | a2 a5 | c4"},
    {"offsets compare unsigned: the largest word goes last", {{"a", 0}, {"b", SIZE_MAX}, {"c", 5}},
     "order a1 c3 b2; heads a1 c3 b2; groups a1 | c3 | b2"},
    {"names compare by exact bytes", {{"a", 0}, {"A", 0}, {"a ", 0}},
     "order a1 A2 a 3; heads a1 A2 a 3; groups a1 | A2 | a 3"},
};

TEST(link, insert_worked_examples) {
    for (const insert_case &c : insert_cases) {
        SCOPED_TRACE(c.note);
        ezxml_node *root = ezxml_new("r");
        // The children go under p, not under the root, so the linking is tried on an ordinary
        // element.
        ezxml_node *p = ezxml_add_child(root, "p", 0);
        std::vector<ezxml_node *> made = add_children(p, c.children);
        EXPECT_EQ(chains(p), c.expected);
        EXPECT_TRUE(heads_in_offset_order(p));
        for (size_t i = 0; i < made.size(); ++i) {
            EXPECT_EQ(made[i]->parent, p);
            // The offset is stored as given, without being clipped to the text, up to SIZE_MAX.
            EXPECT_EQ(made[i]->offset, c.children[i].offset);
        }
        ezxml_free(root);
    }
}

// Example 2 with the text that gives the offsets: the offsets fit it.
TEST(link, insert_offsets_within_the_parent_text) {
    ezxml_node *root = ezxml_new("r");
    // In "xyyzw" the first a stands after x at 1, b after yy at 3 and the second a after z at 4.
    // Every offset lies within the five bytes, so the stricter check can be used.
    root->text = const_cast<char *>("xyyzw");
    add_children(root, {{"a", 1}, {"b", 3}, {"a", 4}});
    EXPECT_TRUE(tree_is_consistent(root, true));
    EXPECT_EQ(chains(root), "order a1 b2 a3; heads a1 b2; groups a1 a3 | b2");
    ezxml_free(root);
}

TEST(link, add_child_fields_and_failures) {
    EXPECT_EQ(ezxml_add_child(nullptr, "a", 0), nullptr);
    ezxml_node *root = ezxml_new("r");
    // An array of its own, so that comparing pointers below proves the name was stored and not
    // copied.
    static const char name[] = "a";
    ezxml_node *a = ezxml_add_child(root, name, 9);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name, name) << "stored, not copied";
    // An element without attributes points at EZXML_NIL, not at null.
    EXPECT_EQ(a->attributes, EZXML_NIL);
    EXPECT_STREQ(a->text, "");
    EXPECT_EQ(a->offset, 9u);
    EXPECT_EQ(a->flags, 0);
    EXPECT_EQ(a->parent, root);
    EXPECT_EQ(a->first_child, nullptr);
    EXPECT_EQ(a->next_in_order, nullptr);
    EXPECT_EQ(a->next_group, nullptr);
    EXPECT_EQ(a->next_same_name, nullptr);
    EXPECT_EQ(root->first_child, a);

    // No memory for the record: null, and the tree is as it was.
    std::string before = chains(root);
    // Makes the next allocation fail. The count checked below shows that the call tries once and
    // then gives up.
    fail_once(1);
    EXPECT_EQ(ezxml_add_child(root, "b", 0), nullptr);
    EXPECT_EQ(allocations_seen(), 1);
    fail_none();
    EXPECT_EQ(chains(root), before);
    EXPECT_TRUE(tree_is_consistent(root, false));
    ezxml_free(root);
}

// The expected chains are those of the parent after the element has gone; labels keep the numbers
// of the original positions.
struct detach_case {
    const char *note;
    std::vector<child> children;
    size_t detach;  // 1-based position in children
    const char *expected;
    bool heads_ordered;  // false only where the next member takes a later head's place
};

// Taking out the first child differs from taking out a later head. first_child starts both the
// order and the chain of heads, so in a, b, c, a, d the element b2 takes over and a4 is placed
// among the heads by offset, after c3. A later head hands its own slot to its next namesake: in
// a(0) b(1) c(2) b(3), b4 stands before c3, so the heads' offsets run 0, 3, 2.
const detach_case detach_cases[] = {
    {"first child of a, a, b", {{"a", 0}, {"a", 0}, {"b", 0}}, 1, "order a2 b3; heads a2 b3; groups a2 | b3", true},
    {"first child of a, b, a: the later a stays reachable", {{"a", 0}, {"b", 0}, {"a", 0}}, 1,
     "order b2 a3; heads b2 a3; groups b2 | a3", true},
    {"first child of a, b, a at rising offsets", {{"a", 0}, {"b", 1}, {"a", 2}}, 1,
     "order b2 a3; heads b2 a3; groups b2 | a3", true},
    {"first child whose next member comes after other groups",
     {{"a", 0}, {"b", 1}, {"c", 2}, {"a", 3}, {"d", 4}}, 1,
     "order b2 c3 a4 d5; heads b2 c3 a4 d5; groups b2 | c3 | a4 | d5", true},
    {"first child whose next member shares its offset with a later head", {{"a", 0}, {"a", 1}, {"b", 1}}, 1,
     "order a2 b3; heads a2 b3; groups a2 | b3", true},
    {"first child; the next head was inserted before the next member at one offset",
     {{"a", 0}, {"b", 1}, {"a", 1}}, 1, "order b2 a3; heads b2 a3; groups b2 | a3", true},
    {"first child alone in its group", {{"a", 0}, {"b", 1}, {"c", 2}}, 1, "order b2 c3; heads b2 c3; groups b2 | c3",
     true},
    {"first child of a group of three", {{"a", 0}, {"b", 0}, {"a", 0}, {"a", 0}}, 1,
     "order b2 a3 a4; heads b2 a3; groups b2 | a3 a4", true},
    {"middle member of the first group", {{"a", 0}, {"a", 0}, {"a", 0}}, 2, "order a1 a3; heads a1; groups a1 a3",
     true},
    {"middle member of a later group", {{"a", 0}, {"b", 1}, {"a", 2}, {"b", 3}, {"b", 4}}, 4,
     "order a1 b2 a3 b5; heads a1 b2; groups a1 a3 | b2 b5", true},
    {"middle element heading a group of its own", {{"a", 0}, {"b", 1}, {"c", 2}}, 2,
     "order a1 c3; heads a1 c3; groups a1 | c3", true},
    {"head of a later group with further members: the next one takes its place",
     {{"a", 0}, {"b", 1}, {"c", 2}, {"b", 3}}, 2, "order a1 c3 b4; heads a1 b4 c3; groups a1 | b4 | c3", false},
    {"head of a later group followed by its next member", {{"a", 0}, {"b", 1}, {"b", 2}, {"c", 3}}, 2,
     "order a1 b3 c4; heads a1 b3 c4; groups a1 | b3 | c4", true},
    {"head of the last group, alone", {{"a", 0}, {"b", 1}}, 2, "order a1; heads a1; groups a1", true},
    {"last element, last of its group", {{"a", 0}, {"b", 1}, {"a", 2}}, 3, "order a1 b2; heads a1 b2; groups a1 | b2",
     true},
    {"the only child", {{"a", 0}}, 1, "order; heads; groups", true},
};

TEST(link, detach_cases) {
    for (const detach_case &c : detach_cases) {
        SCOPED_TRACE(c.note);
        ezxml_node *root = ezxml_new("r");
        ezxml_node *p = ezxml_add_child(root, "p", 0);
        std::vector<ezxml_node *> made = add_children(p, c.children);
        ASSERT_EQ(made.size(), c.children.size());
        ezxml_node *e = made[c.detach - 1];
        ezxml_node *sub = ezxml_add_child(e, "sub", 0);
        ASSERT_NE(sub, nullptr);
        // Four bytes for "own" and its closing zero. The flag set below makes the element the
        // owner of the block, so it must be released with the subtree and not before.
        sub->text = static_cast<char *>(std::malloc(4));
        std::strcpy(sub->text, "own");
        ezxml_set_flag(sub, EZXML_TEXT_OWNED);

        EXPECT_EQ(ezxml_detach(e), e);
        EXPECT_EQ(chains(p), c.expected);
        EXPECT_TRUE(tree_is_consistent(root, false));
        // Both outcomes are checked, so a change that started to re-sort the heads would be
        // noticed as well.
        EXPECT_EQ(heads_in_offset_order(p), c.heads_ordered);
        EXPECT_EQ(e->next_in_order, nullptr);
        EXPECT_EQ(e->next_group, nullptr);
        EXPECT_EQ(e->next_same_name, nullptr);
        // Later calls depend on this: the children model below, for example, finds the list to
        // remove an element from through its kept parent.
        EXPECT_EQ(e->parent, p) << "a detached element keeps its parent";
        EXPECT_EQ(e->first_child, sub) << "and its subtree";
        EXPECT_EQ(ezxml_error(e), ezxml_error(root)) << "its document is still found through it";

        // Detaching it again changes nothing anywhere.
        EXPECT_EQ(ezxml_detach(e), e);
        EXPECT_EQ(chains(p), c.expected);
        EXPECT_EQ(e->first_child, sub);

        // Released on its own: exactly it and its subtree.
        ezxml_free(e);
        EXPECT_TRUE(tree_is_consistent(root, false));
        ezxml_free(root);
    }
}

// Every child detached in turn, from the front, the back and the middle:
// what remains is always a consistent tree with every name reachable.
TEST(link, detach_until_empty) {
    // Four names over nine children with shared offsets, so that heads, middle members and last
    // members of groups are all taken out along the way.
    const std::vector<child> children = {{"a", 0}, {"b", 0}, {"a", 1}, {"c", 1}, {"b", 2},
                                         {"a", 2}, {"c", 3}, {"d", 3}, {"a", 4}};
    for (int order = 0; order < 3; ++order) {
        SCOPED_TRACE("order " + std::to_string(order));
        ezxml_node *root = ezxml_new("r");
        std::vector<ezxml_node *> left = add_children(root, children);
        while (!left.empty()) {
            // Order 0 takes the front, order 1 the back and order 2 the middle of what is left.
            size_t i = order == 0 ? 0 : order == 1 ? left.size() - 1 : left.size() / 2;
            ezxml_node *e = left[i];
            left.erase(left.begin() + static_cast<long>(i));
            ASSERT_EQ(ezxml_detach(e), e);
            ASSERT_TRUE(tree_is_consistent(root, false)) << "after detaching " << label(e);
            size_t k = 0;
            // Detaching must not reorder anything, so the chain has to equal the remaining list
            // element by element.
            for (ezxml_node *c = root->first_child; c != nullptr; c = c->next_in_order, ++k)
                ASSERT_TRUE(k < left.size() && c == left[k]) << "after detaching " << label(e);
            ASSERT_EQ(k, left.size());
            ezxml_free(e);
        }
        EXPECT_EQ(root->first_child, nullptr);
        ezxml_free(root);
    }
}

TEST(link, detach_null_and_without_parent) {
    EXPECT_EQ(ezxml_detach(nullptr), nullptr);
    ezxml_node other{}, kid{};
    ezxml_node e{};
    e.name = const_cast<char *>("e");
    e.text = const_cast<char *>("t");
    // With no parent there are no chains to mend. The three links are simply cleared, and the
    // record they pointed at stays as it was.
    e.next_in_order = e.next_group = e.next_same_name = &other;
    e.first_child = &kid;
    // The text is a literal although the flag says it is owned. Nothing here releases the record;
    // the flag is only there to show that detaching leaves it alone.
    e.flags = EZXML_TEXT_OWNED;
    EXPECT_EQ(ezxml_detach(&e), &e);
    EXPECT_EQ(e.next_in_order, nullptr);
    EXPECT_EQ(e.next_group, nullptr);
    EXPECT_EQ(e.next_same_name, nullptr);
    EXPECT_EQ(e.parent, nullptr);
    EXPECT_EQ(e.first_child, &kid);
    EXPECT_STREQ(e.name, "e");
    EXPECT_EQ(e.flags, EZXML_TEXT_OWNED);
    EXPECT_EQ(other.next_group, nullptr) << "nothing it pointed at is touched";
}

// An element whose parent pointer names a parent that does not hold it, with
// links that would mislead a blind relinking: no chain of that parent
// changes, and the element comes back as it was.
TEST(link, detach_element_not_linked_under_its_parent) {
    ezxml_node *root = ezxml_new("r");
    std::vector<ezxml_node *> made = add_children(root, {{"a", 0}, {"b", 1}, {"a", 2}});
    const std::string before = chains(root);
    // A record of another document's, its links set by hand.
    ezxml_node *elsewhere = ezxml_new("elsewhere");
    ezxml_node &stray = *ezxml_add_child(elsewhere, "a", 0);
    // elsewhere no longer reaches the stray element, so each of the two can be released by itself
    // at the end.
    elsewhere->first_child = nullptr;
    stray.text = const_cast<char *>("x");
    stray.parent = root;
    // Each link points at a real child of root. A detach that trusted them without first finding
    // the element among the parent's children would splice root's chains wrongly.
    stray.next_same_name = made[1];
    stray.next_group = made[2];
    stray.next_in_order = made[0];
    ezxml_node *b_next_group = made[1]->next_group;
    EXPECT_EQ(ezxml_detach(&stray), &stray);
    EXPECT_EQ(chains(root), before);
    EXPECT_EQ(made[1]->next_group, b_next_group);
    // The links stay as they were set, unlike those of an element with no parent, which are
    // cleared.
    EXPECT_EQ(stray.next_same_name, made[1]);
    EXPECT_EQ(stray.next_group, made[2]);
    EXPECT_EQ(stray.next_in_order, made[0]);
    EXPECT_TRUE(tree_is_consistent(root, false));

    // A parent without children at all.
    ezxml_node *empty = ezxml_add_child(root, "empty", 3);
    stray.parent = empty;
    EXPECT_EQ(ezxml_detach(&stray), &stray);
    EXPECT_EQ(empty->first_child, nullptr);
    EXPECT_EQ(chains(root), "order a1 b2 a3 empty; heads a1 b2 empty; groups a1 a3 | b2 | empty");
    // Set back before the release, so that the stray element no longer points into root's tree and
    // belongs to elsewhere again. It goes first, then its own document, then root.
    stray.next_same_name = stray.next_group = stray.next_in_order = nullptr;
    stray.parent = elsewhere;
    ezxml_free(&stray);
    ezxml_free(elsewhere);
    ezxml_free(root);
}

// A detached element moves with its subtree, attributes, text and flags to
// another parent; only its offset, parent and sibling links change.
TEST(link, insert_detached_under_another_parent) {
    ezxml_node *root = ezxml_new("r");
    ezxml_node *p1 = ezxml_add_child(root, "p", 0);
    ezxml_node *p2 = ezxml_add_child(root, "q", 0);
    std::vector<ezxml_node *> in_p1 = add_children(p1, {{"a", 0}, {"b", 1}, {"c", 2}});
    std::vector<ezxml_node *> in_p2 = add_children(p2, {{"b", 0}, {"x", 5}});
    ezxml_node *b = in_p1[1];
    ezxml_node *kid = ezxml_add_child(b, "kid", 0);
    // This array lives on the test's stack; the element only points at it.
    char *attributes[] = {const_cast<char *>("k"), const_cast<char *>("v"), nullptr, const_cast<char *>(" ")};
    b->attributes = attributes;
    ezxml_set_flag(b, EZXML_TAKE_STRINGS);

    ASSERT_EQ(ezxml_detach(b), b);
    EXPECT_EQ(ezxml_insert(b, p2, 3), b);
    EXPECT_EQ(chains(p1), "order a1 c3; heads a1 c3; groups a1 | c3");
    // The moved element has the label b2 and goes in at 3, between b1 at 0 and x2 at 5. It joins
    // the group of b1, so the heads do not change.
    EXPECT_EQ(chains(p2), "order b1 b2 x2; heads b1 x2; groups b1 b2 | x2");
    EXPECT_EQ(b->parent, p2);
    EXPECT_EQ(b->offset, 3u);
    EXPECT_EQ(b->first_child, kid);
    EXPECT_EQ(kid->parent, b);
    EXPECT_EQ(b->attributes, attributes);
    EXPECT_STREQ(b->text, "2");
    EXPECT_EQ(b->flags, EZXML_TAKE_STRINGS);
    EXPECT_TRUE(tree_is_consistent(root, false));

    // Moved again, to the front of its first parent: a new first child.
    ASSERT_EQ(ezxml_detach(b), b);
    EXPECT_EQ(chains(p2), "order b1 x2; heads b1 x2; groups b1 | x2");
    EXPECT_EQ(ezxml_insert(b, p1, 0), b);
    // At offset 0 it comes after a1, which is also at 0, and its own group is new among p1's
    // children.
    EXPECT_EQ(chains(p1), "order a1 b2 c3; heads a1 b2 c3; groups a1 | b2 | c3");
    ASSERT_EQ(ezxml_detach(b), b);
    ezxml_insert(b, p1, 0);
    EXPECT_TRUE(tree_is_consistent(root, false));
    // The stack array is taken off the element before the tree is released.
    b->attributes = EZXML_NIL;
    ezxml_free(root);
}

// Parents in a circle: k is detached from a, a from the root, and a goes
// under k. k still keeps a as its parent, which is now its own child. No
// look-up walks round it, a cannot be put into its own subtree, and release
// frees each record once whichever goes first (the kit checks the blocks).
// A detached element whose kept parent is freed afterwards (detached and
// released itself) while the document lives: detaching it again, looking up
// through it, moving and freeing it read nothing of the freed parent.
TEST(link, detached_element_outlives_its_kept_parent) {
    ezxml_node *root = ezxml_new("r");
    ezxml_node *a = ezxml_add_child(root, "a", 0);
    ezxml_node *k = ezxml_add_child(a, "k", 0);
    ASSERT_EQ(ezxml_detach(k), k);
    // From here on k's parent pointer names released memory. It may be overwritten by a new
    // insertion but not followed.
    ezxml_free(ezxml_detach(a));
    EXPECT_EQ(ezxml_detach(k), k);
    EXPECT_EQ(ezxml_attr(k, "missing"), nullptr);
    // The document must therefore be found by some way other than the parent pointer.
    EXPECT_EQ(ezxml_error(k), ezxml_error(root));
    char *out = ezxml_serialize(k);
    EXPECT_STREQ(out, "<k></k>");
    std::free(out);
    // Inserting replaces the stale parent, and from then on k is released with the root.
    ASSERT_EQ(ezxml_insert(k, root, 0), k);
    EXPECT_EQ(dump_tree(root), "r(k)");
    ezxml_free(root);
}

TEST(link, kept_parents_in_a_circle) {
    // The three orders release the circle first, the document first, or a by itself before the
    // rest.
    enum release_order { subtree_first, document_first, inner_first };
    for (release_order order : {subtree_first, document_first, inner_first}) {
        SCOPED_TRACE("release order " + std::to_string(order));
        // Parsing takes a writable buffer that the tree goes on pointing into, so the vector has
        // to outlive both the root and the detached elements.
        std::vector<char> text;
        const std::string xml = "<!DOCTYPE r [<!ATTLIST a d CDATA 'dflt'>]><?p q?><r><a x='1'><k y='2'><m/></k></a></r>";
        text.assign(xml.begin(), xml.end());
        ezxml_node *root = ezxml_parse_str(text.data(), text.size());
        ezxml_node *a = ezxml_child(root, "a");
        ezxml_node *k = ezxml_child(a, "k");
        ezxml_node *m = ezxml_child(k, "m");
        ASSERT_EQ(ezxml_detach(k), k);
        ASSERT_EQ(ezxml_detach(a), a);
        // Now a has the parent k by this insertion, and k still has the parent a from before it
        // was detached. A walk up the parents from either would never end.
        ASSERT_EQ(ezxml_insert(a, k, 0), a);
        ASSERT_EQ(k->parent, a);
        ASSERT_EQ(a->parent, k);
        EXPECT_TRUE(tree_is_consistent(k, false));

        // Every look-up that reaches the document ends, and the elements are
        // still their document's.
        EXPECT_EQ(ezxml_attr(a, "missing"), nullptr);
        // The value comes from the ATTLIST declaration, since the element itself has only x. It
        // shows that the document's declarations are still reached from inside the circle.
        EXPECT_STREQ(ezxml_attr(a, "d"), "dflt");
        EXPECT_EQ(ezxml_attr(k, "missing"), nullptr);
        EXPECT_EQ(ezxml_error(a), ezxml_error(root));
        EXPECT_STREQ(ezxml_instructions(k, "p")[0], "q");
        EXPECT_EQ(ezxml_detach(k), k) << "not linked: nothing changes";
        char *out = ezxml_serialize(k);
        ASSERT_NE(out, nullptr);
        // m comes first, since a was inserted at the same offset after it. The default d is
        // written after a's own attribute x.
        EXPECT_STREQ(out, "<k y=\"2\"><m></m><a x=\"1\" d=\"dflt\"></a></k>");
        std::free(out);
        // k cannot go under a, its own child, nor under m, nor k under itself.
        EXPECT_EQ(ezxml_insert(ezxml_detach(a), a, 0), nullptr);
        EXPECT_EQ(ezxml_insert(k, m, 0), nullptr);
        EXPECT_EQ(ezxml_insert(k, k, 0), nullptr);
        // The refused insertion left a detached, so it is put back under k before the next refusal
        // is tried.
        ASSERT_EQ(ezxml_insert(a, k, 0), a);
        EXPECT_EQ(ezxml_insert(k, a, 0), nullptr);
        EXPECT_EQ(dump_tree(k), "k[y=2](m,a[x=1])");
        EXPECT_EQ(dump_tree(root), "r");

        switch (order) {
        case subtree_first:
            ezxml_free(k);  // a and m with it
            ezxml_free(root);
            break;
        case document_first:
            ezxml_free(root);
            ezxml_free(k);
            break;
        case inner_first:
            // a is taken out again and released alone. k must keep m and must not be harmed by its
            // kept parent being gone.
            ezxml_free(ezxml_detach(a));
            EXPECT_EQ(dump_tree(k), "k[y=2](m)");
            ezxml_free(k);
            ezxml_free(root);
            break;
        }
    }
}

TEST(link, set_flag_adds_bits) {
    EXPECT_EQ(ezxml_set_flag(nullptr, EZXML_TEXT_OWNED), nullptr);
    struct flag_case {
        uint16_t before, added, after;
    };
    // Bits are only added. Adding 0 or a bit already set changes nothing, and bits without a name
    // here pass through: 0x8001 with 0x4000 gives 0xC001.
    const flag_case cases[] = {
        {0, EZXML_TEXT_OWNED, EZXML_TEXT_OWNED},
        {EZXML_TEXT_OWNED, EZXML_TAKE_STRINGS, EZXML_TEXT_OWNED | EZXML_TAKE_STRINGS},
        {EZXML_NAME_OWNED | EZXML_TEXT_OWNED, 0, EZXML_NAME_OWNED | EZXML_TEXT_OWNED},
        {EZXML_TAKE_STRINGS, EZXML_TAKE_STRINGS, EZXML_TAKE_STRINGS},
        {0x8001, 0x4000, 0xC001},
    };
    for (const flag_case &c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.before) + " | " + std::to_string(c.added));
        ezxml_node n{};
        n.flags = c.before;
        EXPECT_EQ(ezxml_set_flag(&n, c.added), &n);
        EXPECT_EQ(n.flags, c.after);
    }
    ezxml_node n{};
    // Each call returns the element it was given, which lets the outer call take the inner one's
    // result.
    EXPECT_EQ(ezxml_set_flag(ezxml_set_flag(&n, EZXML_NAME_OWNED), EZXML_TEXT_OWNED), &n) << "calls nest";
    EXPECT_EQ(n.flags, EZXML_NAME_OWNED | EZXML_TEXT_OWNED);
}

// Each parent's children in document order, placed as the linking rules
// place them, to hold the chains against after every step.
struct children_model {
    // Lists are kept for the parents the tests choose from. A parent seen for the first time gets
    // an empty list on access.
    std::map<ezxml_node *, std::vector<ezxml_node *>> kids;

    void insert(ezxml_node *parent, ezxml_node *e) {
        auto &list = kids[parent];
        // Passes every sibling at the same or a smaller offset, so equal offsets keep insertion
        // order: among 0, 2, 2, 4 a new 2 goes to index 3. The element's offset must already be
        // set, so this runs after the library call.
        size_t at = 0;
        while (at < list.size() && list[at]->offset <= e->offset) ++at;
        list.insert(list.begin() + static_cast<long>(at), e);
    }
    void remove(ezxml_node *e) {
        // Uses the parent that a detached element keeps, so it works after ezxml_detach but must
        // run before the element is inserted elsewhere.
        auto &list = kids[e->parent];
        for (size_t k = 0; k < list.size(); ++k)
            if (list[k] == e) list.erase(list.begin() + static_cast<long>(k));
    }
    size_t last_offset(ezxml_node *parent) {
        const auto &list = kids[parent];
        return list.empty() ? size_t{0} : list.back()->offset;
    }
    // The tree is consistent and each parent's in-order chain is its list.
    ::testing::AssertionResult matches(ezxml_node *root, const std::vector<ezxml_node *> &parents) {
        // The library's own invariants come first; the comparison with the model follows only if
        // they hold.
        if (auto r = tree_is_consistent(root, false); !r) return r;
        for (ezxml_node *p : parents) {
            const auto &list = kids[p];
            size_t k = 0;
            // The walk also ends when the list runs out, so a chain that is too long or circular
            // is reported and not followed for ever.
            for (ezxml_node *c = p->first_child; c != nullptr; c = c->next_in_order, ++k)
                if (k >= list.size() || list[k] != c)
                    return ::testing::AssertionFailure() << "in-order chain differs at " << k;
            if (k != list.size()) return ::testing::AssertionFailure() << "in-order chain too short";
        }
        return ::testing::AssertionSuccess();
    }
};

// Random inserts, detaches, moves and releases checked after each step
// against a plain model of each parent's children in document order.
TEST(link, random_operations_keep_the_invariants) {
    // Four names and five offsets make shared groups and equal offsets frequent, which is where
    // the linking has most to decide.
    const char *const names[] = {"a", "b", "c", "d"};
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The generator gives the same numbers for a seed on every platform, and reducing them
        // with % instead of a library distribution keeps the whole sequence the same, so a
        // reported seed and step can be replayed.
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        ezxml_node *root = ezxml_new("r");
        // Only these three serve as parents, and they are never detached. A moved element can
        // therefore never be put inside its own subtree.
        std::vector<ezxml_node *> containers{root};
        containers.push_back(ezxml_add_child(root, "p", 0));
        containers.push_back(ezxml_add_child(root, "p", 2));
        children_model model;
        // The two containers were added before the model existed, so they are entered by hand in
        // offset order.
        model.kids[root] = {containers[1], containers[2]};
        // Every element is in exactly one of these lists until it is freed. Those in detached are
        // not reached from the root and need their own release at the end.
        std::vector<ezxml_node *> linked, detached;

        auto model_insert = [&](ezxml_node *parent, ezxml_node *e) { model.insert(parent, e); };
        auto check = [&]() -> ::testing::AssertionResult {
            if (auto r = model.matches(root, containers); !r) return r;
            for (ezxml_node *e : detached)
                if (e->next_in_order || e->next_group || e->next_same_name)
                    return ::testing::AssertionFailure() << "a detached element kept a link";
            return ::testing::AssertionSuccess();
        };

        for (int step = 0; step < 4000; ++step) {
            // Of ten values, 0 to 3 add, 4 to 6 detach, 7 and 8 insert again, and 9 detaches again
            // or frees. A choice that cannot be carried out falls through to the next: with 40
            // elements linked, a 2 detaches.
            size_t op = pick(10);
            std::string what;
            if (op < 4 && linked.size() < 40) {
                ezxml_node *parent = containers[pick(containers.size())];
                ezxml_node *e = ezxml_add_child(parent, names[pick(4)], pick(5));
                ASSERT_NE(e, nullptr);
                // Some elements get a child, so that subtrees are moved and released too. The
                // child is not in the model, whose lists cover only the containers.
                if (pick(4) == 0) ezxml_add_child(e, "sub", 0);
                linked.push_back(e);
                model_insert(parent, e);
                what = "add";
            } else if (op < 7 && !linked.empty()) {
                size_t i = pick(linked.size());
                ezxml_node *e = linked[i];
                linked.erase(linked.begin() + static_cast<long>(i));
                ezxml_node *sub = e->first_child;
                ASSERT_EQ(ezxml_detach(e), e);
                ASSERT_EQ(e->first_child, sub);
                model.remove(e);
                detached.push_back(e);
                what = "detach";
            } else if (op < 9 && !detached.empty()) {
                size_t i = pick(detached.size());
                ezxml_node *e = detached[i];
                detached.erase(detached.begin() + static_cast<long>(i));
                ezxml_node *parent = containers[pick(containers.size())];
                ASSERT_EQ(ezxml_insert(e, parent, pick(5)), e);
                linked.push_back(e);
                model_insert(parent, e);
                what = "insert";
            } else if (!detached.empty()) {
                size_t i = pick(detached.size());
                ezxml_node *e = detached[i];
                if (pick(2) == 0) {
                    ASSERT_EQ(ezxml_detach(e), e);
                    what = "detach again";
                } else {
                    detached.erase(detached.begin() + static_cast<long>(i));
                    ezxml_free(e);
                    what = "free";
                }
            } else {
                // Nothing was changed, for example when a 9 comes up while no element is detached,
                // so there is nothing to check.
                continue;
            }
            ASSERT_TRUE(check()) << "step " << step << ": " << what;
        }
        for (ezxml_node *e : detached) ezxml_free(e);
        ezxml_free(root);
    }
}

// Wide parents built mostly by appends, which go through the child index,
// mixed with inserts before the end, detaches, moves and releases that must
// leave no stale index behind: the chains always equal a plain model.
TEST(link, random_appends_to_wide_parents_keep_the_invariants) {
    const char *const names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        ezxml_node *root = ezxml_new("r");
        ezxml_node *p = ezxml_add_child(root, "p", 0);
        ezxml_node *q = ezxml_add_child(root, "q", 0);
        std::vector<ezxml_node *> parents{root, p, q};
        children_model model;
        model.kids[root] = {p, q};
        std::vector<ezxml_node *> linked, detached;
        // The offset of the last child in order is the largest one, as the list is sorted by
        // offset. It is 0 for a parent without children.
        auto last_offset = [&](ezxml_node *parent) { return model.last_offset(parent); };
        auto model_insert = [&](ezxml_node *parent, ezxml_node *e) { model.insert(parent, e); };
        auto check = [&]() { return model.matches(root, parents); };
        // Phases of few and of many distinct names.
        for (int step = 0; step < 3000; ++step) {
            // The phases last 600 steps: steps 0 to 599 use three names, 600 to 1199 use twelve,
            // and so on in turn through five phases.
            size_t name_count = (step / 600) % 2 == 0 ? 3 : 12;
            // Of twenty values, twelve append, one adds somewhere up to the last offset, three
            // detach, three move and one frees, so the parents keep growing.
            size_t op = pick(20);
            // Picks p or q. The root only holds these two, but its chain is compared at every step
            // as well.
            ezxml_node *parent = parents[1 + pick(2)];
            std::string what;
            if (op < 12) {
                // Between 0 and 2 beyond the last offset. Even an equal offset goes after the last
                // child, so this is an append in every case.
                size_t offset = last_offset(parent) + pick(3);
                ezxml_node *e = ezxml_add_child(parent, names[pick(name_count)], offset);
                ASSERT_NE(e, nullptr);
                linked.push_back(e);
                model_insert(parent, e);
                what = "append";
            } else if (op < 13) {
                // Picks from 0 up to and including the last offset, so most picks fall in the
                // middle once the parent has grown.
                ezxml_node *e = ezxml_add_child(parent, names[pick(name_count)], pick(last_offset(parent) + 1));
                ASSERT_NE(e, nullptr);
                linked.push_back(e);
                model_insert(parent, e);
                what = "add before the end";
            } else if (op < 16 && !linked.empty()) {
                size_t i = pick(linked.size());
                ezxml_node *e = linked[i];
                linked.erase(linked.begin() + static_cast<long>(i));
                ASSERT_EQ(ezxml_detach(e), e);
                model.remove(e);
                detached.push_back(e);
                what = "detach";
            } else if (op < 19 && !detached.empty()) {
                size_t i = pick(detached.size());
                ezxml_node *e = detached[i];
                detached.erase(detached.begin() + static_cast<long>(i));
                // Half of the moves go to the end and the others anywhere up to the last offset,
                // so an element that comes back meets both ways of placing it.
                size_t offset = pick(2) == 0 ? last_offset(parent) + pick(2) : pick(last_offset(parent) + 1);
                ASSERT_EQ(ezxml_insert(e, parent, offset), e);
                linked.push_back(e);
                model_insert(parent, e);
                what = "move";
            } else if (!detached.empty()) {
                size_t i = pick(detached.size());
                ezxml_free(detached[i]);
                detached.erase(detached.begin() + static_cast<long>(i));
                what = "free";
            } else {
                continue;
            }
            ASSERT_TRUE(check()) << "step " << step << ": " << what;
        }
        for (ezxml_node *e : detached) ezxml_free(e);
        ezxml_free(root);
    }
}

// Building in document order through the public calls: a million children
// of one parent, then a chain a million deep, each in a fraction of a second
// now that nothing walks the siblings (no timing here: the benchmark has it).
TEST(link, million_appends_wide_and_deep) {
    ezxml_node *root = ezxml_new("r");
    const char *const names[] = {"x", "y", "z", "w"};
    // i % 4 / 3 is 1 for every fourth i and 0 otherwise, so the names run x, x, x, y. With i / 7,
    // seven children in a row share each offset, and the offsets never fall.
    for (size_t i = 0; i < 1000000; ++i) ASSERT_NE(ezxml_add_child(root, names[i % 4 / 3], i / 7), nullptr);
    // The largest offset so far is 999999 / 7 = 142857, so this child is appended too.
    ezxml_node *deep = ezxml_add_child(root, "d", 1000000);
    for (int i = 0; i < 1000000; ++i) deep = ezxml_add_child(deep, "d", 0);
    // The check and the release below both have to cope with a chain a million levels deep.
    EXPECT_TRUE(tree_is_consistent(root, false));
    size_t x = 0;
    for (ezxml_node *e = ezxml_child(root, "x"); e != nullptr; e = e->next_same_name) ++x;
    EXPECT_EQ(x, 750000u);
    ezxml_free(root);
}

// Inserting before a sibling: the new element ("n", labelled N) goes just
// before it in order and, where it joins a group, before the sibling's
// later namesakes there too.
struct before_case {
    const char *note;
    std::vector<child> children;
    const char *name;  // of the element inserted
    size_t before;     // 1-based position of the sibling in children
    const char *expected;
};

// The place in the group follows from the place in the order. With a1 c2 b3 b4, a new b before c2
// comes ahead of b3, so it becomes that group's head and moves among the heads to between a1 and
// c2. Before the last child of a1 b2 a3 it comes after b2 and joins behind it, and the heads stay.
const before_case before_cases[] = {
    {"before the first child, same name, all at offset 0", {{"a", 0}, {"b", 0}, {"a", 0}}, "a", 1,
     "order aN a1 b2 a3; heads aN b2; groups aN a1 a3 | b2"},
    {"before the first child, a name that comes later", {{"a", 0}, {"b", 0}, {"a", 0}}, "b", 1,
     "order bN a1 b2 a3; heads bN a1; groups bN b2 | a1 a3"},
    {"before the first child, a new name", {{"a", 0}, {"b", 0}}, "c", 1,
     "order cN a1 b2; heads cN a1 b2; groups cN | a1 | b2"},
    {"between two members of a group at one offset", {{"a", 0}, {"b", 0}, {"a", 0}}, "a", 2,
     "order a1 aN b2 a3; heads a1 b2; groups a1 aN a3 | b2"},
    {"before the last child, a new name", {{"a", 0}, {"b", 0}, {"a", 0}}, "c", 3,
     "order a1 b2 cN a3; heads a1 b2 cN; groups a1 a3 | b2 | cN"},
    {"before the last child, joining the middle group", {{"a", 0}, {"b", 0}, {"a", 0}}, "b", 3,
     "order a1 b2 bN a3; heads a1 b2; groups a1 a3 | b2 bN"},
    {"a later group's new head, before its old one", {{"a", 0}, {"c", 0}, {"b", 0}, {"b", 0}}, "b", 2,
     "order a1 bN c2 b3 b4; heads a1 bN c2; groups a1 | bN b3 b4 | c2"},
    {"rising offsets: at the sibling's offset, before it", {{"a", 1}, {"b", 3}, {"a", 5}}, "b", 1,
     "order bN a1 b2 a3; heads bN a1; groups bN b2 | a1 a3"},
    {"before the second of two at one offset", {{"a", 4}, {"a", 4}}, "a", 2,
     "order a1 aN a2; heads a1; groups a1 aN a2"},
};

TEST(link, insert_before_cases) {
    if (!carries(EZXML_FEATURE_TREE_TOOLS)) GTEST_SKIP() << "a build without the tree tools";
    for (const before_case &c : before_cases) {
        SCOPED_TRACE(c.note);
        ezxml_node *root = ezxml_new("r");
        ezxml_node *p = ezxml_add_child(root, "p", 0);
        std::vector<ezxml_node *> made = add_children(p, c.children);
        // Adding the element under the root and detaching it gives an unlinked element that
        // belongs to the same document.
        ezxml_node *n = ezxml_detach(ezxml_add_child(root, c.name, 0));
        n->text = const_cast<char *>("N");
        ezxml_node *sibling = made[c.before - 1];
        ASSERT_EQ(ezxml_insert_before(n, sibling), n);
        EXPECT_EQ(chains(p), c.expected);
        EXPECT_TRUE(tree_is_consistent(root, false));
        EXPECT_EQ(n->parent, p);
        // It takes over the sibling's offset. Inserting by offset alone would have put it after
        // the sibling, not before.
        EXPECT_EQ(n->offset, sibling->offset);
        // Later insertions by offset still find their places.
        ezxml_node *last = ezxml_add_child(p, "z", SIZE_MAX);
        EXPECT_EQ(last->next_in_order, nullptr);
        EXPECT_TRUE(tree_is_consistent(root, false));
        ezxml_free(root);
    }
}

// The parent's text stays where it stood: before the sibling's offset.
TEST(link, insert_before_keeps_the_text_around) {
    if (!carries(EZXML_FEATURE_TREE_TOOLS)) GTEST_SKIP() << "a build without the tree tools";
    char text[] = "<r>x<a/>y<b/>z</r>";
    ezxml_node *doc = ezxml_parse_str(text, sizeof text - 1);
    ezxml_node *c = ezxml_detach(ezxml_add_child(doc, "c", 0));
    // b stands at offset 2 in the text "xyz". The new element gets the same offset, so y is still
    // written before it and z after b.
    ASSERT_NE(ezxml_insert_before(c, ezxml_child(doc, "b")), nullptr);
    EXPECT_TRUE(tree_is_consistent(doc));
    char *out = ezxml_serialize(doc);
    EXPECT_STREQ(out, "<r>x<a></a>y<c></c><b></b>z</r>");
    std::free(out);
    // And before the first child.
    ezxml_node *d = ezxml_detach(ezxml_add_child(doc, "d", 0));
    ASSERT_NE(ezxml_insert_before(d, doc->first_child), nullptr);
    out = ezxml_serialize(doc);
    EXPECT_STREQ(out, "<r>x<d></d><a></a>y<c></c><b></b>z</r>");
    std::free(out);
    EXPECT_TRUE(tree_is_consistent(doc));
    ezxml_free(doc);
}

TEST(link, insert_before_refusals) {
    if (!carries(EZXML_FEATURE_TREE_TOOLS)) GTEST_SKIP() << "a build without the tree tools";
    ezxml_node *root = ezxml_new("r");
    ezxml_node *a = ezxml_add_child(root, "a", 0);
    ezxml_node *b = ezxml_add_child(root, "b", 0);
    ezxml_node *inner = ezxml_add_child(a, "i", 0);
    // Both loose elements belong to this document but are in no chain, so nothing but the reason
    // named in each row stands against their use.
    ezxml_node *loose = ezxml_detach(ezxml_add_child(root, "l", 0));
    ezxml_node *loose2 = ezxml_detach(ezxml_add_child(root, "m", 0));
    std::string before = chains(root);
    struct {
        const char *note;
        ezxml_node *node, *sibling;
    } rows[] = {
        {"null element", nullptr, a},
        {"null sibling", loose, nullptr},
        {"a document's root", root, a},
        {"an element still linked", b, a},
        {"before a root", loose, root},
        {"before a detached element", loose, loose2},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(ezxml_insert_before(row.node, row.sibling), nullptr) << row.note;
        EXPECT_EQ(chains(root), before) << row.note;
    }
    // Before its own descendant: it would become its own ancestor.
    ezxml_detach(a);
    EXPECT_EQ(ezxml_insert_before(a, inner), nullptr);
    EXPECT_EQ(chains(a), "order i; heads i; groups i");
    // The same element is accepted before b, so the refusal left it fit for use.
    ASSERT_EQ(ezxml_insert_before(a, b), a);
    EXPECT_TRUE(tree_is_consistent(root, false));
    // The refused elements were never linked, so releasing the root would not reach them.
    ezxml_free(loose);
    ezxml_free(loose2);
    ezxml_free(root);
}

// From another document: what points into its text is copied first, so it
// may go at once.
TEST(link, insert_before_from_another_document) {
    if (!carries(EZXML_FEATURE_TREE_TOOLS)) GTEST_SKIP() << "a build without the tree tools";
    char one[] = "<r><m k='v'>t<n/></m></r>", two[] = "<s><x/></s>";
    ezxml_node *from = ezxml_parse_str(one, sizeof one - 1);
    ezxml_node *to = ezxml_parse_str(two, sizeof two - 1);
    ezxml_node *m = ezxml_detach(ezxml_child(from, "m"));
    ASSERT_EQ(ezxml_insert_before(m, ezxml_child(to, "x")), m);
    ezxml_free(from);
    // With the first document released and its buffer overwritten, any string still pointing into
    // it would show up as # in the dump.
    std::memset(one, '#', sizeof one - 1);
    EXPECT_EQ(dump_tree(to), "s(m[k=v]\"t\"(n),x)");
    EXPECT_TRUE(tree_is_consistent(to));
    ezxml_free(to);
}

TEST(link, insert_before_without_memory_for_the_move) {
    if (!carries(EZXML_FEATURE_TREE_TOOLS)) GTEST_SKIP() << "a build without the tree tools";
    for_each_failing_allocation([] {
        char one[] = "<r><m k='v'>t</m></r>", two[] = "<s><x/></s>";
        ezxml_node *from = ezxml_parse_str(one, sizeof one - 1);
        ezxml_node *to = ezxml_parse_str(two, sizeof two - 1);
        // The parses run under failing allocations too, and may give no document or one without
        // the expected child. Such a run has nothing to move and only cleans up.
        if (from == nullptr || to == nullptr || ezxml_child(from, "m") == nullptr || ezxml_child(to, "x") == nullptr) {
            ezxml_free(from);
            ezxml_free(to);
            return;
        }
        ezxml_node *m = ezxml_detach(ezxml_child(from, "m"));
        if (ezxml_insert_before(m, ezxml_child(to, "x")) == nullptr) {
            // A failed move must change neither side: the target has only x, and m keeps its
            // attribute and text.
            EXPECT_EQ(dump_tree(to), "s(x)");
            EXPECT_EQ(dump_tree(m), "m[k=v]\"t\"");
            // After a failure m is in no tree and is released here, while its document still
            // exists. After a success it goes with the target.
            ezxml_free(m);
        } else {
            EXPECT_EQ(dump_tree(to), "s(m[k=v]\"t\",x)");
        }
        EXPECT_TRUE(tree_is_consistent(to));
        ezxml_free(from);
        ezxml_free(to);
    });
}

// Renaming moves the element between name groups and keeps its place.
struct rename_case {
    const char *note;
    std::vector<child> children;
    size_t rename;  // 1-based
    const char *name;
    const char *expected;
};

// A renamed element leaves its group as a detached one would and joins the other by its place in
// the order. With b2 renamed in a1 b2 c3 b4, b4 takes the head's slot before c3 and d2 becomes a
// head of its own, which gives a1 d2 b4 c3.
const rename_case rename_cases[] = {
    {"the first child into a later group", {{"a", 0}, {"b", 0}, {"a", 0}}, 1, "b",
     "order b1 b2 a3; heads b1 a3; groups b1 b2 | a3"},
    {"a middle element into the first group", {{"a", 0}, {"b", 0}, {"a", 0}}, 2, "a",
     "order a1 a2 a3; heads a1; groups a1 a2 a3"},
    {"the last element to a new name", {{"a", 0}, {"b", 0}, {"a", 0}}, 3, "c",
     "order a1 b2 c3; heads a1 b2 c3; groups a1 | b2 | c3"},
    {"a group's head: its next member heads it now", {{"a", 0}, {"b", 1}, {"c", 2}, {"b", 3}}, 2, "d",
     "order a1 d2 c3 b4; heads a1 d2 b4 c3; groups a1 | d2 | b4 | c3"},
    {"into a group whose head comes later", {{"a", 0}, {"b", 1}, {"c", 2}}, 1, "c",
     "order c1 b2 c3; heads c1 b2; groups c1 c3 | b2"},
    {"the same name again", {{"a", 0}, {"a", 0}}, 2, "a", "order a1 a2; heads a1; groups a1 a2"},
};

TEST(link, set_name_copy_cases) {
    if (!carries(EZXML_FEATURE_TREE_TOOLS)) GTEST_SKIP() << "a build without the tree tools";
    for (const rename_case &c : rename_cases) {
        SCOPED_TRACE(c.note);
        ezxml_node *root = ezxml_new("r");
        std::vector<ezxml_node *> made = add_children(root, c.children);
        std::string name = c.name;
        ezxml_node *e = made[c.rename - 1];
        ASSERT_EQ(ezxml_set_name_copy(e, name.c_str()), e);
        // Changing the caller's buffer afterwards would change the tree's name if only the pointer
        // had been stored.
        name[0] = '#';  // the tree holds a copy
        EXPECT_EQ(chains(root), c.expected);
        EXPECT_TRUE(tree_is_consistent(root, false));
        EXPECT_STREQ(e->name, c.name);
        // An owned name is freed when it is replaced (the kit counts it).
        ASSERT_EQ(ezxml_set_name_copy(e, "q"), e);
        EXPECT_TRUE(tree_is_consistent(root, false));
        ezxml_free(root);
    }
}

TEST(link, set_name_copy_detached_root_null_and_no_memory) {
    if (!carries(EZXML_FEATURE_TREE_TOOLS)) GTEST_SKIP() << "a build without the tree tools";
    EXPECT_EQ(ezxml_set_name_copy(nullptr, "a"), nullptr);
    ezxml_node *root = ezxml_new("r");
    EXPECT_EQ(ezxml_set_name_copy(root, nullptr), nullptr);
    ASSERT_EQ(ezxml_set_name_copy(root, "top"), root);
    EXPECT_STREQ(root->name, "top");
    ezxml_node *a = ezxml_add_child(root, "a", 0);
    ezxml_node *d = ezxml_detach(ezxml_add_child(root, "d", 0));
    ASSERT_EQ(ezxml_set_name_copy(d, "e"), d);
    // Renaming a detached element must not link it again, although it still names the root as its
    // parent.
    EXPECT_EQ(chains(root), "order a; heads a; groups a");
    // The copy of the name is what needs memory. When it fails, the old name and its group must
    // stay as they were.
    fail_once(1);
    EXPECT_EQ(ezxml_set_name_copy(a, "b"), nullptr);
    fail_none();
    EXPECT_STREQ(a->name, "a");
    EXPECT_TRUE(tree_is_consistent(root, false));
    ezxml_free(d);
    ezxml_free(root);
}

TEST(link, tree_tools_left_out_say_so) {
    if (carries(EZXML_FEATURE_TREE_TOOLS)) GTEST_SKIP() << "a build with the tree tools";
    ezxml_node *root = ezxml_new("r");
    ezxml_node *a = ezxml_add_child(root, "a", 0);
    ezxml_node *d = ezxml_detach(ezxml_add_child(root, "d", 0));
    // Cleared before each call, so every function has to set ENOTSUP itself. The arguments are
    // ones the full build accepts, so only the absence of the tools can refuse them.
    errno = 0;
    EXPECT_EQ(ezxml_insert_before(d, a), nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    errno = 0;
    EXPECT_EQ(ezxml_set_name_copy(a, "b"), nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    errno = 0;
    EXPECT_EQ(ezxml_copy(a), nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    errno = 0;
    EXPECT_EQ(ezxml_find(root, "a"), nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    errno = 0;
    // A count of 0 is also what a search without matches would give, so errno is what tells the
    // two apart.
    EXPECT_EQ(ezxml_select(root, "a", nullptr, nullptr), 0u);
    EXPECT_EQ(errno, ENOTSUP);
    ezxml_free(d);
    ezxml_free(root);
}

}  // namespace
