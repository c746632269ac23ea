// The well-formedness checks of EZXML_STRICT and EZXML_WARN: every check's
// fault beside its nearest valid neighbour, the place each names, the
// warning parse giving the lenient parse's tree and error, the strict one
// keeping the tree built before its fault, the first fault only, the subset
// read to its grammar's end, encodings, wide and deep inputs, and failing
// allocations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/fault.h"
#include "support/kit.h"
#include "support/tree_check.h"

namespace {

struct outcome {
    bool made = false;
    std::string tree, error, warning;
    ezxml_error_info error_info{}, warning_info{};
};

outcome parse(const std::string &text, unsigned options) {
    std::vector<char> buf(text.begin(), text.end());
    static char empty_input[1];
    ezxml_node *root = ezxml_parse_str_opts(buf.empty() ? empty_input : buf.data(), buf.size(), options);
    outcome o;
    if (root == nullptr) return o;
    o.made = true;
    o.tree = dump_tree(root);
    o.error = ezxml_error(root);
    o.warning = ezxml_warning(root);
    ezxml_error_get(root, &o.error_info);
    ezxml_warning_get(root, &o.warning_info);
    EXPECT_TRUE(tree_is_consistent(root));
    ezxml_free(root);
    return o;
}

struct fault_case {
    const char *note;
    std::string input;
    int code;
    std::string at;         // the place: where this text first stands in the input ("": its last byte)
    std::string neighbour;  // the nearest well-formed input
};

const std::vector<fault_case> &fault_cases() {
    static const std::string ent = "<!DOCTYPE a [<!ENTITY e 'v'>]>";
    static const std::vector<fault_case> cases = {
        // Names.
        {"a name character that is none", "<a\xC3\x97" "b/>", EZXML_E_BAD_NAME, "\xC3\x97", "<a\xC3\xA9" "b/>"},
        {"a name may not start with '-'", "<a -b='1'/>", EZXML_E_BAD_NAME, "-b", "<a b-='1'/>"},
        {"a control in a name", "<a b\x01" "c='1'/>", EZXML_E_BAD_CHAR, "\x01", "<a bc='1'/>"},
        {"malformed UTF-8 in a name", "<a\xC3/>", EZXML_E_BAD_UTF8, "\xC3", "<a\xC3\x80/>"},
        {"an instruction without a target", "<a><? x?></a>", EZXML_E_BAD_NAME, " x?", "<a><?t x?></a>"},
        // Attributes.
        {"an attribute without '='", "<a b/>", EZXML_E_ATTRIBUTE_WITHOUT_EQUALS, "b/", "<a b=''/>"},
        {"a value without quotes", "<a b=c/>", EZXML_E_UNQUOTED_VALUE, "c/", "<a b='c'/>"},
        {"two '='", "<a b=='1'/>", EZXML_E_UNQUOTED_VALUE, "='1'", "<a b = '1'/>"},
        {"'<' in a value", "<a b='x<y'/>", EZXML_E_LT_IN_VALUE, "<y", "<a b='x&lt;y'/>"},
        {"no white space between attributes", "<a b='1'c='2'/>", EZXML_E_ATTRIBUTES_NOT_APART, "c=",
         "<a b='1'\tc='2'/>"},
        {"an attribute twice", "<a b='1' c='' b='2'/>", EZXML_E_DUPLICATE_ATTRIBUTE, "b='2'", "<a b='1' c='' bb='2'/>"},
        {"the second as the first", "<a b='1' b='2'/>", EZXML_E_DUPLICATE_ATTRIBUTE, "b='2'", "<a b='1' bb='2'/>"},
        {"one of several twice", "<a k1='' k2='' k3='' k4='' k5='' k6='' k2=''/>", EZXML_E_DUPLICATE_ATTRIBUTE,
         "k2=''/>", "<a k1='' k2='' k3='' k4='' k5='' k6='' k7=''/>"},
        {"a control between attributes", "<a b='1'\x0b" "c='2'/>", EZXML_E_BAD_CHAR, "\x0b", "<a b='1'\nc='2'/>"},
        {"a control after a blank between attributes", "<a b='1' \x0b" "c='2'/>", EZXML_E_BAD_CHAR, "\x0b",
         "<a b='1' \tc='2'/>"},
        // End tags.
        {"something before an end tag's '>'", "<a></a x>", EZXML_E_BAD_END_TAG, "x>", "<a></a \n>"},
        {"an end tag that the end cuts short", "<a></a  ", EZXML_E_BAD_END_TAG, "", "<a></a  >"},
        // Outside the root.
        {"text before the root", "\n x<a/>", EZXML_E_TEXT_OUTSIDE_ROOT, "x", " \n<a/>"},
        {"text after the root", "<a/>\nx\n", EZXML_E_TEXT_OUTSIDE_ROOT, "x", "<a/>\n\n"},
        {"the last byte after the root", "<a/>x", EZXML_E_TEXT_OUTSIDE_ROOT, "x", "<a/>\n"},
        {"a CDATA section after the root", "<a/><![CDATA[x]]>", EZXML_E_TEXT_OUTSIDE_ROOT, "<![", "<a><![CDATA[x]]></a>"},
        {"a DOCTYPE inside the root", "<a><!DOCTYPE a></a>", EZXML_E_MISPLACED_DOCTYPE, "<!D", "<!DOCTYPE a><a></a>"},
        {"a second DOCTYPE", "<!DOCTYPE a>\n<!DOCTYPE a><a/>", EZXML_E_MISPLACED_DOCTYPE, "<!DOCTYPE a><a",
         "<!DOCTYPE a>\n<a/>"},
        // The XML declaration and instruction targets.
        {"the XML declaration not first", " <?xml version='1.0'?><a/>", EZXML_E_MISPLACED_XML_DECL, "<?",
         "<?xml version='1.0'?> <a/>"},
        {"an XML declaration in the root", "<a><?xml version='1.0'?></a>", EZXML_E_MISPLACED_XML_DECL, "<?",
         "<a><?xml-stylesheet href='s'?></a>"},
        {"no version", "<?xml encoding='UTF-8'?><a/>", EZXML_E_BAD_XML_DECL, " enc",
         "<?xml version='1.0' encoding='UTF-8'?><a/>"},
        {"a version that is no 1.x", "<?xml version='2.0'?><a/>", EZXML_E_BAD_XML_DECL, "2.0", "<?xml version='1.10'?><a/>"},
        {"standalone neither yes nor no", "<?xml version='1.0' standalone='maybe'?><a/>", EZXML_E_BAD_XML_DECL, "maybe",
         "<?xml version='1.0' standalone='no'?><a/>"},
        {"pseudo-attributes out of order", "<?xml version='1.0' standalone='yes' encoding='UTF-8'?><a/>",
         EZXML_E_BAD_XML_DECL, "encoding='UTF-8'?", "<?xml version='1.0' encoding='UTF-8' standalone='yes'?><a/>"},
        {"an encoding name with a blank", "<?xml version='1.0' encoding='UTF 8'?><a/>", EZXML_E_BAD_XML_DECL, "UTF 8",
         "<?xml version='1.0' encoding='utf-8'?><a/>"},
        {"xml in other letters as a target", "<a><?XmL x?></a>", EZXML_E_RESERVED_TARGET, "XmL", "<a><?XmLx x?></a>"},
        // Characters.
        {"a control in text", "<a>x\x01</a>", EZXML_E_BAD_CHAR, "\x01", "<a>x\t</a>"},
        {"a zero byte in text", std::string("<a>x\0y</a>", 10), EZXML_E_BAD_CHAR, std::string("\0", 1), "<a>x y</a>"},
        {"a sequence cut short", "<a>\xC3</a>", EZXML_E_BAD_UTF8, "\xC3", "<a>\xC3\xA9</a>"},
        {"an overlong sequence", "<a>\xC0\xAF</a>", EZXML_E_BAD_UTF8, "\xC0", "<a>/</a>"},
        {"a surrogate", "<a>\xED\xA0\x80</a>", EZXML_E_BAD_UTF8, "\xED", "<a>\xED\x9F\xBF</a>"},
        {"U+FFFE", "<a>\xEF\xBF\xBE</a>", EZXML_E_BAD_CHAR, "\xEF", "<a>\xEF\xBF\xBD</a>"},
        {"beyond U+10FFFF", "<a>\xF4\x90\x80\x80</a>", EZXML_E_BAD_UTF8, "\xF4", "<a>\xF4\x8F\xBF\xBF</a>"},
        // The same after a run of legal letters, which is stepped over whole.
        {"a surrogate after letters", "<a>\xC3\xA9\xE4\xB8\xAD\xED\xA0\x80</a>", EZXML_E_BAD_UTF8, "\xED",
         "<a>\xC3\xA9\xE4\xB8\xAD\xED\x9F\xBF</a>"},
        {"U+FFFE after letters", "<a>\xC3\xA9\xEF\xBF\xBE</a>", EZXML_E_BAD_CHAR, "\xEF", "<a>\xC3\xA9\xEF\xBF\xBD</a>"},
        {"an overlong form after letters in a value", "<a b='\xC3\xA9\xE0\x80\xAF'/>", EZXML_E_BAD_UTF8, "\xE0",
         "<a b='\xC3\xA9\xE0\xA0\x80'/>"},
        {"a sequence cut short after letters", "<a>\xC3\xA9\xE4\xB8</a>", EZXML_E_BAD_UTF8, "\xE4",
         "<a>\xC3\xA9\xE4\xB8\xAD</a>"},
        {"a control in a value", "<a b='x\x02'/>", EZXML_E_BAD_CHAR, "\x02", "<a b='x\n'/>"},
        {"a control in a comment", "<a><!-- \x1f --></a>", EZXML_E_BAD_CHAR, "\x1f", "<a><!-- \x7f --></a>"},
        {"a control in an instruction", "<a><?p \x1f?></a>", EZXML_E_BAD_CHAR, "\x1f", "<a><?p \r?></a>"},
        {"a control in a CDATA section", "<a><![CDATA[\x08]]></a>", EZXML_E_BAD_CHAR, "\x08", "<a><![CDATA[<&]]></a>"},
        // "]]>" and "--".
        {"']]>' in text", "<a>x]]>y</a>", EZXML_E_CDATA_END_IN_TEXT, "]]>", "<a>x]] >y</a>"},
        {"'--' in a comment", "<a><!-- x -- y --></a>", EZXML_E_DASHES_IN_COMMENT, "-- y", "<a><!-- x - y --></a>"},
        // References.
        {"a reference to no character", "<a>&#0;</a>", EZXML_E_BAD_CHAR_REF, "&#", "<a>&#9;</a>"},
        {"a reference to a surrogate", "<a>&#xD800;</a>", EZXML_E_BAD_CHAR_REF, "&#", "<a>&#xD7FF;</a>"},
        {"a reference beyond U+10FFFF", "<a>&#x110000;</a>", EZXML_E_BAD_CHAR_REF, "&#", "<a>&#x10FFFF;</a>"},
        {"a reference without digits", "<a b='&#x;'/>", EZXML_E_BAD_CHAR_REF, "&#", "<a b='&#x41;'/>"},
        {"a bare '&'", "<a>fish & chips</a>", EZXML_E_BAD_REFERENCE, "& ", "<a>fish &amp; chips</a>"},
        {"a reference without ';'", "<a>&lt</a>", EZXML_E_BAD_REFERENCE, "&lt", "<a>&lt;</a>"},
        {"an undeclared entity", "<a>&e;</a>", EZXML_E_UNDECLARED_ENTITY, "&e", ent + "<a>&e;</a>"},
        {"an undeclared entity in a standalone document with an external subset",
         "<?xml version='1.0' standalone='yes'?><!DOCTYPE a SYSTEM 'a.dtd'><a>&e;</a>", EZXML_E_UNDECLARED_ENTITY, "&e",
         "<?xml version='1.0' standalone='no'?><!DOCTYPE a SYSTEM 'a.dtd'><a>&e;</a>"},
        {"an external entity in a value", "<!DOCTYPE a [<!ENTITY e SYSTEM 'e.xml'>]><a b='&e;'/>",
         EZXML_E_EXTERNAL_IN_VALUE, "&e;'", "<!DOCTYPE a [<!ENTITY e SYSTEM 'e.xml'>]><a>&e;</a>"},
        {"an unparsed entity", "<!DOCTYPE a [<!NOTATION n SYSTEM 'n'><!ENTITY e SYSTEM 'e' NDATA n>]><a>&e;</a>",
         EZXML_E_UNPARSED_ENTITY, "&e;<", "<!DOCTYPE a [<!NOTATION n SYSTEM 'n'><!ENTITY e SYSTEM 'e' NDATA n>]><a/>"},
        {"'<' through an entity in a value", "<!DOCTYPE a [<!ENTITY e '&#60;'>]><a b='&e;'/>",
         EZXML_E_LT_THROUGH_ENTITY, "&e;'", "<!DOCTYPE a [<!ENTITY e '&#38;#60;'>]><a b='&e;'/>"},
        {"an undeclared entity in a replacement text", "<!DOCTYPE a [<!ENTITY e 'x&f;'>]><a>&e;</a>",
         EZXML_E_BAD_REPLACEMENT, "&e;<", "<!DOCTYPE a [<!ENTITY f 'y'><!ENTITY e 'x&f;'>]><a>&e;</a>"},
        // The internal subset.
        {"both separators in one group", "<!DOCTYPE a [<!ELEMENT a (b|c,d)>]><a/>", EZXML_E_MALFORMED_DECLARATION,
         ",d", "<!DOCTYPE a [<!ELEMENT a (b|(c,d))+>]><a/>"},
        {"mixed content without '*'", "<!DOCTYPE a [<!ELEMENT a (#PCDATA|b)>]><a/>", EZXML_E_MALFORMED_DECLARATION,
         ">]", "<!DOCTYPE a [<!ELEMENT a (#PCDATA|b)*>]><a/>"},
        {"an attribute without a default", "<!DOCTYPE a [<!ATTLIST a b CDATA>]><a/>", EZXML_E_MALFORMED_ATTLIST, ">]",
         "<!DOCTYPE a [<!ATTLIST a b CDATA #IMPLIED>]><a/>"},
        {"a type that is none", "<!DOCTYPE a [<!ATTLIST a b TEXT #IMPLIED>]><a/>", EZXML_E_MALFORMED_ATTLIST, "TEXT",
         "<!DOCTYPE a [<!ATTLIST a b NMTOKENS #IMPLIED>]><a/>"},
        {"'<' in a default", "<!DOCTYPE a [<!ATTLIST a b CDATA 'x<y'>]><a/>", EZXML_E_LT_IN_VALUE, "<y",
         "<!DOCTYPE a [<!ATTLIST a b CDATA 'x&lt;y'>]><a/>"},
        {"a default that refers to an entity declared after it",
         "<!DOCTYPE a [<!ATTLIST a b CDATA '&e;'><!ENTITY e 'v'>]><a/>", EZXML_E_UNDECLARED_ENTITY, "&e;'>",
         "<!DOCTYPE a [<!ENTITY e 'v'><!ATTLIST a b CDATA '&e;'>]><a/>"},
        {"a parameter reference in an entity value", "<!DOCTYPE a [<!ENTITY % p 'x'><!ENTITY e 'a%p;'>]><a/>",
         EZXML_E_PE_IN_DECLARATION, "%p;'", "<!DOCTYPE a [<!ENTITY % p 'x'><!ENTITY e 'a&#37;p;'>]><a/>"},
        {"a bare '&' in an entity value", "<!DOCTYPE a [<!ENTITY e 'a & b'>]><a/>", EZXML_E_BAD_REFERENCE, "& b",
         "<!DOCTYPE a [<!ENTITY e 'a &#38; b'>]><a/>"},
        {"a parameter entity with a notation", "<!DOCTYPE a [<!ENTITY % p SYSTEM 'p' NDATA n>]><a/>",
         EZXML_E_MALFORMED_DECLARATION, "NDATA", "<!DOCTYPE a [<!ENTITY e SYSTEM 'p' NDATA n>]><a/>"},
        {"a notation without an identifier", "<!DOCTYPE a [<!NOTATION n>]><a/>", EZXML_E_MALFORMED_DECLARATION, ">]",
         "<!DOCTYPE a [<!NOTATION n PUBLIC 'n'>]><a/>"},
        {"a public identifier with '{'", "<!DOCTYPE a PUBLIC 'a{b' 'c'><a/>", EZXML_E_MALFORMED_DECLARATION, "{",
         "<!DOCTYPE a PUBLIC 'a-b' 'c'><a/>"},
        {"text between declarations", "<!DOCTYPE a [<!ELEMENT a ANY> x ]><a/>", EZXML_E_BAD_SUBSET, "x ]",
         "<!DOCTYPE a [<!ELEMENT a ANY>\n ]><a/>"},
        {"an undeclared parameter entity, standalone",
         "<?xml version='1.0' standalone='yes'?><!DOCTYPE a [%p;]><a/>", EZXML_E_UNDECLARED_ENTITY, "%p",
         "<?xml version='1.0' standalone='yes'?><!DOCTYPE a [<!ENTITY % p ''>%p;]><a/>"},
        {"a comment in the subset with '--'", "<!DOCTYPE a [<!-- a -- b -->]><a/>", EZXML_E_DASHES_IN_COMMENT, "-- b",
         "<!DOCTYPE a [<!-- a - b -->]><a/>"},
        // Encodings.
        {"an encoding it does not know", "<?xml version='1.0' encoding='ISO-8859-2'?><a/>", EZXML_E_UNKNOWN_ENCODING,
         "ISO-8859-2", "<?xml version='1.0' encoding='iso-8859-1'?><a/>"},
        {"US-ASCII with a byte above 0x7F", "<?xml version='1.0' encoding='US-ASCII'?><a>\xC3\xA9</a>",
         EZXML_E_NOT_ASCII, "\xC3", "<?xml version='1.0' encoding='US-ASCII'?><a>&#233;</a>"},
        {"UTF-16 declared after a UTF-8 byte-order mark", "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-16'?><a/>",
         EZXML_E_ENCODING_MISMATCH, "UTF-16", "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?><a/>"},
        {"bytes of ISO-8859-1 read as they stand", "<?xml version='1.0' encoding='ISO-8859-1'?><a\xE9>\xE9</a\xE9 "
         "x>", EZXML_E_BAD_END_TAG, "x>", "<?xml version='1.0' encoding='ISO-8859-1'?><a\xE9>\xE9</a\xE9>"},
    };
    return cases;
}

TEST(check, every_fault_beside_its_neighbour) {
    if (!EZXML_TESTED_CHECKS) GTEST_SKIP() << "a build without the checks";
    for (const fault_case &c : fault_cases()) {
        SCOPED_TRACE(c.note);
        const size_t at = c.at.empty() ? c.input.size() - 1 : c.input.find(c.at);
        ASSERT_NE(at, std::string::npos) << "the place is in the input";
        outcome lenient = parse(c.input, 0), strict = parse(c.input, EZXML_STRICT), warn = parse(c.input, EZXML_WARN);
        ASSERT_TRUE(strict.made && warn.made);
        EXPECT_EQ(ezxml_error_name(strict.error_info.code), std::string(ezxml_error_name(c.code)));
        EXPECT_EQ(strict.error_info.offset, at);
        // The warning names the same fault at the same place; the tree and
        // the error are the lenient parse's.
        EXPECT_EQ(ezxml_error_name(warn.warning_info.code), std::string(ezxml_error_name(c.code)));
        EXPECT_EQ(warn.warning_info.offset, at);
        EXPECT_EQ(warn.warning.rfind("[warning near line " + std::to_string(warn.warning_info.line) + "]: ", 0), 0u);
        EXPECT_EQ(warn.tree, lenient.tree);
        EXPECT_EQ(warn.error, lenient.error);
        EXPECT_EQ(warn.error_info.code, lenient.error_info.code);
        EXPECT_EQ(lenient.warning, "");

        SCOPED_TRACE("neighbour");
        outcome n_lenient = parse(c.neighbour, 0), n_strict = parse(c.neighbour, EZXML_STRICT),
                n_warn = parse(c.neighbour, EZXML_WARN);
        EXPECT_EQ(n_strict.error, "");
        EXPECT_EQ(n_warn.warning, "");
        EXPECT_EQ(n_lenient.error, "");
        EXPECT_EQ(n_strict.tree, n_lenient.tree);
        EXPECT_EQ(n_warn.tree, n_lenient.tree);
    }
}

TEST(check, encodings_against_the_byte_order_mark) {
    if (!EZXML_TESTED_CHECKS) GTEST_SKIP() << "a build without the checks";
    auto utf16le = [](const std::string &ascii, bool mark) {
        std::string s = mark ? std::string("\xFF\xFE", 2) : std::string();
        for (char c : ascii) s += std::string{c, '\0'};
        return s;
    };
    struct row {
        const char *note;
        std::string input;
        int code;
    } rows[] = {
        {"UTF-8 declared in UTF-16", utf16le("<?xml version='1.0' encoding='UTF-8'?><a/>", true),
         EZXML_E_ENCODING_MISMATCH},
        {"UTF-16 declared in UTF-16", utf16le("<?xml version='1.0' encoding='UTF-16'?><a/>", true), EZXML_E_NONE},
        {"nothing declared in UTF-16", utf16le("<?xml version='1.0'?><a/>", true), EZXML_E_NONE},
        {"ISO-8859-1 declared in UTF-16 without a mark", utf16le("<?xml version='1.0' encoding='ISO-8859-1'?><a/>", false),
         EZXML_TESTED_UTF16_UNMARKED ? EZXML_E_ENCODING_MISMATCH : EZXML_E_UNEXPECTED_LT},  // else 8-bit text
        {"UTF-16 declared in 8-bit text", "<?xml version='1.0' encoding='UTF-16'?><a/>", EZXML_E_ENCODING_MISMATCH},
        {"windows-1252 read as it stands", "<?xml version='1.0' encoding='windows-1252'?><a>\x80\x81</a>", EZXML_E_NONE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.note);
        for (unsigned options : {EZXML_STRICT, EZXML_STRICT | EZXML_RECODE}) {
            outcome o = parse(r.input, options);
            EXPECT_EQ(ezxml_error_name(o.error_info.code), std::string(ezxml_error_name(r.code)));
        }
    }
    // Recoded, windows-1252 is checked as the UTF-8 it became.
    outcome o = parse("<?xml version='1.0' encoding='windows-1252'?><a>\x80</a>", EZXML_STRICT | EZXML_RECODE);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.tree, "a\"\xE2\x82\xAC\"");
}

