// The internal DTD subset and processing instructions: entity and attribute
// default declarations, the reader's messages and lines, subsets that stop in
// the middle of a construct (read in exactly sized buffers, so the sanitizer
// build sees any access past the terminator), instruction lists with their
// position characters, and the standalone flag.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/fault.h"
#include "support/kit.h"
#include "support/parsed.h"
#include "support/tables_dump.h"
#include "support/tree_check.h"

namespace {

// Tells text that was left in place from a copy decoding had to make: a pointer inside the
// document's own text lies between the two bounds. The upper bound is inclusive, so a string
// starting at work_end itself still counts as in place.
bool in_work_area(const ezxml_document *d, const char *s) { return s >= d->work_start && s <= d->work_end; }

// ---- Declarations ---------------------------------------------------------------

struct declaration_case {
    const char *note;
    // What goes between the brackets of the DOCTYPE; the test supplies the rest of the document.
    std::string subset;
    // The entity dump joins name and value with an equals sign and entries with a space. Names
    // keep their semicolon, as in the table, and the five predefined entities do not appear, so a
    // subset that records nothing gives an empty string.
    std::string entities;
    // The defaults dump writes one group per element, the groups joined by semicolons. Each
    // attribute shows its default in quotes, or null when it has none, then a mark: an underscore
    // for CDATA, an asterisk for the other types. CDATA attributes without a default are absent.
    std::string defaults;
};

TEST(dtd, declarations) {
    // Expected values are what the table holds after declaration, not after use. In the character
    // reference row, 65 becomes A, hexadecimal 42 becomes B, and 38 becomes an ampersand that is
    // not scanned again together with the text behind it; the stored value is therefore AB
    // followed by the five characters of a fresh reference, to be decoded on use.
    const declaration_case cases[] = {
        {"entities; '&' references stay undecoded", "<!ENTITY a 'x'><!ENTITY b '&a;y'>", "a;=x b;=&a;y", ""},
        {"double quotes", "<!ENTITY a \"it's\">", "a;=it's", ""},
        {"white space around the parts", "<!ENTITY\n\ta\r\n  'x' >", "a;=x", ""},
        {"parameter entity expanded, not recorded", "<!ENTITY % p 'longer value'><!ENTITY a '1%p;2'>",
         "a;=1longer value2", ""},
        {"parameter entity in a parameter entity", "<!ENTITY % p 'P'><!ENTITY % q '%p;%p;'><!ENTITY a '%q;'>",
         "a;=PP", ""},
        {"undeclared parameter entity stays", "<!ENTITY a '%nope;'>", "a;=%nope;", ""},
        {"character references replaced at declaration", "<!ENTITY a '&#65;&#x42;&#38;#38;'>", "a;=AB&#38;", ""},
        {"predefined references stay", "<!ENTITY a '&lt;&amp;'>", "a;=&lt;&amp;", ""},
        {"line ends", "<!ENTITY a 'x\r\ny\rz'>", "a;=x\ny\nz", ""},
        {"external entity passed over", "<!ENTITY a SYSTEM 'x.ent'><!ENTITY b 'y'>", "b;=y", ""},
        {"public external entity", "<!ENTITY a PUBLIC '-//x//y' 'x.ent'><!ENTITY b 'y'>", "b;=y", ""},
        {"external parameter entity", "<!ENTITY % e SYSTEM 'x.ent'><!ENTITY b 'y'>", "b;=y", ""},
        {"declared twice: both kept", "<!ENTITY a 'first'><!ENTITY a 'second'>", "a;=first a;=second", ""},
        {"comment, ELEMENT, NOTATION and instruction before an entity",
         "<!-- <!ENTITY c 'no'> --><!ELEMENT r ANY><!NOTATION n SYSTEM 'n'><?p <!ENTITY d 'no'>?><!ENTITY a 'x'>",
         "a;=x", ""},
        {"attribute lists", "<!ATTLIST e a CDATA 'd1' b ID #REQUIRED c (x|y) 'x' d CDATA #IMPLIED>", "",
         "e(a='d1'_,b=null*,c='x'*)"},
        {"attribute list after another declaration",
         "<!ENTITY z 'z'><!ATTLIST e a CDATA 'd1' b ID #REQUIRED c (x|y) 'x' d CDATA #IMPLIED>", "z;=z",
         "e(a='d1'_,b=null*,c='x'*)"},
        {"one list per element", "<!ATTLIST e a CDATA '1'><!ATTLIST f b CDATA '2'><!ATTLIST e c CDATA '3'>", "",
         "e(a='1'_,c='3'_);f(b='2'_)"},
        {"non-CDATA default normalised", "<!ATTLIST e b NMTOKEN ' v  w '>", "", "e(b='v w'*)"},
        {"CDATA default: white space to spaces", "<!ATTLIST e b CDATA ' v\t w '>", "", "e(b=' v  w '_)"},
        {"references in defaults", "<!ENTITY v 'value'><!ATTLIST e a CDATA '&v;&amp;&#65;'>", "v;=value",
         "e(a='value&A'_)"},
        {"NOTATION type", "<!ATTLIST e a NOTATION (red|blue) 'red'>", "", "e(a='red'*)"},
        {"#FIXED", "<!ATTLIST e a CDATA #FIXED 'f' b NMTOKEN #FIXED 'g'>", "", "e(a='f'_,b='g'*)"},
        {"enumeration with blanks", "<!ATTLIST e a ( x | y ) #IMPLIED>", "", "e(a=null*)"},
        {"no definitions", "<!ATTLIST e>", "", ""},
        {"only CDATA without default: no list", "<!ATTLIST e a CDATA #REQUIRED b CDATA #IMPLIED>", "", ""},
        {"definitions on several lines", "<!ATTLIST e\n  a CDATA 'x'\n  b IDREF #IMPLIED\n>", "",
         "e(a='x'_,b=null*)"},
        {"two quote kinds", "<!ATTLIST e a CDATA \"it's\" b CDATA 'say \"x\"'>", "", "e(a='it's'_,b='say \"x\"'_)"},
    };
    for (const declaration_case &c : cases) {
        SCOPED_TRACE(c.note);
        // A document of its own for each row, so no declaration carries over from one row to the
        // next.
        parsed p("<!DOCTYPE r [" + c.subset + "]><r/>");
        // Fatal, because the dumps below read through the root and its document; it ends the whole
        // test, not just this row.
        ASSERT_NE(p.root(), nullptr);
        EXPECT_EQ(p.error(), "");
        // A bare name means that declarations leave no trace in the tree: no text, no children and
        // no attributes, even where a default was declared.
        EXPECT_EQ(dump_tree(p.root()), "r");
        EXPECT_EQ(dump_entities(p.doc()), c.entities);
        EXPECT_EQ(dump_defaults(p.doc()), c.defaults);
        EXPECT_TRUE(tree_is_consistent(p.root()));
    }
}

// The first declaration of an attribute binds, also one that is CDATA
// without a default and so records nothing: a later declaration of the same
// attribute for the same element is passed over. Declarations of other
// elements, or of other attributes, are not.
TEST(dtd, first_declaration_of_an_attribute_binds) {
    // The start tag's value with blanks around and between 1 and 2 is the probe for which type was
    // bound. Read as CDATA it keeps its blanks; read as NMTOKENS or ID it shrinks to the two
    // figures with one blank between them. A tree that shows the shrunken form where the first
    // declaration said CDATA means a later declaration won.
    struct row {
        const char *note;
        std::string subset;
        std::string element;   // the root's start tag
        std::string defaults;  // dump_defaults
        std::string tree;
        const char *attr_b;    // ezxml_attr(root, "b"), null for none
    } rows[] = {
        {"CDATA without a default, then NMTOKENS", "<!ATTLIST r a CDATA #IMPLIED><!ATTLIST r a NMTOKENS #IMPLIED>",
         "<r a=' 1  2 '/>", "", "r[a= 1  2 ]", nullptr},
        {"both in one declaration", "<!ATTLIST r a CDATA #REQUIRED a ID #IMPLIED b CDATA 'x'>", "<r a=' 1  2 '/>",
         "r(b='x'_)", "r[a= 1  2 ]", "x"},
        {"a later default is no default", "<!ATTLIST r b CDATA #IMPLIED><!ATTLIST r b CDATA 'late'>", "<r/>", "", "r",
         nullptr},
        {"another element keeps its own", "<!ATTLIST s a CDATA #IMPLIED><!ATTLIST r a NMTOKENS #IMPLIED>",
         "<r a=' 1  2 '/>", "r(a=null*)", "r[a=1 2]", nullptr},
        {"another attribute keeps its own", "<!ATTLIST r c CDATA #IMPLIED><!ATTLIST r a NMTOKENS #IMPLIED>",
         "<r a=' 1  2 '/>", "r(a=null*)", "r[a=1 2]", nullptr},
        {"a recorded first declaration binds as before",
         "<!ATTLIST r a NMTOKENS #IMPLIED><!ATTLIST r a CDATA #IMPLIED b CDATA 'x'><!ATTLIST r b CDATA 'y'>",
         "<r a=' 1  2 '/>", "r(a=null*,b='x'_,b='y'_)", "r[a=1 2]", "x"},
        {"many pairs, each bound", "<!ATTLIST r a1 CDATA #IMPLIED a2 CDATA #IMPLIED a3 CDATA #IMPLIED a4 CDATA #IMPLIED"
         " a5 CDATA #IMPLIED a6 CDATA #IMPLIED a7 CDATA #IMPLIED a8 CDATA #IMPLIED a9 CDATA #IMPLIED>"
         "<!ATTLIST r a9 ID #IMPLIED a1 ID #IMPLIED b CDATA 'z'>",
         "<r a1=' 1  2 ' a9=' 3 '/>", "r(b='z'_)", "r[a1= 1  2 ,a9= 3 ]", "z"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.note);
        parsed p("<!DOCTYPE r [" + r.subset + "]>" + r.element);
        ASSERT_NE(p.root(), nullptr);
        EXPECT_EQ(p.error(), "");
        EXPECT_EQ(dump_defaults(p.doc()), r.defaults);
        EXPECT_EQ(dump_tree(p.root()), r.tree);
        // No row writes b on the start tag, so what comes back here can stem only from a declared
        // default. This catches a later default that is used although the dump of the table looks
        // right.
        const char *b = ezxml_attr(p.root(), "b");
        if (r.attr_b == nullptr)
            EXPECT_EQ(b, nullptr);
        else
            EXPECT_STREQ(b, r.attr_b);
    }
}

TEST(dtd, first_declarations_under_allocation_failures) {
    // Ten attributes are first declared as CDATA without a default, so none reaches the table and
    // the reader has to remember them elsewhere. The second list then redeclares the first and the
    // last of them with defaults and adds k, which is new. If the memory of a first declaration
    // were lost, x or y would turn up beside z.
    const std::string doc =
        "<!DOCTYPE r [<!ATTLIST r a CDATA #IMPLIED b CDATA #IMPLIED c CDATA #IMPLIED d CDATA #IMPLIED e CDATA"
        " #IMPLIED f CDATA #IMPLIED g CDATA #IMPLIED h CDATA #IMPLIED i CDATA #IMPLIED j CDATA #IMPLIED>"
        "<!ATTLIST r a NMTOKENS 'x' j NMTOKENS 'y' k CDATA 'z'>]><r a=' 1  2 '/>";
    // The body runs again and again with a different allocation failing each time, so it has to
    // accept three outcomes: no document at all, a complete result without a message, or a message
    // about memory. A wrong result without a message is what it is looking for.
    for_each_failing_allocation([&] {
        parsed p(doc);
        // Leaves this run only; the next failing allocation is still tried.
        if (p.root() == nullptr) return;
        // An empty message is a promise that nothing was lost, so the whole result is compared,
        // not a part of it.
        if (p.error().empty()) {
            EXPECT_EQ(dump_defaults(p.doc()), "r(k='z'_)");
            EXPECT_EQ(dump_tree(p.root()), "r[a= 1  2 ]");
        } else {
            EXPECT_NE(p.error().find("out of memory"), std::string::npos) << p.error();
        }
    });
}

TEST(dtd, table_entries_point_into_the_text_unless_decoding_grew_them_and_marks_say_so) {
    parsed p(
        "<!DOCTYPE r [<!ENTITY a 'x'><!ENTITY b '&a;y'><!ENTITY % p 'longer value'><!ENTITY c '1%p;2'>"
        "<!ATTLIST r d CDATA 'plain' e CDATA '&c;'>]><r/>");
    ASSERT_NE(p.root(), nullptr);
    ASSERT_EQ(p.error(), "");
    // The entity table is a flat array of name and value pairs closed by a null, with the marks in
    // the slot behind it. The predefined five fill slots 0 to 9, so a sits at 10, b at 12 and c at
    // 14, the null at 16 and the marks at 17. The parameter entity takes no slot.
    char **ent = p.doc()->entities;
    ASSERT_STREQ(ent[10], "a;");
    EXPECT_TRUE(in_work_area(p.doc(), ent[10]));
    EXPECT_TRUE(in_work_area(p.doc(), ent[11]));
    EXPECT_TRUE(in_work_area(p.doc(), ent[13]));
    // The declared value has five characters and its expansion fourteen, which do not fit where
    // the value stood, so it has to live in a block of its own.
    ASSERT_STREQ(ent[15], "1longer value2");
    EXPECT_FALSE(in_work_area(p.doc(), ent[15]));
    // The marks after each table's terminator say which texts it owns.
    EXPECT_STREQ(ent[17], "       @") << "five predefined, a and b in place, c a copy";
    // A default list starts with the element name and goes on in threes: attribute name, default,
    // type. Here d takes slots 1 to 3 and e slots 4 to 6, the null is at 7 and the marks are at 8,
    // one character per attribute: a blank for text in place, an at sign for a copy.
    char **list = p.doc()->attribute_defaults[0];
    EXPECT_TRUE(in_work_area(p.doc(), list[2]));
    ASSERT_STREQ(list[5], "1longer value2");
    EXPECT_FALSE(in_work_area(p.doc(), list[5]));
    EXPECT_STREQ(list[8], " @");
    // The query hands out the very pointer of the table.
    EXPECT_EQ(ezxml_attr(p.root(), "e"), list[5]);
}

// These rows take whole documents, since both the declaration and its use matter. In the first row
// a refers to b before b is declared; that works because the value of a is stored undecoded and
// followed only when the text of the element is read, giving x and then the exclamation mark.
TEST(dtd, declared_entities_in_use) {
    struct row {
        const char *note;
        std::string doc;
        // The tree dump gives the element name, its attributes in brackets and its text in double
        // quotes. Only what the start tag wrote is listed, so a declared default does not show.
        std::string tree;
    } rows[] = {
        {"references through references", "<!DOCTYPE r [<!ENTITY a '&b;!'><!ENTITY b 'x'>]><r>&a; end</r>",
         "r\"x! end\""},
        {"the first of two declarations counts", "<!DOCTYPE r [<!ENTITY a 'first'><!ENTITY a 'second'>]><r>&a;</r>",
         "r\"first\""},
        {"predefined entities cannot be redefined", "<!DOCTYPE r [<!ENTITY lt 'x'>]><r>&lt;</r>", "r\"<\""},
        {"an external entity stays a reference", "<!DOCTYPE r [<!ENTITY a SYSTEM 'a.ent'>]><r>&a;</r>", "r\"&a;\""},
        {"a parameter entity is no general entity", "<!DOCTYPE r [<!ENTITY % p 'v'>]><r>&p;%p;</r>", "r\"&p;%p;\""},
        {"defaults come from ezxml_attr, not the list", "<!DOCTYPE r [<!ATTLIST r a CDATA 'd'>]><r b='1'/>", "r[b=1]"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.note);
        parsed p(r.doc);
        ASSERT_NE(p.root(), nullptr);
        EXPECT_EQ(p.error(), "");
        EXPECT_EQ(dump_tree(p.root()), r.tree);
    }
}

// ---- Messages of the reader -----------------------------------------------------

struct failure_case {
    const char *note;
    std::string subset;
    std::string error;     // "" when reading stops (or goes on) without a message
    std::string entities;  // what was recorded nevertheless
    // Groups completed before the message count too: a list that breaks off at its second
    // attribute still leaves the first one recorded.
    std::string defaults;
};

TEST(dtd, failures) {
    const failure_case cases[] = {
        {"nothing after <!ATTLIST but white space", "\n<!ATTLIST \n", err(3, "unclosed <!ATTLIST"), "", ""},
        {"attribute name running to the end", "\n<!ATTLIST e a>", err(2, "malformed <!ATTLIST"), "", ""},
        {"enumeration without ')': reading stops", "<!ATTLIST e a (x|y 'x'><!ENTITY z 'w'>",
         err(1, "malformed <!ATTLIST"), "", ""},
        {"quoted default without its closing quote", "<!ENTITY z 'w'>\n<!ATTLIST\ne a CDATA 'x>",
         err(3, "malformed <!ATTLIST"), "z;=w", ""},
        {"default neither keyword nor quoted: reading goes on", "<!ATTLIST e a CDATA bad><!ENTITY y 'w'>",
         err(1, "malformed <!ATTLIST"), "y;=w", ""},
        {"definitions before a malformed one stay", "<!ATTLIST e a CDATA 'x' b NMTOKEN bad>",
         err(1, "malformed <!ATTLIST"), "", "e(a='x'_)"},
        {"circular entity", "<!ENTITY a '&a;'>", err(1, "circular entity declaration &a;"), "", ""},
        {"circular through an earlier entity", "<!ENTITY a '&b;'><!ENTITY b '&a;'><!ENTITY c 'x'>",
         err(1, "circular entity declaration &b;"), "a;=&b;", ""},
        {"circular through a chain", "<!ENTITY a '&b;'><!ENTITY b '&c;'><!ENTITY c 'x&a;'>",
         err(1, "circular entity declaration &c;"), "a;=&b; b;=&c;", ""},
        {"line of a circular declaration: its replacement text", "\n<!ENTITY a 'x'>\n\n<!ENTITY b '&a;\n&b;'>",
         err(4, "circular entity declaration &b;"), "a;=x", ""},
        {"a later message replaces an earlier one", "<!ATTLIST e a CDATA bad>\n<!ENTITY a '&a;'>",
         err(2, "circular entity declaration &a;"), "", ""},
        {"comment without -->: reading stops", "<!-- open <!ENTITY a 'x'>", "", "", ""},
        {"instruction without ?>: reading stops", "<?p open <!ENTITY a 'x'>", "", "", ""},
        {"other markup without '>': reading stops", "<!ENTITY a 'x'><!ELEMENT r ANY", "", "a;=x", ""},
        {"parameter-entity reference, not standalone: reading stops", "%pe;<!ENTITY a 'x'>", "", "", ""},
        {"declared parameter entity referenced", "<!ENTITY % p 'v'><!ENTITY a 'x'>%p;<!ENTITY b 'y'>", "", "a;=x", ""},
        {"external entity: passed over", "<!ENTITY a SYSTEM 'x.ent'><!ENTITY b 'y'>", "", "b;=y", ""},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.note);
        parsed p("<!DOCTYPE r [" + c.subset + "]><r/>");
        // A parse that stopped with a message still hands out a root, which is where the message
        // and the tables recorded so far are read from.
        ASSERT_NE(p.root(), nullptr);
        EXPECT_EQ(p.error(), c.error);
        // A message stops the parse; without one it goes on to the root.
        EXPECT_EQ(dump_tree(p.root()), c.error.empty() ? "r" : "?");
        EXPECT_EQ(dump_entities(p.doc()), c.entities);
        EXPECT_EQ(dump_defaults(p.doc()), c.defaults);
        // Holds for the question mark trees as well: a root that never got its start tag must
        // still be well formed, so that it can be walked and released.
        EXPECT_TRUE(tree_is_consistent(p.root()));
    }
}

