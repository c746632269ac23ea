// Tree queries: child by name, same-name index, attributes with declared
// defaults (through the root, on a nameless root), (name, index) paths and
// instruction lists, on one parsed document.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/parsed.h"
#include "support/tree_check.h"

namespace {


// The shape matters to the index rows below: rb1 stands between a1 and a2, and c1 between b1 and
// b2, so a same-name step has to pass over a sibling with another name. b3 repeats the name under
// a different parent. Tag a declares one attribute with a default and one without, a1 overrides
// the default and a2 relies on it. Changing an id, an order or a declaration here changes expected
// values in several tables.
const char tree_text[] =
    "<?app one?><?other x?><?app two?>\n"
    "<!DOCTYPE r [\n"
    "  <!ATTLIST a Instance CDATA '0' kind NMTOKEN #IMPLIED>\n"
    "  <!ATTLIST e Instance CDATA 'e0'>\n"
    "  <!ATTLIST x Instance CDATA 'x0'>\n"
    "]>\n"
    "<r>"
    "<a id='a1' Instance='5'><b id='b1'/><c id='c1'/><b id='b2'/></a>"
    "<b id='rb1'/>"
    "<a id='a2'><b id='b3'/><d id='d1'><e id='e1'/></d></a>"
    "<a id='a3' dup='first' dup='second'/>"
    "<?app three?>"
    "</r>";

// Each TEST_F gets a fresh fixture and so its own parse, which is why a test may detach an element
// or alter a list without disturbing the others.
class query : public ::testing::Test {
protected:
    parsed p{tree_text};
    // Must stay declared after p: members are initialised in declaration order, and this one reads
    // from p.
    ezxml_node *r = p.root();

    // A fatal failure here keeps the test body from running, so the tests can use r without
    // checking it again.
    void SetUp() override {
        ASSERT_NE(r, nullptr);
        ASSERT_STREQ(ezxml_error(r), "");
        ASSERT_TRUE(tree_is_consistent(r));
    }