// The lenient reading of a DOCTYPE ends at the first "]>" or '>', also in a
// literal; the grammar's end lies beyond it.
TEST(check, a_subset_ends_where_its_grammar_has_it) {
    if (!EZXML_TESTED_CHECKS) GTEST_SKIP() << "a build without the checks";
    const std::string doc =
        "<!DOCTYPE a SYSTEM 'x>y' [<!ENTITY e ']>'><!-- ]> --><?p ]>?>]>\n<a>&e;</a>";
    outcome lenient = parse(doc, 0), strict = parse(doc, EZXML_STRICT), warn = parse(doc, EZXML_WARN);
    EXPECT_EQ(strict.error, "");
    EXPECT_EQ(strict.tree, "a\"]>\"");
    EXPECT_EQ(warn.warning, "") << "well-formed: nothing to warn of";
    EXPECT_EQ(warn.tree, lenient.tree);
    EXPECT_EQ(warn.error, lenient.error);
    EXPECT_NE(lenient.tree, strict.tree);
    // A fault inside such a subset is still warned of.
    const std::string bad = "<!DOCTYPE a [<!ENTITY e ']>'><!ELEMENT a (b,c|d)>]><a/>";
    outcome bad_warn = parse(bad, EZXML_WARN), bad_strict = parse(bad, EZXML_STRICT);
    EXPECT_EQ(bad_warn.warning_info.code, EZXML_E_MALFORMED_DECLARATION);
    EXPECT_EQ(bad_strict.error_info.code, EZXML_E_MALFORMED_DECLARATION);
    EXPECT_EQ(bad_strict.error_info.offset, bad.find("|d"));
}

