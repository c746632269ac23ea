// The parser against libxml2 on real XML from Debian's packages and on
// generated documents: element names, attributes in order, each element's
// character data (children removed, entities expanded, CDATA included) and
// the offsets of its children. Comments and the DOCTYPE are not kept by the
// tree, and attribute defaults are not attributes of the element, so
// libxml2 is asked for neither.
#include <gtest/gtest.h>

#include <glob.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/files.h"
#include "support/tree_check.h"

#if defined(HAVE_LIBXML2)
#include <libxml/parser.h>
#include <libxml/tree.h>

namespace {

using attribute_list = std::vector<std::pair<std::string, std::string>>;

// What is compared of one element.
struct element_view {
    // Qualified name, prefix included; a null name in the tree becomes an empty string.
    std::string name;
    attribute_list attributes;  // without namespace declarations
    attribute_list namespaces;  // xmlns and xmlns:p, in order
    std::string text;
    // Counted in bytes of the element's own text, one entry per child.
    // "<r>a<b>c</b>d<![CDATA[e<f>]]>g<h/>i</r>" has the text "ade<f>gi" and the offsets 1 for b
    // and 7 for h.
    std::vector<size_t> offsets;  // the text length before each child element
};

// A name shorter than six characters fails the prefix comparison instead of reading past its end,
// and "xmlnsfoo" counts as an ordinary attribute.
bool is_namespace_declaration(const std::string &name) {
    return name == "xmlns" || name.compare(0, 6, "xmlns:") == 0;
}

// Fills children with the element's direct children in document order, dropping what the vector
// held, so the caller can reuse one vector for the whole walk.
element_view view_of(const ezxml_node *e, std::vector<const ezxml_node *> &children) {
    element_view v;
    v.name = e->name ? e->name : "";
    // The array alternates names and values and ends at a null name, hence the step of two.
    for (size_t i = 0; e->attributes[i]; i += 2) {
        // libxml2 keeps declarations in a list apart from the attributes, so they are split here
        // as well. Order is compared within each list; how the two were interleaved in the tag is
        // not.
        std::pair<std::string, std::string> a{e->attributes[i], e->attributes[i + 1]};
        (is_namespace_declaration(a.first) ? v.namespaces : v.attributes).push_back(a);
    }
    // Assigned without a null check, unlike the name: an element without text must hold an empty
    // string.
    v.text = e->text;
    children.clear();
    for (const ezxml_node *c = e->first_child; c; c = c->next_in_order) {
        v.offsets.push_back(c->offset);
        children.push_back(c);
    }
    return v;
}

// libxml2 stores the prefix and the local name separately, while the other tree keeps "p:c" as
// written, so the two are joined again. An element in a default namespace has a namespace with a
// null prefix and keeps its bare name.
std::string qualified(const xmlNs *ns, const xmlChar *name) {
    std::string n = reinterpret_cast<const char *>(name);
    // The parentheses make the colon and the name a std::string first; without them two plain
    // pointers would be added, which does not compile.
    if (ns != nullptr && ns->prefix != nullptr) return reinterpret_cast<const char *>(ns->prefix) + (":" + n);
    return n;
}

// The libxml2 counterpart. When problem comes back non-empty the view lacks that node's content,
// so the caller has to test it before comparing anything.
element_view view_of(xmlNode *e, std::vector<xmlNode *> &children, std::string &problem) {
    element_view v;
    v.name = qualified(e->ns, e->name);
    for (xmlNs *ns = e->nsDef; ns; ns = ns->next) {
        std::string name = ns->prefix ? "xmlns:" + std::string(reinterpret_cast<const char *>(ns->prefix)) : "xmlns";
        v.namespaces.emplace_back(name, ns->href ? reinterpret_cast<const char *>(ns->href) : "");
    }
    for (xmlAttr *a = e->properties; a; a = a->next) {
        // The call returns an allocated string with the whole value, which must go back through
        // xmlFree once it has been copied.
        xmlChar *value = xmlNodeGetContent(reinterpret_cast<xmlNode *>(a));
        v.attributes.emplace_back(qualified(a->ns, a->name), value ? reinterpret_cast<const char *>(value) : "");
        xmlFree(value);
    }
    children.clear();
    for (xmlNode *c = e->children; c; c = c->next) {
        switch (c->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            // Appended, not assigned: CDATA sections, comments, instructions and child elements
            // split the character data into several nodes, and the other tree holds it as one
            // string.
            if (c->content) v.text += reinterpret_cast<const char *>(c->content);
            break;
        case XML_ELEMENT_NODE:
            // Taken before any later text is appended, so it is the number of bytes that precede
            // this child.
            v.offsets.push_back(v.text.size());
            children.push_back(c);
            break;
        case XML_COMMENT_NODE:
        // Neither adds text nor separates it: "a<!-- c2 --><?p x?>b" compares as "ab".
        case XML_PI_NODE:
            break;
        default:
            // Entity references are expanded by the parse options, so a node for one would be
            // reported here and not silently dropped.
            problem = "libxml2 node of type " + std::to_string(c->type) + " under " + v.name;
        }
    }
    return v;
}

std::string show(const attribute_list &l) {
    std::string s;
    for (const auto &a : l) s += a.first + "=\"" + a.second + "\" ";
    return s;
}

// Walks both trees side by side; the first difference, with its path.
::testing::AssertionResult same_tree(const ezxml_node *ours, xmlNode *theirs) {
    struct pair_at {
        const ezxml_node *ours;
        xmlNode *theirs;
        std::string path;
    };
    // An explicit stack in place of recursion, so deeply nested documents do not use up the call
    // stack.
    std::vector<pair_at> todo{{ours, theirs, ""}};
    std::vector<const ezxml_node *> our_children;
    std::vector<xmlNode *> their_children;
    size_t elements = 0;
    while (!todo.empty()) {
        // Copied, because pop_back destroys the entry.
        pair_at p = todo.back();
        todo.pop_back();
        ++elements;
        std::string problem;
        element_view a = view_of(p.ours, our_children);
        element_view b = view_of(p.theirs, their_children, problem);
        // Paths read like "/r[0]/b": the number is the zero-based position among the parent's
        // child elements, and the names are those libxml2 gives.
        const std::string path = p.path + "/" + b.name;
        if (!problem.empty()) return ::testing::AssertionFailure() << path << ": " << problem;
        if (a.name != b.name) return ::testing::AssertionFailure() << path << ": name " << a.name;
        if (a.attributes != b.attributes)
            return ::testing::AssertionFailure() << path << ": attributes\n  ezxml:   " << show(a.attributes)
                                                 << "\n  libxml2: " << show(b.attributes);
        if (a.namespaces != b.namespaces)
            return ::testing::AssertionFailure() << path << ": namespace declarations\n  ezxml:   "
                                                 << show(a.namespaces) << "\n  libxml2: " << show(b.namespaces);
        if (a.text != b.text)
            return ::testing::AssertionFailure() << path << ": text\n  ezxml:   [" << a.text << "]\n  libxml2: ["
                                                 << b.text << "]";
        // Must come before the offset comparison: each view holds one offset per child, so equal
        // child counts mean offset lists of equal length.
        if (our_children.size() != their_children.size())
            return ::testing::AssertionFailure() << path << ": " << our_children.size() << " children, libxml2 "
                                                 << their_children.size();
        if (a.offsets != b.offsets) {
            // The search needs no bound, since the lists have the same length and are known to
            // differ somewhere.
            size_t k = 0;
            while (a.offsets[k] == b.offsets[k]) ++k;
            return ::testing::AssertionFailure() << path << ": child " << k << " at offset " << a.offsets[k]
                                                 << ", libxml2 " << b.offsets[k];
        }
        // Pushed last to first so that child 0 is popped next and the walk follows document order;
        // the difference reported is then the first one in the document. Testing before
        // decrementing also handles an element without children.
        for (size_t k = our_children.size(); k-- > 0;)
            todo.push_back({our_children[k], their_children[k], path + "[" + std::to_string(k) + "]"});
    }
    return ::testing::AssertionSuccess() << elements << " elements";
}

// Returns null when the document is rejected; otherwise the caller owns the result and releases it
// with xmlFreeDoc. The options substitute entities, forbid network access, lift the parser's size
// limits and keep its messages off the output. The length is passed as an int, so the text has to
// fit in one.
xmlDoc *libxml2_parse(const std::string &text) {
    xmlDoc *d = xmlReadMemory(text.data(), static_cast<int>(text.size()), "input.xml", nullptr,
                              XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR |
                                  XML_PARSE_NOWARNING);
    // A document without a root counts as rejected, which lets callers use the root element
    // unchecked.
    if (d != nullptr && xmlDocGetRootElement(d) == nullptr) {
        xmlFreeDoc(d);
        d = nullptr;
    }
    return d;
}

::testing::AssertionResult parse_both_and_compare(const std::string &text) {
    xmlDoc *theirs = libxml2_parse(text);
    if (theirs == nullptr) return ::testing::AssertionFailure() << "libxml2 rejects the document";
    // The parser gets its own writable copy, and the tree may point into it, so the buffer has to
    // live until ezxml_free below.
    std::vector<char> buf(text.begin(), text.end());
    ezxml_node *ours = ezxml_parse_str(buf.data(), buf.size());
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    // The order matters: a null root has no error text, a recorded error explains more than a tree
    // difference would, and the walk follows links that the consistency check has to approve
    // first.
    if (ours == nullptr) {
        result = ::testing::AssertionFailure() << "no document";
    } else if (ezxml_error(ours)[0] != '\0') {
        result = ::testing::AssertionFailure() << ezxml_error(ours);
    } else if (!tree_is_consistent(ours)) {
        // Called again because the condition above kept only the truth value, and the message is
        // wanted here.
        result = tree_is_consistent(ours);
    } else {
        result = same_tree(ours, xmlDocGetRootElement(theirs));
    }
    // Reached on every outcome, including a null tree. The result already holds its message as
    // text, so nothing in it refers to the trees released here.
    ezxml_free(ours);
    xmlFreeDoc(theirs);
    return result;
}

// ---- Real files -------------------------------------------------------------------------

std::vector<std::string> real_files() {
    std::vector<std::string> files{"/usr/share/mime/packages/freedesktop.org.xml"};
    glob_t g;
    // If nothing matches, the call fails and there is no path list to read or free.
    if (glob("/usr/share/xml/iso-codes/*.xml", 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) files.push_back(g.gl_pathv[i]);
        globfree(&g);
    }
    // Several names are links to the same file.
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (const std::string &f : files) {
        char resolved[PATH_MAX];
        // Resolving fails for a file that is not installed, which drops it here. Of several links
        // to one target the first is kept, under its original name so that traces show the path as
        // listed.
        if (realpath(f.c_str(), resolved) != nullptr && seen.insert(resolved).second) unique.push_back(f);
    }
    return unique;
}

TEST(differential, real_files) {
    size_t compared = 0;
    for (const std::string &path : real_files()) {
        SCOPED_TRACE(path);
        const std::string text = read_file(path);
        if (text.empty()) continue;  // an empty file in the package: nothing to compare
        // A trial parse, only to learn whether libxml2 accepts the file; parse_both_and_compare
        // would report a rejection as a failure.
        if (xmlDoc *d = libxml2_parse(text)) {
            xmlFreeDoc(d);
        } else {
            // Not well-formed (iso_3166-2.xml has a bare '&' in two values):
            // no oracle, but the lenient parser reads it whole.
            std::vector<char> buf(text.begin(), text.end());
            ezxml_node *ours = ezxml_parse_str(buf.data(), buf.size());
            ASSERT_NE(ours, nullptr);
            EXPECT_STREQ(ezxml_error(ours), "");
            EXPECT_TRUE(tree_is_consistent(ours));
            ezxml_free(ours);
            // Not counted as compared, since only the lenient parser read it.
            continue;
        }
        ::testing::AssertionResult r = parse_both_and_compare(text);
        EXPECT_TRUE(r);
        if (r) ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "none of the packaged XML files is installed";
}

TEST(differential, real_files_through_the_file_loader) {
    // The same comparison on the loader's mapping, and the shape of the tree
    // as the queries see it.
    struct row {
        const char *path;
        const char *child;  // the name of the root's repeated children
        // Exclusive lower bound; it keeps the two counts from agreeing on a nearly empty result.
        size_t at_least;
    } rows[] = {
        {"/usr/share/mime/packages/freedesktop.org.xml", "mime-type", 500},
        {"/usr/share/xml/iso-codes/iso_639-3.xml", "iso_639_3_entry", 1000},
    };
    size_t compared = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        const std::string text = read_file(r.path);
        if (text.empty()) continue;
        ezxml_node *ours = ezxml_parse_file(r.path);
        ASSERT_NE(ours, nullptr);
        ASSERT_STREQ(ezxml_error(ours), "");
        EXPECT_TRUE(tree_is_consistent(ours));
        xmlDoc *theirs = libxml2_parse(text);
        ASSERT_NE(theirs, nullptr);
        EXPECT_TRUE(same_tree(ours, xmlDocGetRootElement(theirs)));
        size_t entries = 0;
        // Steps along the chain of equally named siblings, which same_tree does not use, so this
        // checks those links separately from document order.
        for (ezxml_node *t = ezxml_child(ours, r.child); t; t = ezxml_idx(t, 1)) ++entries;
        size_t libxml_entries = 0;
        for (xmlNode *c = xmlDocGetRootElement(theirs)->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char *>(c->name), r.child) == 0)
                ++libxml_entries;
        EXPECT_EQ(entries, libxml_entries);
        EXPECT_GT(entries, r.at_least);
        xmlFreeDoc(theirs);
        ezxml_free(ours);
        ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "none of the packaged XML files is installed";
}

// ---- Generated documents ------------------------------------------------------------------

// Builds well-formed documents from pieces whose meaning both parsers must
// agree on: mixed content, CDATA, character and entity references (entities
// declared in an internal subset), line ends, comments and instructions.
class generator {
public:
    // The seed alone drives every choice, so a failing document can be built again from the seed
    // in its trace.
    explicit generator(unsigned seed) : rng_(seed) {}