// A reference to an undeclared parameter entity could stand for declarations the reader does not
// see. Without the standalone flag it stops there and later declarations do not count; with the
// flag it steps over the reference and goes on.
TEST(dtd, standalone_lets_reading_go_past_parameter_references) {
    parsed p("<?xml version='1.0' standalone='yes'?><!DOCTYPE r [%pe;<!ENTITY a 'x'>]><r>&a;</r>");
    ASSERT_NE(p.root(), nullptr);
    EXPECT_EQ(p.error(), "");
    EXPECT_EQ(p.doc()->standalone, 1);
    EXPECT_EQ(dump_tree(p.root()), "r\"x\"");
    // The same subset without the flag: a is never declared, so its reference stays in the text as
    // written, and still there is no message.
    parsed q("<?xml version='1.0'?><!DOCTYPE r [%pe;<!ENTITY a 'x'>]><r>&a;</r>");
    EXPECT_EQ(q.error(), "");
    EXPECT_EQ(dump_tree(q.root()), "r\"&a;\"");
}

// ---- Subsets that end inside a construct --------------------------------------------

// Reads a subset held in a heap block of exactly its length plus the one byte
// (']') that the reader overwrites with its terminator.
struct direct_read {
    // What the reader returned: 1 when it finished without a message, also when it stopped early
    // in silence, and 0 when it left one.
    int result;
    std::string error, entities, defaults, instructions;
};

