// Text and attribute edits: the stored strings, the ownership marks and
// flags, and that release afterwards frees exactly the owned strings (the
// sanitizer build reports a leak, a double free or a use after free).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/fault.h"
#include "support/tree_check.h"
#include "support/kit.h"

namespace {

// "x=1/c0 y=2/20": each attribute with its mark in hex; "nil" for the shared
// empty list, "(empty)" for a list of its own without attributes.
std::string describe(const ezxml_node *e) {
    char **list = e->attributes;
    if (list == EZXML_NIL) return "nil";
    if (list == nullptr) return "null";
    size_t n = 0;
    while (list[2 * n] != nullptr) ++n;
    const char *marks = list[2 * n + 1];
    if (marks == nullptr || std::strlen(marks) != n) return "marks do not match the attributes";
    if (n == 0) return "(empty)";
    std::string out;
    for (size_t k = 0; k < n; ++k) {
        char mark[8];
        std::snprintf(mark, sizeof mark, "/%02x", static_cast<unsigned char>(marks[k]));
        if (k) out += ' ';
        out += list[2 * k];
        out += '=';
        out += list[2 * k + 1];
        out += mark;
    }
    return out;
}


struct initial_attribute {
    const char *name;
    const char *value;
    unsigned char mark;  // bits 0x80 / 0x40: that string is a heap string the list owns
};

enum class pass { fresh, current_value, own_name };

struct edit_step {
    const char *name;
    const char *value;  // nullptr removes
    bool take;          // EZXML_TAKE_STRINGS before the call; fresh strings are then heap copies
    pass which = pass::fresh;
};

struct attribute_case {
    const char *note;
    std::vector<initial_attribute> initial;  // empty: the element keeps EZXML_NIL
    std::vector<edit_step> steps;
    const char *expected;
};

// Strings the caller keeps: they outlive the tree and are not heap blocks.
std::deque<std::string> kept;

const char *keep(const char *s) { return kept.emplace_back(s).c_str(); }

char **build_list(const std::vector<initial_attribute> &attrs) {
    size_t n = attrs.size();
    auto **list = static_cast<char **>(std::malloc((2 * n + 2) * sizeof(char *)));
    auto *marks = static_cast<char *>(std::malloc(n + 1));
    for (size_t k = 0; k < n; ++k) {
        const initial_attribute &a = attrs[k];
        list[2 * k] = (a.mark & 0x80) ? heap(a.name) : const_cast<char *>(keep(a.name));
        list[2 * k + 1] = (a.mark & 0x40) ? heap(a.value) : const_cast<char *>(keep(a.value));
        marks[k] = static_cast<char>(a.mark);
    }
    marks[n] = '\0';
    list[2 * n] = nullptr;
    list[2 * n + 1] = marks;
    return list;
}

char **find(ezxml_node *e, const char *name) {
    for (char **a = e->attributes; *a != nullptr; a += 2)
        if (std::strcmp(*a, name) == 0) return a;
    return nullptr;
}

const attribute_case attribute_cases[] = {
    {"adding to the shared empty list", {}, {{"x", "1", false}}, "x=1/20"},
    {"adding with the handshake owns both", {}, {{"x", "1", true}}, "x=1/c0"},
    {"adding appends", {}, {{"x", "1", false}, {"y", "2", true}, {"z", "3", false}}, "x=1/20 y=2/c0 z=3/20"},
    {"replacing keeps the place", {{"a", "1", ' '}, {"x", "1", ' '}, {"b", "1", ' '}}, {{"x", "2", false}},
     "a=1/20 x=2/20 b=1/20"},
    {"replacing with the handshake: value owned, handed-over name freed", {{"x", "1", ' '}}, {{"x", "2", true}},
     "x=2/60"},
    {"replacing without the handshake frees an owned value; the parser's mark becomes a space",
     {{"x", "1", '@'}}, {{"x", "2", false}}, "x=2/20"},
    {"replacing without the handshake keeps an owned name", {{"x", "1", 0xC0}}, {{"x", "2", false}}, "x=2/80"},
    {"replacing with the handshake keeps an owned name and owns the value", {{"x", "1", 0x80}}, {{"x", "2", true}},
     "x=2/c0"},
    {"replacing an owned value with the handshake", {{"x", "1", 0xC0}}, {{"x", "2", true}}, "x=2/c0"},
    {"removing frees an owned pair; the others keep order and marks",
     {{"a", "1", ' '}, {"x", "2", 0xC0}, {"b", "3", '@'}}, {{"x", nullptr, false}}, "a=1/20 b=3/40"},
    {"removing the first", {{"x", "1", '@'}, {"a", "2", 0x80}}, {{"x", nullptr, false}}, "a=2/80"},
    {"removing the last", {{"a", "1", ' '}, {"x", "2", 0x80}}, {{"x", nullptr, true}}, "a=1/20"},
    {"removing the only attribute leaves an empty list of its own", {{"x", "1", ' '}}, {{"x", nullptr, false}},
     "(empty)"},
    {"adding again after removing everything", {{"x", "1", 0xC0}}, {{"x", nullptr, false}, {"y", "2", true}},
     "y=2/c0"},
    {"removing a missing attribute changes nothing", {{"a", "1", ' '}}, {{"zz", nullptr, false}}, "a=1/20"},
    {"removing a missing attribute frees the handed-over name", {{"a", "1", ' '}}, {{"zz", nullptr, true}},
     "a=1/20"},
    {"removing from the shared empty list leaves it", {}, {{"zz", nullptr, true}}, "nil"},
    {"only the first of two equal names is changed", {{"x", "1", ' '}, {"x", "2", ' '}},
     {{"x", "3", false}, {"x", nullptr, false}}, "x=2/20"},
    {"names compare case-sensitively", {{"x", "1", ' '}}, {{"X", "2", false}}, "x=1/20 X=2/20"},
    {"the current owned value again stays and stays owned", {{"x", "v", '@'}},
     {{"x", nullptr, false, pass::current_value}}, "x=v/40"},
    {"the current owned value again with the handshake", {{"x", "v", 0xC0}},
     {{"x", nullptr, true, pass::current_value}}, "x=v/c0"},
    {"the list's own owned name handed over is not freed", {{"x", "1", 0x80}}, {{"x", "2", true, pass::own_name}},
     "x=2/c0"},
    {"the list's own owned name handed over on removal is freed once", {{"a", "1", ' '}, {"x", "1", 0xC0}},
     {{"x", nullptr, true, pass::own_name}}, "a=1/20"},
};

TEST(edit, set_attribute_cases) {
    for (const attribute_case &c : attribute_cases) {
        SCOPED_TRACE(c.note);
        ezxml_node *doc = ezxml_new("r");
        ezxml_node *e = ezxml_add_child(doc, "e", 0);
        ASSERT_NE(e, nullptr);
        if (!c.initial.empty()) e->attributes = build_list(c.initial);
        for (const edit_step &s : c.steps) {
            const char *name = s.take ? heap(s.name) : s.name;
            const char *value = s.value == nullptr ? nullptr : s.take ? heap(s.value) : s.value;
            if (s.which == pass::current_value) value = find(e, s.name)[1];
            if (s.which == pass::own_name) {
                if (s.take) std::free(const_cast<char *>(name));
                name = find(e, s.name)[0];
            }
            if (s.take) ezxml_set_flag(e, EZXML_TAKE_STRINGS);
            EXPECT_EQ(ezxml_set_attribute(e, name, value), e);
            EXPECT_EQ(e->flags & EZXML_TAKE_STRINGS, 0);
            EXPECT_TRUE(tree_is_consistent(doc));
        }
        EXPECT_EQ(describe(e), c.expected);
        EXPECT_EQ(EZXML_NIL[0], nullptr);
        ezxml_free(doc);
    }
    kept.clear();
}

// A name and value the caller handed to the list earlier without the
// handshake, handed over later: the list now owns them and frees them once.
TEST(edit, set_attribute_handing_over_the_stored_strings) {
    ezxml_node *e = ezxml_new("e");
    char *name = heap("x"), *value = heap("1");
    ezxml_set_attribute(e, name, value);
    EXPECT_EQ(describe(e), "x=1/20");
    ezxml_set_attribute(ezxml_set_flag(e, EZXML_TAKE_STRINGS), name, value);
    EXPECT_EQ(describe(e), "x=1/e0");
    EXPECT_EQ(e->attributes[0], name);
    EXPECT_EQ(e->attributes[1], value);
    ezxml_free(e);
}

TEST(edit, set_attribute_removed_attribute_falls_back_to_the_default) {
    ezxml_node *doc = ezxml_new("r");
    ezxml_node *e = ezxml_add_child(doc, "e", 0);
    auto *d = reinterpret_cast<ezxml_document *>(doc);
    // One default list for "e": (x, "dflt", CDATA), the default a heap
    // string that the list's marks give to release.
    auto **list = static_cast<char **>(std::malloc(6 * sizeof(char *)));
    list[0] = const_cast<char *>("e");
    list[1] = const_cast<char *>("x");
    list[2] = heap("dflt");
    list[3] = const_cast<char *>(" ");
    list[4] = nullptr;
    list[5] = heap("@");
    auto ***lists = static_cast<char ***>(std::malloc(2 * sizeof(char **)));
    lists[0] = list;
    lists[1] = nullptr;
    d->attribute_defaults = lists;

    ezxml_set_attribute(e, "x", "own");
    EXPECT_STREQ(ezxml_attr(e, "x"), "own");
    ezxml_set_attribute(e, "x", nullptr);
    EXPECT_EQ(ezxml_attr(e, "x"), list[2]);
    EXPECT_EQ(describe(e), "(empty)");
    ezxml_free(doc);
}

// Every allocation of a sequence of edits fails in turn: each edit either
// happens or leaves the list as it was, the flag is always clear, and
// nothing handed over leaks (checked at exit by the sanitizer build).
TEST(edit, set_attribute_allocation_failures) {
    struct op {
        const char *name, *value;
        bool take;
        const char *done, *not_done;  // list afterwards when it worked / when it could not grow
    };
    const op ops[] = {
        {"a", "1", true, "a=1/c0", "nil"},
        {"b", "2", false, "a=1/c0 b=2/20", "a=1/c0"},
        {"c", "3", true, "a=1/c0 b=2/20 c=3/c0", "a=1/c0 b=2/20"},
        {"b", "4", true, "a=1/c0 b=4/60 c=3/c0", nullptr},
        {"a", nullptr, false, "b=4/60 c=3/c0", nullptr},
        {"d", "5", true, "b=4/60 c=3/c0 d=5/c0", "b=4/60 c=3/c0"},
    };
    long runs = for_each_failing_allocation([&] {
        ezxml_node *e = ezxml_new("e");
        if (e == nullptr) return;
        std::string before = describe(e);
        for (const op &o : ops) {
            SCOPED_TRACE(o.name);
            if (o.take) ezxml_set_flag(e, EZXML_TAKE_STRINGS);
            ezxml_set_attribute(e, o.take ? heap(o.name) : o.name,
                                o.value == nullptr ? nullptr : o.take ? heap(o.value) : o.value);
            EXPECT_EQ(e->flags & EZXML_TAKE_STRINGS, 0);
            std::string now = describe(e);
            if (now != o.done) {
                // A failed addition keeps the list; later steps then see that list.
                ASSERT_NE(o.not_done, nullptr) << "an edit without allocation did not happen";
                ASSERT_EQ(now, before) << "a failed edit changed the list";
                ezxml_free(e);
                return;
            }
            before = now;
        }
        ezxml_free(e);
    });
    EXPECT_GT(runs, 3);
}

TEST(edit, set_text_cases) {
    struct text_case {
        const char *note;
        bool owned_before;  // the element's text is a heap string it owns
        bool same;          // the call passes the element's current text
        uint16_t flags_after;
    };
    const text_case cases[] = {
        {"a borrowed text replaced", false, false, 0},
        {"an owned text replaced is freed and the flag cleared", true, false, 0},
        {"the current owned text again stays owned", true, true, EZXML_TEXT_OWNED},
        {"the current borrowed text again", false, true, 0},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.note);
        ezxml_node *doc = ezxml_new("r");
        ezxml_node *e = ezxml_add_child(doc, "e", 0);
        ezxml_node *child = ezxml_add_child(e, "c", 2);
        const char *old = c.owned_before ? heap("old text") : "old text";
        e->text = const_cast<char *>(old);
        if (c.owned_before) ezxml_set_flag(e, EZXML_TEXT_OWNED);
        ezxml_set_flag(e, EZXML_TAKE_STRINGS);
        const char *next = c.same ? old : "new";
        EXPECT_EQ(ezxml_set_text(e, next), e);
        EXPECT_EQ(e->text, next);
        EXPECT_EQ(e->flags, c.flags_after | EZXML_TAKE_STRINGS) << "the handshake flag is not set_text's";
        EXPECT_EQ(child->offset, 2u);
        EXPECT_TRUE(tree_is_consistent(doc, false));
        ezxml_free(doc);
    }
}

