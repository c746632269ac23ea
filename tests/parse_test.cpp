// The document parser: trees, texts, offsets and attribute marks of
// well-formed input, every message with its line, the saved last byte, decode
// modes from declared defaults, the expansion budget, documents of a million
// elements in depth and in width, and allocation failures at every step.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/fault.h"
#include "support/kit.h"
#include "support/parsed.h"
#include "support/tree_check.h"

namespace {



// Every element below the root in document order as name@offset.
std::string offsets(const ezxml_node *root) {
    // The root itself is left out. "<a>x<b/>y</a>" gives "b@1", as one byte of the parent's text
    // stands before b; the result is "" for a root without children.
    std::string out;
    std::vector<const ezxml_node *> todo;
    for (const ezxml_node *c = root->first_child; c; c = c->next_in_order) todo.push_back(c);
    std::vector<const ezxml_node *> order;
    // Pre-order without recursion: a stack of pending siblings in reverse.
    std::vector<const ezxml_node *> stack(todo.rbegin(), todo.rend());
    // The top of the stack is the next element in document order. Its children go on in reverse,
    // so the first child is popped next and a whole subtree is finished before the sibling beneath
    // it. An explicit stack keeps deep documents off the call stack.
    while (!stack.empty()) {
        const ezxml_node *n = stack.back();
        stack.pop_back();
        if (!out.empty()) out += ' ';
        out += std::string(n->name) + "@" + std::to_string(n->offset);
        std::vector<const ezxml_node *> kids;
        for (const ezxml_node *c = n->first_child; c; c = c->next_in_order) kids.push_back(c);
        stack.insert(stack.end(), kids.rbegin(), kids.rend());
    }
    return out;
}

// The marks string of an element's attribute list; "nil" for EZXML_NIL.
std::string marks(const ezxml_node *e) {
    // EZXML_NIL is the shared empty list, told apart by its address; it is answered here, before
    // the list is read for a marks slot.
    if (e->attributes == EZXML_NIL) return "nil";
    // Names and values alternate up to a null name, and the marks string follows that null. With
    // two attributes the names are at 0 and 2, the null at 4 and the marks at 5.
    size_t n = 0;
    while (e->attributes[2 * n] != nullptr) ++n;
    return e->attributes[2 * n + 1];
}

// One row of a table for check_cases. In the expected trees "?" stands for a root that was not
// given a name, which is what a document has when no root tag was read to its end.
struct tree_case {
    const char *note;
    std::string input;
    std::string tree;      // dump_tree of the result
    std::string error;     // ezxml_error of the result, "" for none
    std::string offsets;   // offsets() of the result, or nullptr-like "-" to skip
};

// The assertion on the root leaves this helper at the first null, so the rows after it are not
// run. Input that fails to parse is also expected to give a root and a consistent tree, whose
// message is then compared.
void check_cases(const std::vector<tree_case> &cases) {
    for (const tree_case &c : cases) {
        SCOPED_TRACE(c.note);
        parsed p(c.input);
        ASSERT_NE(p.root(), nullptr);
        EXPECT_EQ(dump_tree(p.root()), c.tree);
        EXPECT_EQ(p.error(), c.error);
        EXPECT_TRUE(tree_is_consistent(p.root()));
        if (c.offsets != "-") {
            EXPECT_EQ(offsets(p.root()), c.offsets);
        }
    }
}

// ---- Well-formed input ------------------------------------------------------

TEST(parse, trees_texts_and_offsets) {
    // An offset is the number of bytes of the parent's text that stand before the child. In
    // "<r>ab<c>cc</c>d<e/><c/>fg</r>" the text is "abdfg": c stands at 2, while e and the second c
    // both stand at 3 because nothing lies between them. Text is counted after decoding, so CDATA
    // contents count and comments and instructions do not.
    check_cases({
        {"empty element", "<a/>", "a", "", ""},
        {"empty element, line end after it", "<a/>\n", "a", "", ""},
        {"start and end tag without line end", "<a></a>", "a", "", ""},
        {"text around a child", "<a>x<b/>y</a>", "a\"xy\"(b)", "", "b@1"},
        {"mixed content, offsets are the text length so far", "<r>ab<c>cc</c>d<e/><c/>fg</r>",
         "r\"abdfg\"(c\"cc\",e,c)", "", "c@2 e@3 c@3"},
        {"nesting", "<a><b><c/></b><d>t</d></a>", "a(b(c),d\"t\")", "", "b@0 c@0 d@0"},
        {"indentation is text of the parent", "<r>\n  <a/>\n</r>", "r\"\n  \n\"(a)", "", "a@3"},
        {"three attributes, the last without a value", "<a x='1' y=\"2\" z/>", "a[x=1,y=2,z=]", "", ""},
        {"an unquoted value is read as the next name", "<a b=c/>", "a[b=,c=]", "", ""},
        {"blanks and '=' between name and value", "<a  b = '1'\tc\n=\n\"2\" d=='3' />", "a[b=1,c=2,d=3]", "", ""},
        {"no blank between attributes", "<a b='1'c='2'/>", "a[b=1,c=2]", "", ""},
        {"quotes of the other kind inside a value", "<a x=\"it's\" y='say \"hi\"'/>", "a[x=it's,y=say \"hi\"]", "",
         ""},
        {"attribute name ended by '>'", "<a b>t</a>", "a[b=]\"t\"", "", ""},
        {"same attribute twice is kept twice", "<a b='1' b='2'/>", "a[b=1,b=2]", "", ""},
        {"undeclared value: each white space becomes a space", "<a b='x\ty\nz\r\nw'/>", "a[b=x y z w]", "", ""},
        {"references in a value", "<a b='&lt;&#65;&amp;&quot;&apos;'/>", "a[b=<A&\"']", "", ""},
        {"character references in text", "<a>&#65;&#x42;&#x43;&lt;&#8364;</a>", "a\"ABC<\xE2\x82\xAC\"", "", ""},
        {"unknown entity and reference without ';' stay", "<a>&foo; &lt x</a>", "a\"&foo; &lt x\"", "", ""},
        {"line ends in text", "<a>a\r\nb\rc</a>", "a\"a\nb\nc\"", "", ""},
        {"CDATA keeps markup and references", "<a><![CDATA[<x> &lt;]]></a>", "a\"<x> &lt;\"", "", ""},
        {"CDATA between text runs", "<a>1<![CDATA[2]]>3<b/>4</a>", "a\"1234\"(b)", "", "b@3"},
        {"empty CDATA adds nothing", "<a><![CDATA[]]><b/></a>", "a(b)", "", "b@0"},
        {"comment and instruction are not text", "<a>x<!-- c -->y<?p q?>z</a>", "a\"xyz\"", "", ""},
        {"comment with dashes", "<a><!----></a>", "a", "", ""},
        {"the end tag's trailing character is not tested", "<r><a></a x>t</r>", "r\">t\"(a)", "", "a@0"},
        {"blanks before the end tag's '>'", "<r><a></a \t\n>t</r>", "r\"t\"(a)", "", "a@0"},
        {"repeated names", "<a><b>1</b><c>2</c><b>3</b></a>", "a(b\"1\",c\"2\",b\"3\")", "", "b@0 c@0 b@0"},
        {"repeated names, with attributes", "<a><b x='1'>1</b><c y='2'>2</c><b z='3'>3</b></a>",
         "a(b[x=1]\"1\",c[y=2]\"2\",b[z=3]\"3\")", "", "b@0 c@0 b@0"},
        {"repeated names, start tags ending in blanks", "<a><b >1</b><c\n>2</c><b\t>3</b></a>",
         "a(b\"1\",c\"2\",b\"3\")", "", "b@0 c@0 b@0"},
        {"text before the root is passed over", "junk<a/>", "a", "", ""},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF<a/>", "a", "", ""},
        {"XML declaration is not recorded as an element", "<?xml version='1.0'?>\n<a/>", "a", "", ""},
        {"text after the root is not kept", "<a>x</a>tail", "a\"x\"", "", ""},
        {"comment and instruction after the root", "<a></a><!-- c --><?pi x?>", "a", "", ""},
        {"names may start with '_', ':' or a byte >= 0x80", "<r><_a/><:b/><\xC3\xA9/></r>", "r(_a,:b,\xC3\xA9)", "",
         "_a@0 :b@0 \xC3\xA9@0"},
        {"'>' and ']]>' in text are text", "<a>x > y ]]></a>", "a\"x > y ]]>\"", "", ""},
        {"DOCTYPE with an external identifier", "<!DOCTYPE a SYSTEM 'a.dtd'><a/>", "a", "", ""},
        {"internal entity", "<!DOCTYPE a [<!ENTITY e 'v'>]><a>&e;</a>", "a\"v\"", "", ""},
        {"blanks between ']' and '>'", "<!DOCTYPE a [<!ENTITY e 'v'>] \n><a>&e;</a>", "a\"v\"", "", ""},
        {"'>' inside the subset", "<!DOCTYPE a [<!ENTITY e '>'>]><a>&e;</a>", "a\">\"", "", ""},
        {"']' not followed by '>' inside the subset", "<!DOCTYPE a [<!ENTITY e ']'>]><a>&e;</a>", "a\"]\"", "", ""},
        {"DOCTYPE inside the root is passed over", "<a>x<!DOCTYPE q>y</a>", "a\"xy\"", "", ""},
        {"entity in an attribute value", "<!DOCTYPE a [<!ENTITY e 'v w'>]><a b='&e;'/>", "a[b=v w]", "", ""},
    });
}

// Blank text beside a child's tag is dropped and not counted in offsets;
// everything else, leaves' text among it, is as without the option.
TEST(parse, skip_blanks_drops_layout_beside_child_tags) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without EZXML_SKIP_BLANKS";
    struct skip_case {
        const char *note;
        std::string input;
        std::string plain;     // dump_tree without the option
        std::string tree;      // dump_tree with it
        std::string offsets;   // offsets() with it
        std::string written;   // ezxml_serialize of the root with it
    };
    const skip_case cases[] = {
        {"indented children", "<r>\n  <a></a>\n  <b>t</b>\n</r>", "r\"\n  \n  \n\"(a,b\"t\")", "r(a,b\"t\")", "a@0 b@0",
         "<r><a></a><b>t</b></r>"},
        {"tab, CR and LF", "<r>\r\n\t<a/>\t\r\n \r</r>", "r\"\n\t\t\n \n\"(a)", "r(a)", "a@0", "<r><a></a></r>"},
        {"a leaf keeps its blanks", "<r>\n <a>  </a>\n <b>\n</b>\n</r>", "r\"\n \n \n\"(a\"  \",b\"\n\")",
         "r(a\"  \",b\"\n\")", "a@0 b@0", "<r><a>  </a><b>\n</b></r>"},
        {"a root without children keeps its blanks", "<?xml version='1.0'?>\n<r> \n </r>\n", "r\" \n \"", "r\" \n \"",
         "", "<r> \n </r>"},
        {"nested, offsets count only what is kept", "<r>\n <a>\n  <b>x</b>\n  y\n  <c></c>\n </a>\n</r>",
         "r\"\n \n\"(a\"\n  \n  y\n  \n \"(b\"x\",c))", "r(a\"\n  y\n  \"(b\"x\",c))", "a@0 b@0 c@7",
         "<r><a><b>x</b>\n  y\n  <c></c></a></r>"},
        {"a run with other text is kept whole", "<r> x <a></a> y </r>", "r\" x  y \"(a)", "r\" x  y \"(a)", "a@3",
         "<r> x <a></a> y </r>"},
        {"blanks beside a comment and not beside a tag are kept", "<r> <!--c--> <a/> <?p?> </r>", "r\"    \"(a)",
         "r\"  \"(a)", "a@1", "<r> <a></a> </r>\n<?p?>"},
        {"a CDATA section is kept, the blanks around it are not", "<r><a/> <![CDATA[ ]]> <b/></r>",
         "r\"   \"(a,b)", "r\" \"(a,b)", "a@0 b@1", "<r><a></a> <b></b></r>"},
        {"a reference to a space is not blank", "<r>&#32;<a></a>&#9;</r>", "r\" \t\"(a)", "r\" \t\"(a)", "a@1",
         "<r> <a></a>\t</r>"},
        {"\\v and \\f are not blanks", "<r>\f<a/>\v</r>", "r\"\f\v\"(a)", "r\"\f\v\"(a)", "a@1", "<r>\f<a></a>\v</r>"},
        {"a kept piece after a skipped one", "<r>\n<a></a>x<b></b>\n</r>", "r\"\nx\n\"(a,b)", "r\"x\"(a,b)", "a@0 b@1",
         "<r><a></a>x<b></b></r>"},
        {"a skipped piece between kept ones", "<r>x<a></a> \n<b></b>y</r>", "r\"x \ny\"(a,b)", "r\"xy\"(a,b)", "a@1 b@1",
         "<r>x<a></a><b></b>y</r>"},
        {"blanks inside a child's end tag's parent only", "<r><a>t</a>\n</r>", "r\"\n\"(a\"t\")", "r(a\"t\")", "a@0",
         "<r><a>t</a></r>"},
        {"attributes and an entity", "<!DOCTYPE r [<!ENTITY e 'v'>]>\n<r k='1'>\n <a x='&e;'/>\n &e;\n</r>",
         "r[k=1]\"\n \n v\n\"(a[x=v])", "r[k=1]\"\n v\n\"(a[x=v])", "a@0", "<r k=\"1\"><a x=\"v\"></a>\n v\n</r>"},
    };
    for (const skip_case &c : cases) {
        SCOPED_TRACE(c.note);
        parsed plain(c.input), p(c.input, EZXML_SKIP_BLANKS);
        EXPECT_EQ(dump_tree(plain.root()), c.plain);
        ASSERT_NE(p.root(), nullptr);
        EXPECT_EQ(p.error(), "");
        EXPECT_EQ(dump_tree(p.root()), c.tree);
        EXPECT_TRUE(tree_is_consistent(p.root()));
        EXPECT_EQ(offsets(p.root()), c.offsets);
        char *out = ezxml_serialize(p.root());
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), c.written);
        free(out);
    }
    // A start tag that fails makes no child: the blanks before it were the
    // element's text (found by the checks' fuzz target).
    const std::pair<std::string, std::string> failing[] = {
        {"<r>\n<a x='1>\n</r>", "r\"\n\""},
        {"<r>\r\n <!-- c -->\r\n<a", "r\"\n \n\""},
        {"<r>\n<a/>\n<b x='1></r>", "r(a)"},
    };
    for (const auto &[input, tree] : failing) {
        SCOPED_TRACE(input);
        parsed plain(input), p(input, EZXML_SKIP_BLANKS);
        EXPECT_NE(p.error(), "");
        EXPECT_EQ(p.error(), plain.error());
        EXPECT_EQ(dump_tree(p.root()), tree);
    }
}

