// The well-formedness checks of EZXML_STRICT and EZXML_WARN: every check's
// fault beside its nearest valid neighbour, the place each names, the
// warning parse giving the lenient parse's tree and error, the strict one
// keeping the tree built before its fault, the first fault only, the subset
// read to its grammar's end, encodings, wide and deep inputs, and failing
// allocations.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/fault.h"
#include "support/kit.h"
#include "support/tree_check.h"

namespace {

// What one parse left behind, held in plain strings and structs so that it outlives the tree it
// was read from. When the parser returns no document, made stays false and the other fields keep
// their empty defaults. Two such outcomes would compare equal, so a test has to look at made
// before it trusts a comparison.
struct outcome {
    bool made = false;
    std::string tree, error, warning;
    ezxml_error_info error_info{}, warning_info{};
};

// Parses text once under the given options and gathers what the tests compare: the dumped tree,
// both messages and both fault records. The tree's consistency is checked on each call that yields
// a document, so a test that only looks at the error code covers that as well.
outcome parse(const std::string &text, unsigned options) {
    // The parser takes a writable buffer and works in place, so it gets a copy. The caller's
    // string stays as it was, can be parsed again under other options, and still serves to look up
    // the expected offset afterwards. The copy lives until this function returns, longer than the
    // tree made from it.
    std::vector<char> buf(text.begin(), text.end());
    // data() of an empty vector may be null. The static byte gives the parser a real address
    // together with the length 0.
    static char empty_input[1];
    ezxml_node *root = ezxml_parse_str_opts(buf.empty() ? empty_input : buf.data(), buf.size(), options);
    outcome o;
    if (root == nullptr) return o;
    o.made = true;
    // All that is wanted from the tree is copied into o before ezxml_free below; nothing may be
    // read from root after that.
    o.tree = dump_tree(root);
    o.error = ezxml_error(root);
    o.warning = ezxml_warning(root);
    // The returned code is not needed here, because the code member of the struct that the call
    // fills is what the tests read.
    ezxml_error_get(root, &o.error_info);
    ezxml_warning_get(root, &o.warning_info);
    EXPECT_TRUE(tree_is_consistent(root));
    ezxml_free(root);
    return o;
}

// A literal's bytes, zero bytes in it included.
template <size_t n>
std::string bytes(const char (&s)[n]) {
    // n counts the zero that ends the literal, hence n - 1. For "\0" n is 2 and the result is one
    // zero byte, where a std::string made from the bare pointer would be empty.
    return std::string(s, n - 1);
}

// The line and column of the byte at offset as a reader of the text counts
// them: lines end at LF, CR LF and a lone CR; a column counts characters (a
// UTF-8 sequence is one); a byte-order mark is no character.
std::pair<unsigned long, unsigned long> place_in(const std::string &text, size_t offset) {
    unsigned long line = 1, column = 1;
    // The mark is stepped over only when the offset lies behind it. In a marked "<a b='1' b='2'/>"
    // the second b stands at offset 12: 3 bytes of mark and 9 characters before it, which gives
    // column 10 and not 13.
    size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 && offset >= 3 ? 3 : 0;
    for (; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A CR that an LF follows opens no line itself. It falls to the branch below and adds a
        // column, and the LF then resets the column to 1, so CR LF counts as one line end. The
        // look ahead goes by the whole text, also past offset.
        if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
            ++line, column = 1;
        else if ((c & 0xC0) != 0x80)
            ++column;
    }
    // The pair is line first, then column, both for the byte at offset itself: the loop stops
    // before counting it.
    return {line, column};
}

// One row of the table: a faulty input, the code and place expected for it, and an input close to
// it that has to pass. The place is given as text and not as a number, so a row can be edited
// without counting bytes again.
struct fault_case {
    const char *note;
    std::string input;
    int code;
    std::string at;         // the place: where this text first stands in the input ("": its last byte)
    std::string neighbour;  // the nearest well-formed input
};

// The rows for the test below. A row's at must be long enough that its first occurrence in the
// input is the fault itself: in "<a b='1' c='' b='2'/>" the text "b='2'" first stands at offset
// 14, while "b=" would already match at offset 3.
const std::vector<fault_case> &fault_cases() {
    // Must stand before cases, whose initialiser uses it for a neighbour that differs from its
    // input by the declaration alone.
    static const std::string ent = "<!DOCTYPE a [<!ENTITY e 'v'>]>";
    // Some literals are split, as in "\xC3\x97" "b/>", because a hex escape takes in every hex
    // digit after it and b is one. Inputs holding a zero byte are built with a length or through
    // bytes(), since a plain literal would end at the zero: "<a>x\0y</a>" is 10 bytes.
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
        {"a DOCTYPE after the root, at the end", "<a/><!DOCTYPE a>", EZXML_E_MISPLACED_DOCTYPE, "<!D", "<!DOCTYPE a><a/>"},
        {"a DOCTYPE with a subset after the root", "<a/>\n<!DOCTYPE a []>", EZXML_E_MISPLACED_DOCTYPE, "<!D",
         "<!DOCTYPE a []>\n<a/>"},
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
        {"a version without digits after its point", "<?xml version='1.'?><a/>", EZXML_E_BAD_XML_DECL, "1.'",
         "<?xml version='1.0'?><a/>"},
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
        // A zero byte is no end of the input, also where markup may end there.
        {"a zero byte in the root's end tag", bytes("<a></a\0 any junk <>"), EZXML_E_BAD_CHAR, bytes("\0"), "<a></a >"},
        {"a zero byte in an empty-element tag", bytes("<a/\0junk>"), EZXML_E_BAD_CHAR, bytes("\0"), "<a/>"},
        {"a zero byte in a comment after the root", bytes("<a/><!--x--\0>"), EZXML_E_BAD_CHAR, bytes("\0"),
         "<a/><!--x-->"},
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
        // A replacement text used in content is content of its own.
        {"end and start tags through an entity", "<!DOCTYPE a [<!ENTITY e '</b><b>'>]><a><b>&e;</b></a>",
         EZXML_E_BAD_REPLACEMENT, "&e;", "<!DOCTYPE a [<!ENTITY e '<b></b>'>]><a><b>&e;</b></a>"},
        {"an end tag through an entity that is not its start tag's",
         "<!DOCTYPE a [<!ENTITY e \"<b c='1'>x</c>\">]><a>&e;</a>", EZXML_E_BAD_REPLACEMENT, "&e;",
         "<!DOCTYPE a [<!ENTITY e \"<b c='1'>x</b>\">]><a>&e;</a>"},
        {"a start tag through an entity", "<!DOCTYPE a [<!ENTITY e '&#60;b>'>]>\n<a>&e;</a>", EZXML_E_BAD_REPLACEMENT,
         "&e;", "<!DOCTYPE a [<!ENTITY e '&#60;b/>'>]>\n<a>&e;</a>"},
        {"'<' in a value through an entity in content", "<!DOCTYPE a [<!ENTITY e \"<b c='&#60;'/>\">]><a>&e;</a>",
         EZXML_E_BAD_REPLACEMENT, "&e;", "<!DOCTYPE a [<!ENTITY e \"<b c='&#38;#60;'/>\">]><a>&e;</a>"},
        {"'<' through an entity in a value of an entity in content",
         "<!DOCTYPE a [<!ENTITY f '&#60;'><!ENTITY e '<b c=\"&f;\"/>'>]><a>&e;</a>", EZXML_E_LT_THROUGH_ENTITY, "&e;",
         "<!DOCTYPE a [<!ENTITY f '&#38;#60;'><!ENTITY e '<b c=\"&f;\"/>'>]><a>&e;</a>"},
        {"an XML declaration through an entity", "<!DOCTYPE a [<!ENTITY e \"<?xml version='1.0'?>\">]><a>&e;</a>",
         EZXML_E_BAD_REPLACEMENT, "&e;", "<!DOCTYPE a [<!ENTITY e \"<?xml-model version='1.0'?>\">]><a>&e;</a>"},
        {"a comment an entity leaves open", "<!DOCTYPE a [<!ENTITY e '&#60;!--'>]><a>&e;--></a>",
         EZXML_E_BAD_REPLACEMENT, "&e;", "<!DOCTYPE a [<!ENTITY e '&#60;!---->'>]><a>&e;--></a>"},
        {"an entity whose text refers to one that leaves an element open",
         "<!DOCTYPE a [<!ENTITY f '<b>'><!ENTITY e '&f;</b>'>]><a>&e;</a>", EZXML_E_BAD_REPLACEMENT, "&e;",
         "<!DOCTYPE a [<!ENTITY f '<b/>'><!ENTITY e '&f;<b></b>'>]><a>&e;</a>"},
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
        {"an XML declaration through a parameter entity",
         "<!DOCTYPE a [<!ENTITY % p \"<?xml version='1.0'?>\">%p;]><a/>", EZXML_E_MISPLACED_XML_DECL, "%p;]",
         "<!DOCTYPE a [<!ENTITY % p \"<?xml-model version='1.0'?>\">%p;]><a/>"},
        {"one spelled with a character reference", "<!DOCTYPE a [<!ENTITY % p '&#60;?XML v?>'>\n%p;]><a/>",
         EZXML_E_MISPLACED_XML_DECL, "%p;]", "<!DOCTYPE a [<!ENTITY % p '&#60;?XML v?>'>\n]><a/>"},
        // What stands between the subset's ']' and the '>': white space only.
        {"a name after the subset", "<!DOCTYPE r [ ] x><r/>", EZXML_E_MALFORMED_DECLARATION, "x>",
         "<!DOCTYPE r [ ] ><r/>"},
        {"a parameter reference after the subset", "<!DOCTYPE r [\n<!ENTITY % e ''>\n] %e; >\n<r/>\n",
         EZXML_E_PE_IN_DECLARATION, "%e; >", "<!DOCTYPE r [\n<!ENTITY % e ''>\n]\t>\n<r/>\n"},
        {"text after a subset closed over a line end", "<!DOCTYPE r [<!ENTITY e 'v'>]\r\n>x<r>&e;</r>",
         EZXML_E_TEXT_OUTSIDE_ROOT, "x<", "<!DOCTYPE r [<!ENTITY e 'v'>]\r\n>\n<r>&e;</r>"},
        {"after a lone CR in a literal that the lenient reading takes for markup",
         "<!DOCTYPE a [<!ENTITY x SYSTEM \"y><!ATTLIST b\rc\"> z 'v'>]><a/>", EZXML_E_BAD_SUBSET, "z 'v'",
         "<!DOCTYPE a [<!ENTITY x SYSTEM \"y><!ATTLIST b\rc CDATA #IMPLIED>\">\n]><a/>"},
        {"a literal before the subset holding '['", "<!DOCTYPE a SYSTEM 'x[' [<!ENTITY e 'v'> x]><a/>",
         EZXML_E_BAD_SUBSET, "x]", "<!DOCTYPE a SYSTEM 'x[' [<!ENTITY e 'v'>]><a>&e;</a>"},
        // Encodings.
        {"an encoding it does not know", "<?xml version='1.0' encoding='ISO-8859-2'?><a/>", EZXML_E_UNKNOWN_ENCODING,
         "ISO-8859-2", "<?xml version='1.0' encoding='iso-8859-1'?><a/>"},
        {"US-ASCII with a byte above 0x7F", "<?xml version='1.0' encoding='US-ASCII'?><a>\xC3\xA9</a>",
         EZXML_E_NOT_ASCII, "\xC3", "<?xml version='1.0' encoding='US-ASCII'?><a>&#233;</a>"},
        {"UTF-16 declared after a UTF-8 byte-order mark", "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-16'?><a/>",
         EZXML_E_ENCODING_MISMATCH, "UTF-16", "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?><a/>"},
        {"a byte windows-1252 leaves undefined, read as it stands",
         "<?xml version='1.0' encoding='windows-1252'?>\n<a>\x80\x9D</a>", EZXML_E_CP1252_UNDEFINED, "\x9D",
         "<?xml version='1.0' encoding='windows-1252'?>\n<a>\x80\x9C</a>"},
        // Places after a byte-order mark count no character for it.
        {"a fault after a byte-order mark", "\xEF\xBB\xBF<a b='1' b='2'/>", EZXML_E_DUPLICATE_ATTRIBUTE, "b='2'",
         "\xEF\xBB\xBF<a b='1' c='2'/>"},
        {"bytes of ISO-8859-1 read as they stand", "<?xml version='1.0' encoding='ISO-8859-1'?><a\xE9>\xE9</a\xE9 "
         "x>", EZXML_E_BAD_END_TAG, "x>", "<?xml version='1.0' encoding='ISO-8859-1'?><a\xE9>\xE9</a\xE9>"},
    };
    return cases;
}

