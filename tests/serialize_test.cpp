// Writing trees back out: the escapes of both modes, buffer growth, attribute
// defaults, instruction lines, the parent's text around children (also after
// the text was shortened), depth without recursion, and allocation failures.
// Trees are built by hand, so nothing here depends on the parser.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/fault.h"
#include "support/tree_check.h"
#include "support/kit.h"

namespace {


// The texts that hand-built documents' tables point into. The recorders
// terminate and point into them in place, so they must outlive every
// document; they are the caller's, and the tables' marks say which of their
// strings are copies to free.
char *declaration_text(ezxml_node *, const std::string &text) {
    static std::vector<char> arena(1 << 20);
    static size_t used = 0;
    if (used + text.size() + 1 > arena.size()) {
        ADD_FAILURE() << "declaration texts outgrew their block";
        used = 0;
    }
    char *p = arena.data() + used;
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    used += text.size() + 1;
    return p;
}

// Records an instruction through the recorder: '<' is what it writes while
// the root has no name yet (before the root's start tag), '>' afterwards.
void add_instruction(ezxml_node *root, const char *target, const char *body, char position) {
    std::string text = std::string(target) + (body[0] != '\0' ? " " : "") + body;
    char *p = declaration_text(root, text);
    char *name = root->name;
    if (position == '<') root->name = nullptr;
    ezxml_proc_inst(as_document(root), p, text.size());
    root->name = name;
}

// Declares an attribute of element (value null: declared without a
// default) through the DTD reader: a CDATA attribute with its default, or
// an NMTOKEN one that is #IMPLIED (a CDATA one without a default is not
// recorded).
void add_default(ezxml_node *root, const char *element, const char *name, const char *value) {
    std::string declaration = std::string("<!ATTLIST ") + element + " " + name;
    if (value == nullptr) {
        declaration += " NMTOKEN #IMPLIED>";
    } else {
        const char quote = std::strchr(value, '\'') != nullptr ? '"' : '\'';
        declaration += std::string(" CDATA ") + quote + value + quote + ">";
    }
    char *p = declaration_text(root, declaration);
    ASSERT_EQ(ezxml_internal_dtd(as_document(root), p, declaration.size()), 1) << declaration;
}

ezxml_node *child(ezxml_node *parent, const char *name, size_t offset, const char *text = "") {
    ezxml_node *c = ezxml_add_child(parent, name, offset);
    ezxml_set_text(c, text);
    return c;
}

// The escapes, one buffer per row.
TEST(serialize, ampencode_cases) {
    struct row {
        const char *input;
        ptrdiff_t count;
        uint16_t mode;
        const char *expected;
    };
    const row rows[] = {
        {"a&b", -1, 0, "a&amp;b"},
        {"a<b", -1, 0, "a&lt;b"},
        {"a>b", -1, 0, "a&gt;b"},
        {"a\"b", -1, 0, "a\"b"},
        {"a\nb", -1, 0, "a\nb"},
        {"a\tb", -1, 0, "a\tb"},
        {"a\rb", -1, 0, "a&#xD;b"},
        {"a'b", -1, 0, "a'b"},
        {"a&b", -1, 1, "a&amp;b"},
        {"a<b", -1, 1, "a&lt;b"},
        {"a>b", -1, 1, "a&gt;b"},
        {"a\"b", -1, 1, "a&quot;b"},
        {"a\nb", -1, 1, "a&#xA;b"},
        {"a\tb", -1, 1, "a&#x9;b"},
        {"a\rb", -1, 1, "a&#xD;b"},
        {"a'b", -1, 1, "a'b"},
        {"a'b", -1, 0x8000, "a'b"},  // any non-zero mode is attribute mode
        {"\"\n", -1, 0x100, "&quot;&#xA;"},
        {"\xC3\xA9\x80\xFF", -1, 1, "\xC3\xA9\x80\xFF"},
        {"\x01\x1F\x7F", -1, 0, "\x01\x1F\x7F"},
        {"<&>", 2, 0, "&lt;&amp;"},         // the count limits the input
        {"ab\0cd", 5, 0, "ab"},             // a zero byte ends it first
        {"abc", 0, 0, ""},
        {"", -1, 1, ""},
        {"abc", -7, 0, "abc"},              // any negative count: up to the terminator
        {"]]>", -1, 0, "]]&gt;"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.input);
        size_t len = 3, cap = 1024;
        char *buf = static_cast<char *>(std::malloc(cap));
        std::memcpy(buf, "pre", 4);
        EXPECT_EQ(ezxml_ampencode(r.input, r.count, &buf, &len, &cap, r.mode), buf);
        EXPECT_EQ(std::string(buf, len), std::string("pre") + r.expected);
        EXPECT_EQ(buf[len], '\0');
        EXPECT_EQ(cap, 1024u);
        std::free(buf);
    }
}

// Every byte value at every offset of a run longer than the scans' steps (8
// and 16 bytes), among bytes that differ from the special ones in one bit:
// each special byte is escaped wherever it stands, nothing else is.
TEST(serialize, ampencode_every_byte_at_every_offset) {
    auto escaped = [](unsigned char c, bool attribute) -> std::string {
        switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '\r': return "&#xD;";
        case '"': return attribute ? "&quot;" : "\"";
        case '\n': return attribute ? "&#xA;" : "\n";
        case '\t': return attribute ? "&#x9;" : "\t";
        default: return std::string(1, static_cast<char>(c));
        }
    };
    const std::string filler = "=?;\x0c\x08\x0b\x0e$.'x";  // one bit from '<', '>', '\t', '\r', '&'
    for (uint16_t mode : {0, 1}) {
        for (int c = 1; c < 256; ++c) {
            for (size_t at = 0; at < 40; ++at) {
                std::string input, expected;
                for (size_t i = 0; i < 40; ++i) {
                    unsigned char b = i == at ? static_cast<unsigned char>(c)
                                              : static_cast<unsigned char>(filler[i % filler.size()]);
                    input += static_cast<char>(b);
                    expected += escaped(b, mode != 0);
                }
                size_t len = 0, cap = 8;
                char *buf = static_cast<char *>(std::malloc(cap));
                ASSERT_NE(buf = ezxml_ampencode(input.c_str(), -1, &buf, &len, &cap, mode), nullptr);
                ASSERT_EQ(std::string(buf, len), expected) << "byte " << c << " at " << at << ", mode " << mode;
                std::free(buf);
            }
        }
    }
}