TEST(parse, attribute_marks_say_which_values_were_copied) {
    // The marks string has one character per attribute: a blank for a value that lies in the text,
    // '@' for one that had to be copied. "&g;" has three bytes and "grown" five, so c is marked
    // and its neighbours b and d are not. A reference without ';' stays as written and needs no
    // copy.
    struct row {
        const char *note;
        std::string input;
        std::string tree;
        std::string marks;
    } rows[] = {
        {"no attributes", "<a/>", "a", "nil"},
        {"values decoded in place", "<a x='1' y='&amp;' z/>", "a[x=1,y=&,z=]", "   "},
        {"&lt; is put in as its character: in place", "<a b='&lt;'/>", "a[b=<]", " "},
        {"only the grown value is marked", "<!DOCTYPE a [<!ENTITY g 'grown'>]><a b='1' c='&g;' d='&#65;'/>",
         "a[b=1,c=grown,d=A]", " @ "},
        {"entity longer than its reference", "<!DOCTYPE a [<!ENTITY e 'long value'>]><a b='&e;' c='&e'/>",
         "a[b=long value,c=&e]", "@ "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.note);
        parsed p(r.input);
        ASSERT_NE(p.root(), nullptr);
        EXPECT_EQ(p.error(), "");
        EXPECT_EQ(dump_tree(p.root()), r.tree);
        EXPECT_EQ(marks(p.root()), r.marks);
        EXPECT_TRUE(tree_is_consistent(p.root()));
    }
}

TEST(parse, strings_point_into_the_text_unless_decoding_changed_them) {
    parsed p("<!DOCTYPE r [<!ENTITY g 'grown'>]><r a='1'>x<c>y&g;</c>z</r>");
    ASSERT_NE(p.root(), nullptr);
    ezxml_document *d = p.doc();
    auto inside = [d](const char *s) { return s >= d->work_start && s < d->work_end; };
    EXPECT_TRUE(inside(p.root()->name));
    EXPECT_TRUE(inside(p.root()->attributes[0]));
    EXPECT_TRUE(inside(p.root()->attributes[1]));
    EXPECT_EQ(p.root()->flags & EZXML_NAME_OWNED, 0);
    // Two runs concatenated: the text is the tree's, outside the text (in the
    // document's blocks, or, built for size, a heap string of its own).
    EXPECT_STREQ(p.root()->text, "xz");
    EXPECT_EQ((p.root()->flags & EZXML_TEXT_OWNED) != 0, is_heap_block(p.root()->text));
    EXPECT_FALSE(inside(p.root()->text));
    // One run that decoding copied ("grown" is longer than "&g;").
    ezxml_node *c = p.root()->first_child;
    EXPECT_STREQ(c->text, "ygrown");
    EXPECT_EQ((c->flags & EZXML_TEXT_OWNED) != 0, is_heap_block(c->text));
    EXPECT_FALSE(inside(c->text));
    // One run decoded in place stays in the text.
    parsed q("<r>plain &amp; simple &lt;</r>");
    EXPECT_STREQ(q.root()->text, "plain & simple <");
    EXPECT_EQ(q.root()->flags & EZXML_TEXT_OWNED, 0);
    EXPECT_TRUE(q.root()->text >= q.doc()->work_start && q.root()->text < q.doc()->work_end);
    EXPECT_EQ(q.doc()->current, nullptr);
}

// The failing rows share one message, since no prefix matched. They differ in the tree: inside a
// the root exists already, while before the root it is still "?".
TEST(parse, markup_cases_are_taken_in_order) {
    // What follows '<' decides; prefixes are exact and case-sensitive.
    check_cases({
        {"letter: start tag", "<a><b/></a>", "a(b)", "", "b@0"},
        {"'/': end tag", "<a></a>", "a", "", ""},
        {"'!--': comment", "<a><!--x--></a>", "a", "", ""},
        {"'![CDATA[': CDATA", "<a><![CDATA[x]]></a>", "a\"x\"", "", ""},
        {"'!DOCTYPE': declaration", "<!DOCTYPE a><a/>", "a", "", ""},
        {"'?': instruction", "<a><?x?></a>", "a", "", ""},
        {"digit", "<a><1/></a>", "a", err(1, "unexpected <"), ""},
        {"blank", "<a>< b/></a>", "a", err(1, "unexpected <"), ""},
        {"'<>'", "<a><></a>", "a", err(1, "unexpected <"), ""},
        {"lower-case doctype", "<!doctype a><a/>", "?", err(1, "unexpected <"), ""},
        {"lower-case cdata", "<a><![cdata[x]]></a>", "a", err(1, "unexpected <"), ""},
        {"element declaration outside a DOCTYPE", "<a><!ELEMENT a ANY></a>", "a", err(1, "unexpected <"), ""},
        {"'<!-' is no comment", "<a><!-x--></a>", "a", err(1, "unexpected <"), ""},
        {"'<' then the end of the text", "<a>\n<\n", "a\"\n\"", err(2, "unexpected <"), ""},
    });
}

// ---- Failures: every message with its line -------------------------------------

TEST(parse, failure_messages_and_lines) {
    check_cases({
        {"empty text", "", "?", err(1, "root tag missing"), ""},
        {"only white space", "  \n\n  ", "?", err(3, "root tag missing"), ""},
        {"no '<' at all", "x\ny\n", "?", err(2, "root tag missing"), ""},
        {"only a comment", "\n<!-- c -->\n", "?", err(2, "root tag missing"), ""},
        {"only a DOCTYPE", "<!DOCTYPE a>", "?", err(1, "root tag missing"), ""},
        {"start tag after the root", "<a>\n</a>\n<b/>", "a\"\n\"", err(3, "markup outside of root element"), ""},
        {"text after the root does not matter, a tag does", "<a/>x<b>", "a", err(1, "markup outside of root element"),
         ""},
        {"value without its closing single quote", "<r>\n<a x='1>\n</r>", "r\"\n\"", err(2, "missing '"), ""},
        {"value without its closing double quote", "<a x=\"1>", "?", err(1, "missing \""), ""},
        {"start tag without '>'", "<ab", "?", err(1, "missing >"), ""},
        {"start tag with attributes without '>'", "<r>\n\n<a b='1' c", "r\"\n\n\"", err(3, "missing >"), ""},
        {"'/' not followed by '>'", "<r>\n<a/ >", "r\"\n\"", err(2, "missing >"), ""},
        {"'/' and attributes not followed by '>'", "<a b='1'/x>", "?", err(1, "missing >"), ""},
        {"end tag without '>' at the end", "<r>\n</r", "r\"\n\"", err(2, "missing >"), ""},
        {"end tag that does not match", "<a>\n<b>\n</a>", "a\"\n\"(b\"\n\")", err(3, "unexpected closing tag </a>"),
         "b@1"},
        {"end tag after the root", "<a></a></a>", "a", err(1, "unexpected closing tag </a>"), ""},
        {"end tag before any start tag", "</a>", "?", err(1, "unexpected closing tag </a>"), ""},
        {"end tag in another letter case", "<a></A>", "a", err(1, "unexpected closing tag </A>"), ""},
        {"comment without '--'", "<a>\n<!-- x</a>", "a\"\n\"", err(2, "unclosed <!--"), ""},
        {"'--' inside a comment", "<a><!-- a -- b --></a>", "a", err(1, "unclosed <!--"), ""},
        {"CDATA without ']]>'", "<a>\n\n<![CDATA[x</a>", "a\"\n\n\"", err(3, "unclosed <![CDATA["), ""},
        {"DOCTYPE without '>'", "\n<!DOCTYPE a", "?", err(2, "unclosed <!DOCTYPE"), ""},
        {"DOCTYPE whose subset has no end", "<!DOCTYPE a [<!ENTITY e 'v'>\n", "?", err(1, "unclosed <!DOCTYPE"), ""},
        {"instruction without '?>'", "<a>\n<?pi x</a>", "a\"\n\"", err(2, "unclosed <?"), ""},
        {"'<?>' and no '?' after it", "<?>\n", "?", err(1, "unclosed <?"), ""},
        {"'?' not followed by '>'", "<a><?pi ? x</a>", "a", err(1, "unclosed <?"), ""},
        {"text ended inside the root", "<a>", "a", err(1, "unclosed tag <a>"), ""},
        {"trailing text is dropped", "<a>text", "a", err(1, "unclosed tag <a>"), ""},
        {"innermost open element is named", "<a>\n<b>\n", "a\"\n\"(b)", err(2, "unclosed tag <b>"), "b@1"},
        {"'<' followed by anything else", "<r>\n\n\n<=/></r>", "r\"\n\n\n\"", err(4, "unexpected <"), ""},
    });
}