// Each row is parsed six times: the input and its neighbour, each without options, with
// EZXML_STRICT and with EZXML_WARN. The parse without options is the baseline that the warning
// parse's tree and error are held against.
TEST(check, every_fault_beside_its_neighbour) {
    // A library built without the checks cannot meet the expectations below, so the test is
    // skipped and not failed. The other tests of the checks start in the same way.
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the checks";
    for (const fault_case &c : fault_cases()) {
        SCOPED_TRACE(c.note);
        // An empty at stands for the last byte, for faults that only the end of the input reveals:
        // "<a></a  " is 8 bytes long, so the place is offset 7.
        const size_t at = c.at.empty() ? c.input.size() - 1 : c.input.find(c.at);
        // A slip in the table would make find return npos and every comparison of places
        // meaningless. The assertion ends the whole test here, and the trace names the row.
        ASSERT_NE(at, std::string::npos) << "the place is in the input";
        outcome lenient = parse(c.input, 0), strict = parse(c.input, EZXML_STRICT), warn = parse(c.input, EZXML_WARN);
        // Without a document the outcomes hold only defaults, and the comparisons below would say
        // nothing about the checks.
        ASSERT_TRUE(strict.made && warn.made);
        // Codes are compared by their names, so that a failure prints words and not two numbers.
        // One side has to be a std::string: with two char pointers EXPECT_EQ would compare the
        // addresses.
        EXPECT_EQ(ezxml_error_name(strict.error_info.code), std::string(ezxml_error_name(c.code)));
        // Offsets count bytes from the start of the caller's input, a byte-order mark included,
        // unlike the columns below.
        EXPECT_EQ(strict.error_info.offset, at);
        // The expected line and column are worked out from the untouched input, independently of
        // how the parser counts while it rewrites its buffer.
        const std::pair<unsigned long, unsigned long> place = place_in(c.input, at);
        // A build without exact columns may not know one after rewritten text.
        const bool columns = carries(EZXML_FEATURE_EXACT_COLUMNS) != 0;
        // Lines have to be right in every build; only the column has an exception.
        EXPECT_EQ(strict.error_info.line, place.first);
        // Column 0 is how a build without exact columns says that it does not know. Any other
        // column it gives is still held to the true one.
        if (columns || strict.error_info.column != 0) {
            EXPECT_EQ(strict.error_info.column, place.second);
        }
        // The warning names the same fault at the same place; the tree and
        // the error are the lenient parse's.
        EXPECT_EQ(ezxml_error_name(warn.warning_info.code), std::string(ezxml_error_name(c.code)));
        EXPECT_EQ(warn.warning_info.offset, at);
        EXPECT_EQ(warn.warning_info.line, place.first);
        // The same exception as for the strict parse, decided by the warning's own column.
        if (columns || warn.warning_info.column != 0) {
            EXPECT_EQ(warn.warning_info.column, place.second);
        }
        // rfind with position 0 tries a match at the very start only, so a result of 0 means that
        // the message begins with this prefix. The line in the text is thereby tied to the line in
        // the record.
        EXPECT_EQ(warn.warning.rfind("[warning near line " + std::to_string(warn.warning_info.line) + "]: ", 0), 0u);
        EXPECT_EQ(warn.tree, lenient.tree);
        EXPECT_EQ(warn.error, lenient.error);
        EXPECT_EQ(warn.error_info.code, lenient.error_info.code);
        // Without options nothing is warned of, although this input has a fault.
        EXPECT_EQ(lenient.warning, "");

        SCOPED_TRACE("neighbour");
        // The neighbour shows the other side of the check: a check that fired too eagerly would
        // pass everything above and fail here.
        outcome n_lenient = parse(c.neighbour, 0), n_strict = parse(c.neighbour, EZXML_STRICT),
                n_warn = parse(c.neighbour, EZXML_WARN);
        EXPECT_EQ(n_strict.error, "");
        EXPECT_EQ(n_warn.warning, "");
        EXPECT_EQ(n_lenient.error, "");
        // On well-formed input the checks may not change how text, references and defaults are
        // read, so all three parses give one tree.
        EXPECT_EQ(n_strict.tree, n_lenient.tree);
        EXPECT_EQ(n_warn.tree, n_lenient.tree);
    }
}

