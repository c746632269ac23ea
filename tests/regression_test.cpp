// Inputs that once broke the library (most found by fuzzing), each with the
// outcome it must have now.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ezxml/ezxml.h"
#include "support/kit.h"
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
// Found by the internal-subset fuzz target. The reader passes such a
// declaration over, so the references stay as they are written.
TEST(regression, entity_name_with_semicolon_cannot_loop) {
    struct row {
        const char *text;
        const char *attribute;  // whose value must keep the reference; null: the root's text
    };
    const row rows[] = {
        {"<!DOCTYPE r [<!ENTITY a;b '&a;'>]><r>&a;b;</r>", nullptr},
        {"<!DOCTYPE r [<!ENTITY a;b '&a;'>]><r x='&a;b;'/>", "x"},
        {"<!DOCTYPE r [<!ENTITY a;b '&a;'><!ATTLIST r y CDATA '&a;b;'>]><r/>", "y"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        parsed p(r.text);
        ASSERT_NE(p.root(), nullptr);
        EXPECT_EQ(p.error(), "");
        EXPECT_TRUE(tree_is_consistent(p.root()));
        EXPECT_STREQ(r.attribute != nullptr ? ezxml_attr(p.root(), r.attribute) : p.root()->text, "&a;b;");
    }
}

}  // namespace

namespace {

// A declared attribute name holding '=', '/' or '>' cannot stand in a start
// tag: its default is left out of the serialised text, which must parse
// again to the same tree (the query still finds the default).
TEST(regression, default_with_a_name_a_tag_cannot_hold_is_not_written) {
    parsed p("<!DOCTYPE[<!ATTLISTs /\nD \"\" a=b CDATA 'v' ok CDATA 'w']><s></s>");
    ASSERT_EQ(p.error(), "");
    EXPECT_STREQ(ezxml_attr(p.root(), "/"), "");
    EXPECT_STREQ(ezxml_attr(p.root(), "a=b"), "v");
    const std::string out = serialized(p.root());
    EXPECT_EQ(out, "<s ok=\"w\"></s>");
    parsed again(out);
    EXPECT_EQ(again.error(), "");
    EXPECT_EQ(serialized(again.root()), out);
}

// An entity name holding ';' could never be referenced whole (a reference
// ends at its first ';'), and the circular test could not see a cycle
// through it: the declaration is passed over, its quoted value with it.
TEST(regression, entity_name_with_a_semicolon_is_passed_over) {
    parsed p("<!DOCTYPE r [<!ENTITY a;b 'x'><!ENTITY c 'y'>]><r>&a;b;&c;</r>");
    EXPECT_EQ(p.error(), "");
    EXPECT_STREQ(p.root()->text, "&a;b;y");
    parsed looping("<!DOCTYPE r [<!ENTITY a;b '&a;'><!ENTITY c '>&c'>]><r>&a;b;</r>");
    EXPECT_EQ(looping.error(), "");
    EXPECT_STREQ(looping.root()->text, "&a;b;");
}

}  // namespace

namespace {

// An empty leaf written last, right up to the end of the buffer: the room it
// reserved must leave a byte for the terminator. Found by the subset fuzz
// target; every length around one buffer step is tried.
TEST(regression, empty_leaf_at_the_end_of_the_buffer) {
    for (size_t body = 980; body < 1060; ++body) {
        SCOPED_TRACE("body of " + std::to_string(body));
        const std::string instruction = "<?p " + std::string(body, 'b') + "?>";
        parsed p(instruction + "<r/>");
        ASSERT_EQ(p.error(), "");
        EXPECT_EQ(serialized(p.root()), instruction + "\n<r></r>");
    }
}

}  // namespace

namespace {

// A root without a name that was given attributes, then its start tag through
// the building steps: the tag's attributes replace the list, which is
// released (it was lost, which the kit's block count shows). Found by the
// sequence fuzz target.
TEST(regression, root_named_by_its_start_tag_releases_its_earlier_attributes) {
    ezxml_node *root = ezxml_new(nullptr);
    ezxml_set_attribute(root, "a", "v");
    ezxml_open_tag(reinterpret_cast<ezxml_document *>(root), const_cast<char *>("r"), EZXML_NIL);
    EXPECT_STREQ(root->name, "r");
    EXPECT_EQ(root->attributes, EZXML_NIL);
    EXPECT_EQ(dump_tree(root), "r");
    ezxml_free(root);
}

}  // namespace