// Lines are the document's own, counted as XML counts them (LF, CR LF and a
// lone CR end a line), whatever decoding and terminators did to the text
// before the error.
TEST(parse, error_lines_count_the_documents_own_line_ends) {
    struct line_case {
        const char *note;
        const char *input;
        std::string expected;
    };
    // More line ends in a row than one lane of the vector counter holds
    // (255 steps of 16 bytes).
    const std::string blank_lines = "<r>" + std::string(5000, '\n') + "<a></r>";
    const line_case cases[] = {
        {"an error after 5,000 blank lines", blank_lines.c_str(), err(5001, "unexpected closing tag </r>")},
        {"CR LF pairs in text", "<r>\r\n\r\n<a></r>", err(3, "unexpected closing tag </r>")},
        {"lone CRs in text", "<r>\r\r<a></r>", err(3, "unexpected closing tag </r>")},
        {"references before line ends", "<r>&amp;&amp;&amp;\n\n<a></r>", err(3, "unexpected closing tag </r>")},
        {"line ends in an attribute value", "<r a='x\r\n\r\ny'>\n<a></r>", err(4, "unexpected closing tag </r>")},
        {"line ends in a CDATA section", "<r><![CDATA[a\r\nb\r\n]]>\n<a></r>", err(4, "unexpected closing tag </r>")},
        {"line ends after a tag name", "<r\n\r\n>\n<a></r>", err(4, "unexpected closing tag </r>")},
        {"line ends around '='", "<r a\n=\n'1'>\n<a></r>", err(4, "unexpected closing tag </r>")},
        {"start of a tag after a decoded value", "<r>\n<a x='&amp;\r\n' y='1>\n</r>", err(2, "missing '")},
        {"replacement text with line ends", "<!DOCTYPE r [<!ENTITY e 'x\n\ny'>]>\n<r>&e;&e;\n<a></r>",
         err(5, "unexpected closing tag </r>")},
        {"decoded entity declaration", "<!DOCTYPE r [<!ENTITY e 'a\r\nb'>]>\n<r>\n<a></r>",
         err(4, "unexpected closing tag </r>")},
        {"line ends in an instruction", "<?p a\r\nb\r\n?>\n<r>\n<a></r>", err(5, "unexpected closing tag </r>")},
        {"unclosed element after CR LF text", "<r>\r\n<a>x\r\n\r\n</a>\r\n", err(4, "unclosed tag <r>")},
        {"line ends made by references in the subset", "<!DOCTYPE r [\n<!ENTITY a 'x&#10;&#10;y'>\n<!ATTLIST e a CDATA bad>]>",
         err(3, "malformed <!ATTLIST")},
        {"a line end after an entity name", "<!DOCTYPE r [<!ENTITY a\n'x&#10;&#10;'>]>\n<r>\n</x>",
         err(4, "unexpected closing tag </x>")},
        {"circular declaration reported where its value starts", "<!DOCTYPE r [\n<!ENTITY a 'x&#10;&#10;&a;'>]>",
         err(2, "circular entity declaration &a;")},
        {"attribute list reported at its element", "<!DOCTYPE r [<!ATTLIST e\na\nCDATA bad>]>",
         err(1, "malformed <!ATTLIST")},
        {"instruction in the subset", "<!DOCTYPE r [<?p\r\nbody?>]>\n<r>\n</x>", err(4, "unexpected closing tag </x>")},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.note);
        parsed p(c.input);
        EXPECT_EQ(p.error(), c.expected);
    }
}

// Decoded runs of every length, short and far beyond what the line counter
// takes in one block, hold line ends of every kind among references (some of
// which make line ends of their own); the error after them must stand on the
// line the document's own bytes give.
TEST(parse, error_lines_after_long_decoded_runs) {
    // With and without CRs and references that make line ends: decoding
    // that only shortens the text is accounted for apart.
    const std::vector<std::vector<const char *>> piece_sets = {
        {"x", "\n", "\r", "\r\n", "&amp;", "&#10;", "&#13;", "yz"},
        {"x", "\n", "&amp;", "&lt;", "&#233;", "yz", "\t"},
        {"x", "\n", "&amp;", "&#10;", "yz"},
    };
    auto own_line = [](const std::string &doc, size_t at) {
        int line = 1;
        for (size_t i = 0; i < at; ++i)
            if (doc[i] == '\n' || (doc[i] == '\r' && doc[i + 1] != '\n')) ++line;
        return line;
    };
    // A fixed start value makes the same documents on every run, and unsigned arithmetic wraps by
    // definition. The sequence runs on through both halves of the test, so adding a length or a
    // piece changes the documents after it.
    unsigned seed = 7;
    for (const auto &pieces : piece_sets) {
        // The lengths gather around 16, one step of the counter, and around 4080, which is 255
        // such steps, the most one block takes before its lanes would overflow.
        for (size_t target : {1, 2, 7, 15, 16, 17, 31, 33, 64, 4079, 4080, 4081, 4200, 9000}) {
            std::string run;
            // Whole pieces are appended, so a run can pass its target by up to five bytes, as when
            // "&#233;" is added to an empty run with target 1. The message below therefore shows
            // the real size.
            while (run.size() < target) {
                seed = seed * 1103515245u + 12345u;
                // Takes the middle bits, as the lowest bits of this kind of generator repeat after
                // a few steps.
                run += pieces[(seed >> 16) % pieces.size()];
            }
            SCOPED_TRACE("run of " + std::to_string(run.size()) + ": " + run.substr(0, 40));
            // The same run as text, as an attribute value and as a CDATA section, which are
            // decoded by different rules. No piece contains a quote, '<' or ']', so the run cannot
            // end its own container.
            for (const std::string &doc : {"<r>" + run + "<a></r>", "<r a='" + run + "'>\n<a></r>",
                                           "<r><![CDATA[" + run + "]]><a></r>"}) {
                parsed p(doc);
                // The error belongs to the last "</r>", which meets an open a. Its line is counted
                // from doc, the string as it was before parsing.
                EXPECT_EQ(p.error(), err(own_line(doc, doc.rfind("</r>")), "unexpected closing tag </r>"));
            }
        }
    }
    // White space in tags, where terminators are written over line ends.
    const char *spaces[] = {" ", "\t", "\n", "\r", "\r\n", "\n\r"};
    for (int k = 0; k < 200; ++k) {
        std::string gap[3];
        // The do loop puts at least one blank into each gap and goes on for about two rounds in
        // three, so gaps of several mixed line ends occur. A "\r" followed by a "\n" drawn
        // separately is one CR LF, and own_line counts it so.
        for (std::string &g : gap) {
            do {
                seed = seed * 1103515245u + 12345u;
                g += spaces[(seed >> 16) % 6];
            } while ((seed >> 24) % 3 != 0);
        }
        std::string doc = "<r" + gap[0] + "a='1'" + gap[1] + "b='2'" + gap[2] + ">\n<a" + gap[1] + "></r>";
        SCOPED_TRACE(doc);
        parsed p(doc);
        EXPECT_EQ(p.error(), err(own_line(doc, doc.rfind("</r>")), "unexpected closing tag </r>"));
    }
}

// End tags and text runs are compared and scanned eight bytes at a time
// where eight are left: names and runs of every length around that width,
// differing in each position, and ending the text exactly (the buffer is
// sized to the text, so a read past it shows under the sanitizer).
TEST(parse, long_names_and_runs_at_every_width) {
    // 34 goes past four full steps of eight, so names and runs with each remainder from 0 to 7
    // occur after several whole steps as well as after none.
    for (size_t n = 1; n <= 34; ++n) {
        std::string name(n, 'n');
        // Neighbouring letters differ, so bytes compared or copied at the wrong place show up; a
        // name of one repeated letter would hide that.
        for (size_t i = 0; i < n; ++i) name[i] = static_cast<char>('a' + i % 26);
        SCOPED_TRACE("name of " + std::to_string(n));
        // 13 bytes more than the name, so name and run do not have the same remainder by eight.
        const std::string run(n + 13, 'x');
        {
            parsed p("<" + name + ">" + run + "</" + name + ">");
            EXPECT_EQ(p.error(), "");
            EXPECT_EQ(p.root()->text, run);
        }
        for (size_t i = 0; i < n; ++i) {
            std::string other = name;
            // '_' does not occur in the name, so exactly one byte differs. It is tried at each
            // position in turn, which covers the whole steps and the bytes left over after them.
            other[i] = '_';
            parsed p("<" + name + ">" + run + "&amp;</" + other + ">");
            EXPECT_EQ(p.error(), err(1, "unexpected closing tag </" + other + ">")) << "differs at " << i;
            // The text was taken before the end tag was compared, so it must be there, decoded,
            // although the tag does not match.
            EXPECT_EQ(p.root()->text, run + "&");
        }
        // A name that merely begins with the other must not match, in either direction: the end
        // tag is one byte longer here and one byte shorter below.
        parsed longer("<" + name + "></" + name + "x>");
        EXPECT_EQ(longer.error(), err(1, "unexpected closing tag </" + name + "x>"));
        parsed shorter("<" + name + "x></" + name + ">");
        EXPECT_EQ(shorter.error(), err(1, "unexpected closing tag </" + name + ">"));
    }
}

// Pieces of an element's text of every short length are gathered around
// its children, and decoding moves the bytes after each reference by as
// many: both must come out whole and in order.
TEST(parse, gathered_and_decoded_pieces_of_every_length) {
    // The piece stands four times, with one decoded "<" in the middle. For n = 2 the text is
    // "abab<abab", a stands at 2 and b at 7, which is 3 * 2 + 1. For n = 0 the text is the "<"
    // alone, with a at 0 and b at 1.
    for (size_t n = 0; n <= 40; ++n) {
        std::string piece;
        for (size_t i = 0; i < n; ++i) piece += static_cast<char>('a' + i % 26);
        SCOPED_TRACE("pieces of " + std::to_string(n));
        parsed p("<r>" + piece + "<a/>" + piece + "&lt;" + piece + "<b/>" + piece + "</r>");
        ASSERT_EQ(p.error(), "");
        EXPECT_EQ(p.root()->text, piece + piece + "<" + piece + piece);
        ASSERT_NE(p.root()->first_child, nullptr);
        EXPECT_EQ(p.root()->first_child->offset, n);
        EXPECT_EQ(p.root()->first_child->next_in_order->offset, 3 * n + 1);
    }
}