// Text of two-byte letters is stepped over many bytes at a time: a fault
// among them is found at its byte wherever it falls in a step, and a letter
// that a step cuts in two is none.
TEST(check, a_fault_among_letters_at_every_place) {
    // The loops below move each fault one byte at a time through the run of text, so that it meets
    // every position within a step and both sides of a step's border.
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the checks";
    struct bad {
        const char *note, *bytes;
        int code;
    };
    // In the last row U+0085 is a legal character, and the fault is the byte 0x01 after it. It
    // shows that a C1 control does not stop the check early.
    const bad faults[] = {
        {"a lone continuation byte", "\x80", EZXML_E_BAD_UTF8},
        {"a lead before ASCII", "\xC3x", EZXML_E_BAD_UTF8},
        {"a lead before a lead", "\xC3\xC3\xA9", EZXML_E_BAD_UTF8},
        {"an overlong form", "\xC1\x81", EZXML_E_BAD_UTF8},
        {"a letter and a stray continuation", "\xC3\xA9\xA9", EZXML_E_BAD_UTF8},
        {"a three-byte lead cut short", "\xE4\xB8x", EZXML_E_BAD_UTF8},
        {"a C1 control", "\xC2\x85\x01", EZXML_E_BAD_CHAR},
    };
    // Put in twice after the fault, so that a long run of mixed one-byte and two-byte characters
    // follows it. The literal is split before the d, which the hex escape would otherwise take in.
    const std::string tail = " \xC3\xA9t\xC3\xA9 \xC5\x81\xC3\xB3" "d\xC5\xBA and \xC3\x86r\xC3\xB8sk\xC3\xB8" "bing ";
    for (const bad &b : faults) {
        SCOPED_TRACE(b.note);
        // before comes out at exactly k bytes, because a two-byte letter is added only where two
        // bytes still fit. For k = 7 it is x, a letter, then four x; for k = 8 the last two bytes
        // are a letter instead, which ends right at the fault.
        for (size_t k = 0; k < 40; ++k) {
            SCOPED_TRACE(k);
            // k bytes of letters and ASCII before the fault.
            std::string before;
            while (before.size() < k) before += before.size() % 5 == 1 && before.size() + 2 <= k ? "\xC3\xA9" : "x";
            const std::string input = "<a>" + before + b.bytes + tail + tail + "</a>";
            // The 3 is the length of "<a>".
            size_t at = 3 + k;
            // Here the bytes begin with a legal two-byte character, so the place is looked up and
            // comes out at 3 + k + 2.
            if (b.code == EZXML_E_BAD_CHAR) at = input.find('\x01');
            // The first two bytes of this row are a whole letter; the stray one is the third.
            if (std::string(b.note) == "a letter and a stray continuation") at += 2;
            // Both options have to find the same byte, the strict parse as an error and the
            // warning parse as a warning.
            for (unsigned options : {EZXML_STRICT, EZXML_WARN}) {
                const outcome o = parse(input, options);
                // Picks the record that this option fills: a strict parse reports the fault as its
                // error, a warning parse as its warning.
                const ezxml_error_info &i = options & EZXML_STRICT ? o.error_info : o.warning_info;
                EXPECT_EQ(ezxml_error_name(i.code), std::string(ezxml_error_name(b.code)));
                EXPECT_EQ(i.offset, at);
            }
            // The same letters with the fault left out are well-formed.
            const outcome clean = parse("<a>" + before + tail + tail + "</a>", EZXML_STRICT);
            // Guards against a check that takes a letter cut by a step's border for a malformed
            // one, which would show at some k only.
            EXPECT_EQ(clean.error, "");
        }
    }
    // Recoded windows-1252 brings its gaps as two-byte characters, faults
    // also in a long run of letters.
    const std::string gap = "<?xml version='1.0' encoding='windows-1252'?><a>\xE9t\xE9 na\xEFve \xE9t\xE9 \xE9t\xE9 "
                            "\xE9t\xE9\x81 \xE9t\xE9 \xE9t\xE9 \xE9t\xE9 \xE9t\xE9</a>";
    // Recoding turns the input into UTF-8 before the text is checked, so the undefined byte has to
    // be recognised in its converted form.
    const outcome o = parse(gap, EZXML_STRICT | EZXML_RECODE);
    EXPECT_EQ(ezxml_error_name(o.error_info.code), std::string("cp1252_undefined"));
    // The offset is one in the caller's bytes, not in the recoded text. Nine letters above ASCII
    // stand before the byte 0x81 and take two bytes each in UTF-8, so an offset into the converted
    // text would be nine too large.
    EXPECT_EQ(o.error_info.offset, gap.find('\x81'));
}

