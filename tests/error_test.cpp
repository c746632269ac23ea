// Errors a program can read: every code the parser records with its line,
// column and offset (UTF-8, UTF-16 with and without a byte-order mark),
// places checked against the document's own text after every kind of
// rewriting, ezxml_err's own code, the names, the options word, and the
// input forms (UTF-16 without a mark, EZXML_RECODE).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/fault.h"
#include "support/kit.h"
#include "support/parsed.h"
#include "support/tree_check.h"

namespace {

// A parse of a private, exactly sized copy with options.
class parsed_with {
public:
    parsed_with(const std::string &text, unsigned options) : buf_(text.begin(), text.end()) {
        static char empty_input[1];
        root_ = ezxml_parse_str_opts(buf_.empty() ? empty_input : buf_.data(), buf_.size(), options);
    }
    ~parsed_with() { ezxml_free(root_); }
    parsed_with(const parsed_with &) = delete;
    parsed_with &operator=(const parsed_with &) = delete;
    ezxml_node *root() const { return root_; }
    ezxml_error_info info() const {
        ezxml_error_info i{};
        ezxml_error_get(root_, &i);
        return i;
    }
    const std::vector<char> &bytes() const { return buf_; }

private:
    std::vector<char> buf_;
    ezxml_node *root_;
};

// The column expected of a build: a build without exact columns gives 0
// (unknown) where rewritten text stands on the line before the place, and
// the exact column everywhere else, never another.
unsigned long column_of_build(unsigned long exact, const ezxml_error_info &i) {
    return !carries(EZXML_FEATURE_EXACT_COLUMNS) && i.column == 0 ? 0 : exact;
}

std::string info_text(const ezxml_error_info &i) {
    return std::string(ezxml_error_name(i.code)) + " line " + std::to_string(i.line) + " column " +
           std::to_string(i.column) + " offset " + std::to_string(i.offset);
}

// UTF-8 to UTF-16 code points (the tests' inputs are well-formed), with or
// without a byte-order mark.
std::vector<uint32_t> code_points(const std::string &s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
        for (int k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += static_cast<size_t>(n);
    }
    return out;
}

std::string utf16(const std::string &s, bool big_endian, bool mark) {
    std::string out;
    auto unit = [&](uint32_t u) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    };
    if (mark) unit(0xFEFF);
    for (uint32_t cp : code_points(s)) {
        if (cp >= 0x10000) {
            unit(0xD800 | ((cp - 0x10000) >> 10));
            unit(0xDC00 | ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// The UTF-16 offset of the UTF-8 offset at in s.
size_t utf16_offset(const std::string &s, size_t at, bool mark) {
    size_t units = 0;
    for (uint32_t cp : code_points(s.substr(0, at))) units += cp >= 0x10000 ? 2 : 1;
    return (mark ? 2 : 0) + 2 * units;
}

// ---- Every code with its place ---------------------------------------------------

struct place_case {
    const char *note;
    std::string input;
    int code;
    unsigned long line, column;
    size_t offset;
    std::string message;
};

// The places the messages name: a markup's '<', the start of what it
// names, the end of the input.
const std::vector<place_case> &place_cases() {
    static const std::vector<place_case> cases = {
        {"empty text", "", EZXML_E_ROOT_MISSING, 1, 1, 0, "[error near line 1]: root tag missing"},
        {"no '<': the end", "\xC3\xA9t\xC3\xA9\n\n  x", EZXML_E_ROOT_MISSING, 3, 3, 9,
         "[error near line 3]: root tag missing"},
        {"only a comment", "<!-- c -->\n", EZXML_E_ROOT_MISSING, 1, 11, 10, "[error near line 1]: root tag missing"},
        {"a second element", "<a/>\n  <b/>", EZXML_E_OUTSIDE_ROOT, 2, 3, 7,
         "[error near line 2]: markup outside of root element"},
        {"a value without its quote", "<r>\n <a x='\xC3\xA9&amp;\n'\n y=\"1>\n</r>", EZXML_E_MISSING_QUOTE, 2, 2, 5,
         "[error near line 2]: missing \""},
        {"a start tag without '>'", "<r>\n\t<a x='1' / >", EZXML_E_MISSING_GT, 2, 2, 5,
         "[error near line 2]: missing >"},
        {"an end tag without '>'", "<r>\n<a></a", EZXML_E_MISSING_GT, 2, 4, 7, "[error near line 2]: missing >"},
        {"the wrong end tag", "<r>caf&#233; &amp; \xC3\xA9\xC3\xA9</x>", EZXML_E_CLOSING_TAG, 1, 22, 23,
         "[error near line 1]: unexpected closing tag </x>"},
        {"an unclosed comment", "<r>\r\n <!-- c -- d -->", EZXML_E_UNCLOSED_COMMENT, 2, 2, 6,
         "[error near line 2]: unclosed <!--"},
        {"an unclosed CDATA section", "<r>x\n<![CDATA[ y ]]", EZXML_E_UNCLOSED_CDATA, 2, 1, 5,
         "[error near line 2]: unclosed <![CDATA["},
        {"an unclosed DOCTYPE", "\n<!DOCTYPE r [ <!ENTITY e 'v'", EZXML_E_UNCLOSED_DOCTYPE, 2, 1, 1,
         "[error near line 2]: unclosed <!DOCTYPE"},
        {"an unclosed instruction", "<r>\n  <?p x", EZXML_E_UNCLOSED_PI, 2, 3, 6, "[error near line 2]: unclosed <?"},
        {"a '<' that starts nothing", "<r>\xE2\x82\xAC\xE2\x82\xAC< x/></r>", EZXML_E_UNEXPECTED_LT, 1, 6, 9,
         "[error near line 1]: unexpected <"},
        {"the end inside an element: the last run's start", "<r>\n<a>text&amp;\n", EZXML_E_UNCLOSED_TAG, 2, 4, 7,
         "[error near line 2]: unclosed tag <a>"},
        {"nothing after <!ATTLIST", "<!DOCTYPE r [\n<!ATTLIST   ]><r/>", EZXML_E_UNCLOSED_ATTLIST, 2, 13, 26,
         "[error near line 2]: unclosed <!ATTLIST"},
        {"a default that is neither keyword nor literal", "<!DOCTYPE r [<!ATTLIST\n  e a CDATA bad>]><r/>",
         EZXML_E_MALFORMED_ATTLIST, 2, 3, 25, "[error near line 2]: malformed <!ATTLIST"},
        {"a circular entity", "<!DOCTYPE r [\n<!ENTITY a 'x&#10;\xC3\xA9&a;'>]><r/>", EZXML_E_CIRCULAR_ENTITY, 2, 13,
         26, "[error near line 2]: circular entity declaration &a;"},
        // Recorded where a markup began after its values were rewritten.
        {"a tag cut short after values decoded on its line", "<r>\n&#233;&#233;x<q z='&#233;' w='&#233;\n' / >",
         EZXML_E_MISSING_GT, 2, 14, 17, "[error near line 2]: missing >"},
        {"an attribute list after a default decoded", "<!DOCTYPE r [<!ATTLIST e a CDATA '&#233;\n' b CDATA bad>]>",
         EZXML_E_MALFORMED_ATTLIST, 1, 24, 23, "[error near line 1]: malformed <!ATTLIST"},
    };
    return cases;
}

TEST(error, every_code_with_its_place_and_message) {
    std::set<int> seen;
    for (const place_case &c : place_cases()) {
        SCOPED_TRACE(c.note);
        parsed_with p(c.input, 0);
        ASSERT_NE(p.root(), nullptr);
        ezxml_error_info i = p.info();
        EXPECT_EQ(ezxml_error_get(p.root(), nullptr), c.code);
        EXPECT_EQ(info_text(i), info_text({c.code, c.line, column_of_build(c.column, i), c.offset}));
        EXPECT_EQ(ezxml_error(p.root()), c.message);
        seen.insert(c.code);
    }
    // Every code a lenient parse of text can record (out of memory and the
    // expansion limit have tests of their own).
    for (int code = EZXML_E_ROOT_MISSING; code <= EZXML_E_CIRCULAR_ENTITY; ++code)
        EXPECT_TRUE(seen.count(code)) << ezxml_error_name(code);
}

TEST(error, places_in_utf16_count_its_units) {
    for (const place_case &c : place_cases()) {
        if (c.input.empty()) continue;
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.note) + (big ? ", big-endian" : ", little-endian"));
            parsed_with p(utf16(c.input, big, true), 0);
            ASSERT_NE(p.root(), nullptr);
            ezxml_error_info i = p.info();
            EXPECT_EQ(info_text(i), info_text({c.code, c.line, column_of_build(c.column, i),
                                               utf16_offset(c.input, c.offset, true)}));
            EXPECT_EQ(ezxml_error(p.root()), c.message);
        }
    }
}

// UTF-16 loses its mark on the way to UTF-8: a U+FEFF after it is a
// character of the first line, no second mark.
TEST(error, a_u_feff_after_the_utf16_mark_is_a_character) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        parsed_with p(utf16("\xEF\xBB\xBF<a></b>", big, true), 0);
        ASSERT_NE(p.root(), nullptr);
        EXPECT_EQ(info_text(p.info()), info_text({EZXML_E_CLOSING_TAG, 1, 5, 10}));
    }
}