direct_read read_subset(const std::string &subset, bool standalone = false) {
    const size_t len = subset.size();
    // The exact size is the point of the helper. A subset of 15 characters gets 16 bytes, with the
    // terminator at index 15, so a reader that steps over the terminator touches index 16, outside
    // the block, where a sanitizer build reports it. A std::string or a larger array could hide
    // that.
    std::unique_ptr<char[]> buf(new char[len + 1]);
    std::memcpy(buf.get(), subset.data(), len);
    buf[len] = ']';
    ezxml_node *root = ezxml_new(nullptr);
    // The root node lies at the start of its document, so one pointer serves as both; the other
    // tests that need the document behind a root cast in the same way.
    auto *d = reinterpret_cast<ezxml_document *>(root);
    // Has to be set before the read, since the reader consults it when it meets a parameter entity
    // reference.
    d->standalone = standalone ? 1 : 0;
    direct_read r;
    r.result = ezxml_internal_dtd(d, buf.get(), len);
    EXPECT_EQ(buf[len], '\0');
    // The message and the dumps are copied into strings while the document is alive; the pointers
    // they are made from are gone after the release below.
    r.error = ezxml_error(root);
    r.entities = dump_entities(d);
    r.defaults = dump_defaults(d);
    r.instructions = dump_instructions(d);
    // Released while the buffer still exists: table entries left in place point into it, and it
    // goes away only when the function returns.
    ezxml_free(root);
    return r;
}

