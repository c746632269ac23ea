// Inputs that once broke the library (most found by fuzzing), each with the
// outcome it must have now.
#include <gtest/gtest.h>

#include <string>

#include "ezxml/ezxml.h"
#include "support/parsed.h"
#include "support/tree_check.h"

namespace {

// A declared attribute without a default leaves a null in its element's list;
// a later declaration for the same element must append after the whole list.
TEST(regression, attlist_after_attribute_without_default) {
    parsed p("<!DOCTYPE e [<!ATTLIST e a ID #IMPLIED><!ATTLIST e b CDATA 'x' c NMTOKEN ' y '>]><e/>");
    ASSERT_NE(p.root(), nullptr);
    EXPECT_STREQ(ezxml_error(p.root()), "");
    EXPECT_EQ(ezxml_attr(p.root(), "a"), nullptr);
    EXPECT_STREQ(ezxml_attr(p.root(), "b"), "x");
    EXPECT_STREQ(ezxml_attr(p.root(), "c"), "y");
    EXPECT_TRUE(tree_is_consistent(p.root()));
}

}  // namespace
