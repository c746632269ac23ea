// Allocation failures across whole tasks: a UTF-16 parse of a rich document,
// a sequence of every kind of edit on a parsed tree, and the serialisation of
// that tree, each with one allocation failing and with every allocation from
// the k-th on failing, for every k until a run needs no failing allocation.
// After each run the tree keeps its invariants and nothing leaks (the
// sanitize build's LeakSanitizer checks that at exit).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/fault.h"
#include "support/tree_check.h"

namespace {

// A document with an XML declaration, instructions before, inside and after
// the root, an internal subset with general and parameter entities and
// attribute defaults, CDATA, character references and non-ASCII text.
const char16_t rich_text[] =
    u"<?xml version='1.0' standalone='yes'?>\r\n"
    u"<?app before?>\n"
    u"<!DOCTYPE r [\n"
    u"  <!ENTITY e 'entit\u00e9 \u20ac'>\n"
    u"  <!ENTITY % p 'param'>\n"
    u"  <!ENTITY f 'from %p; &e; &#x1F600;'>\n"
    u"  <!ATTLIST r kind NMTOKEN 'plain' note CDATA 'default &e;'>\n"
    u"  <!ATTLIST s id ID #REQUIRED mode (a|b) 'a'>\n"
    u"  <?app inside?>\n"
    u"]>\n"
    u"<r kind='  a   b  ' x='&lt;&gt;' y='1' z='2'>\r\n"
    u"  text &f; more <![CDATA[<cdata> & \u4e2d]]>\n"
    u"  <s id=' i1 '>one &amp; two</s><s id='i2' mode='b'/>x<t>&e;&e;</t>y<s id='i3'>z</s>\n"
    u"  <?app after?><!-- c --><u><v><w>deep \U0001F600</w>tail</v></u>\n"
    u"</r>\n"
    u"<?app last?>";

// The document as UTF-16 bytes behind a byte-order mark.
std::vector<char> utf16(bool big_endian) {
    std::vector<char> bytes{big_endian ? '\xFE' : '\xFF', big_endian ? '\xFF' : '\xFE'};
    for (const char16_t *p = rich_text; *p; ++p) {
        char hi = static_cast<char>(*p >> 8), lo = static_cast<char>(*p & 0xFF);
        bytes.push_back(big_endian ? hi : lo);
        bytes.push_back(big_endian ? lo : hi);
    }
    return bytes;
}

// What a parsed document holds, read without allocating through the library:
// the tree, the error, the instructions and the defaults the queries see.
std::string snapshot(ezxml_node *root) {
    std::string s = dump_tree(root) + " | " + ezxml_error(root) + " |";
    for (const char *target : {"app", "xml"})
        for (const char **b = ezxml_instructions(root, target); *b; ++b) s += std::string(" ") + target + ":" + *b;
    s += " |";
    for (ezxml_node *n = root; n != nullptr; n = n->first_child) {
        for (const char *name : {"kind", "note", "mode", "id"})
            if (const char *v = ezxml_attr(n, name)) s += std::string(" ") + name + "=" + v;
    }
    if (ezxml_node *s2 = ezxml_idx(ezxml_child(root, "s"), 1)) s += std::string(" s2.mode=") + ezxml_attr(s2, "mode");
    return s;
}

bool reports_out_of_memory(ezxml_node *root) {
    return std::strstr(ezxml_error(root), "]: out of memory") != nullptr;
}

// Test names for the two ways of failing.
std::string mode_name(const ::testing::TestParamInfo<bool> &mode) {
    return mode.param ? "failing_once" : "failing_from_k_on";
}

class parse_failures : public ::testing::TestWithParam<bool> {};

// Either the whole document, or a consistent part of it with the loss
// reported; no document only when not even its record could be had.
TEST_P(parse_failures, utf16_rich_document) {
    const bool only_one = GetParam();
    std::string reference;
    {
        std::vector<char> buf = utf16(false);
        ezxml_node *root = ezxml_parse_str(buf.data(), buf.size());
        ASSERT_NE(root, nullptr);
        ASSERT_STREQ(ezxml_error(root), "");
        reference = snapshot(root);
        ezxml_free(root);
    }
    EXPECT_NE(reference.find("entité €"), std::string::npos) << reference;
    for (bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big endian" : "little endian");
        long complete = 0, reported = 0, none = 0;
        long runs = for_each_failing_allocation(
            [&] {
                std::vector<char> buf = utf16(big_endian);
                ezxml_node *root = ezxml_parse_str(buf.data(), buf.size());
                if (root == nullptr) {
                    ++none;
                    return;
                }
                EXPECT_TRUE(tree_is_consistent(root));
                std::string s = snapshot(root);
                if (s == reference) {
                    ++complete;
                } else {
                    EXPECT_TRUE(reports_out_of_memory(root)) << s;
                    ++reported;
                }
                ezxml_free(root);
            },
            only_one);
        EXPECT_GT(runs, 30);
        EXPECT_GT(reported, 0);
        EXPECT_GE(none, 1) << "the document record itself";
        EXPECT_GE(complete, 1) << "the last run, without a failing allocation";
    }
}

INSTANTIATE_TEST_SUITE_P(alloc_failure, parse_failures, ::testing::Values(false, true),
                         mode_name);

char *heap(const char *s) {
    size_t n = std::strlen(s) + 1;
    auto *p = static_cast<char *>(std::malloc(n));
    std::memcpy(p, s, n);
    return p;
}

// The tree with what it owns: node flags and attribute marks beside the dump.
std::string owned(const ezxml_node *root) {
    std::string s = dump_tree(root);
    std::vector<const ezxml_node *> todo{root};
    while (!todo.empty()) {
        const ezxml_node *n = todo.back();
        todo.pop_back();
        s += " " + std::string(n->name) + ":" + std::to_string(n->flags);
        char **list = n->attributes;
        if (list != EZXML_NIL && list != nullptr) {
            size_t k = 0;
            while (list[2 * k] != nullptr) ++k;
            s += std::string("/") + list[2 * k + 1];
        }
        for (const ezxml_node *c = n->first_child; c; c = c->next_in_order) todo.push_back(c);
    }
    return s;
}

const char edited_document[] =
    "<!DOCTYPE r [<!ATTLIST c d CDATA 'dflt'>]>"
    "<r a='1' b='2'>head<c x='&lt;'>in<g/></c>mid<c/>tail<e>&amp;</e></r>";

// One edit of the sequence: it either happens as the row says or, when an
// allocation it needs fails, leaves the tree exactly as it was.
struct edit_step {
    const char *note;
    bool may_fail;  // needs an allocation
    void (*apply)(ezxml_node *root);
};

ezxml_node *second_c(ezxml_node *root) { return ezxml_idx(ezxml_child(root, "c"), 1); }

const edit_step edit_steps[] = {
    {"add to a list as parsed", true, [](ezxml_node *r) { ezxml_set_attribute(ezxml_child(r, "c"), "y", "why"); }},
    {"remove from a list as parsed", false, [](ezxml_node *r) { ezxml_set_attribute(r, "b", nullptr); }},
    {"add to it after the removal", true, [](ezxml_node *r) { ezxml_set_attribute(r, "b", "bee"); }},
    {"add an attribute, caller's strings", true, [](ezxml_node *r) { ezxml_set_attribute(r, "n", "new"); }},
    {"add an attribute, handed over", true,
     [](ezxml_node *r) {
         ezxml_set_flag(r, EZXML_TAKE_STRINGS);
         ezxml_set_attribute(r, heap("h"), heap("handed"));
     }},
    {"replace a parsed value, handed over", false,
     [](ezxml_node *r) {
         ezxml_set_flag(r, EZXML_TAKE_STRINGS);
         ezxml_set_attribute(r, heap("a"), heap("one"));
     }},
    {"add to an element without attributes, handed over", true,
     [](ezxml_node *r) {
         ezxml_node *c = second_c(r);
         ezxml_set_flag(c, EZXML_TAKE_STRINGS);
         ezxml_set_attribute(c, heap("d"), heap("over the default"));
     }},
    {"remove a parsed attribute", false, [](ezxml_node *r) { ezxml_set_attribute(r, "b", nullptr); }},
    {"remove a handed-over attribute", false, [](ezxml_node *r) { ezxml_set_attribute(r, "h", nullptr); }},
    {"text replaced, then handed over", false,
     [](ezxml_node *r) {
         ezxml_node *e = ezxml_child(r, "e");
         ezxml_set_text(e, heap("owned text"));
         ezxml_set_flag(e, EZXML_TEXT_OWNED);
     }},
    {"add a child", true, [](ezxml_node *r) { ezxml_add_child(r, "added", 6); }},
    {"add a grandchild", true, [](ezxml_node *r) { ezxml_add_child(ezxml_child(r, "c"), "g", 0); }},
    {"detach the first c and insert it after e", false,
     [](ezxml_node *r) {
         ezxml_node *c = ezxml_detach(ezxml_child(r, "c"));
         ezxml_insert(c, r, std::strlen(r->text));
     }},
    {"detach the element with owned text and free it", false,
     [](ezxml_node *r) { ezxml_free(ezxml_detach(ezxml_child(r, "e"))); }},
    {"add a child with a handed-over attribute, or nothing", true,
     [](ezxml_node *r) {
         ezxml_node *child = ezxml_add_child(r, "fresh", 0);
         if (child == nullptr) return;
         ezxml_set_flag(child, EZXML_TAKE_STRINGS);
         ezxml_set_attribute(child, heap("k"), heap("v"));
         if (child->attributes == EZXML_NIL) ezxml_free(ezxml_detach(child));
     }},
};

// What each step leaves when nothing fails, to compare every run with.
std::vector<std::string> expected_after_each_step() {
    std::vector<std::string> expected;
    std::vector<char> buf(edited_document, edited_document + sizeof edited_document - 1);
    ezxml_node *root = ezxml_parse_str(buf.data(), buf.size());
    for (const edit_step &s : edit_steps) {
        s.apply(root);
        expected.push_back(owned(root));
    }
    ezxml_free(root);
    return expected;
}

class edit_failures : public ::testing::TestWithParam<bool> {};

// The whole sequence under failures: each step all or nothing, the flag
// that hands strings over always cleared, and the first step that could not
// allocate ends the run (later rows assume the earlier ones happened).
TEST_P(edit_failures, sequence_of_every_edit) {
    const bool only_one = GetParam();
    const std::vector<std::string> expected = expected_after_each_step();
    EXPECT_NE(expected.back().find("fresh[k=v]"), std::string::npos) << expected.back();
    long failed_steps = 0;
    long runs = for_each_failing_allocation(
        [&] {
            std::vector<char> buf(edited_document, edited_document + sizeof edited_document - 1);
            ezxml_node *root = ezxml_parse_str(buf.data(), buf.size());
            if (root == nullptr) return;
            if (ezxml_error(root)[0] != '\0') {  // the parse's own failures are its tests' matter
                ezxml_free(root);
                return;
            }
            std::string before = owned(root);
            for (size_t i = 0; i < std::size(edit_steps); ++i) {
                const edit_step &s = edit_steps[i];
                SCOPED_TRACE(s.note);
                s.apply(root);
                std::string now = owned(root);
                EXPECT_TRUE(tree_is_consistent(root, false));
                if (now != expected[i]) {
                    EXPECT_TRUE(s.may_fail) << "an edit that needs no memory did not happen: " << now;
                    EXPECT_EQ(now, before) << "a failed edit changed the tree";
                    ++failed_steps;
                    break;
                }
                before = now;
            }
            ezxml_free(root);
        },
        only_one);
    EXPECT_GT(runs, 10);
    EXPECT_GT(failed_steps, 4);
}

INSTANTIATE_TEST_SUITE_P(alloc_failure, edit_failures, ::testing::Values(false, true),
                         mode_name);

class serialize_failures : public ::testing::TestWithParam<bool> {};

// The parsed rich document, edited, serialised: the complete text or NULL,
// never a cut one, and the tree as it was either way.
TEST_P(serialize_failures, parsed_and_edited_rich_document) {
    const bool only_one = GetParam();
    std::vector<char> buf = utf16(true);
    ezxml_node *root = ezxml_parse_str(buf.data(), buf.size());
    ASSERT_NE(root, nullptr);
    ASSERT_STREQ(ezxml_error(root), "");
    ezxml_set_flag(root, EZXML_TAKE_STRINGS);
    ezxml_set_attribute(root, heap("q"), heap("\"quoted\" & <more>\t"));
    ezxml_add_child(ezxml_child(root, "t"), "added", 1);
    // Enough output that the buffer grows several times.
    for (int i = 0; i < 200; ++i) ezxml_set_text(ezxml_add_child(ezxml_child(root, "u"), "x", 0), "<escaped> & \"text\"");
    std::string tree = owned(root);
    char *whole = ezxml_serialize(root);
    ASSERT_NE(whole, nullptr);
    const std::string expected = whole;
    std::free(whole);
    EXPECT_NE(expected.find("<?app before?>"), std::string::npos) << expected;
    EXPECT_NE(expected.find("note=\"default entit"), std::string::npos) << expected;

    long refused = 0;
    for (ezxml_node *from : {root, ezxml_child(root, "u")}) {
        SCOPED_TRACE(from->name);
        std::string from_expected;
        if (from != root) {
            char *s = ezxml_serialize(from);
            ASSERT_NE(s, nullptr);
            from_expected = s;
            std::free(s);
        } else {
            from_expected = expected;
        }
        long runs = for_each_failing_allocation(
            [&] {
                char *s = ezxml_serialize(from);
                if (s == nullptr) {
                    ++refused;
                } else {
                    EXPECT_EQ(std::string(s), from_expected);
                    std::free(s);
                }
                EXPECT_EQ(owned(root), tree);
                EXPECT_TRUE(tree_is_consistent(root));
            },
            only_one);
        EXPECT_GE(runs, from == root ? 5 : 2);
    }
    EXPECT_GT(refused, 1);
    ezxml_free(root);
}

INSTANTIATE_TEST_SUITE_P(alloc_failure, serialize_failures, ::testing::Values(false, true),
                         mode_name);

}  // namespace
