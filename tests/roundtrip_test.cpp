// Round trip: for every document without a DOCTYPE that parses without error
// (every *.xml under the test data, and generated ones), serialising, parsing
// the result and serialising again gives the same bytes, and the second parse
// gives the tree and instructions of the first. Written indented instead, it
// reads back to the same bytes once the indentation is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/parsed.h"
#include "support/tables_dump.h"
#include "support/tree_check.h"
#include "support/kit.h"

namespace {



bool has_doctype(const char *begin, const char *end) {
    static const char word[] = "!DOCTYPE";
    return std::search(begin, end, word, word + sizeof word - 1) != end;
}

// The attributes a reader of the tree sees: the first of each name.
std::vector<std::pair<std::string, std::string>> visible_attributes(const ezxml_node *e) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; e->attributes[i] != nullptr; i += 2) {
        bool earlier = false;
        for (const auto &a : out) earlier |= a.first == e->attributes[i];
        if (!earlier) out.emplace_back(e->attributes[i], e->attributes[i + 1]);
    }
    return out;
}

// Names, visible attributes, texts and offsets, element by element in
// document order, without recursion.
::testing::AssertionResult same_tree(const ezxml_node *a, const ezxml_node *b) {
    std::vector<std::pair<const ezxml_node *, const ezxml_node *>> todo{{a, b}};
    while (!todo.empty()) {
        auto [x, y] = todo.back();
        todo.pop_back();
        if (std::strcmp(x->name, y->name) != 0)
            return ::testing::AssertionFailure() << "name " << x->name << " became " << y->name;
        if (visible_attributes(x) != visible_attributes(y))
            return ::testing::AssertionFailure() << "attributes of " << x->name << " differ";
        if (std::strcmp(x->text, y->text) != 0)
            return ::testing::AssertionFailure() << "text of " << x->name << " \"" << x->text << "\" became \""
                                                 << y->text << "\"";
        const ezxml_node *cx = x->first_child, *cy = y->first_child;
        for (; cx != nullptr && cy != nullptr; cx = cx->next_in_order, cy = cy->next_in_order) {
            if (cx->offset != cy->offset)
                return ::testing::AssertionFailure() << "offset of " << cx->name << " under " << x->name << ": "
                                                     << cx->offset << " became " << cy->offset;
            todo.emplace_back(cx, cy);
        }
        if (cx != nullptr || cy != nullptr)
            return ::testing::AssertionFailure() << "children of " << x->name << " differ in number";
    }
    return ::testing::AssertionSuccess();
}

// Drops the blank text of every element with children, as indentation does:
// what a reader that skips blank text between elements keeps.
void drop_blank_texts(ezxml_node *root) {
    std::vector<ezxml_node *> todo{root};
    while (!todo.empty()) {
        ezxml_node *e = todo.back();
        todo.pop_back();
        if (e->first_child == nullptr) continue;
        for (ezxml_node *c = e->first_child; c != nullptr; c = c->next_in_order) todo.push_back(c);
        const char *t = e->text;
        while (*t == ' ' || *t == '\t' || *t == '\n' || *t == '\r') ++t;
        if (*t == '\0') ezxml_set_text(e, "");
    }
}

std::string formatted(const ezxml_node *node, const char *indent) {
    ezxml_format f{indent, 1, 0};
    char *s = ezxml_serialize_opts(node, &f);
    if (s == nullptr) return "(out of memory)";
    std::string out = s;
    std::free(s);
    return out;
}

// Parsing an indented output (its indentation skipped) and writing it
// without indentation gives the plain output back, for a document without
// blank texts.
void check_indented_round_trip(ezxml_node *root) {
    if (!carries(EZXML_FEATURE_FORMAT)) return;  // a build without the writer's options
    drop_blank_texts(root);
    const std::string plain = serialized(root);
    for (const char *indent : {"  ", "\t", ""}) {
        parsed again(formatted(root, indent));
        ASSERT_NE(again.root(), nullptr);
        ASSERT_STREQ(ezxml_error(again.root()), "") << "indent \"" << indent << "\"";
        drop_blank_texts(again.root());
        EXPECT_EQ(serialized(again.root()), plain) << "indent \"" << indent << "\"";
    }
}

enum class outcome { checked, skipped };