// What a build without exact columns gives for a column, beside the exact
// one: 0 where rewritten text stands on the line before the place, which a
// count of the present text would get wrong; the exact column elsewhere.
TEST(error, columns_after_rewritten_text) {
    struct row {
        const char *note;
        std::string input;
        unsigned long line, column, column_without_exact;
    } rows[] = {
        {"CR LF joined before the place", "<r>\r\n <!-- c", 2, 2, 0},
        {"a declared entity as long as its replacement, fewer characters",
         "<!DOCTYPE r [<!ENTITY e '\xC3\xA9x'>]>\n<r>&e;</x>", 2, 7, 0},
        {"a value decoded on the line", "<r a='&amp;'></x>", 1, 14, 0},
        {"a value decoded on an earlier line", "<r a='&amp;'>\n  <a/></x>", 2, 7, 7},
        {"CR LF joined on an earlier line", "<r>\r\n<a/>\n</x>", 3, 1, 1},
        {"the place before the rewritten run", "<r>\n<a>text&amp;\n", 2, 4, 4},
        {"a lone CR made an LF", "<r>a\rb</x>", 2, 2, 2},
        {"a tab in a value made a space", "<r a='x\ty'></x>", 1, 12, 12},
        {"a line end under a terminator", "<r\n  a='1'></x>", 2, 9, 9},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.note);
        parsed_with p(r.input, 0);
        ezxml_error_info i = p.info();
        ASSERT_NE(i.code, EZXML_E_NONE);
        EXPECT_EQ(i.line, r.line);
        EXPECT_EQ(i.column, carries(EZXML_FEATURE_EXACT_COLUMNS) ? r.column : r.column_without_exact);
    }
}

