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

// A UTF-8 sequence whose last byte is the input's last, under the parser's
// terminator: the checks judged it by that byte and then stepped past the
// terminator, reading beyond the text (found by the checks' fuzz target,
// on UTF-16 input whose UTF-8 copy ends so). The sequence ends the text.
TEST(regression, sequence_under_the_terminator_ends_the_text) {
    const std::string utf16 = {'\xfe', '\xff', 0, '<', 0, 'a', 0, '>', 0, '<', 0, '\xff'};
    struct row {
        std::string input;
        int code;
    } rows[] = {
        {utf16, EZXML_E_MISSING_GT},        // a name ending in U+00FF, the input's last unit
        {"<a\xc3\xa9", EZXML_E_MISSING_GT},  // the same in UTF-8
        {"<r>x\xc3\xa9", EZXML_E_UNCLOSED_TAG},
        {"<r a='\xe2\x82\xac", EZXML_E_MISSING_QUOTE},
        {"<r/><!--\xf0\x9f\x98\x80", EZXML_E_UNCLOSED_COMMENT},
    };
    for (const row &r : rows) {
        for (unsigned options : {0u, EZXML_WARN, EZXML_STRICT}) {
            SCOPED_TRACE(r.input + " with options " + std::to_string(options));
            std::vector<char> buf(r.input.begin(), r.input.end());
            ezxml_node *root = ezxml_parse_str_opts(buf.data(), buf.size(), options);
            ASSERT_NE(root, nullptr);
            if (carries(EZXML_FEATURE_CHECKS) || options == 0) {
                EXPECT_EQ(ezxml_error_get(root, nullptr), r.code) << ezxml_error(root);
                EXPECT_STREQ(ezxml_warning(root), "") << "the sequence is well-formed";
            }
            ezxml_free(root);
        }
    }
}

}  // namespace

namespace {

// A fault one byte after a line end that the parse wrote a terminator over
// (the blank after a tag name) took the line count the markup began with
// (found by the checks' fuzz target).
TEST(regression, line_of_a_fault_after_an_overwritten_line_end) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the checks";
    const std::string doc = "\xef\xbb\xbf<r\xc3\xa9\r\n>\xe2\x82\xac\r<b\n\"c\"/></r\xc3\xa9>";
    for (unsigned options : {EZXML_WARN, EZXML_STRICT}) {
        std::vector<char> buf(doc.begin(), doc.end());
        ezxml_node *root = ezxml_parse_str_opts(buf.data(), buf.size(), options);
        ezxml_error_info i{};
        if (options == EZXML_WARN)
            ezxml_warning_get(root, &i);
        else
            ezxml_error_get(root, &i);
        EXPECT_EQ(i.code, EZXML_E_BAD_NAME);
        EXPECT_EQ(i.line, 4u);
        EXPECT_EQ(i.column, 1u);
        EXPECT_EQ(i.offset, 17u);
        ezxml_free(root);
    }
}

}  // namespace

namespace {

// The content step after an internal subset begins at the character after
// its ']', which may be a line end before the '>': the terminator written
// over it took a line end from the count (found by the checks' fuzz target).
TEST(regression, line_end_after_the_subset_counts) {
    for (const char *after : {"\n", "\r\n", "\r", " \n", "\t\r"}) {
        SCOPED_TRACE(after);
        parsed p(std::string("<!DOCTYPE a [<!ENTITY e 'x'>]") + after + ">\n</a>");
        EXPECT_EQ(p.error(), err(3, "unexpected closing tag </a>"));
        ezxml_error_info i{};
        ezxml_error_get(p.root(), &i);
        EXPECT_EQ(i.line, 3u);
        EXPECT_EQ(i.column, 1u);
    }
}

}  // namespace