// References in a text are replaced on the way to its end, which moves
// what follows them down: a fault after them is still found at its own
// byte, line and column wherever it falls in a step, a strict parse keeps
// nothing of that run, and a warning parse goes on to the lenient tree.
TEST(check, a_fault_after_references_at_every_place) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the checks";
    // Like the struct of the test before, with the distance to the faulty byte kept in the row
    // itself.
    struct bad {
        const char *note, *bytes;
        int code;
        size_t skip;  // bytes of it before the fault's place
    };
    // The rows mix faults of the bytes, of references and of "]]>", because a run of text can be
    // ended by any of them after earlier references have been replaced. For "after a CR" the fault
    // is the byte behind the CR, hence skip 1.
    const bad faults[] = {
        {"a lone continuation byte", "\x80", EZXML_E_BAD_UTF8, 0},
        {"a three-byte lead cut short", "\xE4\xB8x", EZXML_E_BAD_UTF8, 0},
        {"a letter and a stray continuation", "\xC3\xA9\xA9", EZXML_E_BAD_UTF8, 2},
        {"a surrogate", "\xED\xA0\x80", EZXML_E_BAD_UTF8, 0},
        {"a control", "\x01", EZXML_E_BAD_CHAR, 0},
        {"U+FFFE as it stands", "\xEF\xBF\xBE", EZXML_E_BAD_CHAR, 0},
        {"a reference to a control", "&#1;", EZXML_E_BAD_CHAR_REF, 0},
        {"a reference to U+FFFE", "&#xFFFE;", EZXML_E_BAD_CHAR_REF, 0},
        {"a reference without its ';'", "&#x41 ", EZXML_E_BAD_CHAR_REF, 0},
        {"an undeclared entity", "&nope;", EZXML_E_UNDECLARED_ENTITY, 0},
        {"a CDATA section's end", "]]>", EZXML_E_CDATA_END_IN_TEXT, 0},
        {"after a CR", "\r\x80", EZXML_E_BAD_UTF8, 1},
    };
    // References of every kind the one pass replaces, with a line end and
    // letters between them; then with what it leaves to the general
    // decoder: a line end put in, a declared entity.
    const std::string doctype = "<!DOCTYPE r [<!ENTITY e 'v'>]>";
    // Each replacement shortens the text: "&lt;" goes from 4 bytes to 1 and "&#233;" from 6 to 2.
    // A place taken from the moved text without making up for that would come out too small. Each
    // run also holds one LF, so lines are tested along with columns, and a lone ']', which is
    // legal in text.
    const std::string runs[] = {
        "&lt;\xC3\xA9&#233;x&amp;\n&#x2014;]&quot;\xE2\x82\xAC&apos;&gt;&#x1F600;&#9;",
        "&lt;\xC3\xA9&#233;&#10;x&amp;\n] &#xE9;",
        "&lt;\xC3\xA9&e;&#233;x\n&amp;] &#xE9;",
    };
    // Holds a reference too, so that a warning parse still has something to replace after the
    // fault.
    const std::string tail = " \xC3\xA9t\xC3\xA9 \xC5\x81\xC3\xB3" "d\xC5\xBA &amp; \xC3\x86r\xC3\xB8sk\xC3\xB8" "bing ";
    // Gives exactly k bytes of x and two-byte letters; a letter is put in only where two bytes are
    // left.
    auto filler = [](size_t k) {
        std::string f;
        while (f.size() < k) f += f.size() % 5 == 1 && f.size() + 2 <= k ? "\xC3\xA9" : "x";
        return f;
    };
    // The tree with r and b but none of the text, which is what must remain when a checked parse
    // gives up within the run. It is made with the same DOCTYPE as the inputs it is compared with.
    const outcome before_run = parse(doctype + "<r><b/></r>", 0);
    for (const std::string &refs : runs) {
        SCOPED_TRACE(refs);
        // A run that the input's end cuts off is kept by no checked parse.
        for (unsigned options : {EZXML_STRICT, EZXML_WARN}) {
            // There is no "</r>", so the input ends within the text and the run is never
            // completed.
            const outcome cut = parse(doctype + "<r><b/>" + refs + tail, options);
            // Read from error_info under both options: an element left open at the end of the
            // input is an error of the warning parse as well, not a warning.
            EXPECT_EQ(cut.error_info.code, EZXML_E_UNCLOSED_TAG);
            EXPECT_EQ(cut.tree, before_run.tree);
        }
        for (const bad &b : faults) {
            SCOPED_TRACE(b.note);
            // The two fillers add up to 40 bytes whatever k is, so for one run and one fault the
            // offset of the fault stays the same. What moves is the references: the fault follows
            // the last of them at a distance of 40 down to 0 bytes of filler.
            for (size_t k = 0; k <= 40; ++k) {
                SCOPED_TRACE(k);
                // k bytes before the references and 40 - k between them and the fault.
                const std::string head = doctype + "<r><b/>" + filler(k) + refs + filler(40 - k);
                const std::string input = head + b.bytes + tail + "</r>";
                // head is the part before the fault's bytes, and skip leads over the legal ones
                // among them.
                const size_t at = head.size() + b.skip;
                const std::pair<unsigned long, unsigned long> place = place_in(input, at);
                const outcome lenient = parse(input, 0), strict = parse(input, EZXML_STRICT),
                              warn = parse(input, EZXML_WARN);
                EXPECT_EQ(ezxml_error_name(strict.error_info.code), std::string(ezxml_error_name(b.code)));
                EXPECT_EQ(strict.error_info.offset, at);
                EXPECT_EQ(strict.error_info.line, place.first);
                EXPECT_EQ(ezxml_error_name(warn.warning_info.code), std::string(ezxml_error_name(b.code)));
                EXPECT_EQ(warn.warning_info.offset, at);
                EXPECT_EQ(warn.warning_info.line, place.first);
                // Here the columns are compared only in a build that promises exact ones, since
                // the fault always comes after replaced references.
                if (carries(EZXML_FEATURE_EXACT_COLUMNS)) {
                    EXPECT_EQ(strict.error_info.column, place.second);
                    EXPECT_EQ(warn.warning_info.column, place.second);
                }
                // The text before the fault was well-formed and perhaps already decoded, yet none
                // of it may show in the strict tree.
                EXPECT_EQ(strict.tree, before_run.tree);
                // The warning parse may not lose, repeat or leave undecoded any part of the run
                // when it goes on after the fault.
                EXPECT_EQ(warn.tree, lenient.tree);
                EXPECT_EQ(warn.error, lenient.error);
                // Without the fault the run is well-formed, and decoded as the lenient parse does.
                const std::string clean = head + tail + "</r>";
                // The same input without the fault's bytes: the references must pass the checks
                // and decode alike with and without them.
                const outcome c_lenient = parse(clean, 0), c_strict = parse(clean, EZXML_STRICT);
                EXPECT_EQ(c_strict.error, "");
                EXPECT_EQ(c_strict.tree, c_lenient.tree);
            }
        }
    }
}