// All seven special characters, many times over: the buffer grows in whole
// 1024-byte steps, keeps room for the terminator, and the escapes are exact across
// every boundary.
TEST(serialize, ampencode_grows_past_1024_bytes) {
    for (uint16_t mode : {0, 1}) {
        std::string input, expected;
        for (int i = 0; i < 700; ++i) {
            input += "&<>\"\n\t\rx'";
            expected += mode ? "&amp;&lt;&gt;&quot;&#xA;&#x9;&#xD;x'" : "&amp;&lt;&gt;\"\n\t&#xD;x'";
        }
        size_t len = 0, cap = 1024;
        char *buf = static_cast<char *>(std::malloc(cap));
        for (size_t at = 0; at < input.size(); at += 7) {  // pieces of all alignments
            size_t n = std::min<size_t>(7, input.size() - at);
            ASSERT_NE(ezxml_ampencode(input.c_str() + at, static_cast<ptrdiff_t>(n), &buf, &len, &cap, mode), nullptr);
            EXPECT_EQ(cap % 1024, 0u);
            EXPECT_GT(cap, len);
        }
        EXPECT_EQ(std::string(buf, len), expected);
        std::free(buf);
    }
}

// A buffer filled to every level near its end: a character grows it exactly
// when fewer than 10 bytes are free (an overrun shows in the sanitizer build,
// the block being exactly the capacity).
TEST(serialize, ampencode_reserve_at_the_end_of_the_buffer) {
    for (size_t free_bytes = 1; free_bytes <= 16; ++free_bytes) {
        SCOPED_TRACE(free_bytes);
        size_t cap = 1024, len = cap - free_bytes;
        char *buf = static_cast<char *>(std::malloc(cap));
        std::memset(buf, 'x', len);
        ASSERT_NE(ezxml_ampencode("\"", -1, &buf, &len, &cap, 1), nullptr);
        EXPECT_EQ(cap, free_bytes < 10 ? 2048u : 1024u);
        EXPECT_EQ(std::string(buf + 1024 - free_bytes, len - (1024 - free_bytes)), "&quot;");
        std::free(buf);
    }
}