    // An element of the document by its id (own attribute), found by a walk
    // that does not use the queries under test.
    ezxml_node *by_id(const char *id) {
        // Depth-first with an explicit stack. Children are pushed in document order and popped
        // from the back, so the last child is visited first; as no id occurs twice in the text,
        // the visiting order does not affect the result.
        std::vector<ezxml_node *> todo{r};
        while (!todo.empty()) {
            ezxml_node *n = todo.back();
            todo.pop_back();
            // The list alternates name and value and ends at a null in a name position, hence the
            // step of two. The list itself must not be null, so an element has to be looked up
            // before a test takes its list away.
            for (size_t i = 0; n->attributes[i]; i += 2)
                if (std::string(n->attributes[i]) == "id" && std::string(n->attributes[i + 1]) == id) return n;
            for (ezxml_node *c = n->first_child; c; c = c->next_in_order) todo.push_back(c);
        }
        // The null returned here could satisfy a row that expects "null"; the recorded failure
        // still makes the test fail.
        ADD_FAILURE() << "no element " << id;
        return nullptr;
    }
};

// Turns a query result into text so that a mismatch prints an id and not an address. The root has
// no id and falls through to its name, which is why the path rows that stay at the start expect
// "r".
std::string label(ezxml_node *n) {
    if (n == nullptr) return "null";
    for (size_t i = 0; n->attributes[i]; i += 2)
        if (std::string(n->attributes[i]) == "id") return n->attributes[i + 1];
    return n->name ? n->name : "?";
}

// The match is by exact name among direct children: c from the root gives null although c1 exists
// one level down, and a from the root gives a1, the first of three.
TEST_F(query, child) {
    struct row {
        const char *parent;  // id, "r" for the root, nullptr for a null element
        const char *name;
        const char *expected;
    } rows[] = {
        {"r", "a", "a1"},     {"r", "b", "rb1"},  {"r", "c", "null"}, {"r", "A", "null"}, {"r", "", "null"},
        {"a1", "b", "b1"},    {"a1", "c", "c1"},  {"a2", "d", "d1"},  {"d1", "e", "e1"},  {"a3", "b", "null"},
        {nullptr, "a", "null"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(std::string(w.parent ? w.parent : "null") + " / " + w.name);
        ezxml_node *parent = w.parent == nullptr ? nullptr : std::string(w.parent) == "r" ? r : by_id(w.parent);
        EXPECT_EQ(label(ezxml_child(parent, w.name)), w.expected);
    }
}

// The index counts along same-name siblings from the start element: a1 plus 1 is a2, past rb1. b1
// plus 2 is null, because b3 belongs to another parent. A negative index gives null here, whereas
// in a path it ends the list.
TEST_F(query, idx) {
    struct row {
        const char *start;
        int index;
        const char *expected;
    } rows[] = {
        {"a1", 0, "a1"},  {"a1", 1, "a2"},   {"a1", 2, "a3"},   {"a1", 3, "null"},  {"a1", -1, "null"},
        {"a2", 1, "a3"},  {"a1", -100, "null"}, {"b1", 1, "b2"}, {"b1", 2, "null"}, {"rb1", 1, "null"},
        {nullptr, 0, "null"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(std::string(w.start ? w.start : "null") + " + " + std::to_string(w.index));
        EXPECT_EQ(label(ezxml_idx(w.start ? by_id(w.start) : nullptr, w.index)), w.expected);
    }
}

// ezxml_vget takes a list that is already started, so a variadic wrapper is needed to make one.
// After the call ap is good for nothing but va_end.
ezxml_node *through_vget(ezxml_node *start, ...) {
    va_list ap;
    va_start(ap, start);
    ezxml_node *found = ezxml_vget(start, ap);
    va_end(ap);
    return found;
}

TEST_F(query, paths) {
    // A variable of pointer type, since a variadic call does no conversion to the type the callee
    // reads; a plain NULL may be passed as an integer.
    const char *end = nullptr;
    struct row {
        const char *note;
        // Held as a callable so that the query, and any by_id inside it, runs in the loop under
        // that row's trace. For (a,1,b,0) the walk goes from the root to a1, one step on to a2,
        // then to its first b, which is b3.
        std::function<ezxml_node *()> path;
        const char *expected;
    } rows[] = {
        {"(a,1,b,0) ended by an empty name", [&] { return ezxml_get_path(r, "a", 1, "b", 0, ""); }, "b3"},
        {"(a,0,b,1) ended by null", [&] { return ezxml_get_path(r, "a", 0, "b", 1, end); }, "b2"},
        {"three steps", [&] { return ezxml_get_path(r, "a", 1, "d", 0, "e", 0, end); }, "e1"},
        {"negative index ends the path: no terminator read", [&] { return ezxml_get_path(r, "a", -1); }, "a1"},
        {"negative index after a step", [&] { return ezxml_get_path(r, "a", 1, "d", -1); }, "d1"},
        {"null first: the start element", [&] { return ezxml_get_path(r, end); }, "r"},
        {"empty name first: the start element", [&] { return ezxml_get_path(r, ""); }, "r"},
        {"missing name", [&] { return ezxml_get_path(r, "x", 0, "b", 0, end); }, "null"},
        {"index past the chain, later steps still read", [&] { return ezxml_get_path(r, "a", 5, "b", 0, end); }, "null"},
        {"a child the element lacks", [&] { return ezxml_get_path(r, "a", 2, "b", 0, end); }, "null"},
        {"from an inner element", [&] { return ezxml_get_path(by_id("a2"), "d", 0, "e", 0, end); }, "e1"},
        {"null element", [&] { return ezxml_get_path(nullptr, "a", 0, end); }, "null"},
        {"vget with a started list", [&] { return through_vget(r, "a", 1, "b", 0, end); }, "b3"},
        {"vget with a negative index", [&] { return through_vget(r, "b", -1); }, "rb1"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.note);
        EXPECT_EQ(label(w.path()), w.expected);
    }
}

TEST_F(query, attr) {
    // Each entry is one tag's list: the tag name at 0, then the first attribute's name at 1 and
    // its default at 2. That makes a_defaults[2] the "0" of Instance and e_defaults[2] the "e0".
    char **a_defaults = p.doc()->attribute_defaults[0];
    char **e_defaults = p.doc()->attribute_defaults[1];
    // The identity column relies on the lists standing in declaration order; these two checks stop
    // the test before a row compares with another tag's default.
    ASSERT_STREQ(a_defaults[0], "a");
    ASSERT_STREQ(e_defaults[0], "e");
    struct row {
        const char *note;
        const char *element;
        const char *name;
        const char *expected;  // nullptr: no value
        const char *identity;  // when set: the result must be this very pointer
    } rows[] = {
        {"own value over the declared default", "a1", "Instance", "5", nullptr},
        {"declared default, the pointer of the list", "a2", "Instance", "0", a_defaults[2]},
        {"declared without a default", "a2", "kind", nullptr, nullptr},
        {"not declared", "a2", "other", nullptr, nullptr},
        {"own attribute", "a2", "id", "a2", nullptr},
        {"default of another tag is not used", "b1", "Instance", nullptr, nullptr},
        {"found through the root from deep below", "e1", "Instance", "e0", e_defaults[2]},
        {"first of two attributes with the same name", "a3", "dup", "first", nullptr},
        {"names compare exactly", "a2", "instance", nullptr, nullptr},
        {"root without attributes or defaults", "r", "id", nullptr, nullptr},
        {"null element", nullptr, "id", nullptr, nullptr},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.note);
        ezxml_node *e = w.element == nullptr ? nullptr : std::string(w.element) == "r" ? r : by_id(w.element);
        const char *got = ezxml_attr(e, w.name);
        if (w.expected == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, w.expected);
        }
        // Equal text would also pass for a copy, so the address is compared as well.
        if (w.identity != nullptr) {
            EXPECT_EQ(got, w.identity);
        }
    }
}

TEST_F(query, attr_of_an_element_without_a_list_ignores_defaults) {
    ezxml_node *a2 = by_id("a2");
    char **saved = a2->attributes;
    a2->attributes = nullptr;
    // A non-fatal check on purpose of the next line: a fatal one would leave the test before the
    // saved list is put back.
    EXPECT_EQ(ezxml_attr(a2, "Instance"), nullptr);
    a2->attributes = saved;
    EXPECT_STREQ(ezxml_attr(a2, "Instance"), "0");
}

TEST_F(query, attr_of_a_detached_element_still_finds_its_document) {
    // From here the test owns a2 and must free it itself, while the fixture still holds the rest
    // of the document.
    ezxml_node *a2 = ezxml_detach(by_id("a2"));
    ASSERT_NE(a2, nullptr);
    EXPECT_TRUE(tree_is_consistent(r));
    EXPECT_STREQ(ezxml_attr(a2, "Instance"), "0");
    EXPECT_STREQ(ezxml_attr(ezxml_child(ezxml_child(a2, "d"), "e"), "Instance"), "e0");
    // With a2 gone the chain is a1, a3, so index 1 now reaches a3.
    EXPECT_EQ(ezxml_get_path(r, "a", 1, ""), by_id("a3"));
    ezxml_free(a2);
}

TEST(query_nameless_root, attr_never_compares_a_missing_name) {
    // The parse stopped before the root's start tag; the document has
    // defaults all the same.
    std::string text = "<!DOCTYPE r [<!ATTLIST r a CDATA 'd' b NMTOKEN #IMPLIED>]>";
    // The parser is given a writable buffer and a length, so the text is copied without a trailing
    // null. The buffer is declared before the root is parsed and outlives it.
    std::vector<char> buf(text.begin(), text.end());
    ezxml_node *root = ezxml_parse_str(buf.data(), buf.size());
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->name, nullptr);
    ASSERT_STREQ(ezxml_error(root), "[error near line 1]: root tag missing");
    // The root node's address is also the document's, which the cast relies on. Without this check
    // the null results below could simply mean that no defaults were declared.
    ASSERT_NE(reinterpret_cast<ezxml_document *>(root)->attribute_defaults[0], nullptr);
    EXPECT_EQ(ezxml_attr(root, "a"), nullptr);
    EXPECT_EQ(ezxml_attr(root, "b"), nullptr);
    // Its own attribute is found.
    ASSERT_EQ(ezxml_set_attribute(root, "own", "v"), root);
    EXPECT_STREQ(ezxml_attr(root, "own"), "v");
    // Asked again because the root now has an attribute of its own, so the search passes through a
    // non-empty list before it could turn to the defaults.
    EXPECT_EQ(ezxml_attr(root, "a"), nullptr);
    ezxml_free(root);
}

