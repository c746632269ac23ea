// Document records: the state of a new document, error recording and
// reading, and release of attribute lists, trees, tables and buffers. Owned
// strings are heap blocks and unowned ones are not, so the sanitizer build
// reports a leak, a double free or a free of a pointer that was never
// allocated.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/fault.h"
#include "support/tree_check.h"
#include "support/kit.h"

namespace {

// Field order and widths other code (and the converter) relies on.
static_assert(offsetof(ezxml_node, name) == 0);
static_assert(offsetof(ezxml_node, name) < offsetof(ezxml_node, attributes));
static_assert(offsetof(ezxml_node, attributes) < offsetof(ezxml_node, text));
static_assert(offsetof(ezxml_node, text) < offsetof(ezxml_node, offset));
static_assert(offsetof(ezxml_node, offset) < offsetof(ezxml_node, next_same_name));
static_assert(offsetof(ezxml_node, next_same_name) < offsetof(ezxml_node, next_group));
static_assert(offsetof(ezxml_node, next_group) < offsetof(ezxml_node, next_in_order));
static_assert(offsetof(ezxml_node, next_in_order) < offsetof(ezxml_node, first_child));
static_assert(offsetof(ezxml_node, first_child) < offsetof(ezxml_node, parent));
static_assert(offsetof(ezxml_node, parent) < offsetof(ezxml_node, flags));
static_assert(sizeof(ezxml_node::flags) == 2 && std::is_unsigned_v<decltype(ezxml_node::flags)>);
static_assert(std::is_same_v<decltype(ezxml_node::offset), size_t>);
static_assert(offsetof(ezxml_document, node) == 0);
static_assert(offsetof(ezxml_document, node) < offsetof(ezxml_document, current));
static_assert(offsetof(ezxml_document, current) < offsetof(ezxml_document, source));
static_assert(offsetof(ezxml_document, source) < offsetof(ezxml_document, source_release));
static_assert(offsetof(ezxml_document, source_release) < offsetof(ezxml_document, utf8_copy));
static_assert(offsetof(ezxml_document, utf8_copy) < offsetof(ezxml_document, work_start));
static_assert(offsetof(ezxml_document, work_start) < offsetof(ezxml_document, work_end));
static_assert(offsetof(ezxml_document, work_end) < offsetof(ezxml_document, entities));
static_assert(offsetof(ezxml_document, entities) < offsetof(ezxml_document, attribute_defaults));
static_assert(offsetof(ezxml_document, attribute_defaults) < offsetof(ezxml_document, instructions));
static_assert(offsetof(ezxml_document, instructions) < offsetof(ezxml_document, standalone));
static_assert(offsetof(ezxml_document, standalone) < offsetof(ezxml_document, error_text));
static_assert(sizeof(ezxml_document::error_text) == 128);
static_assert(sizeof(ezxml_document::standalone) == 2);
static_assert(std::is_signed_v<decltype(ezxml_document::source_release)> &&
              sizeof(ezxml_document::source_release) == sizeof(void *));
static_assert(EZXML_NAME_OWNED == 0x80 && EZXML_TEXT_OWNED == 0x40 && EZXML_TAKE_STRINGS == 0x20);


template <class T>
T *heap_array(std::initializer_list<T> items) {
    T *p = static_cast<T *>(std::malloc(items.size() * sizeof(T)));
    size_t i = 0;
    for (const T &t : items) p[i++] = t;
    return p;
}

char *literal(const char *s) { return const_cast<char *>(s); }

TEST(document, new_initial_state) {
    static const char name[] = "root";
    ezxml_node *root = ezxml_new(name);
    ASSERT_NE(root, nullptr);
    ezxml_document *doc = as_document(root);
    EXPECT_EQ(root->name, name) << "the name is stored, not copied";
    EXPECT_EQ(root->attributes, EZXML_NIL);
    ASSERT_NE(root->text, nullptr);
    EXPECT_STREQ(root->text, "");
    EXPECT_EQ(root->offset, 0u);
    EXPECT_EQ(root->next_same_name, nullptr);
    EXPECT_EQ(root->next_group, nullptr);
    EXPECT_EQ(root->next_in_order, nullptr);
    EXPECT_EQ(root->first_child, nullptr);
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(root->flags, 0);
    EXPECT_EQ(doc->current, root);
    EXPECT_EQ(doc->source, nullptr);
    EXPECT_EQ(doc->source_release, 0);
    EXPECT_EQ(doc->utf8_copy, nullptr);
    EXPECT_EQ(doc->work_start, nullptr);
    EXPECT_EQ(doc->work_end, nullptr);
    EXPECT_EQ(doc->attribute_defaults, reinterpret_cast<char ***>(EZXML_NIL));
    EXPECT_EQ(doc->instructions, reinterpret_cast<char ***>(EZXML_NIL));
    EXPECT_EQ(doc->standalone, 0);
    EXPECT_STREQ(doc->error_text, "");
    EXPECT_STREQ(ezxml_error(root), "");

    const char *expected[] = {"lt;", "&#60;", "gt;", "&#62;", "quot;", "&#34;", "apos;", "&#39;", "amp;", "&#38;"};
    ASSERT_NE(doc->entities, nullptr);
    for (size_t i = 0; i < 10; ++i) {
        ASSERT_NE(doc->entities[i], nullptr) << "slot " << i;
        EXPECT_STREQ(doc->entities[i], expected[i]) << "slot " << i;
    }
    EXPECT_EQ(doc->entities[10], nullptr) << "eleven slots: five pairs and the terminator";

    // Each document has its own entity array: the DTD reader extends it.
    ezxml_node *other = ezxml_new(nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->name, nullptr);
    EXPECT_NE(as_document(other)->entities, doc->entities);
    EXPECT_EQ(as_document(other)->current, other);
    ezxml_free(other);
    ezxml_free(root);
    EXPECT_EQ(EZXML_NIL[0], nullptr);
}

TEST(document, new_out_of_memory) {
    // The record, then the entity array: either failing gives null and leaves
    // nothing allocated (the kit's block count shows any left).
    for (long k = 1; k <= 2; ++k) {
        fail_once(k);
        EXPECT_EQ(ezxml_new("r"), nullptr) << "allocation " << k << " failing";
        EXPECT_EQ(allocations_seen(), k);
        fail_none();
    }
    long runs = for_each_failing_allocation([] {
        ezxml_node *root = ezxml_new("r");
        if (root != nullptr) {
            EXPECT_STREQ(as_document(root)->entities[8], "amp;");
            ezxml_free(root);
        }
    });
    EXPECT_EQ(runs, 3);
}

struct error_case {
    const char *note;
    const char *work;  // the work area; "" for none (work_start stays null)
    long pos;          // index into the text; -1 null, -2 two bytes before work_start
    const char *argument;
    const char *expected;
};

const std::string long_argument(200, 'n');

const error_case error_cases[] = {
    {"null position is line 1", "a\nb\nc", -1, "x", "[error near line 1]: unexpected closing tag </x>"},
    {"position at the start is line 1", "a\nb\nc", 0, "x", "[error near line 1]: unexpected closing tag </x>"},
    {"on the first line", "abc\ndef", 2, "x", "[error near line 1]: unexpected closing tag </x>"},
    {"on a newline byte: not yet counted", "abc\ndef", 3, "x", "[error near line 1]: unexpected closing tag </x>"},
    {"just after a newline", "abc\ndef", 4, "x", "[error near line 2]: unexpected closing tag </x>"},
    {"blank lines count", "a\n\n\nb", 4, "x", "[error near line 4]: unexpected closing tag </x>"},
    {"a lone carriage return ends a line", "a\r\rb", 3, "x", "[error near line 3]: unexpected closing tag </x>"},
    {"CR LF ends one line", "a\r\n\r\nb", 5, "x", "[error near line 3]: unexpected closing tag </x>"},
    {"CR before the position, its LF after it", "a\r\nb", 2, "x", "[error near line 1]: unexpected closing tag </x>"},
    {"at the end of the work area", "a\nb\n", 4, "x", "[error near line 3]: unexpected closing tag </x>"},
    {"before the work area is line 1", "\n\nab", -2, "x", "[error near line 1]: unexpected closing tag </x>"},
    {"no work area: line 1", "", 0, "x", "[error near line 1]: unexpected closing tag </x>"},
    {"arguments are never format text", "a", 0, "%s%n%d%%",
     "[error near line 1]: unexpected closing tag </%s%n%d%%>"},
    {"an empty argument", "a", 0, "", "[error near line 1]: unexpected closing tag </>"},
};

TEST(document, err_line_numbers_and_format) {
    for (const error_case &c : error_cases) {
        SCOPED_TRACE(c.note);
        ezxml_node *root = ezxml_new("r");
        ASSERT_NE(root, nullptr);
        ezxml_document *doc = as_document(root);
        std::string area(c.work);
        const char *pos = nullptr;
        if (!area.empty()) {
            doc->work_start = &area[0];
            doc->work_end = &area[0] + area.size();
            if (c.pos == -2) {
                pos = doc->work_start;
                doc->work_start += 2;
            } else if (c.pos >= 0) {
                pos = doc->work_start + c.pos;
            }
        } else if (c.pos >= 0) {
            pos = c.work;
        }
        EXPECT_EQ(ezxml_err(doc, pos, "unexpected closing tag </%s>", c.argument), root);
        EXPECT_STREQ(ezxml_error(root), c.expected);
        ezxml_free(root);
    }
}

TEST(document, err_cut_to_127_characters) {
    ezxml_node *root = ezxml_new("r");
    ezxml_document *doc = as_document(root);
    ezxml_err(doc, nullptr, "unexpected closing tag </%s>", long_argument.c_str());
    std::string expected = "[error near line 1]: unexpected closing tag </" + long_argument + ">";
    expected.resize(127);
    EXPECT_EQ(std::string(ezxml_error(root)), expected);
    EXPECT_EQ(std::strlen(doc->error_text), 127u);

    // A message of exactly 127 characters is kept whole; one more is cut.
    std::string prefix = "[error near line 1]: ";
    std::string fits(127 - prefix.size(), 'f');
    ezxml_err(doc, nullptr, "%s", fits.c_str());
    EXPECT_EQ(std::string(ezxml_error(root)), prefix + fits);
    ezxml_err(doc, nullptr, "%sg", fits.c_str());
    EXPECT_EQ(std::string(ezxml_error(root)), prefix + fits);

    // A later error replaces the earlier one; numbers are arguments too.
    ezxml_err(doc, nullptr, "%d of %s", 42, "them");
    EXPECT_STREQ(ezxml_error(root), "[error near line 1]: 42 of them");
    ezxml_free(root);
}

TEST(document, error_of_null_and_of_a_child) {
    EXPECT_STREQ(ezxml_error(nullptr), "");
    ezxml_node *root = ezxml_new("r");
    ezxml_node *a = ezxml_add_child(root, "a", 0);
    ezxml_node *b = ezxml_add_child(a, "b", 0);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(ezxml_error(b), "") << "no error recorded";
    std::string area = "<r>\n<a>\n<b>";
    ezxml_document *doc = as_document(root);
    doc->work_start = &area[0];
    doc->work_end = &area[0] + area.size();
    ezxml_err(doc, &area[8], "unclosed tag <%s>", "b");
    EXPECT_EQ(ezxml_error(b), doc->error_text) << "the document's own text, found through the parents";
    EXPECT_EQ(ezxml_error(a), doc->error_text);
    EXPECT_STREQ(ezxml_error(b), "[error near line 3]: unclosed tag <b>");
    EXPECT_TRUE(tree_is_consistent(root, false));
    ezxml_free(root);
}

// Owned names and values are heap copies; the others point into a caller's
// array, so freeing one of those is an invalid free.
TEST(document, free_attr_marks) {
    char outside[] = "n0\0v0\0n1\0v1\0n2\0v2\0n3\0v3\0n4\0v4\0n5\0v5";
    const unsigned char marks_cases[][7] = {
        {' ', 0},                               // one attribute, nothing owned
        {0x80, 0},                              // name only
        {0x40, 0},                              // value only ("@", the parser's mark)
        {0xC0, 0},                              // both
        {' ', 0x80, 0x40, 0xC0, 0xA0, 0x60, 0}, // mixed; other bits are ignored
        {0},                                    // a list without attributes
    };
    for (const unsigned char *marks : marks_cases) {
        size_t n = std::strlen(reinterpret_cast<const char *>(marks));
        SCOPED_TRACE("attributes: " + std::to_string(n) + ", first mark " + std::to_string(marks[0]));
        auto **list = static_cast<char **>(std::malloc((2 * n + 2) * sizeof(char *)));
        for (size_t k = 0; k < n; ++k) {
            char *name = outside + 6 * k, *value = outside + 6 * k + 3;
            list[2 * k] = (marks[k] & 0x80) ? heap(name) : name;
            list[2 * k + 1] = (marks[k] & 0x40) ? heap(value) : value;
        }
        list[2 * n] = nullptr;
        list[2 * n + 1] = heap(reinterpret_cast<const char *>(marks));
        ezxml_free_attr(list);
    }
    EXPECT_STREQ(outside + 3, "v0") << "strings that are not owned stay intact";
    ezxml_free_attr(nullptr);
    ezxml_free_attr(EZXML_NIL);
    ezxml_free(nullptr);
    EXPECT_EQ(EZXML_NIL[0], nullptr);
}

// A document with every kind of owned and borrowed string, built by hand the
// way the parser and the DTD reader leave one: release must free exactly the
// heap blocks the marks and flags name (entries inside the work area point
// into the middle of a heap buffer, and constants lie outside it, so freeing
// either would be an invalid free).
TEST(document, free_releases_exactly_the_owned_blocks) {
    const char text[] = "<r a='1'>alpha<e/>beta</r>";
    const size_t len = sizeof text - 1;
    char *source = static_cast<char *>(std::malloc(len + 1));
    std::memcpy(source, text, len + 1);

    ezxml_node *root = ezxml_new(source + 1);
    ASSERT_NE(root, nullptr);
    ezxml_document *doc = as_document(root);
    doc->source = source;
    doc->source_release = -1;
    doc->work_start = source;
    doc->work_end = source + len;

    // Entities: predefined, then one in the work area, one at each end of it,
    // one outside it that the table does not own, and two heap replacements.
    char **old = doc->entities;
    doc->entities = heap_array<char *>({old[0], old[1], old[2], old[3], old[4], old[5], old[6], old[7], old[8],
                                         old[9], literal("in;"), source + 9, literal("start;"), source,
                                         literal("end;"), source + len, literal("caller;"), literal("caller's"),
                                         literal("out;"), heap("replacement"), literal("out2;"), heap(""), nullptr,
                                         heap("         @@")});
    free_library_block(old);

    // Attribute defaults: in the work area, on the heap, none, the caller's.
    char **list_e = heap_array<char *>({literal("e"), literal("x"), source + 5, literal(" "), literal("y"),
                                        heap("dflt"), literal("*"), literal("z"), nullptr, literal("*"), nullptr,
                                        heap(" @ ")});
    char **list_f = heap_array<char *>({literal("f"), literal("w"), heap("w-default"), literal(" "), literal("v"),
                                        literal("caller's"), literal(" "), nullptr, heap("@ ")});
    char **list_g = heap_array<char *>({literal("g"), literal("u"), source + 2, literal(" "), nullptr, nullptr});
    doc->attribute_defaults = heap_array<char **>({list_e, list_f, list_g, nullptr});

    // Instructions: bodies in the work area; each list's position string.
    char **pi_a = heap_array<char *>({source + 1, source + 3, source + 10, nullptr, heap("<>")});
    char **pi_b = heap_array<char *>({source + 2, source + 4, nullptr, heap(">")});
    doc->instructions = heap_array<char **>({pi_a, pi_b, nullptr});

    // The root's own attributes, owned name and text.
    root->attributes = heap_array<char *>({source + 3, heap("1"), heap("b"), source + 6, nullptr, heap("@\x80")});
    root->text = heap("alphabeta");
    ezxml_set_flag(root, EZXML_TEXT_OWNED);

    // Children: borrowed and owned names and texts, a grandchild.
    ezxml_node *e = ezxml_add_child(root, source + 15, 5);
    ezxml_node *g = ezxml_add_child(root, heap("g"), 5);
    ASSERT_NE(g, nullptr);
    ezxml_set_flag(g, EZXML_NAME_OWNED);
    g->text = heap("gt");
    ezxml_set_flag(g, EZXML_TEXT_OWNED);
    ezxml_node *h = ezxml_add_child(e, literal("h"), 0);
    ASSERT_NE(h, nullptr);
    h->text = source + 9;
    h->attributes = heap_array<char *>({literal("k"), literal("v"), nullptr, heap(" ")});
    EXPECT_TRUE(tree_is_consistent(root, false));
    ezxml_free(root);
}

// A parse flags or marks a string owned exactly when it is a heap string of
// its own, which release frees and a program may take over with free(): a
// text gathered into the document's blocks, and a list carved from them,
// never are. ezxml_free_attr frees nothing of a carved list (the size build
// carves none).
TEST(document, parsed_ownership_names_only_heap_strings) {
    struct row {
        const char *xml, *note;
    } rows[] = {
        {"<r a='1' b='2'>x<c/>y</r>", "gathered text, list of plain values"},
        {"<r a='&lt;1'>x&amp;y<c d='e'/></r>", "text and value decoded in place"},
        {"<!DOCTYPE r [<!ENTITY g 'grown'>]><r a='&g;' b='2'>&g;<c/>&g;</r>", "decoded heap copies"},
        {"<r><c a='1'>p<d/>q</c><c b='2'>only</c></r>", "several lists and texts"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.note);
        std::vector<char> buf(r.xml, r.xml + std::strlen(r.xml) + 1);
        ezxml_node *doc = ezxml_parse_str(buf.data(), buf.size() - 1);
        ASSERT_STREQ(ezxml_error(doc), "");
        std::vector<ezxml_node *> todo{doc};
        while (!todo.empty()) {
            ezxml_node *e = todo.back();
            todo.pop_back();
            for (ezxml_node *c = e->first_child; c != nullptr; c = c->next_in_order) todo.push_back(c);
            SCOPED_TRACE(e->name);
            EXPECT_EQ((e->flags & EZXML_TEXT_OWNED) != 0, is_heap_block(e->text));
            EXPECT_EQ((e->flags & EZXML_NAME_OWNED) != 0, is_heap_block(e->name));
            EXPECT_EQ(e->flags & ~(EZXML_NAME_OWNED | EZXML_TEXT_OWNED | EZXML_TAKE_STRINGS), 0)
                << "no private bit shows in the flags";
            char **list = e->attributes;
            if (list == EZXML_NIL) continue;
            size_t n = 0;
            while (list[2 * n] != nullptr) ++n;
            const auto *marks = reinterpret_cast<const unsigned char *>(list[2 * n + 1]);
            for (size_t k = 0; k < n; ++k) {
                EXPECT_EQ((marks[k] & 0x80) != 0, is_heap_block(list[2 * k])) << list[2 * k];
                EXPECT_EQ((marks[k] & 0x40) != 0, is_heap_block(list[2 * k + 1])) << list[2 * k];
            }
            if (!is_heap_block(list)) {
                ezxml_free_attr(list);
                EXPECT_EQ(ezxml_attr(e, list[0]), list[1]) << "a carved list stays as it was";
            }
        }
        EXPECT_TRUE(tree_is_consistent(doc, false));
        ezxml_free(doc);
    }
}

// Release of an unedited parse frees its record chunks and text blocks
// whole, reading no record; every edit that leaves a string, list or record
// to free alone must send it the long way. One edit per row on a parsed
// document's inner element (the root's own strings are freed either way),
// then release: the leak check after the test and the sanitizers see
// whatever the short way would have lost or freed twice.
TEST(document, every_edit_of_a_parse_is_released) {
    struct row {
        const char *note;
        void (*edit)(ezxml_node *doc);
    } rows[] = {
        {"none", [](ezxml_node *) {}},
        {"text copied", [](ezxml_node *d) { ezxml_set_text_copy(ezxml_child(d, "c"), "new"); }},
        {"text handed over", [](ezxml_node *d) {
             ezxml_set_flag(ezxml_set_text(ezxml_child(d, "c"), heap("new")), EZXML_TEXT_OWNED);
         }},
        {"pair added to a parsed list", [](ezxml_node *d) { ezxml_set_attribute_copy(ezxml_child(d, "c"), "n", "v"); }},
        {"value replaced in place", [](ezxml_node *d) { ezxml_set_attribute(ezxml_child(d, "c"), "d", "stored"); }},
        {"value copied over", [](ezxml_node *d) { ezxml_set_attribute_copy(ezxml_child(d, "c"), "d", "copied"); }},
        {"pair removed in place", [](ezxml_node *d) { ezxml_set_attribute(ezxml_child(d, "c"), "d", nullptr); }},
        {"strings handed over", [](ezxml_node *d) {
             ezxml_node *c = ezxml_child(d, "c");
             ezxml_set_flag(c, EZXML_TAKE_STRINGS);
             ezxml_set_attribute(c, heap("d"), heap("taken"));
         }},
        {"child added", [](ezxml_node *d) { ezxml_add_child_copy(ezxml_child(d, "c"), "k", 0); }},
        {"root's list edited", [](ezxml_node *d) { ezxml_set_attribute_copy(d, "a", "copied"); }},
        {"inner element freed", [](ezxml_node *d) { ezxml_free(ezxml_detach(ezxml_child(d, "c"))); }},
        {"element moved to another document", [](ezxml_node *d) {
             ezxml_node *other = ezxml_new("o");
             ezxml_insert(ezxml_detach(ezxml_child(d, "c")), other, 0);
             ezxml_free(other);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.note);
        char text[] = "<!DOCTYPE r [<!ENTITY g 'grown'>]><r a='1' b='2'>x<c d='e'>&g;<k/>y</c>z</r>";
        ezxml_node *doc = ezxml_parse_str(text, sizeof text - 1);
        ASSERT_STREQ(ezxml_error(doc), "");
        r.edit(doc);
        EXPECT_TRUE(tree_is_consistent(doc, false));
        ezxml_free(doc);
    }
}

TEST(document, free_utf8_copy_and_heap_source) {
    // A converted input: the tree points into the UTF-8 copy, which is the
    // work area; the original buffer is the source.
    ezxml_node *root = ezxml_new("r");
    ezxml_document *doc = as_document(root);
    doc->source = heap("the original UTF-16 bytes");
    doc->source_release = -1;
    doc->utf8_copy = heap("<r/>");
    doc->work_start = doc->utf8_copy;
    doc->work_end = doc->utf8_copy + 4;
    char **old = doc->entities;
    doc->entities = heap_array<char *>({old[0], old[1], old[2], old[3], old[4], old[5], old[6], old[7], old[8],
                                         old[9], literal("x;"), doc->utf8_copy + 1, nullptr, nullptr});
    free_library_block(old);
    ezxml_free(root);
}

TEST(document, free_source_belonging_to_the_caller) {
    std::vector<char> buffer(64, 'q');
    ezxml_node *root = ezxml_new("r");
    ezxml_document *doc = as_document(root);
    doc->source = buffer.data();
    doc->source_release = 0;
    doc->work_start = buffer.data();
    doc->work_end = buffer.data() + buffer.size();
    ezxml_free(root);
    buffer[0] = 'w';  // still the caller's: writable and not freed twice below
    EXPECT_EQ(buffer[1], 'q');
}

// Whether the page at address lies in one of the process's mappings, as the
// kernel lists them. (msync, mprotect and mincore cannot tell: under qemu-user
// a 32-bit guest's unmapped pages stay reserved on the host and they succeed.)
bool is_mapped(const char *page) {
    std::ifstream maps("/proc/self/maps");
    EXPECT_TRUE(maps.is_open()) << "/proc/self/maps";
    const auto address = reinterpret_cast<uintptr_t>(page);
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2) continue;
        if (address >= start && address < end) return true;
    }
    return false;
}