TEST(check, strict_keeps_the_tree_built_before_its_fault) {
    if (!EZXML_TESTED_CHECKS) GTEST_SKIP() << "a build without the checks";
    const std::string doc = "<r><a>1</a>\n<b x='2'/>\n<c y='3' y='4'/><d/></r>";
    outcome strict = parse(doc, EZXML_STRICT), lenient = parse(doc, 0);
    EXPECT_EQ(strict.tree, "r\"\n\n\"(a\"1\",b[x=2])");
    EXPECT_EQ(strict.error, "[error near line 3]: duplicate attribute y");
    EXPECT_EQ(strict.error_info.line, 3u);
    EXPECT_EQ(strict.error_info.column, 10u);
    EXPECT_EQ(lenient.tree, "r\"\n\n\"(a\"1\",b[x=2],c[y=3,y=4],d)");
}

TEST(check, a_warning_parse_warns_of_the_first_fault_only) {
    if (!EZXML_TESTED_CHECKS) GTEST_SKIP() << "a build without the checks";
    const std::string doc = "<r a=1>\n<b c='<'/>&nope;</r>";
    outcome warn = parse(doc, EZXML_WARN), lenient = parse(doc, 0);
    EXPECT_EQ(warn.warning, "[warning near line 1]: attribute value without quotes");
    EXPECT_EQ(warn.warning_info.code, EZXML_E_UNQUOTED_VALUE);
    EXPECT_EQ(warn.warning_info.column, 6u);
    EXPECT_EQ(warn.tree, lenient.tree);
    EXPECT_EQ(warn.error, "");
    // With both, the fault is an error.
    outcome both = parse(doc, EZXML_WARN | EZXML_STRICT);
    EXPECT_EQ(both.error_info.code, EZXML_E_UNQUOTED_VALUE);
    EXPECT_EQ(both.warning, "");
}