TEST(query_nameless_root, new_document) {
    ezxml_node *root = ezxml_new(nullptr);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(ezxml_attr(root, "x"), nullptr);
    EXPECT_EQ(ezxml_child(root, "x"), nullptr);
    EXPECT_EQ(ezxml_get_path(root, "x", 0, ""), nullptr);
    // No match yields the shared empty list and not null, so a caller can index the result at
    // once.
    EXPECT_EQ(ezxml_instructions(root, "x"), const_cast<const char **>(EZXML_NIL));
    ezxml_free(root);
}

TEST_F(query, instructions) {
    struct row {
        const char *note;
        const char *element;
        const char *target;
        std::vector<std::string> bodies;
    } rows[] = {
        {"bodies in document order, inside the root too", "r", "app", {"one", "two", "three"}},
        {"from a deep element", "e1", "app", {"one", "two", "three"}},
        {"another target", "b2", "other", {"x"}},
        {"no such target", "r", "none", {}},
        {"targets compare exactly", "r", "App", {}},
        {"the XML declaration is no instruction", "r", "xml", {}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.note);
        const char **got = ezxml_instructions(std::string(w.element) == "r" ? r : by_id(w.element), w.target);
        ASSERT_NE(got, nullptr);
        std::vector<std::string> bodies;
        for (size_t i = 0; got[i]; ++i) bodies.push_back(got[i]);
        EXPECT_EQ(bodies, w.bodies);
        // An empty vector would also fit some other empty list; the address check pins the shared
        // one.
        if (w.bodies.empty()) {
            EXPECT_EQ(got, const_cast<const char **>(EZXML_NIL));
        }
    }
    const char **none = ezxml_instructions(nullptr, "app");
    EXPECT_EQ(none, const_cast<const char **>(EZXML_NIL));
    EXPECT_EQ(none[0], nullptr);
}