TEST(document, free_unmaps_exactly_the_mapped_length) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The mapped length of a file need not be a whole number of pages; the
    // mapping covers its last page, and a page beyond it stays mapped.
    const size_t lengths[] = {2 * page, 2 * page - 100, 1};
    for (size_t length : lengths) {
        SCOPED_TRACE("mapped length " + std::to_string(length));
        void *map = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        char *base = static_cast<char *>(map);
        std::memcpy(base, "<r>x</r>", 9);
        ezxml_node *root = ezxml_new(base + 1);
        ezxml_document *doc = as_document(root);
        doc->source = base;
        doc->source_release = static_cast<intptr_t>(length);
        doc->work_start = base;
        doc->work_end = base + length;
        root->text = base + 3;
        char **old = doc->entities;
        doc->entities = heap_array<char *>({old[0], old[1], old[2], old[3], old[4], old[5], old[6], old[7],
                                             old[8], old[9], literal("m;"), base + (length < 3 ? length : 3),
                                             nullptr, nullptr});
        free_library_block(old);
        ezxml_free(root);
        size_t pages = (length + page - 1) / page;
        for (size_t p = 0; p < 3; ++p)
            EXPECT_EQ(is_mapped(base + p * page), p >= pages) << "page " << p;
        munmap(base + pages * page, (3 - pages) * page);
    }
}