TEST(serialize, ampencode_and_toxml_r_without_buffer) {
    size_t len = 0, cap = 0;
    char *buf = nullptr;
    EXPECT_EQ(ezxml_ampencode("x", -1, &buf, &len, &cap, 0), nullptr);
    ezxml_node *doc = ezxml_new("r");
    EXPECT_EQ(ezxml_toxml_r(doc, &buf, &len, &cap, 0, nullptr), nullptr);
    EXPECT_EQ(buf, nullptr);
    ezxml_free(doc);
}

struct tree_case {
    const char *note;
    std::function<ezxml_node *(ezxml_node *doc)> build;  // fills the document "a"; returns the element to write
    const char *expected;
};

const tree_case tree_cases[] = {
    {"an element without content", [](ezxml_node *a) { return a; }, "<a></a>"},
    {"a null element", [](ezxml_node *) { return static_cast<ezxml_node *>(nullptr); }, ""},
    {"a root without a name",
     [](ezxml_node *a) {
         a->name = nullptr;
         return a;
     },
     ""},
    {"the example: instruction, attribute, text around a child",
     [](ezxml_node *a) {
         ezxml_set_text(a, "hithere");
         ezxml_set_attribute(a, "x", "1");
         child(a, "b", 2);
         add_instruction(a, "p", "q", '<');
         return a;
     },
     "<?p q?>\n<a x=\"1\">hi<b></b>there</a>"},
    {"text and values escaped by their modes",
     [](ezxml_node *a) {
         ezxml_set_text(a, "1<2 & \"q\" 'a'\t\r\n");
         ezxml_set_attribute(a, "v", "<&>\"'\t\r\n");
         return a;
     },
     "<a v=\"&lt;&amp;&gt;&quot;'&#x9;&#xD;&#xA;\">1&lt;2 &amp; \"q\" 'a'\t&#xD;\n</a>"},
    {"mixed content in document order, equal offsets in insertion order",
     [](ezxml_node *a) {
         ezxml_set_text(a, "xyyzw");
         child(a, "a", 1);
         child(a, "b", 3, "in b");
         child(a, "a", 4);
         child(a, "c", 4);
         return a;
     },
     "<a>x<a></a>yy<b>in b</b>z<a></a><c></c>w</a>"},
    {"nested children with text at every level",
     [](ezxml_node *a) {
         ezxml_set_text(a, "[]");
         ezxml_node *b = child(a, "b", 1, "()");
         ezxml_node *c = child(b, "c", 1, "{}");
         child(c, "d", 1, "d");
         child(c, "e", 2, "e");
         child(a, "f", 2);
         return a;
     },
     "<a>[<b>(<c>{<d>d</d>}<e>e</e></c>)</b>]<f></f></a>"},
    {"two attributes of one name: the first only",
     [](ezxml_node *a) {
         ezxml_set_attribute(a, "x", "1");
         ezxml_set_attribute(a, "y", "2");
         // Only the parser makes such lists; append a second x by hand.
         char **old = a->attributes;
         auto **list = static_cast<char **>(std::malloc(8 * sizeof(char *)));
         list[0] = old[0], list[1] = old[1], list[2] = old[2], list[3] = old[3];
         list[4] = const_cast<char *>("x");
         list[5] = const_cast<char *>("3");
         list[6] = nullptr;
         list[7] = static_cast<char *>(resize_library_block(old[5], 4));
         std::strcpy(list[7], "   ");
         free_library_block(old);
         a->attributes = list;
         return a;
     },
     "<a x=\"1\" y=\"2\"></a>"},
    {"defaults after own attributes, not when overridden, not without a value, first of a name",
     [](ezxml_node *a) {
         add_default(a, "a", "own", "unused");
         add_default(a, "a", "d1", "one&");
         add_default(a, "a", "none", nullptr);
         add_default(a, "a", "d1", "again");
         add_default(a, "a", "d2", "");
         add_default(a, "b", "other", "x");
         ezxml_set_attribute(a, "own", "mine");
         return a;
     },
     "<a own=\"mine\" d1=\"one&amp;\" d2=\"\"></a>"},
    {"defaults of the element's own tag only, at any depth",
     [](ezxml_node *a) {
         add_default(a, "b", "k", "v");
         ezxml_node *b = child(a, "b", 0);
         child(b, "b", 0);
         child(b, "c", 0);
         return a;
     },
     "<a><b k=\"v\"><b k=\"v\"></b><c></c></b></a>"},
    {"an inner element alone: no siblings, no parent text, no instructions, its document's defaults",
     [](ezxml_node *a) {
         ezxml_set_text(a, "before|after");
         add_instruction(a, "p", "q", '<');
         add_default(a, "b", "k", "v");
         child(a, "z", 0);
         ezxml_node *b = child(a, "b", 6, "in b");
         child(b, "c", 2, "c");
         child(a, "y", 7);
         return b;
     },
     "<b k=\"v\">in<c>c</c> b</b>"},
    {"instructions before and after, grouped by target",
     [](ezxml_node *a) {
         add_instruction(a, "t", "one", '<');
         add_instruction(a, "u", "", '<');
         add_instruction(a, "t", "two", '<');
         add_instruction(a, "t", "three  ", '>');
         add_instruction(a, "", "x", '>');
         add_instruction(a, "u", "four", '>');
         return a;
     },
     "<?t one?>\n<?t two?>\n<?u?>\n<a></a>\n<?t three  ?>\n<?u four?>\n<? x?>"},
    {"a shortened text is written whole, the children after it",
     [](ezxml_node *a) {
         ezxml_set_text(a, "0123456789");
         child(a, "b", 3);
         child(a, "c", 8, "cc");
         child(a, "d", 9);
         ezxml_set_text(a, "0123&");
         return a;
     },
     "<a>012<b></b>3&amp;<c>cc</c><d></d></a>"},
    {"shortened texts at two levels, with children below the cut",
     [](ezxml_node *a) {
         ezxml_set_text(a, "AB");
         ezxml_node *b = child(a, "b", 1, "bbbb");
         child(a, "q", 2);
         ezxml_node *c = child(b, "c", 3, "cc");
         child(c, "d", 1);
         child(b, "e", 4);
         ezxml_set_text(b, "b");
         ezxml_set_text(a, "");
         return a;
     },
     "<a><b>b<c>c<d></d>c</c><e></e></b><q></q></a>"},
    {"offsets only beyond the text of an inner element",
     [](ezxml_node *a) {
         ezxml_set_text(a, "xyz");
         ezxml_node *b = child(a, "b", 1, "");
         ezxml_node *c = child(b, "c", 5);
         child(c, "d", 0);
         child(b, "e", 7);
         return a;
     },
     "<a>x<b><c><d></d></c><e></e></b>yz</a>"},
};