// An element's text is decoded on the way to its end while it holds only
// character references and the predefined entities'; at anything else (a
// declared entity, a reference that is none, a CR, a line end put in) the
// rest is decoded apart. Long runs between references, moved down sixteen
// bytes a step, and every kind of piece: the text must come out as each
// piece decodes on its own, and the place of a fault after it must be its
// own (the testing build checks every place against the input).
TEST(parse, text_decoded_on_the_way_and_apart_agree) {
    const std::vector<std::pair<const char *, const char *>> pieces = {
        {"word ", "word "},
        {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwxyz0123"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\n", "\n"},
        {"\r\n", "\n"},
        {"\t", "\t"},
        {"&amp;", "&"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&quot;", "\""},
        {"&apos;", "'"},
        {"&#65;", "A"},
        {"&#233;", "\xC3\xA9"},
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        {"&#10;", "\n"},
        {"&e;", "E&"},
        // Faults under the checks, last.
        {"&bogus;", "&bogus;"},
        {"&#0;", "&#0;"},
        {"& ", "& "},
    };
    const size_t faults = 3;
    unsigned seed = 5;
    auto next = [&](size_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int k = 0; k < 2000; ++k) {
        std::string run, want;
        // Every other run is well-formed, so that the checks follow it to its end.
        const size_t choices = pieces.size() - (k % 2 == 1 ? faults : 0);
        for (size_t n = 1 + next(24); n > 0; --n) {
            const auto &piece = pieces[next(choices)];
            run += piece.first;
            want += piece.second;
        }
        // The run alone, after a child (gathered), after text and a child.
        const char *before[] = {"", "<c/>", "ab<c/>"};
        const std::string doc = std::string("<!DOCTYPE r [<!ENTITY e 'E&amp;'>]>\n<r>") + before[k % 3] + run + "</x>";
        SCOPED_TRACE(doc);
        parsed p(doc);
        ASSERT_NE(p.root(), nullptr);
        EXPECT_EQ(ezxml_error_get(p.root(), nullptr), EZXML_E_CLOSING_TAG);
        EXPECT_EQ(std::string(p.root()->text), (k % 3 == 2 ? "ab" : "") + want);
        // The warning parse checks the run on its way and, once a fault has
        // ended its checks, reads on as the lenient parse does: the same text.
        if (carries(EZXML_FEATURE_CHECKS)) {
            parsed warned(doc, EZXML_WARN);
            EXPECT_EQ(std::string(warned.root()->text), (k % 3 == 2 ? "ab" : "") + want);
        }
    }
}

// A last run, with no markup after it, is not kept, though its references
// were replaced on the way to its end; the unclosed element is reported at
// the run's start with the lines the input has there (a terminator took a
// line end in the tag before it).
TEST(parse, last_run_decoded_on_the_way_is_not_kept) {
    // A build without exact columns says 0 (unknown) after rewritten text.
    auto column = [](unsigned long exact, const ezxml_error_info &i) {
        return !carries(EZXML_FEATURE_EXACT_COLUMNS) && i.column == 0 ? 0 : exact;
    };
    const char *runs[] = {"\nx &#233; &amp; y", "\nx &amp;\r\ny", "\nx &#233;y", "\nx &amp; &e; y"};
    for (unsigned options : {0u, unsigned{EZXML_WARN}, unsigned{EZXML_STRICT}}) {
        if (options != 0 && !carries(EZXML_FEATURE_CHECKS)) continue;
        for (const char *run : runs) {
            // The checks stop at an undeclared entity first.
            if (options != 0 && std::strstr(run, "&e;") != nullptr) continue;
            SCOPED_TRACE(std::string(run) + " with options " + std::to_string(options));
            parsed p(std::string("<r\n>") + run, options);
            ezxml_error_info i{};
            ASSERT_EQ(ezxml_error_get(p.root(), &i), EZXML_E_UNCLOSED_TAG);
            EXPECT_EQ(i.line, 2u);
            EXPECT_EQ(i.column, column(2, i));
            EXPECT_STREQ(p.root()->text, "");
            // After text and a child the run would be gathered: the same.
            parsed after(std::string("<r\n>ab<c/>") + run, options);
            ASSERT_EQ(ezxml_error_get(after.root(), &i), EZXML_E_UNCLOSED_TAG);
            EXPECT_EQ(i.line, 2u);
            EXPECT_EQ(i.column, column(8, i));
            EXPECT_STREQ(after.root()->text, "ab");
        }
    }
    // The same after line ends a value turned into spaces, with a fault in
    // the run that ends the warning parse's checks there (its lines count
    // from before the checks' pass, not from before the lenient one's).
    for (unsigned options : {0u, unsigned{EZXML_WARN}}) {
        if (options != 0 && !carries(EZXML_FEATURE_CHECKS)) continue;
        for (const char *run : {"x &lt;2\001V &lt;\n\n &e; y", "x &lt;2\001V &lt;\n\n y"}) {
            parsed p(std::string("<r a=\"\n\nV\">") + run, options);
            ezxml_error_info i{};
            ASSERT_EQ(ezxml_error_get(p.root(), &i), EZXML_E_UNCLOSED_TAG) << options << run;
            EXPECT_EQ(i.line, 3u) << options << run;
            EXPECT_EQ(i.column, column(4, i)) << options << run;
        }
    }
    // A fault in such a run ends the warning parse's checks there: the rest
    // is read as the lenient parse reads it, and not kept either.
    for (unsigned options : {0u, unsigned{EZXML_WARN}}) {
        if (options != 0 && !carries(EZXML_FEATURE_CHECKS)) continue;
        for (const char *before : {"", "ab<c/>"}) {
            parsed p(std::string("<r\n>") + before + "\nx &amp; \xFE y", options);
            EXPECT_EQ(ezxml_error_get(p.root(), nullptr), EZXML_E_UNCLOSED_TAG) << options << before;
            EXPECT_EQ(std::string(p.root()->text), *before != '\0' ? "ab" : "") << options << before;
        }
    }
}