// Where the bytes are no UTF-8 as they stand, the pass that replaces a
// text's references leaves every byte above ASCII to the checks of the
// declared encoding, after references as before them.
TEST(check, references_and_bytes_of_eight_bit_encodings) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the checks";
    // Everything here is ASCII as it stands; characters above it are written as references only.
    // That is why US-ASCII accepts it: the check looks at the bytes of the input and not at the
    // characters that references stand for.
    const std::string refs = "&lt;&#233;x&amp;\n&#x2014;y&quot;";
    struct row {
        const char *note;
        std::string input;
        int code;
        std::string at;  // where the fault stands
    } rows[] = {
        {"ISO-8859-1", "<?xml version='1.0' encoding='ISO-8859-1'?><a>" + refs + "caf\xE9 \xFF" + refs + "</a>",
         EZXML_E_NONE, ""},
        {"windows-1252", "<?xml version='1.0' encoding='windows-1252'?><a>" + refs + "\x80\xE9" + refs + "</a>",
         EZXML_E_NONE, ""},
        {"a byte windows-1252 leaves undefined",
         "<?xml version='1.0' encoding='windows-1252'?><a>" + refs + "\xE9\x81" + refs + "</a>",
         EZXML_E_CP1252_UNDEFINED, "\x81"},
        {"US-ASCII", "<?xml version='1.0' encoding='US-ASCII'?><a>" + refs + "caf" + refs + "</a>", EZXML_E_NONE, ""},
        {"a byte above ASCII in US-ASCII", "<?xml version='1.0' encoding='US-ASCII'?><a>" + refs + "caf\xC3\xA9</a>",
         EZXML_E_NOT_ASCII, "\xC3"},
    };
    // The rows without a fault expect EZXML_E_NONE from both checked parses, and the others expect
    // the same code as an error and as a warning.
    for (const row &r : rows) {
        SCOPED_TRACE(r.note);
        const outcome lenient = parse(r.input, 0), strict = parse(r.input, EZXML_STRICT), warn = parse(r.input, EZXML_WARN);
        EXPECT_EQ(ezxml_error_name(strict.error_info.code), std::string(ezxml_error_name(r.code)));
        EXPECT_EQ(ezxml_error_name(warn.warning_info.code), std::string(ezxml_error_name(r.code)));
        EXPECT_EQ(warn.tree, lenient.tree);
        if (r.code == EZXML_E_NONE) {
            // Only a well-formed row can be compared like this, because a strict parse stops at
            // its fault and keeps less than the lenient one.
            EXPECT_EQ(strict.tree, lenient.tree);
        } else {
            // refs has no byte above ASCII, so the first hit of r.at is the faulty byte. In the
            // US-ASCII row that is the first of the letter's two bytes.
            EXPECT_EQ(strict.error_info.offset, r.input.find(r.at));
            EXPECT_EQ(warn.warning_info.offset, r.input.find(r.at));
            EXPECT_EQ(strict.error_info.line, 2u);
        }
    }
}