TEST(serialize, tree_cases) {
    for (const tree_case &c : tree_cases) {
        SCOPED_TRACE(c.note);
        ezxml_node *doc = ezxml_new("a");
        ezxml_node *e = c.build(doc);
        ezxml_node *next = e ? e->next_in_order : nullptr, *parent = e ? e->parent : nullptr;
        std::string before = dump_tree(doc);
        EXPECT_EQ(serialized(e), c.expected);
        EXPECT_EQ(dump_tree(doc), before);
        if (e != nullptr) {
            EXPECT_EQ(e->next_in_order, next);
            EXPECT_EQ(e->parent, parent);
        }
        EXPECT_TRUE(tree_is_consistent(doc, false));
        ezxml_free(doc);
    }
}

TEST(serialize, detached_element_keeps_its_documents_defaults) {
    ezxml_node *doc = ezxml_new("a");
    add_default(doc, "b", "k", "v");
    ezxml_node *b = child(doc, "b", 0, "t");
    child(b, "x", 1);
    child(doc, "c", 0);
    ezxml_detach(b);
    EXPECT_EQ(serialized(b), "<b k=\"v\">t<x></x></b>");
    EXPECT_EQ(serialized(doc), "<a><c></c></a>");
    EXPECT_EQ(b->parent, doc);
    EXPECT_EQ(b->next_in_order, nullptr);
    ezxml_free(b);
    ezxml_free(doc);
}

