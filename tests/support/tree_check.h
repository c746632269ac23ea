// Test helpers: a one-line dump of a tree and a checker of every linking
// invariant (three chains, parents, offsets), both without recursion.
#ifndef TESTS_TREE_CHECK_H
#define TESTS_TREE_CHECK_H

#include <gtest/gtest.h>

#include <string>

#include "ezxml/ezxml.h"

// a[x=1,y=2]"text"(b,c"t") : name, own attributes, text, children.
// Strings are written as they are; a null name shows as "?".
std::string dump_tree(const ezxml_node *node);

// Checks, for the element and every descendant: children in non-decreasing
// offset order on the in-order chain, parent links, each name group ordered
// and headed by its earliest member, every name exactly once in the chain of
// heads with first_child first, and the group members being exactly the
// in-order children of that name. With check_offsets, also that no offset
// exceeds the length of its parent's text (true for parsed trees).
::testing::AssertionResult tree_is_consistent(const ezxml_node *node, bool check_offsets = true);

#endif
