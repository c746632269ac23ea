// Inputs that once broke the library (most found by fuzzing), each with the
// outcome it must have now.
#include <gtest/gtest.h>

#include <cstdlib>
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

namespace {

// Attributes without a value all point at the same empty string; a repeated
// name must still be written once, or the output names an attribute twice
// and reads back differently.
TEST(regression, repeated_attribute_without_value_written_once) {
    parsed p("<a b c b x='1' x='1'/>");
    ASSERT_NE(p.root(), nullptr);
    char *out = ezxml_serialize(p.root());
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "<a b=\"\" c=\"\" x=\"1\"></a>");
    parsed again(out);
    char *second = ezxml_serialize(again.root());
    EXPECT_STREQ(second, out);
    std::free(second);
    std::free(out);
}

}  // namespace

namespace {

// A caller's NULL text is an empty input, not a crash.
TEST(regression, null_text_is_an_empty_input) {
    ezxml_node *root = ezxml_parse_str(nullptr, 5);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(ezxml_error(root), "[error near line 1]: root tag missing");
    EXPECT_EQ(root->name, nullptr);
    ezxml_free(root);
}

}  // namespace

namespace {

// An entity name with a ';' inside: a reference matches the whole name but
// ends at its first ';', so the replacement meets the rest of the name again
// and the cycle check, which looks for the whole name, never sees the loop.
// Found by the internal-subset fuzz target. Whatever the reader makes of such
// a name, a document using it ends with an error, not with an expansion.
TEST(regression, entity_name_with_semicolon_cannot_loop) {
    const char *const documents[] = {
        "<!DOCTYPE r [<!ENTITY a;b '&a;'>]><r>&a;b;</r>",
        "<!DOCTYPE r [<!ENTITY a;b '&a;'>]><r x='&a;b;'/>",
        "<!DOCTYPE r [<!ENTITY a;b '&a;'><!ATTLIST r y CDATA '&a;b;'>]><r/>",
    };
    for (const char *text : documents) {
        SCOPED_TRACE(text);
        parsed p(text);
        ASSERT_NE(p.root(), nullptr);
        EXPECT_NE(p.error(), "");
        EXPECT_TRUE(tree_is_consistent(p.root()));
        EXPECT_EQ(std::string(p.root()->text).find("&a;&a;"), std::string::npos) << "no expansion kept";
    }
}

}  // namespace