TEST(dtd, subset_ending_inside_a_construct) {
    struct row {
        const char *subset;
        // Entity declarations and markup between declarations that break off are passed over in
        // silence and give 1. Attribute lists mostly give 0, except where the definition can count
        // as finished: a lone number sign reads as a type without a default, while FIXED still
        // needs its value.
        int result;
        std::string error;
        std::string entities;
        std::string defaults;
    } rows[] = {
        // Keywords and names running to the terminator.
        {"<!ENTITY", 1, "", "", ""},
        {"<!ENTITY ", 1, "", "", ""},
        {"<!ENTITY %", 1, "", "", ""},
        {"<!ENTITY % ", 1, "", "", ""},
        {"<!ENTITY abc", 1, "", "", ""},
        {"<!ENTITY abc ", 1, "", "", ""},
        {"<!ENTITY abc SYSTEM", 1, "", "", ""},
        {"<!ENTITY abc SYSTEM 'x'", 1, "", "", ""},
        {"<!ENTITY ab", 1, "", "", ""},
        // A value without its closing quote runs to the end of the subset.
        {"<!ENTITY abc 'x", 1, "", "abc;=x", ""},
        {"<!ENTITY abc \"", 1, "", "abc;=", ""},
        {"<!ENTITY abc '&#x", 1, "", "abc;=&#x", ""},
        {"<!ENTITY abc '&#", 1, "", "abc;=&#", ""},
        {"<!ENTITY abc '&", 1, "", "abc;=&", ""},
        {"<!ENTITY abc '%", 1, "", "abc;=%", ""},
        {"<!ENTITY % p 'v'><!ENTITY abc '%p", 1, "", "abc;=%p", ""},
        {"<!ENTITY % p 'v", 1, "", "", ""},
        {"<!ATTLIST", 0, err(1, "unclosed <!ATTLIST"), "", ""},
        {"<!ATTLIST \t", 0, err(1, "unclosed <!ATTLIST"), "", ""},
        {"<!ATTLIST e a", 0, err(1, "malformed <!ATTLIST"), "", ""},
        {"<!ATTLIST e a ", 0, err(1, "malformed <!ATTLIST"), "", ""},
        {"<!ATTLIST e a CDATA", 0, err(1, "malformed <!ATTLIST"), "", ""},
        {"<!ATTLIST e a CDATA ", 0, err(1, "malformed <!ATTLIST"), "", ""},
        {"<!ATTLIST e a CDATA #IMPLIED", 1, "", "", ""},
        {"<!ATTLIST e a NMTOKEN #IMPLIED", 1, "", "", "e(a=null*)"},
        {"<!ATTLIST e a NMTOKEN #", 1, "", "", "e(a=null*)"},
        {"<!ATTLIST e a NMTOKEN #FIXED", 0, err(1, "malformed <!ATTLIST"), "", ""},
        {"<!ATTLIST e a NOTATION", 0, err(1, "malformed <!ATTLIST"), "", ""},
        {"<!ATTLIST e a NOTATION (", 0, err(1, "malformed <!ATTLIST"), "", ""},
        {"<!ATTLIST e a (x|y", 0, err(1, "malformed <!ATTLIST"), "", ""},
        {"<!ATTLIST e a (x|y)", 0, err(1, "malformed <!ATTLIST"), "", ""},
        {"<!ATTLIST e a CDATA 'x", 0, err(1, "malformed <!ATTLIST"), "", ""},
        {"<!ATTLIST e a CDATA \"", 0, err(1, "malformed <!ATTLIST"), "", ""},
        {"<!ATTLIST e a CDATA 'x' ", 1, "", "", "e(a='x'_)"},
        {"<!ATTLIST e a CDATA 'x' b", 0, err(1, "malformed <!ATTLIST"), "", "e(a='x'_)"},
        {"<!ATTLIST e ", 1, "", "", ""},
        // Messages of complete declarations, as the result says.
        {"<!ENTITY a '&a;'>", 0, err(1, "circular entity declaration &a;"), "", ""},
        {"<!ENTITY a 'x'><!ENTITY b '&a;&b;'>", 0, err(1, "circular entity declaration &b;"), "a;=x", ""},
        {"<!ATTLIST e a CDATA bad><!ENTITY y 'w'>", 0, err(1, "malformed <!ATTLIST"), "y;=w", ""},
        {"<!ENTITY a SYSTEM 'x'><!ENTITY b 'y'>", 1, "", "b;=y", ""},
        // Between declarations.
        {"%", 1, "", "", ""},
        {"<!ENTITY a 'x'>%", 1, "", "a;=x", ""},
        {"<!ENTITY a 'x'>%a", 1, "", "a;=x", ""},
        {"<", 1, "", "", ""},
        {"<!", 1, "", "", ""},
        {"<!-", 1, "", "", ""},
        {"<!--", 1, "", "", ""},
        {"<!-- x --", 1, "", "", ""},
        {"<?", 1, "", "", ""},
        {"<?p", 1, "", "", ""},
        {"<?p x ?", 1, "", "", ""},
        {"<!ELEMENT", 1, "", "", ""},
        {"<!ELEMENT r (a|b", 1, "", "", ""},
    };
    // The subset goes in without a DOCTYPE or a closing bracket, so the result comes from the
    // subset reader alone and not from the parser around it.
    for (const row &r : rows) {
        SCOPED_TRACE(r.subset);
        direct_read got = read_subset(r.subset);
        EXPECT_EQ(got.result, r.result);
        EXPECT_EQ(got.error, r.error);
        EXPECT_EQ(got.entities, r.entities);
        EXPECT_EQ(got.defaults, r.defaults);
    }
}