TEST(document, free_deep_tree_without_recursion) {
    const size_t depth = 1000000;
    ezxml_node *root = ezxml_new("r");
    ASSERT_NE(root, nullptr);
    fail_none();
    ezxml_node *n = root;
    for (size_t i = 0; i < depth; ++i) {
        n = ezxml_add_child(n, "d", 0);
        ASSERT_NE(n, nullptr);
    }
    EXPECT_EQ(allocations_seen(), static_cast<long>(depth)) << "one block per element";
    // Owned strings along the way must still be released.
    n->text = heap("leaf");
    ezxml_set_flag(n, EZXML_TEXT_OWNED);
    root->first_child->name = heap("top");
    ezxml_set_flag(root->first_child, EZXML_NAME_OWNED);
    EXPECT_TRUE(tree_is_consistent(root));
    ezxml_free(root);
}

TEST(document, free_wide_tree_without_recursion) {
    const size_t width = 1000000;
    ezxml_node *root = ezxml_new("r");
    ASSERT_NE(root, nullptr);
    // Falling offsets put each child first, so building stays linear; release
    // still faces a million-long sibling chain.
    for (size_t i = 0; i < width; ++i) ASSERT_NE(ezxml_add_child(root, "w", width - i), nullptr);
    ezxml_node *last = root->first_child;
    while (last->next_in_order != nullptr) last = last->next_in_order;
    last->text = heap("last");
    ezxml_set_flag(last, EZXML_TEXT_OWNED);
    ASSERT_NE(ezxml_add_child(last, "grandchild", 0), nullptr);
    EXPECT_TRUE(tree_is_consistent(root, false));
    ezxml_free(root);
}