// Declared defaults are written on every element that lacks them, so a few
// declarations on many elements could multiply the input without end. What
// a serialisation writes of them is bounded by the document's expansion
// budget (100 times its text, at least 8 MiB): up to it the output is what
// it always was; beyond it ezxml_serialize and ezxml_toxml_r give NULL, with
// errno E2BIG and the message in the document.
TEST(serialize, defaults_bounded_by_the_expansion_budget) {
    const std::string value(1000, 'v');
    const size_t each = value.size() + 5;  // ' d="..."'
    const size_t budget = size_t{8} << 20;
    const size_t fits = budget / each;
    for (size_t elements : {fits, fits + 1}) {
        SCOPED_TRACE(std::to_string(elements) + " elements");
        ezxml_node *doc = ezxml_new("r");
        add_default(doc, "e", "d", value.c_str());
        for (size_t i = 0; i < elements; ++i) ASSERT_NE(ezxml_add_child(doc, "e", 0), nullptr);
        errno = 0;
        char *out = ezxml_serialize(doc);
        if (elements == fits) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::strlen(out), 7 + elements * (each + 7));
            EXPECT_EQ(std::string(out, 3 + each + 7), "<r><e d=\"" + value + "\"></e>");
            EXPECT_STREQ(ezxml_error(doc), "");
            std::free(out);
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(errno, E2BIG);
            EXPECT_STREQ(ezxml_error(doc), "[error near line 1]: defaults on output beyond the expansion limit");
            size_t len = 0, cap = 1024;
            char *buf = static_cast<char *>(std::malloc(cap));
            errno = 0;
            EXPECT_EQ(ezxml_toxml_r(doc->first_child, &buf, &len, &cap, 0, as_document(doc)->attribute_defaults),
                      nullptr);
            EXPECT_EQ(errno, E2BIG);
            EXPECT_EQ(buf, nullptr);
            // An element alone, within the budget, still serialises.
            EXPECT_EQ(serialized(doc->first_child), "<e d=\"" + value + "\"></e>");
        }
        ezxml_free(doc);
    }
}

// The same for a parsed document, whose budget is 100 times its text: a
// 110 KB input no longer serialises to hundreds of megabytes.
TEST(serialize, defaults_of_a_parsed_document_bounded) {
    std::string xml = "<!DOCTYPE r [<!ATTLIST e";
    for (int i = 0; i < 100; ++i) xml += " a" + std::to_string(i) + " CDATA '" + std::string(100, 'x') + "'";
    xml += ">]><r>";
    for (int i = 0; i < 25000; ++i) xml += "<e/>";
    xml += "</r>";
    std::vector<char> text(xml.begin(), xml.end());
    ezxml_node *doc = ezxml_parse_str(text.data(), text.size());
    ASSERT_STREQ(ezxml_error(doc), "");
    errno = 0;
    EXPECT_EQ(ezxml_serialize(doc), nullptr);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_STREQ(ezxml_error(doc), "[error near line 1]: defaults on output beyond the expansion limit");
    EXPECT_EQ(ezxml_error_get(doc, nullptr), EZXML_E_SERIALIZE_LIMIT);
    ezxml_free(doc);
}