    std::string document() {
        std::string s;
        if (chance(2)) s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + pick({"\n", "\r\n", ""});
        // Always present, because the content and attribute values refer to these entities.
        // Character references are resolved at declaration and the rest at use: e4 is stored as
        // "&#38; amp &amp;&lt;" and expands to "& amp &<".
        s += "<!DOCTYPE root [\n"
             "<!ENTITY e1 \"one\">\n"
             "<!ENTITY e2 'two &e1; &#233;'>\n"
             "<!ENTITY e3 \"t\tab&#9;x\r\ny\">\n"
             "<!ENTITY e4 \"&#38;#38; amp &amp;&lt;\">\n"
             "<!ENTITY e5 \"&e2;&e3;&#x20AC;\">\n"
             "<!ENTITY empty \"\">\n"
             "<!-- a comment ] with a bracket -->\n"
             "<!ELEMENT root ANY>\n"
             "<!ATTLIST item kind NMTOKENS #IMPLIED ref CDATA #IMPLIED>\n"
             "<?in-subset data?>\n"
             "]>\n";
        if (chance(2)) s += "<!-- before -->\n<?before x?>\n";
        s += "<root";
        attributes(s);
        s += ">";
        content(s, 0);
        s += "</root>";
        if (chance(2)) s += pick({"\n", "<!-- after -->", "<?after?>\n", "\r\n"});
        return s;
    }

private:
    std::mt19937 rng_;

