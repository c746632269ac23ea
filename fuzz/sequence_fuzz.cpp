// libFuzzer target: sequences of public calls across up to three documents,
// chosen by the input's bytes: add, detach, insert (within a document, into
// another, into detached subtrees, refused moves), text and attribute edits
// with and without handing strings over, subsets in buffers of the caller's,
// the building steps that write at the document's current element,
// serialisation, insertion before a sibling, deep copies (which belong to
// no document until inserted), renames, path queries from the input's bytes,
// and release of documents and detached elements in any order. After every step every tree and every detached element whose
// document lives keeps its chains, every look-up agrees with the records
// (own attributes, name groups, the document's error text and current
// element), and every string is readable; a document's text is freed as
// soon as the document is, so a string left pointing into it is a
// use-after-free. Once everything is released the library holds no block.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "ezxml/common.h"

namespace {

// A build without the tree tools (paths, insertion before, copies, renames
// by copy) refuses each of those calls: null (0) with ENOTSUP.
const bool tree_tools = (ezxml_features() & EZXML_FEATURE_TREE_TOOLS) != 0;
bool left_out(bool refused) { return refused && errno == ENOTSUP; }

// Texts a document may be parsed from; one more comes from the input.
const char *const seeds[] = {
    "<r><a x='1'>t<b/>u<c y='&amp;'>v</c></a><a/><e k='z'/></r>",
    ("<!DOCTYPE r [<!ATTLIST a d CDATA 'dd' n NMTOKEN ' p  q '><!ENTITY q 'qq&amp;'><?in subset?>]>"
     "<?p one?><r>&q;<a><b>&q;</b></a>text<a d='own'/></r><?p two?>"),
    "<r><a><b k='v'><c>deep</c>",  // cut short: the document's current element is c
    "<r>x<k/>y<k/>z<a>w</a></r>",
};

// Subsets read into a document, from buffers kept to the end of the input.
const char *const subsets[] = {
    "<!ENTITY % p 'long parameter text'><!ENTITY x '1%p;2'><!ATTLIST a d CDATA '&x;' t NMTOKEN ' s  p '>",
    "<!ATTLIST e k CDATA 'kv'><?pi body?><!ENTITY y 'yy'><!ATTLIST b m CDATA '&y;&y;'>",
    "<!ATTLIST b bad CDATA oops><!ENTITY z 'zz'>",
    "<!ENTITY c '&c;'>",
};

const char *const names[] = {"a", "b", "c", "e", "k", "zz"};
const char *const texts[] = {"", "plain", "esc & < > \" \t\r\n", "longer text that is not short"};
const char *const values[] = {"v", "", "&<\"'", "x"};

char *heap_copy(const char *s) {
    size_t n = std::strlen(s) + 1;
    auto *p = static_cast<char *>(std::malloc(n));
    std::memcpy(p, s, n);
    return p;
}

struct input {
    const uint8_t *data;
    size_t size, at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
};

struct document {
    ezxml_node *root = nullptr;
    std::unique_ptr<std::vector<char>> text;  // the caller's buffer, freed with the document
};

struct island {
    ezxml_node *top;  // detached
    int home;         // the document it belongs to; no_home for a copy not inserted yet
};

constexpr int no_home = -1;

// One element as the walk finds it: where it lives and whether it is a
// document's root or a detached element's top.
struct found {
    ezxml_node *e;
    int home;
    bool root, top;
};

struct run {
    document docs[3];
    std::vector<island> islands;
    std::vector<std::unique_ptr<std::vector<char>>> kept;  // subsets and texts of building steps

    bool alive(int d) const { return d == no_home || docs[d].root != nullptr; }

    // The elements of a subtree, parents first, without recursion.
    static void subtree(ezxml_node *top, int home, bool is_root, std::vector<found> &out) {
        out.push_back({top, home, is_root, !is_root});
        for (ezxml_node *n = top->first_child; n != nullptr;) {
            out.push_back({n, home, false, false});
            if (n->first_child != nullptr) {
                n = n->first_child;
                continue;
            }
            while (n != nullptr && n->next_in_order == nullptr) {
                n = n->parent;
                if (n == top) n = nullptr;
            }
            if (n != nullptr) n = n->next_in_order;
        }
    }