TEST(serialize, empty_result_is_its_own_heap_string) {
    char *a = ezxml_serialize(nullptr);
    char *b = ezxml_serialize(nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_STREQ(a, "");
    std::free(a);
    std::free(b);
}

// A run of siblings written directly, with the parent's text from start.
TEST(serialize, toxml_r_run_with_start) {
    ezxml_node *doc = ezxml_new("r");
    ezxml_set_text(doc, "abcdef");
    child(doc, "x", 2);
    ezxml_node *y = child(doc, "y", 4);
    child(doc, "z", 5);
    struct row {
        ezxml_node *first;
        size_t start;
        const char *expected;
    };
    const row rows[] = {
        {doc->first_child, 0, "ab<x></x>cd<y></y>e<z></z>f"},
        {doc->first_child, 1, "b<x></x>cd<y></y>e<z></z>f"},
        {y, 2, "cd<y></y>e<z></z>f"},
        {y, 5, "<y></y>e<z></z>f"},      // a start past the first offset writes nothing before it
        {y, 100, "<y></y>e<z></z>f"},    // a start beyond the text counts as its end
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.expected);
        size_t len = 0, cap = 1024;
        char *buf = static_cast<char *>(std::malloc(cap));
        buf[0] = '\0';
        ASSERT_EQ(ezxml_toxml_r(r.first, &buf, &len, &cap, r.start, nullptr), buf);
        EXPECT_EQ(std::string(buf, len), r.expected);
        std::free(buf);
    }
    ezxml_free(doc);
}

// A million levels: no recursion, and the output of the recursive form.
// Every third level has a text shorter than its child's offset.
TEST(serialize, deep_tree) {
    constexpr size_t depth = 1000000;
    const char *texts[] = {"xy", "", "pq"};
    const size_t offsets[] = {1, 3, 0};
    ezxml_node *doc = ezxml_new("a");
    ezxml_node *e = doc;
    std::string head, tail;
    for (size_t i = 0; i < depth; ++i) {
        const char *t = texts[i % 3];
        ezxml_set_text(e, t);
        size_t cut = std::min(offsets[i % 3], std::strlen(t));
        if (i + 1 == depth) {
            head += std::string("<a>") + t + "</a>";
            break;
        }
        head += "<a>" + std::string(t, cut);
        std::string piece = std::string(t + cut) + "</a>";
        tail.append(piece.rbegin(), piece.rend());  // the tail is built backwards
        e = ezxml_add_child(e, "a", offsets[i % 3]);
        ASSERT_NE(e, nullptr);
    }
    std::string expected = head + std::string(tail.rbegin(), tail.rend());
    EXPECT_EQ(serialized(doc), expected);
    EXPECT_TRUE(tree_is_consistent(doc, false));
    ezxml_free(doc);
}

// Every allocation fails in turn (alone, and from then on): the result is
// either the whole text or null, the tree is as before, nothing leaks.
TEST(serialize, allocation_failures) {
    ezxml_node *doc = ezxml_new("a");
    add_instruction(doc, "p", "before", '<');
    add_instruction(doc, "p", "after", '>');
    add_default(doc, "item", "kind", "default & more");
    std::vector<std::string> texts;
    ezxml_set_text(doc, "0123456789");
    for (int i = 0; i < 300; ++i) {
        ezxml_node *item = child(doc, "item", static_cast<size_t>(i % 10), "<text> & \"more\"");
        ezxml_set_attribute(item, "n", "\t\n");
        child(item, "sub", 20);
    }
    ezxml_set_text(doc, "01234");  // children beyond the text: the walk remembers them
    char *whole = ezxml_serialize(doc);
    ASSERT_NE(whole, nullptr);
    std::string expected = whole;
    std::free(whole);
    EXPECT_GT(expected.size(), 20000u);
    std::string before = dump_tree(doc);

    for (bool only_one : {false, true}) {
        long runs = for_each_failing_allocation(
            [&] {
                char *s = ezxml_serialize(doc);
                if (s != nullptr) {
                    EXPECT_EQ(s, expected);
                }
                std::free(s);
                EXPECT_EQ(doc->parent, nullptr);
                EXPECT_EQ(dump_tree(doc), before);

                size_t len = 0, cap = 1024;
                char *buf = static_cast<char *>(std::malloc(cap));
                buf[0] = '\0';
                char *r = ezxml_toxml_r(doc->first_child, &buf, &len, &cap, 0, as_document(doc)->attribute_defaults);
                if (r == nullptr) {
                    EXPECT_EQ(buf, nullptr);
                    EXPECT_EQ(len, 0u);
                    EXPECT_EQ(cap, 0u);
                } else {
                    EXPECT_EQ(r, buf);
                    EXPECT_EQ(cap % 1024, 0u);
                }
                std::free(buf);
            },
            only_one);
        EXPECT_GT(runs, 5);
    }
    ezxml_free(doc);
}