TEST(check, encodings_against_the_byte_order_mark) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the checks";
    // Each ASCII character becomes itself and a zero byte, the low byte first: 'a' is 61 00. The
    // braces make a string of two chars, zero included, and the mark is FF FE.
    auto utf16le = [](const std::string &ascii, bool mark) {
        std::string s = mark ? std::string("\xFF\xFE", 2) : std::string();
        for (char c : ascii) s += std::string{c, '\0'};
        return s;
    };
    // For the unmarked UTF-16 row the expected code depends on the build, as only some builds
    // recognise such input as UTF-16. The rows are read with a length, so the zero bytes in them
    // do not cut them short.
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
         carries(EZXML_FEATURE_UTF16_UNMARKED) ? EZXML_E_ENCODING_CONTRADICTS_INPUT : EZXML_E_UNEXPECTED_LT},  // else 8-bit text
        {"UTF-16 declared in 8-bit text", "<?xml version='1.0' encoding='UTF-16'?><a/>",
         EZXML_E_ENCODING_CONTRADICTS_INPUT},
        {"windows-1252 read as it stands", "<?xml version='1.0' encoding='windows-1252'?><a>\x80\xA0\xFF</a>", EZXML_E_NONE},
        {"a byte windows-1252 leaves undefined", "<?xml version='1.0' encoding='windows-1252'?><a>\x80\x81</a>",
         EZXML_E_CP1252_UNDEFINED},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.note);
        // Recoding may change the bytes that are checked but not the verdict, so each row expects
        // one code from both parses.
        for (unsigned options : {EZXML_STRICT, EZXML_STRICT | EZXML_RECODE}) {
            outcome o = parse(r.input, options);
            EXPECT_EQ(ezxml_error_name(o.error_info.code), std::string(ezxml_error_name(r.code)));
        }
    }
    // Recoded, windows-1252 is checked as the UTF-8 it became.
    outcome o = parse("<?xml version='1.0' encoding='windows-1252'?><a>\x80</a>", EZXML_STRICT | EZXML_RECODE);
    EXPECT_EQ(o.error, "");
    // Byte 0x80 is the euro sign in windows-1252, which is E2 82 AC in UTF-8.
    EXPECT_EQ(o.tree, "a\"\xE2\x82\xAC\"");
    // Its undefined bytes: faults where they stand under the checks, the C1
    // controls of the same numbers (as ISO-8859-1 has them) without.
    const std::string gaps = "<?xml version='1.0' encoding='windows-1252'?>\n<a>\x80\x81\x8D\x8F\x90\x9D</a>";
    // EZXML_WARN has to stay the last option: o keeps the outcome of the final round, and the tree
    // compared after the loop is meant to be the warning parse's.
    for (unsigned options : {EZXML_STRICT | EZXML_RECODE, EZXML_WARN | EZXML_RECODE}) {
        o = parse(gaps, options);
        const ezxml_error_info &i = options & EZXML_STRICT ? o.error_info : o.warning_info;
        EXPECT_EQ(ezxml_error_name(i.code), std::string("cp1252_undefined"));
        EXPECT_EQ(i.offset, gaps.find('\x81'));
        EXPECT_EQ(i.line, 2u);
        EXPECT_EQ(i.column, 5u);
    }
    EXPECT_EQ(o.tree, "a\"\xE2\x82\xAC\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\"") << "the warning parse's tree";
    // Without the checks the same bytes are neither an error nor a loss: 0x81 becomes U+0081,
    // which is C2 81, and the four others follow in the same way.
    o = parse(gaps, EZXML_RECODE);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.tree, "a\"\xE2\x82\xAC\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\"");
}

