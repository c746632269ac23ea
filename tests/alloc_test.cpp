// The caller's allocator: every block the library takes and hands out comes
// from it and goes back to it, and a NULL from it at any step is running out
// of memory: a NULL result or a document that says so, a whole tree, and no
// block left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/tree_check.h"

namespace {

// A caller's heap: counts the blocks it gave out, refuses the k-th request
// (only that one, or every one from it on) and notes a block it never gave
// being handed back.
struct caller_heap {
    long requests = 0;
    long fail_at = 0;  // 0: never
    bool only_one = false;
    long foreign = 0;  // blocks released or resized that it never gave out
    std::unordered_map<void *, size_t> live;

    bool refuse() {
        ++requests;
        return fail_at != 0 && (only_one ? requests == fail_at : requests >= fail_at);
    }
    static caller_heap &of(void *context) { return *static_cast<caller_heap *>(context); }

    static void *allocate(void *context, size_t size) {
        caller_heap &h = of(context);
        if (size == 0) ADD_FAILURE() << "asked for 0 bytes";
        if (h.refuse()) return nullptr;
        void *block = std::malloc(size);
        if (block != nullptr) h.live[block] = size;
        return block;
    }
    static void *reallocate(void *context, void *block, size_t size) {
        caller_heap &h = of(context);
        if (h.live.count(block) == 0) ++h.foreign;
        if (h.refuse()) return nullptr;
        void *grown = std::realloc(block, size);
        if (grown != nullptr) {
            h.live.erase(block);
            h.live[grown] = size;
        }
        return grown;
    }
    static void release(void *context, void *block) {
        caller_heap &h = of(context);
        if (block == nullptr) ADD_FAILURE() << "released NULL";
        if (h.live.erase(block) == 0) ++h.foreign;
        std::free(block);
    }
};

caller_heap heap;

// A copy of s from the caller's heap, to hand over to the tree; NULL when
// the heap refuses it.
char *caller_copy(const char *s) {
    size_t n = std::strlen(s) + 1;
    auto *p = static_cast<char *>(caller_heap::allocate(&heap, n));
    if (p != nullptr) std::memcpy(p, s, n);
    return p;
}

// Takes over a string the library handed out; "(null)" for none.
std::string taken(char *s) {
    if (s == nullptr) return "(null)";
    std::string out = s;
    caller_heap::release(&heap, s);
    return out;
}

// What a task ends with, and whether a step of it said memory ran out.
struct outcome {
    std::string seen;
    bool short_of_memory = false;
};

// A parsed document as a string (tree, error) and whether it reports running
// out of memory; its consistency checked on the way.
outcome parsed(ezxml_node *root) {
    if (root == nullptr) return {"(no document)", true};
    EXPECT_TRUE(tree_is_consistent(root));
    outcome o{dump_tree(root) + " | " + ezxml_error(root)};
    o.short_of_memory = ezxml_error_get(root, nullptr) == EZXML_E_OUT_OF_MEMORY;
    for (const char **b = ezxml_instructions(root, "app"); *b; ++b) o.seen += std::string(" app:") + *b;
    if (const char *d = ezxml_attr(ezxml_child(root, "s"), "mode")) o.seen += std::string(" mode=") + d;
    ezxml_free(root);
    return o;
}

const char rich[] =
    "<?app before?>\n<!DOCTYPE r [\n<!ENTITY e 'entit\xc3\xa9 &#x20AC;'>\n<!ENTITY % p 'x'>\n"
    "<!ENTITY f 'from &e; &#x1F600;'>\n<!ATTLIST s mode (a|b) 'a' note CDATA 'n &e;'>\n]>\n"
    "<r kind='  a   b  ' x='&lt;&gt;'>text &f; <![CDATA[<c> & d]]>\r\n"
    "<s>one &amp; two</s><s mode='b'/>x<t>&e;&e;</t><u><v><w>deep</w>tail</v></u></r>\n<?app after?>";

std::vector<char> bytes(const char *s) { return std::vector<char>(s, s + std::strlen(s)); }

// UTF-16 little endian behind its mark, from ASCII.
std::vector<char> utf16(const char *ascii) {
    std::vector<char> b{'\xFF', '\xFE'};
    for (const char *p = ascii; *p; ++p) {
        b.push_back(*p);
        b.push_back('\0');
    }
    return b;
}

struct task {
    const char *note;
    outcome (*run)();
};

const task tasks[] = {
    {"parse in place: tables, defaults, instructions, decoded copies",
     [] {
         std::vector<char> b = bytes(rich);
         return parsed(ezxml_parse_str(b.data(), b.size()));
     }},
    {"UTF-16 input, converted into a copy",
     [] {
         std::vector<char> b = utf16("<r a='&lt;1'><s mode='b'>t&amp;</s><?app in?></r>");
         return parsed(ezxml_parse_str(b.data(), b.size()));
     }},
    {"checked parse of a recoded ISO-8859-1 model",
     [] {
         std::vector<char> b = bytes("<?xml version='1.0' encoding='ISO-8859-1'?><r a='\xe9'>\xe9t\xe9<s>&amp;</s></r>");
         return parsed(ezxml_parse_str_opts(b.data(), b.size(), EZXML_WARN | EZXML_RECODE | EZXML_SKIP_BLANKS));
     }},
    {"the stream loader's buffer",
     [] {
         std::string text = rich;
         for (int i = 0; i < 300; ++i) text.insert(text.size() - 15, "<s>more than one step of the buffer</s>");
         FILE *f = fmemopen(&text[0], text.size(), "r");
         outcome o = parsed(ezxml_parse_stream(f));
         std::fclose(f);
         return o;
     }},
    {"edits with strings copied and handed over, then serialised",
     [] {
         std::vector<char> b = bytes(rich);
         ezxml_node *root = ezxml_parse_str(b.data(), b.size());
         if (root == nullptr || ezxml_error(root)[0] != '\0') return parsed(root);  // the parse's own matter
         bool short_of_memory = false;
         ezxml_node *s = ezxml_child(root, "s");
         short_of_memory |= ezxml_set_attribute_copy(s, "copied", "c<") == nullptr;
         short_of_memory |= ezxml_add_child_copy(root, "added", 3) == nullptr;
         char *name = caller_copy("h"), *value = caller_copy("handed");
         if (name != nullptr && value != nullptr) {
             ezxml_set_flag(root, EZXML_TAKE_STRINGS);
             ezxml_set_attribute(root, name, value);
             short_of_memory |= ezxml_attr(root, "h") == nullptr;
         } else {
             for (char *p : {name, value})
                 if (p != nullptr) caller_heap::release(&heap, p);
             short_of_memory = true;
         }
         if (char *text = caller_copy("owned text")) {
             ezxml_set_text(ezxml_child(root, "t"), text);
             ezxml_set_flag(ezxml_child(root, "t"), EZXML_TEXT_OWNED);
         } else {
             short_of_memory = true;
         }
         EXPECT_TRUE(tree_is_consistent(root, false));
         std::string out = taken(ezxml_serialize(root)) + " | " + taken(ezxml_serialize(ezxml_child(root, "u")));
         short_of_memory |= out.find("(null)") != std::string::npos;
         ezxml_free(root);
         return outcome{out, short_of_memory};
     }},
    {"decoded copies and ezxml_str2utf8's copy handed out",
     [] {
         std::vector<char> b = bytes(rich);
         ezxml_node *root = ezxml_parse_str(b.data(), b.size());
         if (root == nullptr || ezxml_error(root)[0] != '\0') return parsed(root);
         char text[] = "&f;&f;&e;";
         char *decoded = ezxml_decode(text, reinterpret_cast<ezxml_document *>(root)->entities, '&');
         // Longer than it was: a copy. Short of memory, what could not be
         // expanded is left as it stood: a reference remains.
         bool short_of_memory = decoded == text || std::strchr(decoded, '&') != nullptr;
         std::string out = decoded == text ? std::string("(in place)") : taken(decoded);
         ezxml_free(root);
         std::vector<char> u = utf16("<r>wide</r>");
         char *wide = u.data();
         size_t len = u.size();
         char *converted = ezxml_str2utf8(&wide, &len);
         short_of_memory |= converted == nullptr;
         out += " | " + (converted != nullptr ? std::string(converted, len) : std::string("(null)"));
         if (converted != nullptr) caller_heap::release(&heap, converted);
         return outcome{out, short_of_memory};
     }},
};

class caller_allocator : public ::testing::Test {
  protected:
    void SetUp() override {
        heap = caller_heap{};
        ezxml_allocator a{caller_heap::allocate, caller_heap::reallocate, caller_heap::release, &heap};
        ezxml_set_allocator(&a);
    }
    void TearDown() override { ezxml_set_allocator(nullptr); }
};

// Each task with the k-th request of the caller's heap refused (that one
// only, and every one from it on), for every k until a run asks for fewer:
// the outcome is the one without failures unless a step said memory ran
// out, the tree is whole, and every block went back to the caller's heap.
TEST_F(caller_allocator, refused_at_every_step) {
    for (const task &t : tasks) {
        SCOPED_TRACE(t.note);
        heap.fail_at = 0;
        heap.requests = 0;
        const outcome reference = t.run();
        ASSERT_FALSE(reference.short_of_memory) << reference.seen;
        ASSERT_GT(heap.requests, 0) << "the library asked the caller's heap for nothing";
        EXPECT_TRUE(heap.live.empty());
        for (bool only_one : {false, true}) {
            long short_runs = 0, k = 1;
            for (;; ++k) {
                heap.requests = 0;
                heap.fail_at = k;
                heap.only_one = only_one;
                const outcome o = t.run();
                const long asked = heap.requests;
                heap.fail_at = 0;
                EXPECT_TRUE(heap.live.empty()) << "k=" << k << ": " << heap.live.size() << " blocks left";
                heap.live.clear();
                if (o.short_of_memory)
                    ++short_runs;
                else
                    EXPECT_EQ(o.seen, reference.seen) << "k=" << k << ", nothing said memory ran out";
                if (asked < k) break;
            }
            EXPECT_GT(short_runs, 0);
        }
        EXPECT_EQ(heap.foreign, 0) << "blocks the caller's heap never gave came back to it";
    }
}

// NULL, or a struct lacking a function, gives the C library's allocator
// back: the caller's heap sees nothing more.
TEST_F(caller_allocator, reset_to_the_c_library) {
    for (bool lacking : {false, true}) {
        ezxml_allocator partial{caller_heap::allocate, nullptr, caller_heap::release, &heap};
        ezxml_set_allocator(lacking ? &partial : nullptr);
        heap.requests = 0;
        outcome o = tasks[0].run();
        EXPECT_FALSE(o.short_of_memory) << o.seen;
        EXPECT_EQ(heap.requests, 0) << (lacking ? "a struct lacking reallocate" : "NULL");
        SetUp();
    }
}

}  // namespace