TEST(dtd, subset_ending_in_an_element_name_of_an_attribute_list) {
    // What is recorded is the reader's choice; it stays within the subset and
    // its result agrees with the error text.
    for (const char *subset : {"<!ATTLIST e", "<!ATTLIST elem", "<!ATTLIST\te"}) {
        SCOPED_TRACE(subset);
        direct_read got = read_subset(subset);
        EXPECT_EQ(got.result, got.error.empty() ? 1 : 0);
        // None of these lists names an attribute, so there is nothing a default group could show.
        EXPECT_EQ(got.defaults, "");
    }
}

TEST(dtd, standalone_subset_ending_in_a_percent) {
    // With the flag set the reader steps past a percent sign instead of stopping at it. Here the
    // sign is the last character, so the very next byte is the terminator, which must not be
    // skipped as well.
    direct_read got = read_subset("<!ENTITY a 'x'>%", true);
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.entities, "a;=x");
    // The leading reference checks that the flag took effect: a reader that stopped there would
    // not have recorded a.
    direct_read more = read_subset("%p;<!ENTITY a 'x'>%", true);
    EXPECT_EQ(more.result, 1);
    EXPECT_EQ(more.entities, "a;=x");
}

TEST(dtd, direct_read_records_instructions_and_entities) {
    direct_read got = read_subset("<?a one?><!ENTITY e 'v'><?a two?><?b?>");
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.entities, "e;=v");
    // Each target lists its bodies in brackets, split by bars, followed by one position character
    // per body. The document has no root start tag yet, so all three are marked as standing before
    // it. The last instruction has a target only and yields an empty body.
    EXPECT_EQ(got.instructions, "a[one|two]<<;b[]<");
}

TEST(dtd, subsets_ending_inside_a_construct_through_the_parser) {
    // The subset runs to the end of the text, whose last byte is the '>'.
    const char *texts[] = {
        "<!DOCTYPE a [<!ENTITY name>", "<!DOCTYPE a [<!ENTITY % >", "<!DOCTYPE a [<!ENTITY a 'abc>",
        "<!DOCTYPE a [<!ATTLIST e a CDATA>", "<!DOCTYPE a [<!ATTLIST e a CDATA #REQ>",
        "<!DOCTYPE a [<!ATTLIST e a (x|y>", "<!DOCTYPE a [<!ATTLIST e a CDATA 'x>", "<!DOCTYPE a [%>",
        "<!DOCTYPE a [<!ATTLIST e>", "<!DOCTYPE a [<!ATTLIST>", "<!DOCTYPE a [<!-- x>", "<!DOCTYPE a [<?pi x>",
        "<!DOCTYPE a [<!ELEMENT x>",
    };
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        parsed p(t);
        ASSERT_NE(p.root(), nullptr);
        // Some of these endings pass in silence when the subset is read directly, an unclosed
        // comment for example. Read as a whole text they must leave a message, whatever its
        // wording.
        EXPECT_NE(p.error(), "");
        EXPECT_EQ(dump_tree(p.root()), "?");
    }
}

// ---- Instructions ------------------------------------------------------------------