    // True once in n draws on average; n must not be zero.
    bool chance(unsigned n) { return rng_() % n == 0; }
    std::string pick(std::initializer_list<const char *> options) {
        auto it = options.begin();
        // The list must not be empty, as its size is the divisor.
        std::advance(it, rng_() % options.size());
        return *it;
    }

    void attributes(std::string &s) {
        // On item elements kind is declared NMTOKENS, so its value is also trimmed and its runs of
        // spaces collapsed: " a  b " becomes "a b". The declared ref is CDATA and keeps its
        // spaces.
        const char *names[] = {"id", "name", "v", "data-x", "\xC3\xA9t\xC3\xA9", "kind", "ref"};
        unsigned count = rng_() % 4;
        // Up to three consecutive names are taken, wrapping around: a start of 5 gives kind, ref,
        // id. With seven names none repeats within a tag, which would not be well-formed.
        unsigned first = rng_() % 7;
        for (unsigned k = 0; k < count; ++k) {
            const bool dq = chance(2);
            // The two picks in this expression may be evaluated in either order, so one seed can
            // give different documents under different compilers.
            s += pick({" ", "\n  ", "\t", "  "}) + std::string(names[(first + k) % 7]) + pick({"=", " = ", "=\n"});
            s += dq ? '"' : '\'';
            unsigned pieces = rng_() % 6;
            for (unsigned i = 0; i < pieces; ++i) {
                // No "<" or bare "&", which a value may not contain. Literal tabs and line ends
                // turn into spaces, while "&#9;" and "&#10;" keep their characters.
                s += pick({"plain", " ", "  ", "\t", "\n", "\r\n", "\r", "&amp;", "&lt;", "&gt;", "&quot;", "&apos;",
                           "&#233;", "&#9;", "&#10;", "&#32;", "&#x1F600;", "&e1;", "&e2;", "&e3;", "&e4;", "&empty;",
                           ">", "\xE2\x82\xAC", " a  b "});
                // Each piece is followed by the quote character that does not delimit this value,
                // so it is data and does not end it.
                s += dq ? "'" : "\"";
            }
            s += dq ? '"' : '\'';
        }
    }