// Everything the checks look at, well-formed: no fault, and the tree the
// lenient parse builds.
TEST(check, a_rich_well_formed_document) {
    if (!EZXML_TESTED_CHECKS) GTEST_SKIP() << "a build without the checks";
    const std::string doc =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding='UTF-8' standalone=\"yes\" ?>\n"
        "<!-- before -->\n"
        "<!DOCTYPE r [\n"
        "  <!ELEMENT r (a | b | (c, d?)+)*>\n"
        "  <!ELEMENT a (#PCDATA | b)*>\n"
        "  <!ELEMENT b EMPTY> <!ELEMENT c ANY> <!ELEMENT d (#PCDATA)>\n"
        "  <!ATTLIST r x CDATA #IMPLIED y (p|q) 'p' z NMTOKENS #FIXED 'a b' id ID #REQUIRED>\n"
        "  <!ATTLIST a n NOTATION (png) #IMPLIED e ENTITY #IMPLIED>\n"
        "  <!NOTATION png PUBLIC '-//A//PNG' 'png.txt'>\n"
        "  <!NOTATION gif SYSTEM 'gif.txt'>\n"
        "  <!ENTITY % pe \"<!ENTITY inner 'in'>\">\n"
        "  <!ENTITY e1 \"one &#x31; &#38;#38; &e2;\">\n"
        "  <!ENTITY e2 'two &lt;'>\n"
        "  <!ENTITY pic SYSTEM 'pic.png' NDATA png>\n"
        "  <!ENTITY ext PUBLIC '-//X//Y' 'ext.xml'>\n"
        "  <?pi in the subset?>\n"
        "  %pe;\n"
        "]>\n"
        "<r x='&e2; &#60;&amp;' id=\"i1\">\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 &e1; ]] &gt; ] &ext;\r\n"
        "  <a n='png' e='pic'>t<b/></a><c><d>&#x10FFFF;</d></c>\n"
        "  <![CDATA[ <not> & ]] ]]><?p ?><?q body ?x?><!---->\n"
        "</r >\n"
        "<?after?> <!-- after -->\n";
    outcome lenient = parse(doc, 0), strict = parse(doc, EZXML_STRICT), warn = parse(doc, EZXML_WARN);
    EXPECT_EQ(lenient.error, "");
    EXPECT_EQ(strict.error, "");
    EXPECT_EQ(warn.warning, "");
    EXPECT_EQ(strict.tree, lenient.tree);
    EXPECT_EQ(warn.tree, lenient.tree);
}