TEST(dtd, instruction_lists) {
    // In the first row a occurs three times, twice before the root's start tag and once inside the
    // root, which gives two left signs and one right sign; b has one of each. The row for the
    // empty instruction escapes its second question mark so that the characters cannot be taken
    // for a trigraph.
    struct row {
        const char *note;
        std::string doc;
        std::string lists;
        // Expected flag of the document. Only the lower-case target xml sets it, and that
        // declaration is not listed as an instruction.
        int standalone;
    } rows[] = {
        {"bodies per target, positions before and after the root start tag",
         "<?a  one  ?><?b two?><?a three?><r><?a four?></r><?b five?>", "a[one  |three|four]<<>;b[two|five]<>", 0},
        {"target alone: empty body", "<?target?><r/>", "target[]<", 0},
        {"leading blank: empty target", "<? x?><r/>", "[x]<", 0},
        {"empty instruction", "<?\?><r/>", "[]<", 0},
        {"body keeps inner and trailing white space", "<?a\tx\ny \t?><r/>", "a[x\ny \t]<", 0},
        {"'?' inside a body", "<?a is it? yes?><r/>", "a[is it? yes]<", 0},
        {"inside the subset before the root", "<!DOCTYPE r [<?a in?>]><?a out?><r/>", "a[in|out]<<", 0},
        {"inside the root", "<r><x><?a deep?></x></r>", "a[deep]>", 0},
        {"after the root", "<r/><?a after?>\n<?a last?>", "a[after|last]>>", 0},
        {"XML declaration: standalone", "<?xml version='1.0' standalone = 'yes'?><r/>", "", 1},
        {"standalone in double quotes", "<?xml version=\"1.0\" standalone=\"yes\"?><r/>", "", 1},
        {"standalone no", "<?xml standalone='no'?><r/>", "", 0},
        {"no standalone", "<?xml version='1.0'?><r/>", "", 0},
        {"only the first three letters count", "<?xml standalone='yesno'?><r/>", "", 1},
        {"target XML is an ordinary instruction", "<?XML standalone='yes'?><r/>", "XML[standalone='yes']<", 0},
        {"target xml-stylesheet", "<?xml-stylesheet href='s.css'?><r/>", "xml-stylesheet[href='s.css']<", 0},
        {"targets compare exactly", "<?a 1?><?A 2?><?ab 3?><r/>", "a[1]<;A[2]<;ab[3]<", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.note);
        parsed p(r.doc);
        ASSERT_NE(p.root(), nullptr);
        EXPECT_EQ(p.error(), "");
        EXPECT_EQ(dump_instructions(p.doc()), r.lists);
        EXPECT_EQ(p.doc()->standalone, r.standalone);
        if (r.lists.empty()) {
            // Compared by address: a document without instructions holds the library's shared
            // empty list, not a null pointer and not an empty block of its own.
            EXPECT_EQ(p.doc()->instructions, reinterpret_cast<char ***>(EZXML_NIL));
        }
    }
}

// Subsets in buffers the caller keeps, read into any document any number of
// times and in any order: a second subset after a parse, several into a
// document made by hand. The tables' marks say what release frees, so no
// string of the caller's buffers is freed (it used to be, for every copy
// decoding made: the range test took them for the document's).
TEST(dtd, subsets_in_buffers_the_caller_keeps) {
    // The value of s outgrows its place and becomes a copy, while plain stays in the caller's
    // buffer, so the tables hold both kinds and the release has to tell them apart.
    const std::string second_subset =
        "<!ENTITY % p 'longer value'><!ENTITY s '1%p;2'><!ENTITY plain 'p'>"
        "<!ATTLIST r d CDATA '&s;' e CDATA 'as is'><?tool second?>";
    // This subset declares s as well, so the reading order decides which value counts. It also
    // refers to p, which it does not declare itself.
    const std::string third_subset = "<!ENTITY s 'not the first'><!ENTITY t 'x%p;y'><!ATTLIST r f NMTOKEN ' a  b '>";
    for (bool parsed_first : {true, false}) {
        for (bool third_before_second : {false, true}) {
            SCOPED_TRACE(std::string(parsed_first ? "parsed" : "made by hand") +
                         (third_before_second ? ", third subset first" : ", second subset first"));
            // Declared ahead of the document and kept until after its release, because entries
            // left in place point into these buffers.
            std::vector<char> text, second(second_subset.begin(), second_subset.end()),
                third(third_subset.begin(), third_subset.end());
            // One spare byte behind each subset, which the reader overwrites with its terminator;
            // the length passed later leaves it out.
            second.push_back(']');
            third.push_back(']');
            ezxml_node *root = nullptr;
            if (parsed_first) {
                const std::string xml = "<!DOCTYPE r [<!ENTITY % q 'qq'><!ENTITY own 'o%q;o'>"
                                        "<!ATTLIST r g CDATA '&own;'>]><r/>";
                text.assign(xml.begin(), xml.end());
                root = ezxml_parse_str(text.data(), text.size());
            } else {
                root = ezxml_new("r");
            }
            ASSERT_NE(root, nullptr);
            ezxml_document *d = reinterpret_cast<ezxml_document *>(root);
            char *const work_start = d->work_start;
            auto read = [&](std::vector<char> &subset) {
                EXPECT_EQ(ezxml_internal_dtd(d, subset.data(), subset.size() - 1), 1) << ezxml_error(root);
            };
            if (third_before_second) read(third);
            read(second);
            if (!third_before_second) read(third);
            EXPECT_EQ(d->work_start, work_start) << "the document's own text is as it was";
            // The default of d is decoded when its list is read, with the declaration of s that is
            // first at that moment. Read second, the subset finds s already bound by the third
            // one, and its own longer value is ignored.
            EXPECT_STREQ(ezxml_attr(root, "d"), third_before_second ? "not the first" : "1longer value2");
            EXPECT_STREQ(ezxml_attr(root, "e"), "as is");
            EXPECT_STREQ(ezxml_attr(root, "f"), "a b");
            // A default from the document's own parse has to survive the tables being extended
            // twice.
            if (parsed_first) {
                EXPECT_STREQ(ezxml_attr(root, "g"), "oqqo");
            }
            // The position of the entry is checked, not just its presence. After a parse the dump
            // opens with the ten characters of the entry for own and its blank, so s must start at
            // 10; in a document made by hand it must start at 0.
            const std::string entities = dump_entities(d);
            // The first declaration of s counts; %p is the second subset's own.
            EXPECT_EQ(entities.find(third_before_second ? "s;=not the first" : "s;=1longer value2"),
                      (parsed_first ? std::string("own;=oqqo ") : std::string()).size())
                << entities;
            EXPECT_NE(entities.find("t;=x%p;y"), std::string::npos) << entities;
            EXPECT_STREQ(ezxml_instructions(root, "tool")[0], "second");
            ezxml_free(root);
            // The caller's buffers are intact and still the caller's.
            second.back() = '!';
            third.back() = '!';
        }
    }
}

// A message in a subset of the caller's counts its lines from the subset's
// start, and the document's text is its own again afterwards.
TEST(dtd, message_lines_of_a_subset_of_the_caller) {
    parsed p("<r>\n\n\n<a/></r>");
    ASSERT_EQ(p.error(), "");
    std::string subset = "\n<!ENTITY x 'y'>\n<!ATTLIST e a CDATA bad>";
    std::vector<char> buffer(subset.begin(), subset.end());
    buffer.push_back(']');
    EXPECT_EQ(ezxml_internal_dtd(p.doc(), buffer.data(), subset.size()), 0);
    EXPECT_EQ(p.error(), err(3, "malformed <!ATTLIST"));
    // The entity in front of the faulty list stays recorded, as it does in a parse.
    EXPECT_EQ(dump_entities(p.doc()), "x;=y");
    ezxml_err(p.doc(), p.root()->first_child->name, "%s", "later");
    EXPECT_EQ(p.error(), err(4, "later"));
}

