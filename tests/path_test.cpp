// Path queries: every step form and condition on one model, malformed
// paths, document order, stopping early, and trees too deep or too wide for
// anything that recursed or walked its siblings once per match.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/kit.h"
#include "support/fault.h"
#include "support/parsed.h"
#include "support/tree_check.h"

namespace {

// GTEST_SKIP returns from the function it stands in, so this is a macro: inside a helper function
// it would leave the helper and let the test run on. Put it first in a test body, before any
// query.
#define REQUIRE_TREE_TOOLS() \
    if (!carries(EZXML_FEATURE_TREE_TOOLS)) GTEST_SKIP() << "a build without the tree tools"

// The expected results count on this shape: two Radio under WiFi and a third under LAN, Band on
// Radio 2 alone, two Channel in Radio 2, and p:b as WiFi's third child. An element added here
// shifts positions and match lists in several tests.
const char *const model =
    "<Device>"
    "<WiFi><Radio Instance='1'><Channel>6</Channel></Radio>"
    "<Radio Instance='2' Band='5'><Channel>36</Channel><Channel>40</Channel></Radio><p:b/></WiFi>"
    "<LAN><Radio Instance='3'/></LAN>"
    "</Device>";

// An element as a row expects it: name, then #Instance or =text.
std::string label(const ezxml_node *e) {
    // Instance takes precedence over text, so a Radio reads "Radio#2" and a Channel, which has no
    // Instance, "Channel=36". An element with neither is its bare name.
    std::string out = e->name;
    if (const char *i = ezxml_attr(e, "Instance")) return out + "#" + i;
    if (e->text[0] != '\0') out += std::string("=") + e->text;
    return out;
}

// The context must be a std::string. Labels are joined by one space, which matches() and the
// ezxml_find check rely on to tell them apart, so no label may hold a space itself.
int collect(ezxml_node *match, void *context) {
    auto *out = static_cast<std::string *>(context);
    *out += (out->empty() ? "" : " ") + label(match);
    // Zero lets the query go on to the next match; a non-zero value would stop it.
    return 0;
}

// Every match of path from start, as labels.
std::string matches(const ezxml_node *start, const char *path) {
    std::string out;
    // errno is cleared first so that a value left by an earlier call is not taken for this
    // query's. A failure comes back as "errno N" and so cannot pass for a query that matched
    // nothing.
    errno = 0;
    size_t n = ezxml_select(start, path, collect, &out);
    if (errno != 0) return "errno " + std::to_string(errno);
    // The returned count is checked against the labels collected: "Radio#1 Radio#2" starts at 1,
    // has one space and so must go with a count of 2.
    size_t words = out.empty() ? 0 : 1;
    for (char c : out) words += c == ' ';
    EXPECT_EQ(n, words) << path;
    return out;
}

// An empty expected string means a valid path without a match, not an error.
struct path_case {
    const char *path;
    const char *expected;  // from the root
    const char *note;
};

// The order of conditions matters: in Radio[@Instance='2'][1] the first keeps Radio 2 alone, which
// is then number 1, while Radio[1][@Instance='2'] keeps Radio 1 and then rejects it.
const path_case path_cases[] = {
    {"WiFi/Radio", "Radio#1 Radio#2", "children by name"},
    {"WiFi/Radio[2]", "Radio#2", "a position among its namesakes"},
    {"WiFi/Radio[3]", "", "a position past the last"},
    {"WiFi/Radio[@Band]", "Radio#2", "an attribute present"},
    {"WiFi/Radio[@Instance='1']/Channel", "Channel=6", "an attribute's value in apostrophes"},
    {"WiFi/Radio[@Instance=\"2\"]/Channel", "Channel=36 Channel=40", "and in quotes"},
    {"WiFi/Radio[@Instance='2'][1]", "Radio#2", "a position among those the condition before kept"},
    {"WiFi/Radio[1][@Instance='2']", "", "a condition on the first"},
    {"WiFi/Radio[@Instance='9']", "", "a value no element has"},
    {"WiFi/Radio/Channel[2]", "Channel=40", "positions count under one parent"},
    {"*/Radio", "Radio#1 Radio#2 Radio#3", "any name, then a name"},
    {"WiFi/*", "Radio#1 Radio#2 p:b", "any name: every child in order"},
    {"WiFi/*[3]", "p:b", "a position among every child"},
    {"WiFi/b", "", "names match as written: no namespace"},
    {"WiFi/p:b", "p:b", "the prefix is part of the name"},
    {"Missing/Radio", "", "a step that reaches nothing"},
    {"//Radio", "Radio#1 Radio#2 Radio#3", "every descendant of the top"},
    {"//Device", "Device", "the top itself is among them"},
    {"//Channel[1]", "Channel=6 Channel=36", "the first under each parent"},
    {"//Radio[2]", "Radio#2", "LAN's radio is the first of its parent"},
    {"//Radio[@Instance='3']/..", "LAN", "a parent"},
    {"WiFi//Channel", "Channel=6 Channel=36 Channel=40", "descendants of a step"},
    {"/Device/LAN/Radio", "Radio#3", "a leading / names the top first"},
    {"/WiFi", "", "and nothing else"},
    {"/*", "Device", "the top by any name"},
    {"WiFi/Radio/..", "WiFi", "one parent for several children"},
    {"WiFi/Radio[2]/../Radio[1]", "Radio#1", "down, up and down again"},
    {".", "Device", "the element itself"},
    {"./WiFi/./p:b", "p:b", "itself between steps"},
    {"..", "", "the top has no parent"},
    {"/..", "", "nor does what lies above it"},
};

TEST(path, step_forms_and_conditions) {
    REQUIRE_TREE_TOOLS();
    parsed doc(model);
    ASSERT_TRUE(tree_is_consistent(doc.root()));
    for (const path_case &c : path_cases) {
        EXPECT_EQ(matches(doc.root(), c.path), c.expected) << c.path << ": " << c.note;
        ezxml_node *first = ezxml_find(doc.root(), c.path);
        std::string want = c.expected;
        // ezxml_find must agree with the first label of the list. With no space, find gives npos
        // and substr keeps the whole string; an empty list stays empty and stands for a null
        // result.
        want = want.substr(0, want.find(' '));
        EXPECT_EQ(first != nullptr ? label(first) : "", want) << c.path << ": ezxml_find";
    }
}

TEST(path, relative_to_an_inner_element) {
    REQUIRE_TREE_TOOLS();
    parsed doc(model);
    ezxml_node *wifi = ezxml_child(doc.root(), "WiFi");
    EXPECT_EQ(matches(wifi, "Radio"), "Radio#1 Radio#2");
    EXPECT_EQ(matches(wifi, "../LAN/Radio"), "Radio#3");
    EXPECT_EQ(matches(wifi, "/Device/LAN"), "LAN");
    EXPECT_EQ(matches(wifi, "//Radio[@Instance='3']"), "Radio#3") << "// from the top, not from WiFi";
    EXPECT_EQ(matches(wifi, ".//Channel"), "Channel=6 Channel=36 Channel=40");
}

TEST(path, malformed_paths) {
    REQUIRE_TREE_TOOLS();
    parsed doc(model);
    // A position too large for a 64-bit integer is malformed, unlike [3] on two radios, which
    // merely matches nothing. The last entry has nine conditions, one more than a step takes.
    const char *const bad[] = {
        "",          "/",          "//",         "a/",          "a//",       "a///b",       "a[",
        "a[]",       "a[0]",       "a[x]",       "a[@]",        "a[@x=1]",   "a[@x='1]",    "a[@x='1'",
        "a[1",       "..[1]",      ".[@x]",      "a b",         "*a",        "a*",          "//..",
        "a[1]x",     "a]",         "a[@x y]",    "[1]",         "@x",        "a[99999999999999999999999]",
        "a[1][1][1][1][1][1][1][1][1]",
    };
    for (const char *path : bad) {
        errno = 0;
        EXPECT_EQ(ezxml_find(doc.root(), path), nullptr) << path;
        EXPECT_EQ(errno, EINVAL) << path;
        errno = 0;
        // The null context also shows that no match is visited: collect would dereference it.
        EXPECT_EQ(ezxml_select(doc.root(), path, collect, nullptr), 0u) << path;
        EXPECT_EQ(errno, EINVAL) << path;
    }
    errno = 0;
    EXPECT_EQ(ezxml_find(doc.root(), nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // Eight conditions are the most a step takes.
    EXPECT_EQ(matches(doc.root(), "WiFi/Radio[1][1][1][1][1][1][1][1]"), "Radio#1");
    // A null element finds nothing.
    EXPECT_EQ(ezxml_find(nullptr, "a"), nullptr);
    EXPECT_EQ(ezxml_select(nullptr, "a", collect, nullptr), 0u);
}

TEST(path, document_order_and_stopping) {
    REQUIRE_TREE_TOOLS();
    // The second b is a direct child of r, so a//b leaves it out; the fourth lies inside the
    // third, which shows that a match's own descendants are searched too.
    parsed doc("<r><a><b id='1'/></a><b id='2'/><a><b id='3'><b id='4'/></b></a></r>");
    auto ids = [&](const char *path) {
        std::string out;
        ezxml_select(doc.root(), path, [](ezxml_node *m, void *c) {
            *static_cast<std::string *>(c) += ezxml_attr(m, "id");
            return 0;
        }, &out);
        return out;
    };
    EXPECT_EQ(ids("//b"), "1234") << "depth first, in document order";
    EXPECT_EQ(std::string(ezxml_attr(ezxml_find(doc.root(), "//b"), "id")), "1");
    EXPECT_EQ(ids("a//b"), "134");
    EXPECT_EQ(ids("//a//b"), "134");
    parsed nested("<r><a><a><b/></a><b/></a></r>");
    // The inner b lies under both a elements. Counted once for each of them, the total would be 3.
    EXPECT_EQ(ezxml_select(nested.root(), "//a//b", nullptr, nullptr), 2u) << "each once, though two a hold it";
    // The parents are taken in the order their children were matched: first a, r, second a, then b
    // 3. Starting with r would give 2134.
    EXPECT_EQ(ids("//b/../b"), "1234") << "each parent's children in turn";
    // Stops when visit says so; the count includes that one.
    int seen = 0;
    // The visitor returns 0 for the first b and 1 for the second, so two of the four are seen.
    size_t n = ezxml_select(doc.root(), "//b", [](ezxml_node *, void *c) -> int { return ++*static_cast<int *>(c) == 2; },
                            &seen);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(ezxml_select(doc.root(), "//b", nullptr, nullptr), 4u) << "counted without a visit";
}

TEST(path, declared_defaults_count_as_attributes) {
    REQUIRE_TREE_TOOLS();
    // The first Radio gets 2.4 from the declaration, while the second's own 5 overrides it: one
    // match by value, two by presence.
    parsed doc("<!DOCTYPE r [<!ATTLIST Radio Band CDATA '2.4'>]><r><Radio/><Radio Band='5'/></r>");
    EXPECT_EQ(ezxml_select(doc.root(), "Radio[@Band='2.4']", nullptr, nullptr), 1u);
    EXPECT_EQ(ezxml_select(doc.root(), "Radio[@Band]", nullptr, nullptr), 2u);
}

TEST(path, detached_element_is_its_own_top) {
    REQUIRE_TREE_TOOLS();
    parsed doc(model);
    ezxml_node *wifi = ezxml_detach(ezxml_child(doc.root(), "WiFi"));
    EXPECT_EQ(matches(wifi, "/WiFi/Radio[2]"), "Radio#2");
    EXPECT_EQ(matches(wifi, ".."), "") << "its kept parent is not reached";
    EXPECT_EQ(matches(wifi, "//LAN"), "");
    EXPECT_EQ(matches(ezxml_child(wifi, "Radio"), "//Channel[1]"), "Channel=6 Channel=36");
    // The detached subtree no longer hangs under doc's root, so the test releases it itself, while
    // doc is still alive.
    ezxml_free(wifi);
}

// Two hundred thousand levels deep, and a hundred thousand children wide: nothing
// recurses, and a named step walks its own name group only.
TEST(path, deep_and_wide_trees) {
    REQUIRE_TREE_TOOLS();
    std::string deep;
    const int levels = 200000;
    for (int i = 0; i < levels; ++i) deep += "<a>";
    deep += "<z/>";
    for (int i = 0; i < levels; ++i) deep += "</a>";
    parsed d(deep);
    EXPECT_EQ(ezxml_select(d.root(), "//a", nullptr, nullptr), static_cast<size_t>(levels));
    ezxml_node *z = ezxml_find(d.root(), "//z");
    ASSERT_NE(z, nullptr);
    ezxml_node *sixteenth = d.root();
    // The root is the first a, so fifteen steps down reach the sixteenth, matching the sixteen
    // steps of the path below.
    for (int i = 1; i < 16; ++i) sixteenth = sixteenth->first_child;
    EXPECT_EQ(ezxml_find(z, "/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a"), sixteenth);
    EXPECT_EQ(ezxml_find(z, "../../.."), z->parent->parent->parent);

    std::string wide = "<r>";
    const int width = 100000;
    // An x before each item makes item i the child at position 2i, so item[100000] and *[200000]
    // must be the same element.
    for (int i = 1; i <= width; ++i) wide += "<x/><item id='" + std::to_string(i) + "'/>";
    wide += "</r>";
    parsed w(wide);
    ezxml_node *last = ezxml_find(w.root(), "item[100000]");
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(ezxml_attr(last, "id"), "100000");
    EXPECT_EQ(ezxml_find(w.root(), "item[@id='100000']"), last);
    EXPECT_EQ(ezxml_find(w.root(), "*[200000]"), last);
    EXPECT_EQ(ezxml_select(w.root(), "item", nullptr, nullptr), static_cast<size_t>(width));
    EXPECT_EQ(ezxml_select(w.root(), "//item[@id]", nullptr, nullptr), static_cast<size_t>(width));
}

// A short path takes no heap; a long one one block, and without it NULL
// and ENOMEM; a long path takes one step per slash, no more.
TEST(path, without_memory_and_long_paths) {
    REQUIRE_TREE_TOOLS();
    parsed doc(model);
    ezxml_node *want = ezxml_child(ezxml_child(doc.root(), "LAN"), "Radio");
    // The document and the expected element are obtained before allocations start to fail, so the
    // queries alone run without memory.
    fail_from(1);
    EXPECT_EQ(ezxml_find(doc.root(), "/Device/LAN/Radio[@Instance='3']"), want);
    EXPECT_EQ(ezxml_select(doc.root(), "//Radio", nullptr, nullptr), 3u);
    fail_none();
    std::string longer = "LAN/Radio";
    // Each round climbs from Radio to LAN and comes down to its one Radio again, so the path grows
    // to 18 steps and still ends at want.
    for (int i = 0; i < 8; ++i) longer += "/../Radio[1]";
    long runs = for_each_failing_allocation([&] {
        errno = 0;
        ezxml_node *found = ezxml_find(doc.root(), longer.c_str());
        if (found == nullptr)
            EXPECT_EQ(errno, ENOMEM);
        else
            EXPECT_EQ(found, want);
    });
    EXPECT_EQ(runs, 2) << "one block";
    std::string path = "LAN/Radio";
    // Two steps up reach Device and the third finds no parent; the steps after it have nothing to
    // start from.
    for (int i = 0; i < 100000; ++i) path += "/..";
    EXPECT_EQ(ezxml_find(doc.root(), path.c_str()), nullptr) << "up past the top";
    path = "LAN";
    // Each pair goes down to LAN's Radio and back, so 200001 steps end where the first one did.
    for (int i = 0; i < 100000; ++i) path += "/Radio/..";
    EXPECT_EQ(ezxml_find(doc.root(), path.c_str()), ezxml_child(doc.root(), "LAN"));
}

}  // namespace