// The walk against a direct recursive reading of the rules, on random trees
// with mixed content, duplicate and default attributes and shortened texts.
std::string reference_encode(const char *s, size_t n, bool attribute) {
    std::string out;
    for (size_t i = 0; i < n && s[i] != '\0'; ++i) {
        char c = s[i];
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '\r') out += "&#xD;";
        else if (attribute && c == '"') out += "&quot;";
        else if (attribute && c == '\n') out += "&#xA;";
        else if (attribute && c == '\t') out += "&#x9;";
        else out += c;
    }
    return out;
}

void reference_run(std::string &out, ezxml_node *e, size_t s, char ***defaults) {
    const char *t = e->parent ? e->parent->text : "";
    size_t tl = std::strlen(t);
    s = std::min(s, tl);
    for (; e != nullptr; e = e->next_in_order) {
        size_t end = std::min(e->offset, tl);
        if (end > s) out += reference_encode(t + s, end - s, false);
        out += "<" + std::string(e->name);
        for (size_t i = 0; e->attributes[i]; i += 2)
            if (ezxml_attr(e, e->attributes[i]) == e->attributes[i + 1])
                out += " " + std::string(e->attributes[i]) + "=\"" +
                       reference_encode(e->attributes[i + 1], SIZE_MAX, true) + "\"";
        for (size_t i = 0; defaults[i]; ++i) {
            if (std::strcmp(defaults[i][0], e->name) != 0) continue;
            char **list = defaults[i];
            for (size_t j = 1; list[j]; j += 3) {
                bool own = false, earlier = false;
                for (size_t k = 0; e->attributes[k]; k += 2) own |= std::strcmp(e->attributes[k], list[j]) == 0;
                for (size_t k = 1; k < j; k += 3) earlier |= std::strcmp(list[k], list[j]) == 0;
                if (list[j + 1] && !own && !earlier)
                    out += " " + std::string(list[j]) + "=\"" + reference_encode(list[j + 1], SIZE_MAX, true) + "\"";
            }
            break;
        }
        out += ">";
        if (e->first_child)
            reference_run(out, e->first_child, 0, defaults);
        else
            out += reference_encode(e->text, SIZE_MAX, false);
        out += "</" + std::string(e->name) + ">";
        s = end;
    }
    out += reference_encode(t + s, SIZE_MAX, false);
}

std::string reference_serialize(ezxml_node *e) {
    ezxml_document *d = as_document(e);
    while (d->node.parent) d = as_document(d->node.parent);
    std::string out;
    auto instructions = [&](char skip, bool after) {
        for (size_t i = 0; d->instructions[i]; ++i) {
            char **list = d->instructions[i];
            size_t end = 1;
            while (list[end]) ++end;
            for (size_t j = 1; j < end; ++j) {
                if (list[end + 1][j - 1] == skip) continue;
                std::string line = "<?" + std::string(list[0]) + (list[j][0] ? " " : "") + list[j] + "?>";
                out += after ? "\n" + line : line + "\n";
            }
        }
    };
    if (!e->parent) instructions('>', false);
    ezxml_node *next = e->next_in_order, *parent = e->parent;
    e->next_in_order = e->parent = nullptr;
    reference_run(out, e, 0, d->attribute_defaults);
    e->next_in_order = next;
    e->parent = parent;
    if (!e->parent) instructions('<', true);
    return out;
}