TEST(check, many_attributes_and_deep_content_models) {
    if (!EZXML_TESTED_CHECKS) GTEST_SKIP() << "a build without the checks";
    // Beyond the few compared by a bit per name, names are indexed.
    std::string tag = "<r";
    for (int k = 0; k < 200; ++k) tag += " a" + std::to_string(k) + "='" + std::to_string(k) + "'";
    EXPECT_EQ(parse(tag + "/>", EZXML_STRICT).error, "");
    outcome dup = parse(tag + " a150='x'/>", EZXML_STRICT);
    EXPECT_EQ(dup.error_info.code, EZXML_E_DUPLICATE_ATTRIBUTE);
    EXPECT_EQ(dup.error_info.offset, tag.size() + 1);
    // Groups nested a hundred thousand deep: no recursion on the depth.
    std::string model(100000, '(');
    model += "x";
    model += std::string(100000, ')');
    EXPECT_EQ(parse("<!DOCTYPE r [<!ELEMENT r " + model + ">]><r/>", EZXML_STRICT).error, "");
    outcome cut = parse("<!DOCTYPE r [<!ELEMENT r " + model.substr(0, model.size() - 1) + ">]><r/>", EZXML_STRICT);
    EXPECT_EQ(cut.error_info.code, EZXML_E_MALFORMED_DECLARATION);
    // A million elements deep.
    std::string deep;
    for (int k = 0; k < 1000000; ++k) deep += "<d>";
    for (int k = 0; k < 1000000; ++k) deep += "</d>";
    EXPECT_EQ(parse(deep, EZXML_STRICT).error, "");
}

TEST(check, allocation_failures) {
    if (!EZXML_TESTED_CHECKS) GTEST_SKIP() << "a build without the checks";
    std::string doc = "<!DOCTYPE r [<!ENTITY e 'v&f;'><!ENTITY f 'w'><!ENTITY x SYSTEM 'x'>"
                      "<!ATTLIST r b CDATA '&e;'>]><r";
    for (int k = 0; k < 40; ++k) doc += " a" + std::to_string(k) + "=''";
    doc += ">&e;&x;<s/></r>";
    for (unsigned options : {EZXML_STRICT, EZXML_WARN}) {
        for_each_failing_allocation([&] {
            std::vector<char> buf(doc.begin(), doc.end());
            ezxml_node *root = ezxml_parse_str_opts(buf.data(), buf.size(), options);
            if (root == nullptr) return;
            int code = ezxml_error_get(root, nullptr);
            EXPECT_TRUE(code == EZXML_E_NONE || code == EZXML_E_OUT_OF_MEMORY) << ezxml_error_name(code);
            EXPECT_EQ(ezxml_warning_get(root, nullptr), EZXML_E_NONE);
            EXPECT_TRUE(tree_is_consistent(root));
            ezxml_free(root);
        });
    }
}

}  // namespace