    // Every element that may be used: those of live documents and of the
    // detached elements whose document lives.
    std::vector<found> elements() const {
        std::vector<found> all;
        for (int d = 0; d < 3; ++d)
            if (alive(d)) subtree(docs[d].root, d, true, all);
        for (const island &i : islands)
            if (alive(i.home)) subtree(i.top, i.home, false, all);
        return all;
    }

    void free_document(int d) {
        ezxml_free(docs[d].root);
        docs[d].root = nullptr;
        docs[d].text.reset();  // the caller may give its buffer back now
    }

    bool empty() const {
        for (const document &d : docs)
            if (d.root != nullptr) return false;
        return islands.empty();
    }

    void check() const {
        for (const document &d : docs) {
            if (d.root == nullptr) continue;
            require_consistent(d.root, false);
            // The current element is in the tree or null.
            const ezxml_node *current = reinterpret_cast<const ezxml_document *>(d.root)->current;
            if (current != nullptr) {
                std::vector<found> mine;
                subtree(d.root, 0, true, mine);
                bool in = false;
                for (const found &f : mine) in = in || f.e == current;
                FUZZ_REQUIRE(in, "the current element is not in its document");
            }
        }
        for (const island &i : islands)
            if (alive(i.home)) require_consistent(i.top, false);
        for (const found &f : elements()) {
            ezxml_node *e = f.e;
            if (e->name != nullptr) (void)std::strlen(e->name);
            (void)std::strlen(e->text);
            if (f.home != no_home)
                FUZZ_REQUIRE(ezxml_error(e) == ezxml_error(docs[f.home].root), "an element finds another document");
            else
                FUZZ_REQUIRE(*ezxml_error(e) == '\0', "a copy finds a document");
            for (size_t k = 0; e->attributes[2 * k] != nullptr; ++k) {
                size_t first = 0;
                while (std::strcmp(e->attributes[2 * first], e->attributes[2 * k]) != 0) ++first;
                FUZZ_REQUIRE(ezxml_attr(e, e->attributes[2 * k]) == e->attributes[2 * first + 1],
                             "ezxml_attr differs from the list");
                if (e->attributes[2 * k + 1] != nullptr) (void)std::strlen(e->attributes[2 * k + 1]);
            }
            if (const char *d = ezxml_attr(e, "d")) (void)std::strlen(d);
            (void)ezxml_attr(e, "missing");
            (void)ezxml_instructions(e, "p");
            if (!f.root && !f.top) {
                ezxml_node *same = ezxml_child(e->parent, e->name);
                while (same != nullptr && same != e) same = same->next_same_name;
                FUZZ_REQUIRE(same == e, "a linked element is not in its name group");
            }
        }
    }
};

void step(run &r, input &in) {
    const uint8_t op = in.byte(), x = in.byte(), y = in.byte();
    std::vector<found> all = r.elements();
    const found pick = all.empty() ? found{} : all[x % all.size()];
    // The last sixteen values of the first byte choose the tree tools.
    const unsigned kind = op >= 240 ? 12u + (op - 240u) % 4u : op % 12u;
    if (all.empty() && kind != 11) return;
    switch (kind) {
    case 0: {  // a new child
        ezxml_node *c = ezxml_add_child(pick.e, names[y % 6], y / 6);
        FUZZ_REQUIRE(c != nullptr && c->parent == pick.e, "add_child");
        break;
    }
    case 1: {  // detach: a new island of the same document
        if (pick.root || pick.top) {
            FUZZ_REQUIRE(ezxml_detach(pick.e) == pick.e, "detach of an element not linked");
            break;
        }
        FUZZ_REQUIRE(ezxml_detach(pick.e) == pick.e, "detach");
        r.islands.push_back({pick.e, pick.home});
        break;
    }
    case 2:
    case 3: {  // insert an island somewhere: refused under itself, adopted elsewhere
        if (r.islands.empty()) break;
        const size_t which = y % r.islands.size();
        island moving = r.islands[which];
        if (!r.alive(moving.home)) break;  // all it may do now is be freed
        std::vector<found> inside;
        run::subtree(moving.top, moving.home, false, inside);
        bool under_itself = false;
        for (const found &f : inside) under_itself = under_itself || f.e == pick.e;
        ezxml_node *got = ezxml_insert(moving.top, pick.e, op == 3 ? 1000 : y);
        if (under_itself) {
            FUZZ_REQUIRE(got == nullptr, "an element went into its own subtree");
            break;
        }
        FUZZ_REQUIRE(got == moving.top && moving.top->parent == pick.e, "insert");
        r.islands.erase(r.islands.begin() + static_cast<long>(which));
        break;
    }
    case 4: {  // moves that are refused
        if (pick.root) {
            if (all.size() > 1) FUZZ_REQUIRE(ezxml_insert(pick.e, all[y % all.size()].e, 0) == nullptr, "a root moved");
        } else if (!pick.top && pick.home != no_home) {
            FUZZ_REQUIRE(ezxml_insert(pick.e, r.docs[pick.home].root, 0) == nullptr, "a linked element moved");
        }
        break;
    }
    case 5:  // text, the caller's or handed over
        if (y & 1)
            ezxml_set_flag(ezxml_set_text(pick.e, heap_copy(texts[y / 2 % 4])), EZXML_TEXT_OWNED);
        else
            ezxml_set_text(pick.e, texts[y / 2 % 4]);
        break;
    case 6: {  // attributes: added, replaced, removed, strings handed over or not
        const char *name = names[y % 6];
        const char *value = (y & 64) ? nullptr : values[y / 6 % 4];
        if (y & 128) {
            ezxml_set_flag(pick.e, EZXML_TAKE_STRINGS);
            ezxml_set_attribute(pick.e, heap_copy(name), value != nullptr ? heap_copy(value) : nullptr);
        } else {
            ezxml_set_attribute(pick.e, name, value);
        }
        FUZZ_REQUIRE((pick.e->flags & EZXML_TAKE_STRINGS) == 0, "flag cleared");
        if (value != nullptr) FUZZ_REQUIRE(std::strcmp(ezxml_attr(pick.e, name), value) == 0, "attribute set");
        break;
    }
    case 7: {  // a subset in a buffer of the caller's, into a live document
        int d = y % 3;
        if (!r.alive(d)) break;
        std::string text;
        if (y & 128) {
            size_t n = in.byte() % 64;
            while (n-- > 0 && in.more()) text += static_cast<char>(in.byte());
        } else {
            text = subsets[x % 4];
        }
        r.kept.push_back(std::make_unique<std::vector<char>>(text.begin(), text.end()));
        std::vector<char> &buf = *r.kept.back();
        buf.push_back(']');
        ezxml_internal_dtd(reinterpret_cast<ezxml_document *>(r.docs[d].root), buf.data(), text.size());
        break;
    }
    case 8: {  // serialise
        char *s = ezxml_serialize(pick.e);
        FUZZ_REQUIRE(s != nullptr, "serialise");
        if (pick.e->name != nullptr) FUZZ_REQUIRE(std::strstr(s, pick.e->name) != nullptr, "serialised without its name");
        std::free(s);
        break;
    }
    case 9: {  // the building steps at a document's current element
        int d = y % 3;
        if (!r.alive(d)) break;
        auto *doc = reinterpret_cast<ezxml_document *>(r.docs[d].root);
        if (y & 8) {
            ezxml_open_tag(doc, const_cast<char *>(names[x % 6]), EZXML_NIL);
        } else if (y & 16) {
            if (doc->current != nullptr && doc->current->name != nullptr)
                ezxml_close_tag(doc, doc->current->name, nullptr);
        } else {
            r.kept.push_back(std::make_unique<std::vector<char>>(texts[x % 4], texts[x % 4] + std::strlen(texts[x % 4]) + 1));
            ezxml_char_content(doc, r.kept.back()->data(), r.kept.back()->size() - 1, '&');
        }
        break;
    }
    case 10: {  // release an island, whether its document lives or not
        if (r.islands.empty()) break;
        const size_t which = y % r.islands.size();
        ezxml_free(r.islands[which].top);
        r.islands.erase(r.islands.begin() + static_cast<long>(which));
        break;
    }
    case 11: {  // release a document; its islands may only be freed from now on
        int d = y % 3;
        if (r.alive(d)) r.free_document(d);
        break;
    }
    case 12: {  // an island before a sibling: refused before a root, a top, or inside itself
        if (!tree_tools) {
            errno = 0;
            FUZZ_REQUIRE(left_out(ezxml_insert_before(pick.e, pick.e) == nullptr), "insert_before left out");
            break;
        }
        if (r.islands.empty()) break;
        const size_t which = y % r.islands.size();
        island moving = r.islands[which];
        if (!r.alive(moving.home)) break;
        std::vector<found> inside;
        run::subtree(moving.top, moving.home, false, inside);
        bool refused = pick.root || pick.top;
        for (const found &f : inside) refused = refused || f.e == pick.e;
        ezxml_node *parent = pick.e->parent;
        ezxml_node *got = ezxml_insert_before(moving.top, pick.e);
        if (refused) {
            FUZZ_REQUIRE(got == nullptr, "inserted before a root, a top or itself");
            break;
        }
        FUZZ_REQUIRE(got == moving.top && got->parent == parent && got->next_in_order == pick.e, "insert_before");
        r.islands.erase(r.islands.begin() + static_cast<long>(which));
        break;
    }
    case 13: {  // a deep copy: an island of no document, the same tree
        if (!tree_tools) {
            errno = 0;
            FUZZ_REQUIRE(left_out(ezxml_copy(pick.e) == nullptr), "copy left out");
            break;
        }
        ezxml_node *copy = ezxml_copy(pick.e);
        if (pick.e->name == nullptr) {
            FUZZ_REQUIRE(copy == nullptr, "a nameless element copied");
            break;
        }
        FUZZ_REQUIRE(copy != nullptr, "copy");
        // Element for element the same names, texts, offsets and own
        // attributes, in strings of the copy's own.
        std::vector<found> from, to;
        run::subtree(pick.e, pick.home, false, from);
        run::subtree(copy, no_home, false, to);
        FUZZ_REQUIRE(from.size() == to.size(), "a copy of another size");
        for (size_t i = 0; i < from.size(); ++i) {
            const ezxml_node *o = from[i].e, *c = to[i].e;
            FUZZ_REQUIRE(std::strcmp(o->name, c->name) == 0 && std::strcmp(o->text, c->text) == 0 &&
                             (i == 0 || o->offset == c->offset) && c->name != o->name,
                         "a copy differs");
            size_t k = 0;
            for (; o->attributes[2 * k] != nullptr; ++k)
                FUZZ_REQUIRE(c->attributes[2 * k] != nullptr && std::strcmp(o->attributes[2 * k], c->attributes[2 * k]) == 0 &&
                                 std::strcmp(o->attributes[2 * k + 1], c->attributes[2 * k + 1]) == 0,
                             "a copy's attributes differ");
            FUZZ_REQUIRE(c->attributes[2 * k] == nullptr, "a copy has more attributes");
        }
        r.islands.push_back({copy, no_home});
        break;
    }
    case 14: {  // a rename keeps the element's place and moves it between groups
        if (!tree_tools) {
            errno = 0;
            FUZZ_REQUIRE(left_out(ezxml_set_name_copy(pick.e, names[y % 6]) == nullptr), "rename left out");
            break;
        }
        ezxml_node *next = pick.e->next_in_order;
        FUZZ_REQUIRE(ezxml_set_name_copy(pick.e, names[y % 6]) == pick.e, "rename");
        FUZZ_REQUIRE(std::strcmp(pick.e->name, names[y % 6]) == 0 && pick.e->next_in_order == next, "renamed in place");
        break;
    }
    case 15: {  // a path from the input's bytes, from an alphabet that makes well-formed ones likely
        static const char alphabet[] = "abce*/./[@]=''1" "2\"k..//";
        std::string path;
        for (size_t n = y % 24; n-- > 0 && in.more();) path += alphabet[in.byte() % (sizeof alphabet - 1)];
        struct seen {
            size_t count;
            ezxml_node *first;
        } got{0, nullptr};
        if (!tree_tools) {
            errno = 0;
            FUZZ_REQUIRE(left_out(ezxml_select(pick.e, path.c_str(), nullptr, nullptr) == 0), "select left out");
            errno = 0;
            FUZZ_REQUIRE(left_out(ezxml_find(pick.e, path.c_str()) == nullptr), "find left out");
            break;
        }
        errno = 0;
        size_t n = ezxml_select(pick.e, path.c_str(), [](ezxml_node *m, void *c) -> int {
            auto *g = static_cast<seen *>(c);
            // Only a root whose parse found no start tag has no name ('.' or '..' reach it).
            FUZZ_REQUIRE(m != nullptr && (m->name != nullptr || m->parent == nullptr), "a match without a name");
            if (m->name != nullptr) (void)std::strlen(m->name);
            if (g->count++ == 0) g->first = m;
            return 0;
        }, &got);
        FUZZ_REQUIRE(n == got.count, "select counts what it visits");
        FUZZ_REQUIRE(n == 0 || errno == 0, "matches and an error");
        FUZZ_REQUIRE(ezxml_find(pick.e, path.c_str()) == got.first, "find is select's first");
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const long before = ezxml::detail::live_blocks();
    input in{data, size};
    {
        run r;
        const int documents = 1 + in.byte() % 3;
        for (int d = 0; d < documents; ++d) {
            const uint8_t kind = in.byte();
            std::string text;
            if (kind % 8 == 0) {
                r.docs[d].root = ezxml_new(names[kind / 8 % 6]);
                continue;
            }
            if (kind % 8 == 7) {
                size_t n = in.byte();
                while (n-- > 0 && in.more()) text += static_cast<char>(in.byte());
            } else {
                text = seeds[kind % 8 % 4];
            }
            if (kind & 128) {
                // The same text as UTF-16: the document works on its own copy.
                std::string wide = "\xFF\xFE";
                for (char c : text) wide += std::string{c, '\0'};
                text = wide;
            }
            r.docs[d].text = std::make_unique<std::vector<char>>(text.begin(), text.end());
            static char empty[1];
            std::vector<char> &buf = *r.docs[d].text;
            r.docs[d].root = ezxml_parse_str(buf.empty() ? empty : buf.data(), buf.size());
            if (r.docs[d].root == nullptr) r.docs[d].root = ezxml_new("none");
        }
        r.check();
        for (int steps = 0; steps < 64 && in.more(); ++steps) {
            step(r, in);
            r.check();
            if (r.empty()) FUZZ_REQUIRE(ezxml::detail::live_blocks() == before, "blocks left once everything is freed");
        }
        // The rest released in an order the input chooses: islands first, or
        // documents first (their islands after, orphaned).
        const bool islands_first = in.byte() & 1;
        if (islands_first) {
            for (island &i : r.islands) ezxml_free(i.top);
            r.islands.clear();
        }
        for (int d = 0; d < 3; ++d)
            if (r.alive(d)) r.free_document(d);
        for (island &i : r.islands) ezxml_free(i.top);
        r.islands.clear();
    }
    FUZZ_REQUIRE(ezxml::detail::live_blocks() == before, "blocks left after every release");
    return 0;
}