// Without a mark, UTF-16 is recognised by "<?" as its first two units and
// read as it is with one; a build without that reads it as 8-bit text, which
// stops at its first zero byte with an error.
TEST(error, places_in_utf16_without_a_mark) {
    const std::string doc = "<?xml version='1.0'?>\n<r>\n  <\xC3\xA9 a='\xF0\x9F\x98\x80'></\xC3\xA8>";
    const size_t at = doc.rfind('<');
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        parsed_with p(utf16(doc, big, false), 0);
        ASSERT_NE(p.root(), nullptr);
        if (!carries(EZXML_FEATURE_UTF16_UNMARKED)) {
            EXPECT_EQ(info_text(p.info()), info_text({big ? EZXML_E_ROOT_MISSING : EZXML_E_UNEXPECTED_LT, 1, 1, 0}));
            continue;
        }
        EXPECT_EQ(dump_tree(p.root()), "r\"\n  \"(\xC3\xA9[a=\xF0\x9F\x98\x80])");
        EXPECT_EQ(info_text(p.info()), info_text({EZXML_E_CLOSING_TAG, 3, 12, utf16_offset(doc, at, false)}));
        EXPECT_TRUE(tree_is_consistent(p.root()));
    }
    // "<" then anything but "?": 8-bit text, as before.
    parsed_with q(std::string("<\0a\0/\0>\0", 8), 0);
    EXPECT_EQ(ezxml_error_get(q.root(), nullptr), EZXML_E_UNEXPECTED_LT);
}