// A value of an undeclared attribute, in a document that declares no
// entities, is decoded on the way to its quote: references replaced, white
// space but the space made a space (CR LF one), the other quote and a
// reference that is none kept. Each piece must come out as it decodes on its
// own, and the place of a fault after the tag must be its own.
TEST(parse, value_decoded_on_the_way_agrees_with_each_piece) {
    const std::vector<std::pair<const char *, const char *>> pieces = {
        {"word ", "word "},
        {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwxyz0123"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\n", " "},
        {"\r\n", " "},
        {"\t", " "},
        {"\v", " "},
        {"'", "'"},
        {"&amp;", "&"},
        {"&lt;", "<"},
        {"&quot;", "\""},
        {"&#233;", "\xC3\xA9"},
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        {"&#10;", "\n"},
        {"&#13;", "\r"},
        {"&bogus;", "&bogus;"},
        {"&#0;", "&#0;"},
        {"& ", "& "},
    };
    unsigned seed = 9;
    auto next = [&](size_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    // Declared CDATA decodes as undeclared does.
    const char *subsets[] = {"", "<!DOCTYPE r [<!ATTLIST a v CDATA #IMPLIED u CDATA 'd'>]>"};
    for (int k = 0; k < 2000; ++k) {
        std::string value, want;
        for (size_t n = next(20); n > 0; --n) {
            const auto &piece = pieces[next(pieces.size())];
            value += piece.first;
            want += piece.second;
        }
        const std::string doc = std::string(subsets[k % 2]) + "<r>\n<a v=\"" + value + "\" w='x'/></x>";
        SCOPED_TRACE(value);
        parsed p(doc);
        ASSERT_NE(p.root(), nullptr);
        EXPECT_EQ(ezxml_error_get(p.root(), nullptr), EZXML_E_CLOSING_TAG);
        ezxml_node *a = p.root()->first_child;
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(std::string(ezxml_attr(a, "v")), want);
        EXPECT_STREQ(ezxml_attr(a, "w"), "x");
    }
}

// Texts of nested elements are gathered one above the other in one scratch
// buffer, which grows while they are open: pieces of lengths on both sides of
// its sizes, copied by short paths and long, must come out whole, each at its
// place between the children.
TEST(parse, nested_gathered_texts_across_the_scratch_growing) {
    // Eleven lengths; the two % 11 below depend on that number, so it has to change with the
    // table. The steps of 3 and 7 pair short pieces with long ones: for i = 0 the three lengths
    // are 1, 4 and 17, for i = 1 they are 2, 7 and 300.
    const size_t lengths[] = {1, 2, 3, 4, 7, 8, 16, 17, 300, 1023, 1500};
    auto piece = [](char c, size_t n) { return std::string(n, c); };
    for (size_t i = 0; i < sizeof lengths / sizeof *lengths; ++i) {
        const size_t n = lengths[i], m = lengths[(i + 3) % 11], k = lengths[(i + 7) % 11];
        SCOPED_TRACE("pieces of " + std::to_string(n) + ", " + std::to_string(m) + ", " + std::to_string(k));
        // r: P <a> Q <c> R <e/> R <e/> R </c> Q <d/> Q </a> P <b/> P, four times over.
        std::string block = piece('p', n) + "<a>" + piece('q', m) + "<c>" + piece('r', k) + "<e/>" + piece('s', n) +
                            "<e/>" + piece('t', m) + "</c>" + piece('u', k) + "<d/>" + piece('v', n) + "</a>" +
                            piece('w', m) + "<b/>";
        // Each place in the block has its own letter, so a piece put into the wrong element or the
        // wrong order changes the text, not just its length.
        std::string text = "<r>";
        for (int rep = 0; rep < 4; ++rep) text += block;
        text += piece('x', k) + "</r>";
        parsed p(text);
        ASSERT_NE(p.root(), nullptr);
        ASSERT_EQ(p.error(), "");
        EXPECT_TRUE(tree_is_consistent(p.root()));
        std::string root_text, root_offsets;
        // Length of the root's text before the current repetition. With n = 1 and m = 4 the first
        // round expects a@1 and b@5, after which at is 5, and the second expects a@6 and b@10. The
        // text inside a does not count for the root.
        size_t at = 0;
        for (int rep = 0; rep < 4; ++rep) {
            root_text += piece('p', n);
            root_offsets += (rep ? " " : "") + std::string("a@") + std::to_string(at + n);
            root_text += piece('w', m);
            root_offsets += " b@" + std::to_string(at + n + m);
            at += n + m;
        }
        root_text += piece('x', k);
        EXPECT_EQ(p.root()->text, root_text);
        std::string got;
        for (const ezxml_node *c = p.root()->first_child; c != nullptr; c = c->next_in_order)
            got += (got.empty() ? "" : " ") + std::string(c->name) + "@" + std::to_string(c->offset);
        EXPECT_EQ(got, root_offsets);
        // Follows the elements named a, one per repetition; their contents must be the same
        // although the scratch buffer held different amounts when each was read.
        for (const ezxml_node *a = ezxml_child(p.root(), "a"); a != nullptr; a = a->next_same_name) {
            EXPECT_EQ(a->text, piece('q', m) + piece('u', k) + piece('v', n));
            const ezxml_node *c = a->first_child;
            ASSERT_NE(c, nullptr);
            // c comes after the q piece, and d after the u piece that follows c, so they stand at
            // m and m + k. c's own pieces do not enter into a's offsets.
            EXPECT_EQ(c->offset, m);
            ASSERT_NE(c->next_in_order, nullptr);
            EXPECT_EQ(c->next_in_order->offset, m + k);
            EXPECT_EQ(c->text, piece('r', k) + piece('s', n) + piece('t', m));
            ASSERT_NE(c->first_child, nullptr);
            ASSERT_NE(c->first_child->next_in_order, nullptr);
            EXPECT_EQ(c->first_child->offset, k);
            // The two e elements stand after the first and the second piece of c's text. This is
            // the innermost level, gathered while the texts of a and r were still unfinished.
            EXPECT_EQ(c->first_child->next_in_order->offset, k + n);
        }
    }
}

TEST(parse, end_of_input_position) {
    // Where the text ends after a piece of markup, the message stands at the
    // character after it; where the markup itself ran to the end, at its start.
    check_cases({
        {"after a start tag", "<r>\n<a>", "r\"\n\"(a)", err(2, "unclosed tag <a>"), "a@1"},
        {"after a start tag and a line end", "<r>\n<a>\n", "r\"\n\"(a)", err(2, "unclosed tag <a>"), "a@1"},
        {"after an end tag", "<r>\n<b></b>", "r\"\n\"(b)", err(2, "unclosed tag <r>"), "b@1"},
        {"after a comment", "<r>\n<!-- c -->", "r\"\n\"", err(2, "unclosed tag <r>"), ""},
        {"after an instruction", "<r>\n\n<?p?>", "r\"\n\n\"", err(3, "unclosed tag <r>"), ""},
        {"a last text run starts after the markup", "<r>\ntext\nmore", "r", err(1, "unclosed tag <r>"), ""},
        {"subset that ran to the end: its first character", "<!DOCTYPE r\n[<!ENTITY e 'v'>", "?",
         err(2, "root tag missing"), ""},
        {"DOCTYPE that ran to the end", "\n<!DOCTYPE r>", "?", err(2, "root tag missing"), ""},
    });
}

TEST(parse, close_tag_leaves_current_at_the_open_element) {
    parsed p("<a><b></a>");
    ASSERT_NE(p.root(), nullptr);
    EXPECT_EQ(p.error(), err(1, "unexpected closing tag </a>"));
    ASSERT_NE(p.root()->first_child, nullptr);
    // The mismatched end tag closes nothing: b stays the open element, so current still tells
    // where the parse stopped.
    EXPECT_EQ(p.doc()->current, p.root()->first_child);
    parsed q("<a></a>");
    EXPECT_EQ(q.doc()->current, nullptr);
    parsed r("<a>");
    // A root left open is current itself; null would mean that it had been closed.
    EXPECT_EQ(r.doc()->current, r.root());
}

// The parser puts a terminator over the last byte and keeps that byte aside. For "<a" the scan
// therefore sees '<' with nothing after it and reports "unexpected <", while "<ab" still shows a
// letter, is read as a start tag and lacks its '>'. Cutting the final '>' has to turn a finished
// construct into its own error.
TEST(parse, saved_last_byte) {
    // Each pair: the text ending in its '>' (the saved last byte closes the
    // construct at the terminator), and the same text cut one byte earlier.
    check_cases({
        {"empty element", "<a/>", "a", "", ""},
        {"empty element cut", "<a/", "?", err(1, "missing >"), ""},
        {"end tag", "<a></a>", "a", "", ""},
        {"end tag cut", "<a></a", "a", err(1, "missing >"), ""},
        {"start tag", "<ab>", "ab", err(1, "unclosed tag <ab>"), ""},
        {"start tag cut", "<ab", "?", err(1, "missing >"), ""},
        {"a lone '<' at the end is no tag", "<a", "?", err(1, "unexpected <"), ""},
        {"start tag with attribute", "<a b='1' >", "a[b=1]", err(1, "unclosed tag <a>"), ""},
        {"start tag with attribute cut", "<a b='1' ", "?", err(1, "missing >"), ""},
        {"attribute with its name at the end", "<a b>", "a[b=]", err(1, "unclosed tag <a>"), ""},
        {"comment", "<a><!-- c -->", "a", err(1, "unclosed tag <a>"), ""},
        {"comment cut", "<a><!-- c --", "a", err(1, "unclosed <!--"), ""},
        {"instruction", "<a><?p x?>", "a", err(1, "unclosed tag <a>"), ""},
        {"instruction cut", "<a><?p x?", "a", err(1, "unclosed <?"), ""},
        {"DOCTYPE", "<!DOCTYPE a>", "?", err(1, "root tag missing"), ""},
        {"DOCTYPE cut", "<!DOCTYPE a", "?", err(1, "unclosed <!DOCTYPE"), ""},
        {"subset", "<!DOCTYPE a [<!ENTITY e 'v'>]>", "?", err(1, "root tag missing"), ""},
        {"subset cut", "<!DOCTYPE a [<!ENTITY e 'v'>]", "?", err(1, "unclosed <!DOCTYPE"), ""},
        {"CDATA needs its whole ']]>'", "<a><![CDATA[x]]>", "a", err(1, "unclosed <![CDATA["), ""},
        {"end tag with blanks: the last character is not tested", "<a></a x", "a", "", ""},
        {"last byte other than '>' after a complete document", "<a></a>x", "a", "", ""},
    });
}

TEST(parse, saved_last_byte_is_what_closes_the_subset) {
    // The subset runs to the end of the text: the DTD reader gets it all.
    parsed p("<!DOCTYPE a [<!ENTITY e 'v'>]>");
    ASSERT_NE(p.root(), nullptr);
    // A flat table of names and texts by turns. The first ten slots hold the five entities XML
    // predefines, so a declared one begins at 10.
    char **ent = p.doc()->entities;
    ASSERT_NE(ent[10], nullptr);
    // Names are kept with their ';', so that a comparison with the text after '&' includes the end
    // of the reference.
    EXPECT_STREQ(ent[10], "e;");
    EXPECT_STREQ(ent[11], "v");
    // A null in the name's place ends the table, with no count kept beside it.
    EXPECT_EQ(ent[12], nullptr);
}

TEST(parse, bytes_beyond_the_length_are_not_touched) {
    const std::string text = "<a>x</a>";
    for (size_t cut = 1; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        // A separate buffer for each length, because the parse writes into it. The '#' is put
        // behind the text; at cut 8, the whole text, it is the first byte past the given length.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('#');
        ezxml_node *root = ezxml_parse_str(buf.data(), cut);
        ASSERT_NE(root, nullptr);
        EXPECT_TRUE(tree_is_consistent(root));
        ezxml_free(root);
        // Looked at after ezxml_free, so a write made during release would be noticed as well as
        // one made while parsing.
        EXPECT_EQ(buf.back(), '#');
        EXPECT_EQ(buf.size(), text.size() + 1);
    }
}

TEST(parse, every_prefix_of_a_rich_document) {
    // No prefix crashes or reads beyond its length (exactly sized copies);
    // each gives a consistent tree, and all but the complete text an error.
    const std::string text =
        "<?xml version='1.0'?>\n<!DOCTYPE r [\n<!ENTITY e 'ent'>\n<!ATTLIST r a NMTOKEN 'x'>\n"
        "<!-- c --><?p q?>]>\n<r a=' b '>t&e;<![CDATA[c]]><s x=\"&lt;\"/><!-- d --><?i j?>u</r>";
    // Starts at 0, the empty text, and includes the full length, so each position inside the
    // declaration, the subset, the value and the markup is an end of input once.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(text.substr(0, cut));
        parsed p(text.substr(0, cut));
        ASSERT_NE(p.root(), nullptr);
        EXPECT_TRUE(tree_is_consistent(p.root()));
        // The text ends in the '>' of the root's end tag, so every shorter prefix leaves something
        // open and has to say so.
        if (cut < text.size()) {
            EXPECT_NE(p.error(), "");
        }
    }
    parsed full(text);
    EXPECT_EQ(full.error(), "");
    // The declared NMTOKEN type trims ' b ' to "b". The text is joined from "t", the entity's
    // "ent", the CDATA "c" and the "u" behind the markup, while the comments and instructions
    // leave no trace in it.
    EXPECT_EQ(dump_tree(full.root()), "r[a=b]\"tentcu\"(s[x=<])");
}

TEST(parse, message_with_a_long_name_is_cut_to_127_characters) {
    const std::string name(300, 'n');
    parsed p("<a>\n</" + name + ">");
    ASSERT_NE(p.root(), nullptr);
    // The words up to "</" take 46 characters, so 81 of the 300 n's remain, and the closing '>' is
    // lost with the rest.
    const std::string expected = err(2, "unexpected closing tag </" + name + ">").substr(0, 127);
    EXPECT_EQ(p.error(), expected);
}

TEST(parse, utf16_input_lines_and_source) {
    // The scan runs over the UTF-8 copy: lines are counted there, and the
    // caller's UTF-16 bytes stay as they were.
    const std::string text = "<a>\n<b x='\xC3\xA9'>\xE2\x82\xAC</b>\n<c>";
    // The bytes FF FE mark UTF-16 with the low byte first; the loop writes its units in that
    // order.
    std::string utf16 = "\xFF\xFE";
    for (size_t i = 0; i < text.size();) {
        // Only the characters used above: ASCII, U+00E9, U+20AC.
        unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned cp = c;
        // The two lead bytes tell how far to step, two bytes for U+00E9 and three for U+20AC. All
        // characters used lie below U+10000, so one 16-bit unit each is enough and no surrogate
        // pairs are needed.
        if (c == 0xC3) {
            cp = 0xE9;
            i += 2;
        } else if (c == 0xE2) {
            cp = 0x20AC;
            i += 3;
        } else {
            ++i;
        }
        utf16 += static_cast<char>(cp & 0xFF);
        utf16 += static_cast<char>(cp >> 8);
    }
    std::vector<char> buf(utf16.begin(), utf16.end());
    ezxml_node *root = ezxml_parse_str(buf.data(), buf.size());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(dump_tree(root), "a\"\n\n\"(b[x=\xC3\xA9]\"\xE2\x82\xAC\",c)");
    EXPECT_STREQ(ezxml_error(root), "[error near line 3]: unclosed tag <c>");
    EXPECT_TRUE(tree_is_consistent(root));
    // UTF-8 input is decoded in the caller's buffer, but here the writes go to the converted copy,
    // so the buffer has to compare equal even after terminators and decoded values were written.
    EXPECT_EQ(std::string(buf.begin(), buf.end()), utf16);
    ezxml_free(root);
}

TEST(parse, tree_is_the_one_linking_would_build) {
    // The parser appends without walking; the chains must be exactly those
    // that ezxml_add_child gives for the same names and offsets, the order
    // of the chain of heads included.
    parsed p("<r>t<a/>u<b/><a/>v<c><x/>w<y/><x/></c><b/>z<d/><a/><e/>q</r>");
    ASSERT_NE(p.root(), nullptr);
    ASSERT_EQ(p.error(), "");
    ezxml_node *copy = ezxml_new(p.root()->name);
    ASSERT_NE(copy, nullptr);
    // Rebuild level by level, remembering which copy stands for which original.
    std::vector<std::pair<ezxml_node *, ezxml_node *>> todo{{p.root(), copy}};
    std::vector<std::pair<ezxml_node *, ezxml_node *>> all;
    while (!todo.empty()) {
        auto [orig, twin] = todo.back();
        todo.pop_back();
        all.push_back({orig, twin});
        for (ezxml_node *c = orig->first_child; c; c = c->next_in_order) {
            ezxml_node *t = ezxml_add_child(twin, c->name, c->offset);
            ASSERT_NE(t, nullptr);
            todo.push_back({c, t});
        }
    }
    // The chain of heads goes through the first element of each name by next_group; comparing it
    // by name and offset also fixes the order of the groups.
    auto heads = [](ezxml_node *n) {
        std::string s;
        for (ezxml_node *h = n->first_child; h; h = h->next_group) s += std::string(h->name) + "@" + std::to_string(h->offset) + " ";
        return s;
    };
    // For each head, the elements of that name in order, with '|' between groups, so an element
    // filed under the wrong name changes the string.
    auto groups = [](ezxml_node *n) {
        std::string s;
        for (ezxml_node *h = n->first_child; h; h = h->next_group) {
            for (ezxml_node *m = h; m; m = m->next_same_name) s += std::string(m->name) + std::to_string(m->offset);
            s += "|";
        }
        return s;
    };
    for (auto &[orig, twin] : all) {
        SCOPED_TRACE(orig->name);
        EXPECT_EQ(heads(orig), heads(twin));
        EXPECT_EQ(groups(orig), groups(twin));
    }
    // Compared with literal values too, so that a mistake common to both ways of building would
    // not go unnoticed. Each head shows the offset of the first element of its name: a occurs at
    // 1, 2 and 4 and is listed with 1.
    EXPECT_EQ(heads(p.root()), "a@1 b@2 c@3 d@4 e@4 ");
    ezxml_free(copy);
}

