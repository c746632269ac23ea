// Deep copies: everything of the subtree, in strings of the copy's own, so
// that it outlives its original's document and goes under any other; no
// recursion on depth; nothing left behind when memory runs out.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ezxml/ezxml.h"
#include "support/fault.h"
#include "support/kit.h"
#include "support/tree_check.h"

namespace {

#define REQUIRE_TREE_TOOLS() \
    if (!carries(EZXML_FEATURE_TREE_TOOLS)) GTEST_SKIP() << "a build without the tree tools"

// A parsed document with decoded text and values, name groups, mixed text,
// and strings of every kind of ownership.
const char source[] = "<r><m k='a&amp;b' j='2'>x<n/>y<o>&lt;t&gt;</o>z<n i='1'/></m><q/></r>";

TEST(copy, everything_and_nothing_shared) {
    REQUIRE_TREE_TOOLS();
    char text[sizeof source];
    std::memcpy(text, source, sizeof source);
    ezxml_node *doc = ezxml_parse_str(text, sizeof text - 1);
    ezxml_node *m = ezxml_child(doc, "m");
    std::string before = serialized(m);
    ezxml_node *copy = ezxml_copy(m);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(serialized(copy), before);
    EXPECT_EQ(dump_tree(copy), dump_tree(m));
    EXPECT_TRUE(tree_is_consistent(copy));
    // Detached: no siblings, a kept parent that is no element of doc's.
    EXPECT_EQ(copy->next_in_order, nullptr);
    EXPECT_NE(copy->parent, nullptr);
    EXPECT_NE(copy->parent, doc);
    EXPECT_EQ(ezxml_detach(copy), copy);
    // Every string its own: the original document's text may go.
    EXPECT_NE(copy->name, m->name);
    EXPECT_NE(copy->text, m->text);
    EXPECT_NE(copy->attributes[1], m->attributes[1]);
    EXPECT_EQ(copy->flags & (EZXML_NAME_OWNED | EZXML_TEXT_OWNED), EZXML_NAME_OWNED | EZXML_TEXT_OWNED);
    ezxml_free(doc);
    std::memset(text, '#', sizeof text - 1);
    EXPECT_EQ(serialized(copy), before) << "outlives the original";
    EXPECT_EQ(ezxml_find(copy, "n[@i='1']"), copy->first_child->next_same_name);
    EXPECT_EQ(std::string(ezxml_error(copy)), "");
    ezxml_free(copy);
}

// The copy under another document after the first is gone: the case a
// template document is for.
TEST(copy, inserted_into_another_document_that_outlives_the_first) {
    REQUIRE_TREE_TOOLS();
    char one[sizeof source];
    std::memcpy(one, source, sizeof source);
    char two[] = "<s><x/></s>";
    ezxml_node *from = ezxml_parse_str(one, sizeof one - 1);
    ezxml_node *to = ezxml_parse_str(two, sizeof two - 1);
    ezxml_node *first = ezxml_copy(ezxml_child(from, "m"));
    ezxml_node *second = ezxml_copy(ezxml_child(from, "m"));
    ezxml_free(from);
    std::memset(one, '#', sizeof one - 1);
    ASSERT_EQ(ezxml_insert(first, to, 0), first);
    ASSERT_EQ(ezxml_insert_before(second, ezxml_child(to, "x")), second);
    EXPECT_TRUE(tree_is_consistent(to, false));
    const std::string m = "<m k=\"a&amp;b\" j=\"2\">x<n></n>y<o>&lt;t&gt;</o>z<n i=\"1\"></n></m>";
    // At offset 0 the first goes after x (equal offsets keep insertion
    // order); the second goes before x.
    EXPECT_EQ(serialized(to), "<s>" + m + "<x></x>" + m + "</s>");
    // Now it is the document's: its defaults and edits are those of any child.
    EXPECT_EQ(ezxml_set_attribute_copy(first, "k", "c"), first);
    ezxml_free(to);
}

TEST(copy, a_document_root_and_an_element_made_by_hand) {
    REQUIRE_TREE_TOOLS();
    char text[] = "<?p body?><r a='1'>t</r>";
    ezxml_node *doc = ezxml_parse_str(text, sizeof text - 1);
    ezxml_node *copy = ezxml_copy(doc);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(serialized(copy), "<r a=\"1\">t</r>") << "a copy of a root is an element: no instructions";
    EXPECT_EQ(ezxml_instructions(copy, "p")[0], nullptr);
    ezxml_free(copy);
    ezxml_free(doc);

    ezxml_node *made = ezxml_new("made");
    ezxml_add_child(made, "c", 0);
    ezxml_node *c2 = ezxml_copy(made->first_child);
    EXPECT_EQ(dump_tree(c2), "c");
    ezxml_free(c2);
    ezxml_free(made);

    errno = 0;
    EXPECT_EQ(ezxml_copy(nullptr), nullptr);
    ezxml_node *nameless = ezxml_new(nullptr);
    errno = 0;
    EXPECT_EQ(ezxml_copy(nameless), nullptr);
    EXPECT_EQ(errno, EINVAL);
    ezxml_free(nameless);
}

// Declared defaults stay with the document that declares them.
TEST(copy, declared_defaults_are_not_carried) {
    REQUIRE_TREE_TOOLS();
    char text[] = "<!DOCTYPE r [<!ATTLIST e d CDATA 'x'>]><r><e/></r>";
    ezxml_node *doc = ezxml_parse_str(text, sizeof text - 1);
    ezxml_node *copy = ezxml_copy(ezxml_child(doc, "e"));
    EXPECT_STREQ(ezxml_attr(ezxml_child(doc, "e"), "d"), "x");
    EXPECT_EQ(ezxml_attr(copy, "d"), nullptr);
    ezxml_free(copy);
    ezxml_free(doc);
}

TEST(copy, deep_and_wide_without_recursion) {
    REQUIRE_TREE_TOOLS();
    ezxml_node *root = ezxml_new("r");
    ezxml_node *deep = ezxml_add_child(root, "d", 0);
    for (int i = 0; i < 200000; ++i) deep = ezxml_add_child(deep, "d", 0);
    ezxml_node *wide = ezxml_add_child(root, "w", 0);
    for (int i = 0; i < 100000; ++i) ezxml_add_child(wide, i % 3 ? "a" : "b", static_cast<size_t>(i));
    ezxml_node *copy = ezxml_copy(root);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(tree_is_consistent(copy, false));
    size_t depth = 0;
    for (ezxml_node *e = ezxml_child(copy, "d"); e != nullptr; e = e->first_child) ++depth;
    EXPECT_EQ(depth, 200001u);
    EXPECT_EQ(ezxml_select(copy, "w/b", nullptr, nullptr), 33334u);
    ezxml_free(copy);
    ezxml_free(root);
}

// Every allocation failing in turn: NULL and ENOMEM, nothing left behind
// (the kit counts the blocks), or a whole copy.
TEST(copy, without_memory_leaves_nothing) {
    REQUIRE_TREE_TOOLS();
    char text[sizeof source];
    std::memcpy(text, source, sizeof source);
    ezxml_node *doc = ezxml_parse_str(text, sizeof text - 1);
    const std::string whole = dump_tree(ezxml_child(doc, "m"));
    long runs = for_each_failing_allocation([&] {
        errno = 0;
        ezxml_node *copy = ezxml_copy(ezxml_child(doc, "m"));
        if (copy == nullptr) {
            EXPECT_EQ(errno, ENOMEM);
            return;
        }
        EXPECT_EQ(dump_tree(copy), whole);
        EXPECT_TRUE(tree_is_consistent(copy));
        ezxml_free(copy);
    });
    EXPECT_GT(runs, 10);
    ezxml_free(doc);
}

}  // namespace