// Releasing an inner element releases it, its subtree and its later siblings,
// and nothing before it; document tables belong to the root alone.
TEST(document, free_inner_element_takes_later_siblings) {
    ezxml_node *root = ezxml_new("r");
    ezxml_node *a = ezxml_add_child(root, "a", 0);
    ezxml_node *b = ezxml_add_child(root, "b", 1);
    ezxml_node *c = ezxml_add_child(root, "c", 2);
    ASSERT_NE(ezxml_add_child(b, "bb", 0), nullptr);
    ASSERT_NE(c, nullptr);
    c->text = heap("owned");
    ezxml_set_flag(c, EZXML_TEXT_OWNED);
    // Cut the chains before b by hand so that the root no longer reaches it.
    a->next_in_order = nullptr;
    a->next_group = nullptr;
    ezxml_free(b);
    EXPECT_TRUE(tree_is_consistent(root));
    EXPECT_EQ(dump_tree(root), "r(a)");
    ezxml_free(root);
}

// The document's current element follows its element: detaching or freeing
// it, or an ancestor of it, moves current to the nearest ancestor still
// linked, so the building steps that write there never reach a freed record.
TEST(document, current_follows_a_detached_or_freed_element) {
    char t1[] = "t1", t2[] = "t2", t3[] = "t3";
    // Built by hand: r(a(b)) with b current.
    auto build = [] {
        ezxml_node *root = ezxml_new(nullptr);
        ezxml_document *doc = as_document(root);
        ezxml_open_tag(doc, literal("r"), EZXML_NIL);
        ezxml_open_tag(doc, literal("a"), EZXML_NIL);
        ezxml_open_tag(doc, literal("b"), EZXML_NIL);
        return root;
    };

    // Its own element detached, then freed.
    ezxml_node *root = build();
    ezxml_document *doc = as_document(root);
    ezxml_node *a = root->first_child, *b = a->first_child;
    ASSERT_EQ(doc->current, b);
    ezxml_free(ezxml_detach(b));
    EXPECT_EQ(doc->current, a);
    ezxml_char_content(doc, t1, 2, '&');
    ezxml_open_tag(doc, literal("c"), EZXML_NIL);
    EXPECT_EQ(ezxml_close_tag(doc, literal("c"), nullptr), nullptr);
    EXPECT_EQ(ezxml_close_tag(doc, literal("a"), nullptr), nullptr);
    EXPECT_EQ(dump_tree(root), "r(a\"t1\"(c))");
    EXPECT_TRUE(tree_is_consistent(root));
    ezxml_free(root);

    // An ancestor detached: current goes above it.
    root = build();
    doc = as_document(root);
    a = root->first_child;
    ezxml_node *gone = ezxml_detach(a);
    EXPECT_EQ(doc->current, root);
    ezxml_char_content(doc, t2, 2, '&');
    EXPECT_EQ(dump_tree(root), "r\"t2\"");
    ezxml_free(gone);
    ezxml_free(root);

    // A linked element freed (its parent's chains cut by hand first).
    root = build();
    doc = as_document(root);
    ASSERT_EQ(ezxml_close_tag(doc, literal("b"), nullptr), nullptr);
    ASSERT_EQ(ezxml_close_tag(doc, literal("a"), nullptr), nullptr);
    ezxml_open_tag(doc, literal("x"), EZXML_NIL);
    ezxml_open_tag(doc, literal("y"), EZXML_NIL);
    ezxml_node *x = root->first_child->next_in_order;
    root->first_child->next_in_order = root->first_child->next_group = nullptr;
    ezxml_free(x);
    EXPECT_EQ(doc->current, root);
    ezxml_char_content(doc, t3, 2, '&');
    EXPECT_EQ(dump_tree(root), "r\"t3\"(a(b))");
    ezxml_free(root);

    // After a parse that stopped inside b: its ancestor a detached and freed.
    std::vector<char> text;
    const std::string cut = "<r>x<a>y<b>z";
    text.assign(cut.begin(), cut.end());
    root = ezxml_parse_str(text.data(), text.size());
    doc = as_document(root);
    ASSERT_STREQ(ezxml_error(root), "[error near line 1]: unclosed tag <b>");
    ASSERT_STREQ(doc->current->name, "b");
    ezxml_free(ezxml_detach(root->first_child));
    EXPECT_EQ(doc->current, root);
    char more[] = "more";
    ezxml_char_content(doc, more, 4, '&');
    EXPECT_EQ(dump_tree(root), "r\"xmore\"");
    ezxml_free(root);
}

}  // namespace