namespace {

// A subset running to the end of the input: the end-of-input message stands
// at the subset's start, and the DTD reader's rewriting after it (line ends
// in declarations, decoded values) took its line and column astray.
TEST(regression, end_of_input_in_a_subset_after_its_rewriting) {
    const std::string doc = "<?p\r\n?>\n<!DOCTYPE r [\n<!ENTITY\na 'x&#10;y'>\n<!ATTLIST\nr b CDATA 'c\nd'>\n";
    parsed p(doc.substr(0, doc.size() - 1) + ">");
    EXPECT_EQ(p.error(), err(3, "root tag missing"));
    ezxml_error_info i{};
    ezxml_error_get(p.root(), &i);
    EXPECT_EQ(i.line, 3u);
    EXPECT_EQ(i.column, 14u);
    EXPECT_EQ(i.offset, doc.find('[') + 1);
}

// An error at the input's last byte, the LF of a CR LF under the parser's
// terminator: the CR looked like a line end of its own, and the error went
// to the next line (found by the checks' fuzz target).
TEST(regression, error_at_an_lf_under_the_terminator) {
    struct row {
        std::string input;
        size_t offset;
        unsigned long line, column;
    } rows[] = {
        {">\r\n", 2, 1, 3},
        {"\r\n>\r\n", 4, 2, 3},
        {"<r>x\r\n", 3, 1, 4},  // the run after the tag: before the CR
        {">\r", 1, 1, 2},        // a lone CR as the last byte
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.input);
        parsed p(r.input);
        ezxml_error_info i{};
        ASSERT_NE(ezxml_error_get(p.root(), &i), EZXML_E_NONE);
        EXPECT_EQ(p.error().rfind("[error near line " + std::to_string(r.line) + "]", 0), 0u) << p.error();
        EXPECT_EQ(i.offset, r.offset);
        EXPECT_EQ(i.line, r.line);
        EXPECT_EQ(i.column, r.column);
    }
}

// A DOCTYPE without a subset whose literal holds a '>': a warning parse
// keeps the lenient reading, which ends there, and checked nothing of the
// DOCTYPE itself, so its fault went unreported (found by the checks' fuzz
// target).
TEST(regression, doctype_fault_before_a_gt_in_its_literal) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the checks";
    for (const std::string &doc : {std::string("<!DOCTYPEr SYSTEM 'x>y'><r/>"), std::string("<!DOCTYPE r 'x>y'><r/>")}) {
        SCOPED_TRACE(doc);
        parsed strict(doc, EZXML_STRICT), warn(doc, EZXML_WARN);
        ezxml_error_info e{}, w{};
        EXPECT_EQ(ezxml_error_get(strict.root(), &e), EZXML_E_MALFORMED_DECLARATION);
        EXPECT_EQ(ezxml_warning_get(warn.root(), &w), EZXML_E_MALFORMED_DECLARATION);
        EXPECT_EQ(w.offset, e.offset);
    }
    // Well-formed as the grammar reads it: neither says a word.
    const std::string good = "<!DOCTYPE r SYSTEM 'x>y'><r/>";
    parsed strict(good, EZXML_STRICT), warn(good, EZXML_WARN);
    EXPECT_EQ(strict.error(), "");
    EXPECT_STREQ(ezxml_warning(warn.root()), "");
}

// The lenient reader takes markup inside a literal of the subset for a
// declaration and stops there with its error, after writing terminators over
// the line ends behind it. The checks, reaching those terminators later, took
// them for the subset's end: a fault at a place the parse never read, on a
// wrong line (found by the checks' fuzz target). Past the parse's error the
// checks say nothing.
TEST(regression, no_fault_behind_the_error_that_stopped_the_parse) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the checks";
    const std::string doc = "<!DOCTYPE r [\n<!ENTITY x SYSTEM \"x>\n<!ATTLIST\na\r<.xml\">\n]><r/>";
    for (unsigned options : {0u, EZXML_WARN, EZXML_STRICT}) {
        SCOPED_TRACE(options);
        parsed p(doc, options);
        ezxml_error_info e{};
        EXPECT_EQ(ezxml_error_get(p.root(), &e), EZXML_E_MALFORMED_ATTLIST);
        EXPECT_EQ(e.line, 4u);
        EXPECT_EQ(e.column, 1u);
        EXPECT_EQ(e.offset, 46u);
        EXPECT_STREQ(ezxml_warning(p.root()), "");
    }
}

// Junk after an end tag's name: the terminator that ends the end tag goes
// over its first byte, which may be a continuation byte; it counted as a
// character afterwards (found by the checks' fuzz target).
TEST(regression, terminator_over_a_continuation_byte_after_an_end_tag) {
    struct row {
        std::string input;
        size_t offset;
        unsigned long line, column;
    } rows[] = {
        {"<e><a></a\n\x90>", 11, 2, 1},
        {"<e><a></a \x90\x90x</f>", 13, 1, 12},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.input);
        parsed p(r.input);
        ezxml_error_info i{};
        ASSERT_NE(ezxml_error_get(p.root(), &i), EZXML_E_NONE) << p.error();
        EXPECT_EQ(i.offset, r.offset);
        EXPECT_EQ(i.line, r.line);
        // Without exact columns the byte the terminator took is rewritten text.
        EXPECT_EQ(i.column, carries(EZXML_FEATURE_EXACT_COLUMNS) ? r.column : 0u);
    }
}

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