// The lenient reading of a DOCTYPE ends at the first "]>" or '>', also in a
// literal; the grammar's end lies beyond it.
TEST(check, a_subset_ends_where_its_grammar_has_it) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the checks";
    const std::string doc =
        "<!DOCTYPE a SYSTEM 'x>y' [<!ENTITY e ']>'><!-- ]> --><?p ]>?>]>\n<a>&e;</a>";
    // The DOCTYPE holds '>' in its system literal and "]>" in an entity value, a comment and an
    // instruction. Only a reader that knows where literals, comments and instructions end finds
    // its true end, after the instruction.
    outcome lenient = parse(doc, 0), strict = parse(doc, EZXML_STRICT), warn = parse(doc, EZXML_WARN);
    EXPECT_EQ(strict.error, "");
    // The value of e, "]>", was read whole and put in for the reference.
    EXPECT_EQ(strict.tree, "a\"]>\"");
    EXPECT_EQ(warn.warning, "") << "well-formed: nothing to warn of";
    EXPECT_EQ(warn.tree, lenient.tree);
    EXPECT_EQ(warn.error, lenient.error);
    // Makes sure that the lenient reading really goes another way here. If both trees were the
    // same, the comparisons above would prove nothing about the warning parse keeping the lenient
    // one.
    EXPECT_NE(lenient.tree, strict.tree);
    // A fault inside such a subset is still warned of.
    const std::string bad = "<!DOCTYPE a [<!ENTITY e ']>'><!ELEMENT a (b,c|d)>]><a/>";
    // The lenient end of this subset is the "]>" within the value of e, so the mixed separators in
    // "(b,c|d)" lie beyond it and only the grammar's reading gets to them.
    outcome bad_warn = parse(bad, EZXML_WARN), bad_strict = parse(bad, EZXML_STRICT);
    EXPECT_EQ(bad_warn.warning_info.code, EZXML_E_MALFORMED_DECLARATION);
    EXPECT_EQ(bad_strict.error_info.code, EZXML_E_MALFORMED_DECLARATION);
    // The group has begun with ',', so the '|' is the place.
    EXPECT_EQ(bad_strict.error_info.offset, bad.find("|d"));
}

TEST(check, strict_keeps_the_tree_built_before_its_fault) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the checks";
    const std::string doc = "<r><a>1</a>\n<b x='2'/>\n<c y='3' y='4'/><d/></r>";
    outcome strict = parse(doc, EZXML_STRICT), lenient = parse(doc, 0);
    // The element c is left out altogether, not kept with its first attribute, and d after it is
    // not read. The two line ends that r had before c stay.
    EXPECT_EQ(strict.tree, "r\"\n\n\"(a\"1\",b[x=2])");
    EXPECT_EQ(strict.error, "[error near line 3]: duplicate attribute y");
    EXPECT_EQ(strict.error_info.line, 3u);
    // "<c y='3' " is 9 characters long, so the second y stands in column 10.
    EXPECT_EQ(strict.error_info.column, 10u);
    // Without the checks both attributes named y stay on c, and d follows.
    EXPECT_EQ(lenient.tree, "r\"\n\n\"(a\"1\",b[x=2],c[y=3,y=4],d)");
}

TEST(check, a_warning_parse_warns_of_the_first_fault_only) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the checks";
    const std::string doc = "<r a=1>\n<b c='<'/>&nope;</r>";
    // The document has three faults: the value without quotes, the '<' in a value and the
    // undeclared entity. Only the first may be warned of.
    outcome warn = parse(doc, EZXML_WARN), lenient = parse(doc, 0);
    EXPECT_EQ(warn.warning, "[warning near line 1]: attribute value without quotes");
    EXPECT_EQ(warn.warning_info.code, EZXML_E_UNQUOTED_VALUE);
    // "<r a=" is 5 characters, and the place is the value after it.
    EXPECT_EQ(warn.warning_info.column, 6u);
    EXPECT_EQ(warn.tree, lenient.tree);
    // None of the three is an error to the lenient reading, so the warning parse has none either.
    EXPECT_EQ(warn.error, "");
    // With both, the fault is an error.
    outcome both = parse(doc, EZXML_WARN | EZXML_STRICT);
    // EZXML_STRICT prevails over EZXML_WARN: the parse ends with the error, and no warning is
    // recorded beside it.
    EXPECT_EQ(both.error_info.code, EZXML_E_UNQUOTED_VALUE);
    EXPECT_EQ(both.warning, "");
}

// Everything the checks look at, well-formed: no fault, and the tree the
// lenient parse builds.
TEST(check, a_rich_well_formed_document) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the checks";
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
    // The document goes close to several faults without making one. "]]" stands in text without
    // its '>', e1 refers to e2 before that is declared, which counts only when e1 is used, pic is
    // named in an attribute but not referenced, and &ext; stands in content and not in a value.
    outcome lenient = parse(doc, 0), strict = parse(doc, EZXML_STRICT), warn = parse(doc, EZXML_WARN);
    EXPECT_EQ(lenient.error, "");
    EXPECT_EQ(strict.error, "");
    EXPECT_EQ(warn.warning, "");
    // The document has a byte-order mark, defaults, nested entities and a CR LF, and all of these
    // have to come out alike with and without the checks.
    EXPECT_EQ(strict.tree, lenient.tree);
    EXPECT_EQ(warn.tree, lenient.tree);
}