TEST(parse, tree_building_steps_on_a_document_built_by_hand) {
    // Without a parse running, the steps link through ezxml_add_child and
    // append text by copying.
    ezxml_node *root = ezxml_new(nullptr);
    ASSERT_NE(root, nullptr);
    // The root node is the start of the document record, so the pointer from ezxml_new can be used
    // as both.
    auto *d = reinterpret_cast<ezxml_document *>(root);
    char r[] = "r", a[] = "a", b[] = "b";
    // Writable arrays, because decoding and terminators change the text in place. Each has a byte
    // beyond the length passed below, standing for the '<' or ']' that follows a text run in a
    // real document.
    char t1[] = "one<", t2[] = "&lt;two<", t3[] = "x]]>";
    ezxml_open_tag(d, r, EZXML_NIL);
    // The first tag does not add a child but names the root that ezxml_new made, and it keeps the
    // pointer given rather than a copy.
    EXPECT_EQ(root->name, r);
    ezxml_char_content(d, t1, 3, '&');
    EXPECT_STREQ(root->text, "one");
    EXPECT_EQ(root->flags & EZXML_TEXT_OWNED, 0);  // decoded in place, not copied
    ezxml_open_tag(d, a, EZXML_NIL);
    // Mode 'c' is for CDATA, '&' for ordinary text with references. The length 1 leaves "]]>" out.
    ezxml_char_content(d, t3, 1, 'c');
    // Null means the tag matched. On a mismatch the call returns the root with its message set.
    EXPECT_EQ(ezxml_close_tag(d, a, nullptr), nullptr);
    // "&lt;two" has seven bytes and decodes to "<two". Added to "one" it makes the text a string
    // of the element's own, since the two arrays cannot be joined in place.
    ezxml_char_content(d, t2, 7, '&');
    EXPECT_STREQ(root->text, "one<two");
    EXPECT_NE(root->flags & EZXML_TEXT_OWNED, 0);
    ezxml_open_tag(d, b, EZXML_NIL);
    EXPECT_EQ(ezxml_close_tag(d, a, nullptr), root);  // b is open
    EXPECT_STREQ(ezxml_error(root), "[error near line 1]: unexpected closing tag </a>");
    // The mismatch two lines up left b open, so it can still be closed by its own name, and then
    // r.
    EXPECT_EQ(ezxml_close_tag(d, b, nullptr), nullptr);
    EXPECT_EQ(ezxml_close_tag(d, r, nullptr), nullptr);
    EXPECT_EQ(d->current, nullptr);
    // After the root: no more text, and no more elements.
    char late[] = "late<";
    // With no element open the text has nowhere to go and is ignored, not added to the root.
    ezxml_char_content(d, late, 4, '&');
    EXPECT_STREQ(root->text, "one<two");
    EXPECT_EQ(dump_tree(root), "r\"one<two\"(a\"x\",b)");
    // "one" puts a at 3, and the decoded "one<two" puts b at 7; a's own "x" counts for neither.
    EXPECT_EQ(offsets(root), "a@3 b@7");
    EXPECT_TRUE(tree_is_consistent(root));
    ezxml_free(root);
}

// ---- Decode modes of attribute values ------------------------------------------

TEST(parse, attribute_decode_mode_from_declared_type) {
    const std::string value = "'  x \t y '";  // two leading spaces, a tab inside, one trailing space
    // The value has two leading blanks, then x, a blank, a tab, a blank, y and a blank. Undeclared
    // or CDATA, the tab becomes a space and the rest stays: "  x   y ". With another declared type
    // the ends are trimmed and the run between x and y becomes one space: "x y". The mode comes
    // from the first declaration of this attribute for this tag, whichever ATTLIST holds it.
    struct row {
        const char *note;
        std::string subset;
        std::string tree;
    } rows[] = {
        {"undeclared: white space becomes spaces", "", "a[t=  x   y ]"},
        {"NMTOKEN: trimmed and collapsed", "<!ATTLIST a t NMTOKEN #IMPLIED>", "a[t=x y]"},
        {"ID without default still sets the mode", "<!ATTLIST a t ID #REQUIRED>", "a[t=x y]"},
        {"enumeration", "<!ATTLIST a t (x|y) 'x'>", "a[t=x y]"},
        {"CDATA with a default", "<!ATTLIST a t CDATA 'd'>", "a[t=  x   y ]"},
        {"CDATA without a default is not recorded", "<!ATTLIST a t CDATA #IMPLIED>", "a[t=  x   y ]"},
        {"declared for another tag", "<!ATTLIST b t NMTOKEN #IMPLIED>", "a[t=  x   y ]"},
        {"another attribute of the tag", "<!ATTLIST a u NMTOKEN #IMPLIED>", "a[t=  x   y ]"},
        {"the first declaration of the name counts", "<!ATTLIST a t ID #IMPLIED t CDATA 'c'>", "a[t=x y]"},
        {"first declaration CDATA, second ID", "<!ATTLIST a t CDATA 'c'><!ATTLIST a t ID #IMPLIED>", "a[t=  x   y ]"},
        {"declared in a second ATTLIST of the tag", "<!ATTLIST a u CDATA 'c'><!ATTLIST a t NMTOKENS #IMPLIED>",
         "a[t=x y]"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.note);
        parsed p("<!DOCTYPE a [" + r.subset + "]><a t=" + value + "/>");
        ASSERT_NE(p.root(), nullptr);
        EXPECT_EQ(p.error(), "");
        EXPECT_EQ(dump_tree(p.root()), r.tree);
        EXPECT_TRUE(tree_is_consistent(p.root()));
    }
}

TEST(parse, attribute_modes_of_repeated_tags_follow_the_declarations_read_so_far) {
    const std::string v = "'  x \t y '";
    const std::string spaced = "t=  x   y ", collapsed = "t=x y";
    // A tag seen before may have been looked up before its declaration was read. In the second row
    // the first a has no declared type and keeps its blanks, and the second, behind the DOCTYPE,
    // is trimmed; an answer remembered from the first would be out of date. In the first row b
    // stands between two elements a and must not receive their mode.
    struct row {
        const char *note;
        std::string text;
        std::string tree;
    } rows[] = {
        {"the same tag again, another between",
         "<!DOCTYPE r [<!ATTLIST a t NMTOKEN #IMPLIED>]><r><a t=" + v + "/><a t=" + v + "/><b t=" + v + "/><a t=" + v +
             "/></r>",
         "r(a[" + collapsed + "],a[" + collapsed + "],b[" + spaced + "],a[" + collapsed + "])"},
        {"a DOCTYPE between two tags of one name",
         "<r><a t=" + v + "/><!DOCTYPE r [<!ATTLIST a t NMTOKEN #IMPLIED>]><a t=" + v + "/></r>",
         "r(a[" + spaced + "],a[" + collapsed + "])"},
        {"a second DOCTYPE declares the tag looked up after the first",
         "<!DOCTYPE r [<!ATTLIST b u NMTOKEN #IMPLIED>]><r><a t=" + v + "/><!DOCTYPE r [<!ATTLIST a t NMTOKEN #IMPLIED>]><a t=" +
             v + "/></r>",
         "r(a[" + spaced + "],a[" + collapsed + "])"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.note);
        parsed p(r.text);
        ASSERT_NE(p.root(), nullptr);
        EXPECT_EQ(p.error(), "");
        EXPECT_EQ(dump_tree(p.root()), r.tree);
    }
}

TEST(parse, declared_mode_applies_to_replacement_text_too) {
    parsed p(
        "<!DOCTYPE a [<!ENTITY s '  z  '><!ATTLIST a t NMTOKEN #IMPLIED u NMTOKEN #IMPLIED>]>"
        "<a t='&s;' u='&#32;&#32;k&#32;&#32;' v='&s;'/>");
    ASSERT_NE(p.root(), nullptr);
    EXPECT_EQ(p.error(), "");
    // t and v use the same entity, and only the declared t is trimmed, so the mode belongs to the
    // attribute and not to the replacement text. The spaces written as references in u are trimmed
    // as well.
    EXPECT_EQ(dump_tree(p.root()), "a[t=z,u=k,v=  z  ]");
    // "&s;" has three bytes and its text five, so t and v were copied, t even though trimming
    // leaves it a single character. The references in u only shrink, so it stays in place.
    EXPECT_EQ(marks(p.root()), "@ @");
}

// ---- Entity expansion budget ----------------------------------------------------

std::string laughs(int levels) {
    // lol has 3 bytes and each level holds ten references to the one before: lol1 stands for 30
    // bytes, lol2 for 300 and lol9 for 3,000,000,000. The result has levels + 3 lines and ends in
    // "]>\n", three characters that a caller counts back over to insert a declaration.
    std::string s = "<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
    for (int i = 1; i <= levels; ++i) {
        s += "<!ENTITY lol" + std::to_string(i) + " \"";
        // The innermost entity has no number, so the first level refers to lol and the others to
        // the number before their own.
        for (int k = 0; k < 10; ++k) s += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
        s += "\">\n";
    }
    return s + "]>\n";
}

TEST(parse, entity_expansion_limit_in_text) {
    // Nine levels of ten: three billion bytes if nothing stopped it.
    const std::string dtd = laughs(9);  // 11 lines, then "]>" on line 12
    parsed p(dtd + "<lolz>\n<a>ok</a>\n&lol9;</lolz>");
    ASSERT_NE(p.root(), nullptr);
    EXPECT_EQ(p.error(), err(14, "entity expansion limit exceeded"));
    // The tree so far: the root and its first child, not the expanded text.
    EXPECT_EQ(dump_tree(p.root()), "lolz\"\n\"(a\"ok\")");
    EXPECT_TRUE(tree_is_consistent(p.root()));
}

TEST(parse, entity_expansion_limit_in_an_attribute_value) {
    parsed p(laughs(9) + "<r>\n<lolz v='&lol9;'/></r>");
    ASSERT_NE(p.root(), nullptr);
    EXPECT_EQ(p.error(), err(14, "entity expansion limit exceeded"));
    EXPECT_EQ(dump_tree(p.root()), "r\"\n\"");
    EXPECT_TRUE(tree_is_consistent(p.root()));
}