// The column counts the characters of the document's own line, whatever the
// parse wrote over it before the place: references replaced in text and
// values (some by characters of several bytes, some by line ends), CR LF
// joined, line ends in values turned into spaces, terminators over the white
// space of tags, replacement texts longer than their references.
TEST(error, places_after_every_kind_of_rewriting) {
    const std::vector<const char *> pieces = {
        "x",  "\xC3\xA9", "\xF0\x9F\x98\x80", " ", "\n", "\r\n", "\r", "&amp;", "&lt;", "&#233;", "&#x1F600;",
        "&#10;", "&#13;", "&e;", "&long;", "\t",
    };
    const std::string subset = "<!DOCTYPE r [<!ENTITY e '\xC3\xA9\n'><!ENTITY long 'a longer text'>]>";
    unsigned seed = 11;
    auto next = [&](size_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    auto run = [&](size_t n) {
        std::string s;
        for (size_t k = 0; k < n; ++k) s += pieces[next(pieces.size())];
        return s;
    };
    // Where the document's own text puts the byte at offset.
    auto own = [](const std::string &doc, size_t at) {
        unsigned long line = 1, column = 1;
        for (size_t i = 0; i < at; ++i) {
            unsigned char c = static_cast<unsigned char>(doc[i]);
            if (c == '\n' || (c == '\r' && doc[i + 1] != '\n')) {
                ++line, column = 1;
            } else if ((c & 0xC0) != 0x80) {
                ++column;
            }
        }
        return std::make_pair(line, column);
    };
    for (int k = 0; k < 3000; ++k) {
        std::string doc = subset + "<r a='" + run(next(6)) + "'" + (next(2) ? "\n " : " ") + "b=\"" + run(next(6)) +
                          "\">" + run(next(12)) + "<c" + (next(2) ? "\r\n" : " ") + "d='" + run(next(4)) + "'/>" +
                          run(next(12));
        size_t at;
        int code;
        switch (next(3)) {
        case 0:  // a mismatched end tag
            at = doc.size();
            doc += "</x>";
            code = EZXML_E_CLOSING_TAG;
            break;
        case 1:  // a start tag cut short after decoded values
            at = doc.size();
            doc += "<q z='" + run(next(5)) + "'\n w='" + run(next(5)) + "' / >";
            code = EZXML_E_MISSING_GT;
            break;
        default:  // the end after a decoded run: at its start
            doc += "<q>";
            at = doc.size();
            doc += run(next(10)) + "y";  // the last byte, under the terminator
            code = EZXML_E_UNCLOSED_TAG;
        }
        SCOPED_TRACE(doc);
        parsed_with p(doc, 0);
        ASSERT_NE(p.root(), nullptr);
        ezxml_error_info i = p.info();
        auto [line, column] = own(doc, at);
        ASSERT_EQ(info_text(i), info_text({code, line, column_of_build(column, i), at}));
        EXPECT_EQ(std::string(ezxml_error(p.root())).rfind("[error near line " + std::to_string(line) + "]", 0), 0u);
        // Blank runs left unread change no place.
        if (carries(EZXML_FEATURE_CHECKS)) {
            parsed_with skipped(doc, EZXML_SKIP_BLANKS);
            ASSERT_EQ(info_text(skipped.info()), info_text(i));
        }
    }
}

// Skipping blank text changes no error: not its code, place or message, nor
// a warning's, nor what the checks find.
TEST(error, places_are_the_same_with_blank_text_skipped) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without EZXML_SKIP_BLANKS";
    std::vector<std::string> inputs;
    for (const place_case &c : place_cases()) inputs.push_back(c.input);
    for (const char *extra : {
             "<r>\r\n\t<a/>\r\n <b x='1' x='2'/></r>",        // a repeated attribute after skipped CRs
             "<r>\r\n <a>\r\n</b>",                           // the wrong end tag after blank lines
             "<r>\n <a/>\r \n\v<b/></r>",                      // \v is no character and no blank
             "<r>\n <a/>\n</r>\n x",                           // text after the root
             "<r>\n <a>\xC3\xA9\xFF</a>\n <b/></r>",            // a byte that is no UTF-8
         })
        inputs.push_back(extra);
    for (const std::string &input : inputs) {
        for (unsigned options : {0u, EZXML_STRICT, EZXML_WARN}) {
            SCOPED_TRACE(input + " options " + std::to_string(options));
            parsed_with plain(input, options), skipped(input, options | EZXML_SKIP_BLANKS);
            ASSERT_NE(skipped.root(), nullptr);
            EXPECT_EQ(info_text(skipped.info()), info_text(plain.info()));
            EXPECT_STREQ(ezxml_error(skipped.root()), ezxml_error(plain.root()));
            ezxml_error_info w{}, v{};
            ezxml_warning_get(plain.root(), &w);
            ezxml_warning_get(skipped.root(), &v);
            EXPECT_EQ(info_text(v), info_text(w));
            EXPECT_STREQ(ezxml_warning(skipped.root()), ezxml_warning(plain.root()));
        }
    }
}