    void content(std::string &s, int depth) {
        // Up to 29 pieces at the top two levels, 8 at the next two and 3 below, so the size stays
        // bounded although half of the draws choose an element.
        unsigned pieces = rng_() % (depth < 2 ? 30 : depth < 4 ? 9 : 4);
        for (unsigned i = 0; i < pieces; ++i) {
            switch (rng_() % 10) {
            case 0:
            case 1:
            case 2:
                // The space in "] ]>" is needed because "]]>" may not appear in character data. A
                // literal carriage return is read as a line feed, but "&#13;" stays a carriage
                // return.
                s += pick({"text", " ", "\n  ", "\r\n", "\r", "\t", "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "'",
                           "\"", ">", "&#233;", "&#x20AC;", "&#x1F600;", "&#13;", "&#10;", "&e1;", "&e2;", "&e4;",
                           "&e5;", "&empty;", "\xC3\xA9\xE2\x82\xAC", "] ]>"});
                break;
            case 3:
                // The "]]" choice yields "]]]]>", where only the last two brackets close the
                // section and the first two are data. References inside stay unexpanded.
                s += "<![CDATA[" + pick({"", "<x>", "&amp;", "]]", "]", "a\r\nb", "&#65;", " cdata "}) + "]]>";
                break;
            case 4:
                s += pick({"<!-- c -->", "<!---->", "<?pi?>", "<?pi some data ?>", "<!-- <a> -->"});
                break;
            default:
                // Ends the recursion: the piece is spent without output, so at most six levels of
                // elements lie below the root.
                if (depth >= 6) break;
                // More names than an element keeps in a plain list of groups.
                const std::string n = pick({"a", "b", "item", "x-y", "n.1", "_u", "\xC3\xA9l\xC3\xA9ment", "item", "c",
                                            "d", "e-f", "g1", "h.i", "j"});
                s += "<" + n;
                attributes(s);
                if (chance(4)) {
                    s += pick({"/>", " />", "\n/>"});
                } else {
                    s += ">";
                    content(s, depth + 1);
                    // White space is allowed after the name in an end tag, but not before it.
                    s += "</" + n + pick({">", " >", "\n>"});
                }
            }
        }
    }
};

TEST(differential, generated_documents) {
    for (unsigned seed = 1; seed <= 1000; ++seed) {
        generator g(seed);
        const std::string text = g.document();
        SCOPED_TRACE("seed " + std::to_string(seed) + ":\n" + text);
        // Stops at the first failing seed, whose whole document is in the trace.
        ASSERT_TRUE(parse_both_and_compare(text));
    }
}

TEST(differential, handwritten_documents) {
    // Small cases with results easy to work out by hand. In the third, b is declared after a but
    // resolved at use, so r has the text "x B yx B y" and c sits at offset 10.
    const char *docs[] = {
        "<r>a<b>c</b>d<![CDATA[e<f>]]>g<h/>i</r>",
        "<r>&#x41;&#66;&amp;&lt;&gt;&quot;&apos;</r>",
        "<!DOCTYPE r [<!ENTITY a 'x &b; y'><!ENTITY b 'B'>]><r at='&a;'>&a;&a;<c>&b;</c></r>",
        "<r a='1' b=\"2\" c = '3'\n d\t=\t'4'/>",
        "<r>\r\n line\r\n<c>\r</c>\r\n</r>",
        "<r a=' x\ty\nz\r\nw '/>",
        "<r a='&#9;&#10;&#13;&#32;'/>",
        "<r xmlns='urn:a' xmlns:p='urn:p'><p:c p:x='1' y='2'/></r>",
        "<r><!-- c1 -->a<!-- c2 --><?p x?>b</r>",
        "<?xml version='1.0'?>\n<!-- pre -->\n<r/>\n<!-- post -->\n",
        "<r>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80<\xC3\xA9 \xC3\xA9='\xC3\xA9'/></r>",
    };
    for (const char *d : docs) {
        SCOPED_TRACE(d);
        // Does not stop at a failure, so one run reports every document that differs.
        EXPECT_TRUE(parse_both_and_compare(d));
    }
}

}  // namespace

#else

// Keeps the suite present in such a build, shown as skipped and not as missing.
TEST(differential, needs_libxml2) { GTEST_SKIP() << "built without libxml2"; }

#endif