// The property for one document; failures name it by label.
outcome check_round_trip(const std::string &text, const std::string &label) {
    SCOPED_TRACE(label);
    if (has_doctype(text.data(), text.data() + text.size())) return outcome::skipped;
    parsed first(text);
    if (first.root() == nullptr || ezxml_error(first.root())[0] != '\0') return outcome::skipped;
    // A UTF-16 input is looked at once converted.
    if (has_doctype(first.doc()->work_start, first.doc()->work_end)) return outcome::skipped;
    EXPECT_TRUE(tree_is_consistent(first.root()));

    std::string before = dump_tree(first.root());
    std::string once = serialized(first.root());
    EXPECT_EQ(dump_tree(first.root()), before) << "serialising changed the tree";

    parsed second(once);
    EXPECT_NE(second.root(), nullptr);
    if (second.root() == nullptr) return outcome::checked;
    EXPECT_STREQ(ezxml_error(second.root()), "") << once;
    EXPECT_TRUE(tree_is_consistent(second.root()));
    EXPECT_EQ(serialized(second.root()), once);
    EXPECT_TRUE(same_tree(first.root(), second.root())) << once;
    EXPECT_EQ(dump_instructions(second.doc()), dump_instructions(first.doc()));
    check_indented_round_trip(second.root());
    return outcome::checked;
}

TEST(roundtrip, every_fixture) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const auto &entry : fs::recursive_directory_iterator(TEST_DATA_DIR))
        if (entry.is_regular_file() && entry.path().extension() == ".xml") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    size_t checked = 0, own = 0;
    for (const fs::path &f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (check_round_trip(text, f.string()) == outcome::checked) {
            ++checked;
            if (f.parent_path().filename() == "roundtrip") ++own;
        }
    }
    EXPECT_EQ(own, 3u) << "the round-trip fixtures must all parse";
    std::cout << "round trip held for " << checked << " of " << files.size() << " fixtures\n";
}

// Random documents: mixed content, attributes with all seven special
// characters (literal and as references), CDATA, comments, instructions
// before, inside and after the root element.
class generator {
public:
    explicit generator(unsigned seed) : rng_(seed) {}

    std::string document() {
        std::string out;
        if (pick(3) == 0) out += "<?xml version=\"1.0\"?>\n";
        for (size_t n = pick(3); n > 0; --n) out += misc();
        element(out, 0);
        for (size_t n = pick(3); n > 0; --n) out += misc();
        return out;
    }

private:
    size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

    std::string misc() {
        switch (pick(4)) {
        case 0: return "<!-- c -->";
        case 1: return "\n  ";
        case 2: return "<?" + std::string(pick(2) ? "app" : "other") + (pick(2) ? " body text?>" : "?>");
        default: return "<?app  two  spaces ?>";
        }
    }

    std::string value_piece(char quote) {
        static const char *const pieces[] = {"v",      "&amp;", "&lt;",   "&gt;",  "&quot;", "&apos;", "&#xA;",
                                             "&#x9;",  "&#xD;", "&#10;",  "\t",    "\n",     "\r\n",   ">",
                                             " sp ",   "<",     "\xC3\xA9", "&#8364;"};
        std::string p = pieces[pick(sizeof pieces / sizeof *pieces)];
        if (p == "<") return "&lt;";  // a literal '<' is not well-formed there
        if (pick(5) == 0) p += quote == '"' ? '\'' : '"';  // the other quote is literal
        return p;
    }

    std::string text_piece() {
        static const char *const pieces[] = {"text", " ",   "\n    ", "\r\n", "&amp;", "&lt;", "&gt;", "&quot;",
                                             "&apos;", "'",  "\"",     "\t",   "&#xD;", ">",    "]]",   "&#x20AC;"};
        return pieces[pick(sizeof pieces / sizeof *pieces)];
    }

    void element(std::string &out, int depth) {
        static const char *const names[] = {"a", "b", "item", "x-y", "_z", "n:s", "\xC3\xA9l"};
        std::string name = names[pick(sizeof names / sizeof *names)];
        out += "<" + name;
        static const char *const attribute_names[] = {"id", "v", "w", "x:y"};
        for (size_t k = 0, n = pick(4); k < n; ++k) {
            char quote = pick(2) ? '"' : '\'';
            out += std::string(pick(2) ? " " : "\n\t") + attribute_names[k] + "=" + quote;
            for (size_t i = pick(5); i > 0; --i) out += value_piece(quote);
            out += quote;
        }
        if (pick(5) == 0) {
            out += "/>";
            return;
        }
        out += ">";
        for (size_t i = pick(depth < 4 ? 7 : 3); i > 0; --i) {
            switch (pick(depth < 4 ? 6 : 4)) {
            case 0: out += "<![CDATA[" + std::string(pick(2) ? "<raw> & ]] \r\n" : "") + "]]>"; break;
            case 1: out += pick(2) ? "<!-- inner -->" : "<?inside the root?>"; break;
            case 2:
            case 3: out += text_piece(); break;
            default: element(out, depth + 1);
            }
        }
        out += "</" + name + ">";
    }

    std::mt19937 rng_;
};

TEST(roundtrip, generated_documents) {
    generator g(7);
    size_t checked = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string text = g.document();
        if (check_round_trip(text, text) == outcome::checked) ++checked;
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(checked, 2000u) << "every generated document is well formed and must parse";
}

}  // namespace