TEST(error, decoding_beyond_the_limit_and_out_of_memory) {
    // Each entity twice its predecessor: the budget runs out in the run.
    std::string subset = "<!DOCTYPE r [<!ENTITY e0 'xxxxxxxxxxxxxxxx'>";
    for (int k = 1; k <= 24; ++k)
        subset += "<!ENTITY e" + std::to_string(k) + " '&e" + std::to_string(k - 1) + ";&e" + std::to_string(k - 1) + ";'>";
    parsed_with p(subset + "]>\n<r>\n  ab &e24;</r>", 0);
    EXPECT_EQ(info_text(p.info()), info_text({EZXML_E_EXPANSION_LIMIT, 2, 4, subset.size() + 6}));

    // Every failing allocation that is recorded is recorded with its code.
    const std::string doc = "<r a='&lt;'>x<b>y&amp;</b>z<![CDATA[w]]><?p q?></r>";
    long recorded = 0;
    for_each_failing_allocation([&] {
        std::vector<char> buf(doc.begin(), doc.end());
        ezxml_node *root = ezxml_parse_str_opts(buf.data(), buf.size(), 0);
        if (root == nullptr) return;
        int code = ezxml_error_get(root, nullptr);
        EXPECT_TRUE(code == EZXML_E_NONE || code == EZXML_E_OUT_OF_MEMORY) << ezxml_error_name(code);
        if (code == EZXML_E_OUT_OF_MEMORY) {
            ++recorded;
            EXPECT_NE(std::strstr(ezxml_error(root), "out of memory"), nullptr);
        }
        ezxml_free(root);
    });
    EXPECT_GT(recorded, 0);
}