TEST(query_instructions, document_without_instructions) {
    std::string text = "<r><a/></r>";
    std::vector<char> buf(text.begin(), text.end());
    ezxml_node *root = ezxml_parse_str(buf.data(), buf.size());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(ezxml_instructions(root->first_child, "app"), const_cast<const char **>(EZXML_NIL));
    ezxml_free(root);
}

}  // namespace

namespace {

// Every read-only call takes a read-only element and finds what the same
// call on the writable one finds.
TEST_F(query, reads_through_read_only_elements) {
    // Taking the root through a const pointer makes each call below fail to compile if it stops
    // accepting a read-only element.
    const ezxml_node *ro = r;
    const ezxml_node *a = ezxml_child(ro, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ezxml_idx(a, 1), by_id("a2"));
    EXPECT_STREQ(ezxml_attr(a, "Instance"), "5");
    EXPECT_EQ(ezxml_get_path(ro, "a", 1, "d", 0, "e", 0, nullptr), by_id("e1"));
    EXPECT_STREQ(ezxml_instructions(a, "app")[0], "one");
    EXPECT_STREQ(ezxml_error(a), "");
    char *s = ezxml_serialize(a);
    ASSERT_NE(s, nullptr);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(s).rfind("<a id=\"a1\"", 0), 0u);
    // The serialised text belongs to the caller and is released with free, not with ezxml_free.
    std::free(s);
}

// What the parse left open after an error, through any element of the
// document and without a cast.
TEST(query_open_element, after_errors_and_without) {
    struct row {
        const char *text;
        const char *open;  // name of the innermost open element, or null
    };
    // In the second row </a> does not match the innermost element, so b stays open. In the fourth,
    // a was already closed when <b> came, so nothing is open despite the error. The last has no
    // end tag for a, while b closed itself.
    const row rows[] = {
        {"<a><b><c>", "c"},
        {"<a><b></a>", "b"},
        {"<a></a>", nullptr},
        {"<a></a><b>", nullptr},
        {"<a><b/>", "a"},
    };
    for (const row &r : rows) {
        parsed p(r.text);
        const ezxml_node *open = ezxml_open_element(p.root());
        if (r.open == nullptr) {
            EXPECT_EQ(open, nullptr) << r.text;
        } else {
            ASSERT_NE(open, nullptr) << r.text;
            EXPECT_STREQ(open->name, r.open) << r.text;
            EXPECT_EQ(ezxml_open_element(open), open) << "found through the element itself";
        }
    }
    EXPECT_EQ(ezxml_open_element(nullptr), nullptr);
    ezxml_node *made = ezxml_new("m");
    // A root made by hand counts as open, since no end tag has closed it.
    EXPECT_EQ(ezxml_open_element(made), made);
    ezxml_free(made);
}

}  // namespace