TEST(edit, set_text_handing_over_a_new_text) {
    ezxml_node *e = ezxml_new("e");
    ezxml_set_flag(ezxml_set_text(e, heap("first")), EZXML_TEXT_OWNED);
    ezxml_set_flag(ezxml_set_text(e, heap("second")), EZXML_TEXT_OWNED);
    EXPECT_STREQ(e->text, "second");
    ezxml_set_text(e, "");
    EXPECT_EQ(e->flags & EZXML_TEXT_OWNED, 0);
    ezxml_set_flag(ezxml_set_text(e, heap("third")), EZXML_TEXT_OWNED);
    ezxml_free(e);
}

// A text the parser gathered lives in its document's blocks, not alone on
// the heap (a build for size gives it a heap block, and then the flag):
// replacing it, appending to it and handing a new text over after it never
// free or grow it (the sanitizers and the block count would tell).
TEST(edit, gathered_texts_of_a_parse_are_replaced_and_appended_to) {
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        char text[] = "<r>a<b/>c&amp;<d/>e</r>";
        ezxml_node *doc = ezxml_parse_str(text, sizeof text - 1);
        ASSERT_STREQ(doc->text, "ac&e");
        const uint16_t owned = doc->flags & EZXML_TEXT_OWNED;
        ASSERT_EQ(owned != 0, is_heap_block(doc->text)) << "owned exactly when a heap string";
        switch (step) {
        case 0:
            ezxml_set_text(doc, doc->text);
            EXPECT_EQ(doc->flags & EZXML_TEXT_OWNED, owned) << "the current text again stays as it was";
            break;
        case 1:
            ezxml_set_text(doc, "x");
            EXPECT_EQ(doc->flags & EZXML_TEXT_OWNED, 0);
            break;
        case 2: ezxml_set_flag(ezxml_set_text(doc, heap("handed over")), EZXML_TEXT_OWNED); break;
        default: {
            char more[] = "&lt;f";
            reinterpret_cast<ezxml_document *>(doc)->current = doc;  // appended to as by hand
            ezxml_char_content(reinterpret_cast<ezxml_document *>(doc), more, sizeof more - 1, '&');
            EXPECT_STREQ(doc->text, "ac&e<f");
            EXPECT_NE(doc->flags & EZXML_TEXT_OWNED, 0);
            ezxml_char_content(reinterpret_cast<ezxml_document *>(doc), more, sizeof more - 1, '&');
            EXPECT_STREQ(doc->text, "ac&e<f<f") << "an appended text grows on the heap";
        }
        }
        EXPECT_TRUE(tree_is_consistent(doc, false));
        ezxml_free(doc);
    }
}