TEST(parse, entity_expansion_limit_in_an_attribute_default) {
    // The default is decoded when the declaration is read.
    std::string dtd = laughs(9);
    dtd.insert(dtd.size() - 3, "<!ATTLIST r a CDATA '&lol9;'>\n");
    parsed p(dtd + "<r/>");
    ASSERT_NE(p.root(), nullptr);
    EXPECT_EQ(p.error(), err(12, "entity expansion limit exceeded"));
    // The parse stops inside the DOCTYPE, so the root tag behind it is not read.
    EXPECT_EQ(dump_tree(p.root()), "?");
}

TEST(parse, entity_expansion_limit_in_parameter_entities) {
    // Parameter entities are expanded as they are declared: each level is
    // ten times the one before, and the eighth (l7, 30 MB) stops the parse.
    std::string dtd = "<!DOCTYPE r [\n<!ENTITY % l0 'lol'>\n";
    for (int i = 1; i <= 9; ++i) {
        dtd += "<!ENTITY % l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k) dtd += "%l" + std::to_string(i - 1) + ";";
        dtd += "'>\n";
    }
    dtd += "<!ENTITY g '%l9;'>\n]>\n<r>&g;</r>";
    parsed p(dtd);
    ASSERT_NE(p.root(), nullptr);
    EXPECT_EQ(p.error(), err(9, "entity expansion limit exceeded"));
    EXPECT_EQ(dump_tree(p.root()), "?");
}

TEST(parse, entity_expansion_budget_is_shared_by_the_whole_parse) {
    // Each reference alone expands to 100,000 bytes, well inside the budget;
    // a thousand of them exceed it together.
    std::string doc = "<!DOCTYPE r [<!ENTITY x '0123456789'>";
    // Each step holds ten references to the one before: x has 10 bytes, x1 100, x2 1,000, x3
    // 10,000 and x4 100,000.
    doc += "<!ENTITY x1 '&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;'><!ENTITY x2 '&x1;&x1;&x1;&x1;&x1;&x1;&x1;&x1;&x1;&x1;'>";
    doc += "<!ENTITY x3 '&x2;&x2;&x2;&x2;&x2;&x2;&x2;&x2;&x2;&x2;'><!ENTITY x4 '&x3;&x3;&x3;&x3;&x3;&x3;&x3;&x3;&x3;&x3;'>";
    doc += "]><r>";
    {
        // The control case: a single reference must pass in full, so the failure below comes from
        // the sum and not from one expansion.
        parsed one(doc + "<e>&x4;</e></r>");
        ASSERT_NE(one.root(), nullptr);
        EXPECT_EQ(one.error(), "");
        ASSERT_NE(one.root()->first_child, nullptr);
        EXPECT_EQ(std::strlen(one.root()->first_child->text), 100000u);
    }
    std::string many = doc;
    // The line end after each element makes the reported line depend on how many fit, so the
    // message is searched for its words only.
    for (int i = 0; i < 1000; ++i) many += "<e>&x4;</e>\n";
    many += "</r>";
    parsed p(many);
    ASSERT_NE(p.root(), nullptr);
    EXPECT_NE(p.error().find("]: entity expansion limit exceeded"), std::string::npos) << p.error();
    EXPECT_TRUE(tree_is_consistent(p.root()));
    size_t children = 0;
    for (ezxml_node *c = p.root()->first_child; c; c = c->next_in_order) ++children;
    // Deliberately wide bounds: more than one element fits and fewer than all, without fixing the
    // exact number at which the budget runs out.
    EXPECT_GT(children, 1u);
    EXPECT_LT(children, 1000u);
}

TEST(parse, entity_expansion_budget_grows_with_the_input) {
    // 120 references of 100,000 bytes each: beyond 8 MiB, so a short
    // document stops; padded to 300 KB its budget is 100 times that, and the
    // same references fit.
    std::string dtd = "<!DOCTYPE r [<!ENTITY x '0123456789'>";
    dtd += "<!ENTITY x1 '&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;'><!ENTITY x2 '&x1;&x1;&x1;&x1;&x1;&x1;&x1;&x1;&x1;&x1;'>";
    dtd += "<!ENTITY x3 '&x2;&x2;&x2;&x2;&x2;&x2;&x2;&x2;&x2;&x2;'><!ENTITY x4 '&x3;&x3;&x3;&x3;&x3;&x3;&x3;&x3;&x3;&x3;'>";
    dtd += "]>";
    std::string body = "<r>";
    for (int i = 0; i < 120; ++i) body += "<e>&x4;</e>";
    body += "</r>";
    {
        parsed short_doc(dtd + body);
        ASSERT_NE(short_doc.root(), nullptr);
        EXPECT_EQ(short_doc.error(), err(1, "entity expansion limit exceeded"));
    }
    // The padding is a comment, so it raises the input size and with it the budget to over
    // 30,000,000 bytes, but adds nothing to the tree.
    parsed padded(dtd + "<!--" + std::string(300000, ' ') + "-->" + body);
    ASSERT_NE(padded.root(), nullptr);
    EXPECT_EQ(padded.error(), "");
    size_t children = 0, bytes = 0;
    // Both counts are taken in one walk; the sum shows that every reference was expanded in full
    // and none was cut short.
    for (ezxml_node *c = padded.root()->first_child; c; c = c->next_in_order, ++children) bytes += std::strlen(c->text);
    EXPECT_EQ(children, 120u);
    EXPECT_EQ(bytes, 120u * 100000u);
}

TEST(parse, parameter_entity_cycle_is_stopped_by_the_budget) {
    // %a; and %b; refer to each other; the circular test follows only '&'
    // references, so the cycle shows only when c's value is expanded.
    parsed p("<!DOCTYPE r [\n<!ENTITY % a '%b;'>\n<!ENTITY % b '%a;'>\n<!ENTITY c '%a;'>\n]>\n<r>&c;</r>");
    ASSERT_NE(p.root(), nullptr);
    EXPECT_EQ(p.error(), err(4, "entity expansion limit exceeded"));
    EXPECT_EQ(dump_tree(p.root()), "?");
    EXPECT_TRUE(tree_is_consistent(p.root()));
}

// ---- Scale: no walks, no recursion ------------------------------------------------