TEST(error, err_records_a_code_of_its_own) {
    ezxml_node *root = ezxml_new("r");
    ASSERT_NE(root, nullptr);
    ezxml_document *doc = as_document(root);
    std::string area = "<r>\n  <a \xC3\xA9=''>";
    doc->work_start = &area[0];
    doc->work_end = &area[0] + area.size();
    EXPECT_EQ(ezxml_err(doc, &area[11], "bad %s", "thing"), root);
    ezxml_error_info i{};
    EXPECT_EQ(ezxml_error_get(root, &i), EZXML_E_USER);
    EXPECT_EQ(info_text(i), info_text({EZXML_E_USER, 2, 7, 11}));
    EXPECT_STREQ(ezxml_error(root), "[error near line 2]: bad thing");
    // No place, or one outside the text: line 1, the column unknown.
    ezxml_err(doc, nullptr, "%s%%", "100");
    EXPECT_EQ(ezxml_error_get(root, &i), EZXML_E_USER);
    EXPECT_EQ(info_text(i), info_text({EZXML_E_USER, 1, 0, 0}));
    EXPECT_STREQ(ezxml_error(root), "[error near line 1]: 100%");
    const std::string elsewhere = "\n\nx";
    ezxml_err(doc, &elsewhere[2], "outside");
    EXPECT_EQ(ezxml_error_get(root, &i), EZXML_E_USER);
    EXPECT_EQ(info_text(i), info_text({EZXML_E_USER, 1, 0, 0}));
    EXPECT_STREQ(ezxml_error(root), "[error near line 1]: outside");
    // The end of the text is a place of its own.
    ezxml_err(doc, doc->work_end, "at the end");
    EXPECT_EQ(ezxml_error_get(root, &i), EZXML_E_USER);
    EXPECT_EQ(info_text(i), info_text({EZXML_E_USER, 2, 11, area.size()}));
    ezxml_free(root);
}

TEST(error, none_for_null_and_for_clean_documents) {
    ezxml_error_info i{7, 7, 7, 7};
    EXPECT_EQ(ezxml_error_get(nullptr, &i), EZXML_E_NONE);
    EXPECT_EQ(info_text(i), info_text({0, 0, 0, 0}));
    EXPECT_EQ(ezxml_warning_get(nullptr, nullptr), EZXML_E_NONE);
    EXPECT_STREQ(ezxml_warning(nullptr), "");
    parsed_with p("<r><a/></r>", 0);
    i = {7, 7, 7, 7};
    EXPECT_EQ(ezxml_error_get(p.root()->first_child, &i), EZXML_E_NONE) << "a child reads its document's";
    EXPECT_EQ(info_text(i), info_text({0, 0, 0, 0}));
    EXPECT_EQ(ezxml_warning_get(p.root(), &i), EZXML_E_NONE);
    EXPECT_STREQ(ezxml_warning(p.root()), "");
}

TEST(error, names) {
    std::set<std::string> names;
    for (int code = EZXML_E_NONE; code <= EZXML_E_LAST; ++code) {
        std::string name = ezxml_error_name(code);
        SCOPED_TRACE(code);
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789"), std::string::npos);
        EXPECT_TRUE(names.insert(name).second) << name << " twice";
    }
    EXPECT_STREQ(ezxml_error_name(EZXML_E_NONE), "none");
    EXPECT_STREQ(ezxml_error_name(EZXML_E_UNCLOSED_TAG), "unclosed_tag");
    EXPECT_STREQ(ezxml_error_name(EZXML_E_USER), "user");
    EXPECT_STREQ(ezxml_error_name(-1), "unknown");
    EXPECT_STREQ(ezxml_error_name(EZXML_E_LAST + 1), "unknown");
}

// ---- The options word ----------------------------------------------------------------

TEST(error, options_a_build_does_not_carry_leave_the_text_alone) {
    std::vector<unsigned> refused = {0x10u, 0x80000000u};
    if (!carries(EZXML_FEATURE_CHECKS))
        refused.insert(refused.end(), {EZXML_STRICT, EZXML_WARN, EZXML_RECODE, EZXML_SKIP_BLANKS});
    for (unsigned options : refused) {
        SCOPED_TRACE(options);
        std::string text = "<r a='&lt;'>x</r>";
        std::string before = text;
        ezxml_node *root = ezxml_parse_str_opts(&text[0], text.size(), options);
        ASSERT_NE(root, nullptr);
        ezxml_error_info i{};
        ezxml_error_get(root, &i);
        EXPECT_EQ(info_text(i), info_text({EZXML_E_UNSUPPORTED_OPTION, 1, 1, 0}));
        EXPECT_STREQ(ezxml_error(root), "[error near line 1]: option not supported by this build");
        EXPECT_EQ(root->name, nullptr) << "nothing parsed";
        EXPECT_EQ(text, before);
        ezxml_free(root);
    }
}

// ---- Recoding ----------------------------------------------------------------------