TEST(dtd, proc_inst_on_a_document_built_by_hand) {
    ezxml_node *root = ezxml_new(nullptr);
    auto *d = reinterpret_cast<ezxml_document *>(root);
    // Writable arrays, because the call ends the target with a terminator in place. The length 7
    // covers the target, the blank and the body, without the closing characters; the second array
    // has none, which makes no difference.
    char first[] = "app one?>";
    char second[] = "app two";
    ezxml_proc_inst(d, first, 7);
    EXPECT_STREQ(first, "app");
    // The name tells whether the start tag has been read. The first instruction was recorded while
    // it was null and counts as before the root, the second as after.
    root->name = const_cast<char *>("r");  // from here on the root has its start tag
    ezxml_proc_inst(d, second, 7);
    EXPECT_EQ(dump_instructions(d), "app[one|two]<>");
    const char **bodies = ezxml_instructions(root, "app");
    ASSERT_NE(bodies[0], nullptr);
    // The body is the caller's own text, four characters in, behind the target and its blank. It
    // is not copied, so the arrays have to outlive the document.
    EXPECT_EQ(bodies[0], first + 4);
    EXPECT_EQ(ezxml_error(root), std::string());
    ezxml_free(root);
}


// ---- Large tables: the indexes answer as the walks in declaration order -----

// A subset that declares more than any walk is kept for: count entities and
// count ATTLISTs, with duplicates that only the first declaration decides.
std::string large_subset(int count) {
    // The count has to be above 7: the additions at the end repeat e3, a5, t7 and p3, and they are
    // duplicates only if the loops have already declared those names.
    std::string s = "<!DOCTYPE r [";
    for (int i = 0; i < count; ++i) s += "<!ENTITY e" + std::to_string(i) + " 'v" + std::to_string(i) + "'>";
    s += "<!ENTITY e3 'second'><!ENTITY % p 'pp'><!ENTITY pe '%p;%p;'>";
    for (int i = 0; i < count; ++i)
        s += "<!ATTLIST t" + std::to_string(i) + " a CDATA 'd" + std::to_string(i) + "' b NMTOKEN ' x  y '>";
    // All defaults of r go into one long list. Odd numbers are CDATA and even ones NMTOKEN, with
    // the same blanks around each value, so a lookup that returns the wrong neighbour shows in the
    // blanks that are kept or dropped.
    s += "<!ATTLIST r";
    for (int i = 0; i < count; ++i) s += " a" + std::to_string(i) + (i % 2 ? " CDATA" : " NMTOKEN") + " ' z" + std::to_string(i) + "  '";
    s += " a5 CDATA 'later'>";
    s += "<!ATTLIST t7 a CDATA 'again' c CDATA 'c7'>";
    for (int i = 0; i < count; ++i) s += "<?p" + std::to_string(i) + " x" + std::to_string(i) + "?>";
    // The text ends with exactly the bracket and the sign that close the DOCTYPE; the test for
    // circular declarations counts back two characters to insert before them.
    return s + "<?p3 y?>]>";
}

TEST(dtd, large_tables_keep_first_declaration_order) {
    const int count = 40;
    parsed p(large_subset(count) + "<r a1='1' a0=' q  w '><t7/><t3 a='own'/>&e3;&e39;&pe;</r>");
    ASSERT_NE(p.root(), nullptr);
    ASSERT_EQ(p.error(), "");
    ezxml_node *r = p.root();
    // The reference to pe adds pp twice, since its value was built from two references to p when
    // it was declared.
    EXPECT_STREQ(r->text, "v3v39pppp") << "the first of two equal names, and references into a large table";
    // The tag's defaults: the first of two declarations of a5, the type of
    // each declared attribute deciding how its own value is decoded.
    EXPECT_STREQ(ezxml_attr(r, "a5"), " z5  ");
    EXPECT_STREQ(ezxml_attr(r, "a4"), "z4");
    // Written on the tag, so no default applies, yet the declared type does: a0 is a NMTOKEN and
    // its two inner blanks become one.
    EXPECT_STREQ(ezxml_attr(r, "a0"), "q w");
    EXPECT_STREQ(ezxml_attr(r, "a1"), "1");
    // The loop ends at a39; the nearest name beyond it must not match one of its neighbours.
    EXPECT_EQ(ezxml_attr(r, "a40"), nullptr);
    ezxml_node *t7 = ezxml_child(r, "t7");
    EXPECT_STREQ(ezxml_attr(t7, "a"), "d7");
    EXPECT_STREQ(ezxml_attr(t7, "b"), "x y");
    EXPECT_STREQ(ezxml_attr(t7, "c"), "c7") << "a later ATTLIST of an element joins its first list";
    EXPECT_STREQ(ezxml_attr(ezxml_child(r, "t3"), "a"), "own");
    const char **bodies = ezxml_instructions(r, "p3");
    ASSERT_NE(bodies[0], nullptr);
    EXPECT_STREQ(bodies[0], "x3");
    EXPECT_STREQ(bodies[1], "y");
    EXPECT_EQ(bodies[2], nullptr);
    // A target that does not occur gives the shared empty list itself, so callers can walk the
    // result without a test for null.
    EXPECT_EQ(ezxml_instructions(r, "p40"), const_cast<const char **>(EZXML_NIL));
    // The tables themselves are what the walks would have built.
    ezxml_document *d = p.doc();
    size_t lists = 0;
    while (d->attribute_defaults[lists]) ++lists;
    // Forty lists for t0 to t39 and one for r. The second list for t7 adds no entry; with one more
    // group the count would be 42.
    EXPECT_EQ(lists, static_cast<size_t>(count + 1));
    EXPECT_STREQ(d->attribute_defaults[7][0], "t7");
    // Lists go in threes from slot 1, so t7 has its first a at 1, b at 4, the repeated a at 7 and
    // c at 10.
    EXPECT_STREQ(d->attribute_defaults[7][7], "a") << "a repeated declaration is kept, behind the first";
    EXPECT_STREQ(d->attribute_defaults[7][8], "again");
    EXPECT_STREQ(d->attribute_defaults[7][10], "c");
    EXPECT_STREQ(dump_entities(d).substr(0, 15).c_str(), "e0;=v0 e1;=v1 e");
}