std::string repeat(const std::string &s, size_t n) {
    // Reserved in full first, as callers ask for a million copies and the string would otherwise
    // be moved several times while it grows.
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

constexpr size_t million = 1000000;

TEST(parse, deep_million) {
    // 3 million bytes of start tags, one letter and 4 million bytes of end tags. A parser that
    // called itself for each level would run out of stack long before the middle.
    parsed p(repeat("<a>", million) + "x" + repeat("</a>", million));
    ASSERT_NE(p.root(), nullptr);
    EXPECT_EQ(p.error(), "");
    size_t depth = 1;
    ezxml_node *n = p.root();
    // Goes down one level at a time and compares each parent link on the way. depth starts at 1
    // for the root, so it ends at the full million.
    while (ezxml_node *c = ezxml_child(n, "a")) {
        EXPECT_EQ(c->parent, n);
        n = c;
        ++depth;
    }
    EXPECT_EQ(depth, million);
    EXPECT_STREQ(n->text, "x");
    EXPECT_EQ(n->first_child, nullptr);
    EXPECT_TRUE(tree_is_consistent(p.root()));
}

// Here the text ends with a million elements open. The message names the innermost one, and the
// tree has to be complete and releasable without an end tag having been seen.
TEST(parse, deep_million_left_open) {
    parsed p(repeat("<a>", million));
    ASSERT_NE(p.root(), nullptr);
    EXPECT_EQ(p.error(), err(1, "unclosed tag <a>"));
    size_t depth = 1;
    for (ezxml_node *n = p.root(); n->first_child; n = n->first_child) ++depth;
    EXPECT_EQ(depth, million);
}

TEST(parse, wide_million_same_name) {
    parsed p("<r>" + repeat("<a/>", million) + "</r>");
    ASSERT_NE(p.root(), nullptr);
    EXPECT_EQ(p.error(), "");
    ezxml_node *first = ezxml_child(p.root(), "a");
    ASSERT_NE(first, nullptr);
    size_t count = 0;
    for (ezxml_node *c = p.root()->first_child; c; c = c->next_in_order) ++count;
    EXPECT_EQ(count, million);
    // Indexes start at 0, so million - 1 is the last element, which has no next sibling, and
    // million is past the end.
    ASSERT_NE(ezxml_idx(first, million - 1), nullptr);
    EXPECT_EQ(ezxml_idx(first, million - 1)->next_in_order, nullptr);
    EXPECT_EQ(ezxml_idx(first, million), nullptr);
    // One name means one group, so its head has no next group.
    EXPECT_EQ(first->next_group, nullptr);
    EXPECT_TRUE(tree_is_consistent(p.root()));
}

TEST(parse, wide_million_with_text_between) {
    // A text run between each pair of children: the parent's text grows to a
    // million characters and each child's offset is its count of runs before.
    parsed p("<r>" + repeat("x<a/>", million) + "</r>");
    ASSERT_NE(p.root(), nullptr);
    EXPECT_EQ(p.error(), "");
    EXPECT_EQ(std::strlen(p.root()->text), million);
    EXPECT_EQ((p.root()->flags & EZXML_TEXT_OWNED) != 0, is_heap_block(p.root()->text));
    size_t k = 1;
    bool offsets_right = true;
    for (ezxml_node *c = p.root()->first_child; c; c = c->next_in_order, ++k) offsets_right &= c->offset == k;
    EXPECT_TRUE(offsets_right);
    EXPECT_EQ(k - 1, million);
    EXPECT_TRUE(tree_is_consistent(p.root()));
}

void check_wide_distinct_names(bool empty_element_tags) {
    // Fewer than the million of the other tests, but with a different name each, so that every
    // child starts a group of its own.
    constexpr size_t n = 100000;
    std::string doc = "<r>";
    for (size_t i = 0; i < n; ++i) {
        const std::string name = "n" + std::to_string(i);
        // Both spellings give the same tree, but the second goes through the end tag, whose name
        // has to be compared with the open element's.
        doc += empty_element_tags ? "<" + name + "/>" : "<" + name + "></" + name + ">";
    }
    doc += "</r>";
    parsed p(doc);
    ASSERT_NE(p.root(), nullptr);
    EXPECT_EQ(p.error(), "");
    size_t heads = 0;
    for (ezxml_node *h = p.root()->first_child; h; h = h->next_group) ++heads;
    EXPECT_EQ(heads, n);
    // The first, second, middle and last name are looked up, which covers both ends of the chain
    // of heads without searching it for each name.
    for (size_t i : {size_t{0}, size_t{1}, n / 2, n - 1}) {
        ezxml_node *c = ezxml_child(p.root(), ("n" + std::to_string(i)).c_str());
        ASSERT_NE(c, nullptr) << i;
        EXPECT_EQ(std::string(c->name), "n" + std::to_string(i));
        EXPECT_EQ(c->next_same_name, nullptr);
    }
    // Names run from n0 to n99999, so this one is the first that does not exist.
    EXPECT_EQ(ezxml_child(p.root(), "n100000"), nullptr);
    EXPECT_TRUE(tree_is_consistent(p.root()));
}

// Two tests around one helper, so that a failure tells which spelling of an empty element it came
// from.
TEST(parse, wide_distinct_names) { check_wide_distinct_names(true); }

TEST(parse, wide_distinct_names_with_end_tags) { check_wide_distinct_names(false); }

// Successive children change group each time, so appending must find the end of the right group
// without walking. Both groups get half a million members, and the last child in document order is
// a b.
TEST(parse, wide_alternating_names) {
    parsed p("<r>" + repeat("<a/><b/>", million / 2) + "</r>");
    ASSERT_NE(p.root(), nullptr);
    EXPECT_EQ(p.error(), "");
    ezxml_node *a = ezxml_child(p.root(), "a");
    ezxml_node *b = ezxml_child(p.root(), "b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->next_group, b);
    EXPECT_EQ(b->next_group, nullptr);
    EXPECT_NE(ezxml_idx(a, million / 2 - 1), nullptr);
    EXPECT_EQ(ezxml_idx(a, million / 2), nullptr);
    EXPECT_EQ(ezxml_idx(b, million / 2 - 1)->next_in_order, nullptr);
    EXPECT_TRUE(tree_is_consistent(p.root()));
}

TEST(parse, many_names_in_many_elements) {
    // Name groups are kept per open element: the same names under siblings
    // and nested elements do not mix.
    std::string doc = "<r>";
    for (int e = 0; e < 200; ++e) {
        doc += "<e>";
        for (int i = 0; i < 40; ++i) {
            // 7 and 25 have no common factor, so 25 successive values of i give 25 different
            // names; the remaining 15 of the 40 children repeat some of them. Adding e starts each
            // element at another name: for e = 0 they begin n0, n7, n14, n21, n3.
            const std::string name = "n" + std::to_string((i * 7 + e) % 25);
            // Each child holds an n1 of its own, also when it is named n1 itself, so groups kept
            // by name alone would mix the levels.
            doc += "<" + name + "><x/><n1/></" + name + ">";
        }
        doc += "</e>";
    }
    doc += "</r>";
    parsed p(doc);
    ASSERT_NE(p.root(), nullptr);
    EXPECT_EQ(p.error(), "");
    EXPECT_TRUE(tree_is_consistent(p.root()));
    size_t heads = 0;
    for (ezxml_node *h = ezxml_child(p.root(), "e")->first_child; h; h = h->next_group) ++heads;
    // 40 children with 25 different names make 25 heads; the x and n1 elements one level down must
    // not add to them.
    EXPECT_EQ(heads, 25u);
}

// ---- Allocation failures ----------------------------------------------------------

const char rich_document[] =
    "<?xml version='1.0' standalone='yes'?>\n"
    "<?app before?>\n"
    "<!DOCTYPE r [\n"
    "  <!ENTITY e 'expanded entity text'>\n"
    "  <!ENTITY % p 'param'>\n"
    "  <!ENTITY f 'from %p; &e;'>\n"
    "  <!ATTLIST r kind NMTOKEN 'plain' note CDATA 'default &e;'>\n"
    "  <!ATTLIST s id ID #REQUIRED>\n"
    "  <?app inside?>\n"
    "]>\n"
    "<r kind='  a   b  ' x='&lt;&gt;' y='1' z='2' w='3' v='4' u='5' t='6' q='7' o='8' m='9'>\n"
    "  text &f; more <![CDATA[<cdata>]]>\n"
    "  <s id=' i1 '>one &amp; two</s><s id='i2'/>x<t>&e;&e;</t>y<s id='i3'>z</s>\n"
    "  <?app after?><!-- c --><u><v><w>deep</w>tail</v></u>\n"
    "</r>\n";

// Everything a document holds, flattened to strings, so that two parses can be compared after the
// first was freed.
struct snapshot {
    std::string tree, error, entities, defaults, instructions;
    bool operator==(const snapshot &o) const {
        return tree == o.tree && error == o.error && entities == o.entities && defaults == o.defaults &&
               instructions == o.instructions;
    }
};

// Walks every table as release would, which also proves each is terminated.
snapshot take_snapshot(ezxml_node *root) {
    auto *d = reinterpret_cast<ezxml_document *>(root);
    snapshot s{dump_tree(root), ezxml_error(root), "", "", ""};
    // Names and texts by turns up to a null name. The predefined entities are included, so damage
    // to them would show too.
    for (size_t i = 0; d->entities[i]; i += 2) s.entities += std::string(d->entities[i]) + "=" + d->entities[i + 1] + ";";
    for (size_t i = 0; d->attribute_defaults[i]; ++i) {
        // One list per tag: the tag's name, then groups of three made of attribute, default and
        // mode, up to a null attribute name. A declaration without a default has a null in the
        // second place, written here as "~" to tell it from an empty default.
        char **l = d->attribute_defaults[i];
        s.defaults += l[0];
        for (size_t j = 1; l[j]; j += 3) s.defaults += std::string(" ") + l[j] + "=" + (l[j + 1] ? l[j + 1] : "~") + l[j + 2];
        s.defaults += ";";
    }
    for (size_t i = 0; d->instructions[i]; ++i) {
        // One list per target: the target, its contents up to a null, and one more string after
        // that null. The loop leaves j at the null, so j + 1 is that string.
        char **l = d->instructions[i];
        s.instructions += l[0];
        size_t j = 1;
        for (; l[j]; ++j) s.instructions += std::string(" ") + l[j];
        s.instructions += std::string(" ") + l[j + 1] + ";";
    }
    return s;
}

void check_under_allocation_failures(bool only_one) {
    // The size of the array includes its terminator, which is not part of the document, hence the
    // - 1. The parse writes into its buffer, so it gets a copy and the constant stays as it is.
    std::vector<char> reference_buf(rich_document, rich_document + sizeof rich_document - 1);
    ezxml_node *reference_root = ezxml_parse_str(reference_buf.data(), reference_buf.size());
    ASSERT_NE(reference_root, nullptr);
    ASSERT_EQ(ezxml_error(reference_root), std::string());
    // Taken as strings before the reference is freed, and compared below with the result of each
    // run.
    const snapshot reference = take_snapshot(reference_root);
    ezxml_free(reference_root);

    long failures_seen = 0;
    long runs = for_each_failing_allocation(
        [&] {
            std::vector<char> buf(rich_document, rich_document + sizeof rich_document - 1);
            ezxml_node *root = ezxml_parse_str(buf.data(), buf.size());
            if (root == nullptr) return;  // no document record: nothing else to check
            EXPECT_TRUE(tree_is_consistent(root));
            snapshot s = take_snapshot(root);
            // Either nothing was lost, or the loss is reported.
            if (!(s == reference)) {
                EXPECT_NE(s.error.find("]: out of memory"), std::string::npos) << s.tree << " / " << s.error;
                // Counted so that the test cannot pass with every run complete: at least one has
                // to show a reported loss.
                ++failures_seen;
            }
            ezxml_free(root);
        },
        only_one);
    EXPECT_GT(runs, 20);
    EXPECT_GT(failures_seen, 0);
}

// From the chosen allocation on, all of them fail, as when memory has really run out, so the error
// path itself gets no memory either.
TEST(parse, allocation_failure_from_each_allocation_on) { check_under_allocation_failures(false); }

// One allocation fails and the later ones succeed. A parser that did not stop or report at once
// could go on and finish with a piece missing, which the comparison with the reference would show.
TEST(parse, allocation_failure_of_each_single_allocation) { check_under_allocation_failures(true); }

TEST(parse, allocation_failure_in_a_wide_document) {
    // Failures while the per-element bookkeeping grows (many names, much text).
    std::string doc = "<r>";
    // 300 children share 40 names, so groups and repeats both occur. The "t" before each child
    // makes the root gather its text in pieces, and the references call for decoding in values and
    // in texts.
    for (int i = 0; i < 300; ++i) doc += "t<n" + std::to_string(i % 40) + " a='&lt;'>&gt;</n" + std::to_string(i % 40) + ">";
    doc += "</r>";
    std::vector<char> whole(doc.begin(), doc.end());
    ezxml_node *reference_root = ezxml_parse_str(whole.data(), whole.size());
    ASSERT_NE(reference_root, nullptr);
    const snapshot reference = take_snapshot(reference_root);
    ezxml_free(reference_root);
    // What helps appending may run out without a word: the children are then
    // linked the long way, into the same tree.
    long silent = 0;
    for (bool only_one : {false, true}) {
        for_each_failing_allocation(
            [&] {
                std::vector<char> buf(doc.begin(), doc.end());
                ezxml_node *root = ezxml_parse_str(buf.data(), buf.size());
                if (root == nullptr) return;
                EXPECT_TRUE(tree_is_consistent(root));
                snapshot s = take_snapshot(root);
                // A run without the message must equal the reference in full: when a lookup aid
                // could not be allocated, the tree may be built more slowly but not differently.
                if (s.error.find("]: out of memory") == std::string::npos) {
                    EXPECT_TRUE(s == reference) << s.tree;
                    ++silent;
                }
                ezxml_free(root);
            },
            only_one);
    }
    EXPECT_GT(silent, 1) << "at least one failure besides the run without any";
}

TEST(parse, gathered_texts_of_inner_elements_under_allocation_failures) {
    // An inner element's text of several pieces is made one string when the
    // element closes; where that string cannot be had at once, or the first
    // piece was a copy of its own, the close takes the general way.
    auto deep = [] {
        std::string d;
        for (int i = 0; i < 200; ++i) d += "<d>\n";  // frames of several blocks
        for (int i = 0; i < 200; ++i) d += "</d>\n";
        return d;
    };
    auto many = [] {
        std::string d = "<r>";
        for (int i = 0; i < 300; ++i) d += "<p>" + std::string(20, 'a') + "<b/>" + std::string(20, 'b') + "</p>";
        return d + "</r>";
    };
    const struct {
        std::string doc;
        std::string first_text;  // text of the root's first child
        const char *note;
    } cases[] = {
        {deep(), "\n\n", "a line end before and after every child"},
        {many(), std::string(20, 'a') + std::string(20, 'b'), "texts filling several of the document's blocks"},
        {"<!DOCTYPE r [<!ENTITY e 'expanded entity text'>]><r><s>&e;<b/>tail</s></r>", "expanded entity texttail",
         "a decoded first piece, then more"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.note);
        std::vector<char> whole(c.doc.begin(), c.doc.end());
        ezxml_node *reference_root = ezxml_parse_str(whole.data(), whole.size());
        ASSERT_NE(reference_root, nullptr);
        ASSERT_EQ(ezxml_error(reference_root), std::string());
        ASSERT_NE(reference_root->first_child, nullptr);
        EXPECT_EQ(reference_root->first_child->text, c.first_text);
        // Carved from the document's blocks where the build has its fast
        // paths (owned by the document, not the element); a heap string of
        // the element's own otherwise.
        EXPECT_EQ((reference_root->first_child->flags & EZXML_TEXT_OWNED) != 0, !carries(EZXML_FEATURE_FAST_PATHS));
        EXPECT_EQ(is_heap_block(reference_root->first_child->text), !carries(EZXML_FEATURE_FAST_PATHS));
        const snapshot reference = take_snapshot(reference_root);
        ezxml_free(reference_root);
        for (bool only_one : {false, true}) {
            for_each_failing_allocation(
                [&] {
                    std::vector<char> buf(c.doc.begin(), c.doc.end());
                    ezxml_node *root = ezxml_parse_str(buf.data(), buf.size());
                    if (root == nullptr) return;
                    EXPECT_TRUE(tree_is_consistent(root));
                    snapshot s = take_snapshot(root);
                    // Nothing lost, or the loss reported.
                    if (!(s == reference)) {
                        EXPECT_NE(s.error.find("]: out of memory"), std::string::npos) << s.tree << " / " << s.error;
                    }
                    ezxml_free(root);
                },
                only_one);
        }
    }
}

}  // namespace