struct recode_case {
    const char *note;
    std::string input;
    std::string tree;  // of the parse with EZXML_RECODE
    bool copied;       // a UTF-8 copy was made
};

TEST(error, recode_converts_the_8_bit_encodings_it_knows) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without EZXML_RECODE";
    const recode_case cases[] = {
        {"ISO-8859-1", "<?xml version='1.0' encoding='ISO-8859-1'?><r a='Z\xFCrich'>\xE9\xA0</r>",
         "r[a=Z\xC3\xBCrich]\"\xC3\xA9\xC2\xA0\"", true},
        {"latin1, any case", "<?xml version=\"1.0\" encoding=\"LaTiN1\"?><r>\xFC</r>", "r\"\xC3\xBC\"", true},
        {"an alias", "<?xml version='1.0' encoding='iso_8859-1:1987' ?><r>\xFC</r>", "r\"\xC3\xBC\"", true},
        {"windows-1252", "<?xml version='1.0' encoding='windows-1252'?><r>\x80 \x93q\x94 \x81</r>",
         "r\"\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D \xC2\x81\"", true},
        {"cp1252", "<?xml version='1.0' encoding='cp1252'?><r>\x9F</r>", "r\"\xC5\xB8\"", true},
        {"ASCII only: nothing to convert", "<?xml version='1.0' encoding='ISO-8859-1'?><r>abc</r>", "r\"abc\"", false},
        {"UTF-8 stays", "<?xml version='1.0' encoding='UTF-8'?><r>\xC3\xBC</r>", "r\"\xC3\xBC\"", false},
        {"no declaration stays", "<r>\xFC</r>", "r\"\xFC\"", false},
        {"an encoding it does not know stays", "<?xml version='1.0' encoding='ISO-8859-2'?><r>\xFC</r>", "r\"\xFC\"",
         false},
        {"the declaration not first", "\n<?xml version='1.0' encoding='latin1'?><r>\xFC</r>", "r\"\xFC\"", false},
    };
    for (const recode_case &c : cases) {
        SCOPED_TRACE(c.note);
        parsed_with p(c.input, EZXML_RECODE);
        ASSERT_NE(p.root(), nullptr);
        EXPECT_STREQ(ezxml_error(p.root()), "");
        EXPECT_EQ(dump_tree(p.root()), c.tree);
        ezxml_document *d = as_document(p.root());
        EXPECT_EQ(d->utf8_copy != nullptr, c.copied);
        if (c.copied) {
            EXPECT_EQ(d->work_start, d->utf8_copy);
        }
        // Without the option the bytes stay as they stand.
        parsed_with q(c.input, 0);
        EXPECT_EQ(as_document(q.root())->utf8_copy, nullptr);
    }
    // Offsets count the bytes handed in; columns the characters.
    const std::string doc = "<?xml version='1.0' encoding='windows-1252'?>\n<r>\x80\xE9\x80</x>";
    parsed_with p(doc, EZXML_RECODE);
    ezxml_error_info i = p.info();
    EXPECT_EQ(info_text(i), info_text({EZXML_E_CLOSING_TAG, 2, 7, doc.rfind('<')}));
}

TEST(error, recode_under_allocation_failures) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without EZXML_RECODE";
    const std::string doc = "<?xml version='1.0' encoding='latin1'?><r a='\xE9'>\xE9</r>";
    for_each_failing_allocation([&] {
        std::vector<char> buf(doc.begin(), doc.end());
        ezxml_node *root = ezxml_parse_str_opts(buf.data(), buf.size(), EZXML_RECODE);
        if (root == nullptr) return;
        int code = ezxml_error_get(root, nullptr);
        EXPECT_TRUE(code == EZXML_E_NONE || code == EZXML_E_OUT_OF_MEMORY) << ezxml_error_name(code);
        if (code == EZXML_E_NONE) {
            EXPECT_EQ(dump_tree(root), "r[a=\xC3\xA9]\"\xC3\xA9\"");
        }
        ezxml_free(root);
    });
}

}  // namespace