// A parsed list holds its marks in its own block: removing every attribute
// and adding again keeps the list whole and frees each block once.
TEST(edit, parsed_attribute_list_emptied_and_refilled) {
    char text[] = "<e a='1' b='&lt;' c='3'/>";
    ezxml_node *e = ezxml_parse_str(text, sizeof text - 1);
    ASSERT_EQ(dump_tree(e), "e[a=1,b=<,c=3]");
    const char *steps[][2] = {{"b", nullptr}, {"a", nullptr}, {"d", "4"}, {"c", nullptr}, {"d", nullptr}, {"f", "5"}};
    const char *after[] = {"e[a=1,c=3]", "e[c=3]", "e[c=3,d=4]", "e[d=4]", "e", "e[f=5]"};
    for (size_t i = 0; i < std::size(after); ++i) {
        ezxml_set_attribute(e, steps[i][0], steps[i][1]);
        EXPECT_EQ(dump_tree(e), after[i]) << i;
    }
    ezxml_free(e);
}

TEST(edit, null_element) {
    EXPECT_EQ(ezxml_set_text(nullptr, "t"), nullptr);
    EXPECT_EQ(ezxml_set_attribute(nullptr, "x", "1"), nullptr);
    EXPECT_EQ(ezxml_set_attribute(nullptr, "x", nullptr), nullptr);
}

}  // namespace