namespace {

// A parsed document whose elements fill several record chunks.
std::string many_elements(int n) {
    std::string s = "<r>";
    for (int i = 0; i < n; ++i) s += "<e i='" + std::to_string(i) + "'><s>t</s></e>";
    return s + "</r>";
}

ezxml_node *parse_copy(std::vector<char> &buf, const std::string &text) {
    buf.assign(text.begin(), text.end());
    return ezxml_parse_str(buf.data(), buf.size());
}

}  // namespace

// Records are carved from chunks that count their live records. A chunk
// freed too early shows as a use after free when the detached element is
// freed below (all it may do once its document is gone), one freed too late
// as chunks still alive at the end.
TEST(document, records_outlive_their_document) {
    const long before = record_chunks_alive();
    enum order { element_last, element_first, moved };
    for (order o : {element_last, element_first, moved}) {
        SCOPED_TRACE("order " + std::to_string(o));
        std::vector<char> buf;
        ezxml_node *root = parse_copy(buf, many_elements(3000));
        ASSERT_STREQ(ezxml_error(root), "");
        ASSERT_GT(record_chunks_alive(), before + 2);
        ezxml_node *early = ezxml_child(root, "e");                // first chunk
        ezxml_node *late = ezxml_idx(early, 2999);                  // last chunk
        ASSERT_NE(late, nullptr);
        ASSERT_EQ(ezxml_detach(early), early);
        ASSERT_EQ(ezxml_detach(late), late);
        EXPECT_EQ(dump_tree(late), "e[i=2999](s\"t\")");
        ezxml_node *other = nullptr;
        if (o == element_first) {
            ezxml_free(early);
            ezxml_free(root);
        } else if (o == moved) {
            other = ezxml_new("o");
            ezxml_insert(early, other, 0);
            ezxml_insert(late, other, 0);
            ezxml_free(root);
        } else {
            EXPECT_EQ(dump_tree(early), "e[i=0](s\"t\")");
            ezxml_free(root);
            ezxml_free(early);  // all it may do once its document is gone
        }
        // Only the chunks of the elements still held stay.
        EXPECT_EQ(record_chunks_alive(), before + (o == moved ? 2 : 1));
        if (o == moved) {
            EXPECT_EQ(dump_tree(other), "o(e[i=0](s\"t\"),e[i=2999](s\"t\"))");
            EXPECT_TRUE(tree_is_consistent(other, false));
            ezxml_free(other);
        } else {
            ezxml_free(late);
        }
        EXPECT_EQ(record_chunks_alive(), before);
    }
}

// A document whose parse fails part way keeps every record it made, and
// releasing it gives back every chunk.
TEST(document, records_of_a_failed_parse_are_released) {
    const long before = record_chunks_alive();
    std::vector<char> buf;
    std::string cut = many_elements(500);
    cut.resize(cut.size() - 4);
    ezxml_node *root = parse_copy(buf, cut);
    EXPECT_STREQ(ezxml_error(root), "[error near line 1]: unclosed tag <r>");
    ezxml_free(root);
    EXPECT_EQ(record_chunks_alive(), before);
}