// Elements with more own attributes and declared defaults than a walk is
// kept for, names repeated: the first of each name, the defaults it lacks.
TEST(serialize, many_attributes_match_the_recursive_reading) {
    std::mt19937 rng(7);
    std::vector<std::string> names, values;
    for (int i = 0; i < 64; ++i) names.push_back("n" + std::to_string(i));
    for (int i = 0; i < 80; ++i) values.push_back("own" + std::to_string(i));  // each its own pointer
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        ezxml_node *doc = ezxml_new("a");
        for (int i = 0; i < 60; ++i)
            add_default(doc, "a", names[rng() % names.size()].c_str(), rng() % 4 ? "dv" : nullptr);
        for (int i = 0, n = static_cast<int>(rng() % 80); i < n; ++i) {
            // A later attribute of a name already set replaces it in place:
            // repeated names are only made by hand below.
            ezxml_set_attribute(doc, names[rng() % names.size()].c_str(), values[i].c_str());
        }
        char **own = doc->attributes;
        if (own != EZXML_NIL && own[0] != nullptr && own[2] != nullptr) own[2] = own[0];  // a repeated name
        ASSERT_EQ(serialized(doc), reference_serialize(doc));
        ezxml_free(doc);
    }
}

TEST(serialize, random_trees_match_the_recursive_reading) {
    std::mt19937 rng(20240521);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const char *names[] = {"a", "b", "c", "long-name"};
    const char *texts[] = {"", "x", "<&>", "two words", "\"q\"\t\r\n", "0123456789", "'"};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        ezxml_node *doc = ezxml_new("a");
        if (pick(2)) add_instruction(doc, "p", texts[pick(7)], pick(2) ? '<' : '>');
        if (pick(2)) add_instruction(doc, "q", "", '<');
        for (int i = 0; i < 3; ++i)
            if (pick(2)) add_default(doc, names[pick(4)], names[pick(4)], pick(3) ? texts[pick(7)] : nullptr);
        std::vector<ezxml_node *> nodes{doc};
        int count = 1 + static_cast<int>(pick(40));
        for (int i = 0; i < count; ++i) {
            ezxml_node *p = nodes[pick(nodes.size())];
            if (p->text[0] == '\0' || pick(4) == 0) ezxml_set_text(p, texts[pick(7)]);
            size_t offset = pick(std::strlen(p->text) + 3);
            ezxml_node *c = ezxml_add_child(p, names[pick(4)], offset);
            ezxml_set_text(c, texts[pick(7)]);
            for (int k = static_cast<int>(pick(3)); k > 0; --k) ezxml_set_attribute(c, names[pick(4)], texts[pick(7)]);
            nodes.push_back(c);
        }
        for (int i = static_cast<int>(pick(4)); i > 0; --i) ezxml_set_text(nodes[pick(nodes.size())], texts[pick(7)]);
        ASSERT_TRUE(tree_is_consistent(doc, false));
        for (ezxml_node *e : {doc, nodes[pick(nodes.size())], nodes[pick(nodes.size())]}) {
            ASSERT_EQ(serialized(e), reference_serialize(e)) << dump_tree(doc);
        }
        ezxml_node *p = nodes[pick(nodes.size())];
        if (p->first_child != nullptr) {
            size_t start = pick(12), len = 0, cap = 1024;
            char *buf = static_cast<char *>(std::malloc(cap));
            buf[0] = '\0';
            ASSERT_NE(ezxml_toxml_r(p->first_child, &buf, &len, &cap, start, as_document(doc)->attribute_defaults), nullptr);
            std::string expected;
            reference_run(expected, p->first_child, start, as_document(doc)->attribute_defaults);
            EXPECT_EQ(std::string(buf, len), expected) << dump_tree(doc);
            std::free(buf);
        }
        ezxml_free(doc);
    }
}

}  // namespace