namespace {

// The trap the copying setters close: a string from a short-lived buffer,
// stored, is read after the buffer was reused. Copied, it stays.
TEST(edit, copying_setters_outlive_the_callers_buffers) {
    ezxml_node *doc = ezxml_new("r");
    ASSERT_NE(doc, nullptr);
    char buf[32];
    std::snprintf(buf, sizeof buf, "item");
    ezxml_node *item = ezxml_add_child_copy(doc, buf, 0);
    ASSERT_NE(item, nullptr);
    std::snprintf(buf, sizeof buf, "id");
    char value[32];
    std::snprintf(value, sizeof value, "42");
    ASSERT_EQ(ezxml_set_attribute_copy(item, buf, value), item);
    std::snprintf(value, sizeof value, "text & more");
    ASSERT_EQ(ezxml_set_text_copy(item, value), item);
    std::memset(buf, 'x', sizeof buf - 1);
    std::memset(value, 'y', sizeof value - 1);
    EXPECT_EQ(serialized(doc), "<r><item id=\"42\">text &amp; more</item></r>");

    // Replacing keeps the place and frees the old copy; a second name is new.
    ASSERT_EQ(ezxml_set_attribute_copy(item, "id", "43"), item);
    ASSERT_EQ(ezxml_set_attribute_copy(item, "kind", "b"), item);
    ASSERT_EQ(ezxml_set_attribute_copy(item, "id", nullptr), item);
    EXPECT_EQ(serialized(doc), "<r><item kind=\"b\">text &amp; more</item></r>");
    // A pending handshake is not taken for the copy: the caller's string
    // stays the caller's (the leak check and the sanitizers would see a
    // wrong free or a lost block).
    ezxml_set_flag(item, EZXML_TAKE_STRINGS);
    ASSERT_EQ(ezxml_set_attribute_copy(item, "kind", "c"), item);
    EXPECT_EQ(item->flags & EZXML_TAKE_STRINGS, 0);
    EXPECT_TRUE(tree_is_consistent(doc));
    ezxml_free(doc);

    EXPECT_EQ(ezxml_set_text_copy(nullptr, "t"), nullptr);
    EXPECT_EQ(ezxml_set_attribute_copy(nullptr, "a", "v"), nullptr);
    EXPECT_EQ(ezxml_add_child_copy(nullptr, "c", 0), nullptr);
}

// Out of memory at any step (one allocation failing at a time, so the tree
// can be written out afterwards): NULL, and the tree as it was.
TEST(edit, copying_setters_allocation_failures) {
    struct step {
        const char *what;
        std::function<ezxml_node *(ezxml_node *)> call;
        std::string after;  // the serialisation once it succeeded
    };
    const step steps[] = {
        {"new attribute", [](ezxml_node *e) { return ezxml_set_attribute_copy(e, "new", "v"); },
         "<r a=\"1\" new=\"v\">t<c></c></r>"},
        {"replaced value", [](ezxml_node *e) { return ezxml_set_attribute_copy(e, "a", "2"); },
         "<r a=\"2\">t<c></c></r>"},
        {"text", [](ezxml_node *e) { return ezxml_set_text_copy(e, "u"); }, "<r a=\"1\">u<c></c></r>"},
        {"child", [](ezxml_node *e) { return ezxml_add_child_copy(e, "d", 1); }, "<r a=\"1\">t<c></c><d></d></r>"},
    };
    for (const step &s : steps) {
        long runs = for_each_failing_allocation([&] {
            ezxml_node *r = ezxml_new(nullptr);
            if (r == nullptr) return;
            r->name = const_cast<char *>("r");
            ezxml_set_attribute(r, "a", "1");
            ezxml_set_text(r, "t");
            if (ezxml_add_child(r, "c", 1) == nullptr || ezxml_attr(r, "a") == nullptr) {
                ezxml_free(r);
                return;
            }
            const std::string before = serialized(r);
            if (before == "(out of memory)") {
                ezxml_free(r);
                return;
            }
            ezxml_node *got = s.call(r);
            std::string now = serialized(r);
            if (now != "(out of memory)") {
                EXPECT_EQ(now, got == nullptr ? before : s.after) << s.what;
            }
            EXPECT_TRUE(tree_is_consistent(r)) << s.what;
            ezxml_free(r);
        }, true);
        EXPECT_GT(runs, 1) << s.what;
    }
}

}  // namespace