TEST(dtd, circular_declaration_in_a_large_table) {
    std::string text = large_subset(30);
    // Inserted just before the closing bracket, behind the whole large table. When c1 is read, c2
    // is unknown and c1 is accepted; c2 then closes the circle, is named in the message and is not
    // recorded.
    text.insert(text.size() - 2, "<!ENTITY c1 '&e5;&c2;'><!ENTITY c2 '&e7;&c1;'>");
    parsed p(text + "<r/>");
    ASSERT_NE(p.root(), nullptr);
    EXPECT_EQ(p.error(), err(1, "circular entity declaration &c2;"));
    EXPECT_NE(dump_entities(p.doc()).find("c1;=&e5;&c2;"), std::string::npos);
    EXPECT_EQ(dump_entities(p.doc()).find("c2;="), std::string::npos);
}

// Memory running out anywhere while large tables and their indexes grow:
// the document stays walkable (the dumps read every table) and what was
// recorded is a prefix of the whole, or the parse reports it ran out.
TEST(dtd, large_tables_under_allocation_failures) {
    const std::string text = large_subset(12) + "<r a1='&e3;'/>";
    // The same text read with all its memory, as the measure for the runs below. The dumps are
    // taken once, outside the loop, so the failing allocations do not touch them.
    parsed whole(text);
    ASSERT_EQ(whole.error(), "");
    const std::string entities = dump_entities(whole.doc()), defaults = dump_defaults(whole.doc()),
                      instructions = dump_instructions(whole.doc());
    // Both ways of failing differ: with a single failure the parse can go on allocating afterwards
    // and may build on a half-grown table, while a lasting failure tests that it can stop and be
    // released without new memory.
    for (bool only_one : {false, true}) {
        SCOPED_TRACE(only_one ? "one failing allocation" : "every allocation from the k-th on failing");
        long runs = for_each_failing_allocation(
            [&] {
                parsed p(text);
                if (p.root() == nullptr) return;
                // Taken before the message is looked at, so the tables are walked to their ends in
                // the failed runs too; a missing null would show here.
                std::string e = dump_entities(p.doc()), d = dump_defaults(p.doc()), i = dump_instructions(p.doc());
                if (p.error().empty()) {
                    EXPECT_EQ(e, entities);
                    EXPECT_EQ(d, defaults);
                    EXPECT_EQ(i, instructions);
                } else {
                    EXPECT_NE(p.error().find("out of memory"), std::string::npos) << p.error();
                    // Entities are appended in order, so what was recorded must match the start of
                    // the full dump. The same comparison would not suit the defaults: a list cut
                    // after its first attribute dumps with a closing bracket where the full one
                    // has a comma.
                    EXPECT_EQ(entities.compare(0, e.size(), e), 0) << e;
                }
            },
            only_one);
        // Keeps the test from passing on nothing: if the runs ended after a few allocations, the
        // growth of the tables would hardly have been reached.
        EXPECT_GT(runs, 20);
    }
}

// A table changed behind the library's back (entries added by hand) is
// indexed again, not misread.
TEST(dtd, tables_changed_by_hand_are_indexed_again) {
    std::string more = "<!ATTLIST made n CDATA '&hand;&e1;'>";
    // Made before the parsed document and so destroyed after it, because the names read from this
    // text stay in the tables. The last byte is the spare one that the reader overwrites.
    std::vector<char> text(more.begin(), more.end());
    text.push_back('\0');
    parsed p(large_subset(20) + "<r/>");
    ASSERT_NE(p.root(), nullptr);
    ASSERT_EQ(p.error(), "");
    ezxml_document *d = p.doc();

    size_t n = 0;
    while (d->entities[n]) n += 2;
    ASSERT_EQ(d->entities[n + 1], nullptr) << "the table owns none of its texts";
    // One mark per entity plus the new one and the terminator. With a count of 20 the table has 27
    // entities, the predefined five, e0 to e19, the second e3 and pe, so n is 54 and the marks
    // take 29 bytes.
    auto *marks = static_cast<char *>(resize_library_block(nullptr, n / 2 + 2));
    std::memset(marks, ' ', n / 2);
    // Room for the n old pointers and four more: the new name, its value, the closing null and the
    // marks. The old null and the empty marks slot are overwritten.
    auto **ent = static_cast<char **>(resize_library_block(d->entities, (n + 4) * sizeof(char *)));
    ASSERT_NE(ent, nullptr);
    ent[n] = const_cast<char *>("hand;");
    ent[n + 1] = heap("HAND-MADE");  // marked owned: release frees it
    ent[n + 2] = nullptr;
    std::strcpy(marks + n / 2, "@");
    ent[n + 3] = marks;
    // The block may have moved while growing, so the document must get the new pointer before the
    // library looks at the table again.
    d->entities = ent;

    size_t k = 0;
    while (d->attribute_defaults[k]) ++k;
    auto ***lists = static_cast<char ***>(resize_library_block(d->attribute_defaults, (k + 2) * sizeof(char **)));
    ASSERT_NE(lists, nullptr);
    // Six slots: the element name, one attribute with a null default and the type mark for
    // anything but CDATA, the closing null, and a null for the marks, meaning that the list owns
    // none of its texts.
    auto **list = static_cast<char **>(std::malloc(6 * sizeof(char *)));
    list[0] = const_cast<char *>("made");
    list[1] = const_cast<char *>("m");
    list[2] = nullptr;
    list[3] = const_cast<char *>("*");
    list[4] = nullptr;
    list[5] = nullptr;
    lists[k] = list;
    lists[k + 1] = nullptr;
    d->attribute_defaults = lists;

    ezxml_node *made = ezxml_add_child(p.root(), "made", 0);
    ezxml_set_attribute(made, "own", "1");
    // Asked before the reader runs again, so the plain query already has to cope with a list it
    // did not build.
    EXPECT_EQ(ezxml_attr(made, "m"), nullptr) << "declared without a default";
    EXPECT_EQ(ezxml_attr(made, "n"), nullptr);

    // The reader, given more declarations, finds both hand-made entries: the
    // entity for the default, the list to add the attribute to.
    ASSERT_EQ(ezxml_internal_dtd(d, text.data(), more.size()), 1);
    // The value joins the hand-made entity and e1 from the large table, so both old and new
    // entries are found. The element existed before its default was declared, which shows that
    // defaults are looked up at the time of the query.
    EXPECT_STREQ(ezxml_attr(made, "n"), "HAND-MADEv1");
    const std::string all = dump_defaults(d);
    // The group behind the last semicolon is the last list of the table. The new attribute must be
    // in it, behind the hand-made one, whose null default is kept.
    EXPECT_EQ(all.substr(all.rfind(';') + 1), "made(m=null*,n='HAND-MADEv1'_)");
    EXPECT_EQ(d->attribute_defaults[k + 1], nullptr) << "no second list for the element";
}

}  // namespace