TEST(check, many_attributes_and_deep_content_models) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the checks";
    // Beyond the few compared by a bit per name, names are indexed.
    std::string tag = "<r";
    // Gives the names a0 to a199, all different, each with its number as value.
    for (int k = 0; k < 200; ++k) tag += " a" + std::to_string(k) + "='" + std::to_string(k) + "'";
    EXPECT_EQ(parse(tag + "/>", EZXML_STRICT).error, "");
    // Repeats a name from the middle of the list, which only a search over all earlier names can
    // find.
    outcome dup = parse(tag + " a150='x'/>", EZXML_STRICT);
    EXPECT_EQ(dup.error_info.code, EZXML_E_DUPLICATE_ATTRIBUTE);
    // tag ends right before the blank, so the repeated name begins one byte later.
    EXPECT_EQ(dup.error_info.offset, tag.size() + 1);
    // Groups nested a hundred thousand deep: no recursion on the depth.
    std::string model(100000, '(');
    // One name within 100000 pairs of parentheses is a valid content model.
    model += "x";
    model += std::string(100000, ')');
    EXPECT_EQ(parse("<!DOCTYPE r [<!ELEMENT r " + model + ">]><r/>", EZXML_STRICT).error, "");
    // One ')' fewer leaves the outermost group open when the '>' comes. A count of the depth that
    // was off by one, or capped, would let this pass or refuse the model above.
    outcome cut = parse("<!DOCTYPE r [<!ELEMENT r " + model.substr(0, model.size() - 1) + ">]><r/>", EZXML_STRICT);
    EXPECT_EQ(cut.error_info.code, EZXML_E_MALFORMED_DECLARATION);
    // A million elements deep.
    std::string deep;
    // About 7 MB of nested tags, the first of them being the root. As parse() also dumps, checks
    // and frees the tree, each of these walks the million levels as well and may not recurse on
    // the depth.
    for (int k = 0; k < 1000000; ++k) deep += "<d>";
    for (int k = 0; k < 1000000; ++k) deep += "</d>";
    EXPECT_EQ(parse(deep, EZXML_STRICT).error, "");
}

// A tag's attribute names are told apart by a bit each before they are
// compared, and indexed once there are many: a repeat is found at every
// pair of places, up to and past that point, also among names whose bits
// are the same (one first and last letter, one length).
TEST(check, a_repeated_attribute_at_every_pair_of_places) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the checks";
    constexpr size_t count = 40;
    // Gives "aa0z" for 0, "aa1z" for 26 and "an1z" for 39: all names differ, yet each has four
    // characters and the same first and last letter. A filter by those traits can tell none of
    // them apart, so the real comparison is put to work.
    auto name = [](size_t i) { return "a" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i / 26) + "z"; };
    // Builds a tag of count attributes in which the one at place at takes the name of repeat_of.
    // Each value is the place's own number, also for the repeated one, which is how the search
    // below tells the two apart. With at == count no place is replaced.
    auto tag = [&](size_t repeat_of, size_t at) {
        std::string t = "<r";
        for (size_t i = 0; i < count; ++i) t += " " + (i == at ? name(repeat_of) : name(i)) + "='" + std::to_string(i) + "'";
        return t + "/>";
    };
    EXPECT_EQ(parse(tag(0, count), EZXML_STRICT).error, "") << "all names differ, their bits often not";
    // Goes through all 780 pairs of an earlier and a later place among the 40.
    for (size_t at = 1; at < count; ++at) {
        for (size_t first = 0; first < at; ++first) {
            SCOPED_TRACE(std::to_string(first) + " repeated at " + std::to_string(at));
            const std::string input = tag(first, at);
            const outcome o = parse(input, EZXML_STRICT);
            EXPECT_EQ(ezxml_error_name(o.error_info.code), std::string("duplicate_attribute"));
            // The name alone would be found at its first use, so the search includes the value:
            // name 0 repeated at 3 is looked up as " aa0z='3'". The 1 added steps over the blank
            // in front.
            EXPECT_EQ(o.error_info.offset, input.find(" " + name(first) + "='" + std::to_string(at) + "'") + 1);
        }
    }
}

TEST(check, allocation_failures) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the checks";
    std::string doc = "<!DOCTYPE r [<!ENTITY e 'v&f;'><!ENTITY f 'w'><!ENTITY x SYSTEM 'x'>"
                      "<!ATTLIST r b CDATA '&e;'>]><r";
    // Forty attributes are meant to take the parser past the few names it compares directly, so
    // that the memory for an index is among the requests that fail.
    for (int k = 0; k < 40; ++k) doc += " a" + std::to_string(k) + "=''";
    doc += ">&e;&x;<s/></r>";
    for (unsigned options : {EZXML_STRICT, EZXML_WARN}) {
        // The buffer is built anew within each round, because the parse before has rewritten its
        // own.
        for_each_failing_allocation([&] {
            std::vector<char> buf(doc.begin(), doc.end());
            ezxml_node *root = ezxml_parse_str_opts(buf.data(), buf.size(), options);
            // No document at all is one of the accepted ways to run out of memory.
            if (root == nullptr) return;
            int code = ezxml_error_get(root, nullptr);
            // The document is well-formed, so any other code would mean that a failed allocation
            // was taken for a fault in the text.
            EXPECT_TRUE(code == EZXML_E_NONE || code == EZXML_E_OUT_OF_MEMORY) << ezxml_error_name(code);
            // Under EZXML_WARN too: a failure may not turn up as a warning about the document.
            EXPECT_EQ(ezxml_warning_get(root, nullptr), EZXML_E_NONE);
            // Also a tree cut short by the failure has to be whole in its links, and ezxml_free
            // has to cope with it.
            EXPECT_TRUE(tree_is_consistent(root));
            ezxml_free(root);
        });
    }
}

}  // namespace