namespace {

// An attribute list as a walk sees it: the first pair of a name answers.
struct list_model {
    std::vector<std::pair<std::string, std::string>> pairs;

    long find(const std::string &name) const {
        for (size_t k = 0; k < pairs.size(); ++k)
            if (pairs[k].first == name) return static_cast<long>(k);
        return -1;
    }
    void set(const std::string &name, const char *value) {
        long k = find(name);
        if (k < 0 && value != nullptr) pairs.emplace_back(name, value);
        if (k >= 0 && value != nullptr) pairs[static_cast<size_t>(k)].second = value;
        if (k >= 0 && value == nullptr) pairs.erase(pairs.begin() + k);
    }
    std::string str() const {
        std::string out;
        for (const auto &p : pairs) out += p.first + "=" + p.second + " ";
        return out;
    }
};

std::string pairs_of(const ezxml_node *e) {
    std::string out;
    for (size_t k = 0; e->attributes[2 * k] != nullptr; ++k)
        out += std::string(e->attributes[2 * k]) + "=" + e->attributes[2 * k + 1] + " ";
    return out;
}

}  // namespace

// Long lists are found through an index: a parsed list holding one name
// twice, two elements edited in turn (one index for the document), one of
// them detached for a while and put back, removals from the middle, both
// setters. Every answer must be the walk's.
TEST(edit, set_attribute_long_lists_answer_as_a_walk) {
    std::string text = "<r><e";
    list_model model[2];
    for (int i = 0; i < 40; ++i) {
        text += " p" + std::to_string(i) + "='x'";
        model[0].pairs.emplace_back("p" + std::to_string(i), "x");
    }
    text += " p3='again'/><f/></r>";
    model[0].pairs.emplace_back("p3", "again");
    std::vector<char> buf(text.begin(), text.end());
    ezxml_node *r = ezxml_parse_str(buf.data(), buf.size());
    ASSERT_NE(r, nullptr);
    ezxml_node *el[2] = {ezxml_child(r, "e"), ezxml_child(r, "f")};
    unsigned seed = 12345;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        if (step == 1500) {
            ASSERT_EQ(ezxml_detach(el[1]), el[1]);
        }
        if (step == 2500) {
            ASSERT_EQ(ezxml_insert(el[1], r, 0), el[1]);
        }
        const int which = static_cast<int>(next() % 3 == 0);
        const std::string name = "p" + std::to_string(next() % 150);
        std::string value = "v" + std::to_string(step);
        const bool removes = next() % 6 == 0, copies = next() % 2 == 0;
        if (copies) {
            ASSERT_EQ(ezxml_set_attribute_copy(el[which], name.c_str(), removes ? nullptr : value.c_str()), el[which]);
        } else {
            const char *n = keep(name.c_str());
            const char *v = removes ? nullptr : keep(value.c_str());
            ASSERT_EQ(ezxml_set_attribute(el[which], n, v), el[which]);
        }
        model[which].set(name, removes ? nullptr : value.c_str());
        const long k = model[which].find(name);
        const char *got = ezxml_attr(el[which], name.c_str());
        ASSERT_EQ(got == nullptr ? "(none)" : got, k < 0 ? "(none)" : model[which].pairs[static_cast<size_t>(k)].second);
        for (int i = 0; step % 97 == 0 && i < 2; ++i) ASSERT_EQ(pairs_of(el[i]), model[i].str()) << "element " << i;
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(pairs_of(el[i]), model[i].str()) << "element " << i;
    EXPECT_TRUE(tree_is_consistent(r, false));
    ezxml_free(r);
}

// Every allocation of edits to a long list fails in turn: each edit either
// happens or leaves the list as it was, and nothing handed over leaks.
TEST(edit, set_attribute_long_list_allocation_failures) {
    long runs = for_each_failing_allocation([&] {
        ezxml_node *e = ezxml_new("e");
        if (e == nullptr) return;
        list_model model;
        for (int i = 0; i < 80; ++i) {
            const std::string name = "a" + std::to_string(i % 60 == 59 ? 3 : i);
            const char *value = i % 7 == 6 ? nullptr : "v";
            ezxml_node *got = ezxml_set_attribute_copy(e, name.c_str(), value);
            if (got == nullptr) {
                ASSERT_EQ(e->attributes == EZXML_NIL ? "" : pairs_of(e), model.str()) << "a failed edit changed the list";
                break;
            }
            model.set(name, value);
            ASSERT_EQ(pairs_of(e), model.str()) << i;
        }
        ezxml_free(e);
    });
    EXPECT_GT(runs, 80);
}
