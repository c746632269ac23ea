// UTF-16 input to UTF-8: byte order from the first byte, surrogates combined
// without checking their kind, odd and short inputs, inputs that are left
// alone, and running out of memory. Inputs sit in blocks of exactly their
// size at an odd address, so the sanitizer build reports any read past the
// length and any unaligned 16-bit load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/fault.h"
#include "support/kit.h"
#include "support/parsed.h"
#include "support/tree_check.h"

namespace {

// The values are unsigned so that FE and FF can be listed as they are; the cast narrows them to
// char. Appending char by char keeps zero bytes, at which a C string would end.
std::string bytes(std::initializer_list<unsigned> list) {
    std::string s;
    for (unsigned b : list) s += static_cast<char>(b);
    return s;
}

// Big-endian input: the mark FE FF, then the units.
std::string be(std::initializer_list<unsigned> units) {
    std::string s = bytes({0xFE, 0xFF});
    // A unit goes out high byte first: 20AC becomes 20 AC. Units are 16 bits wide, so a character
    // above FFFF has to be listed as its two surrogates.
    for (unsigned u : units) s += bytes({u >> 8, u & 0xFF});
    return s;
}

// Little-endian input: the mark FF FE, then the units.
std::string le(std::initializer_list<unsigned> units) {
    std::string s = bytes({0xFF, 0xFE});
    for (unsigned u : units) s += bytes({u & 0xFF, u >> 8});
    return s;
}

std::string hex(const std::string &s) {
    std::string out;
    char b[4];
    // The loop variable is unsigned: a negative char would be widened to an int with its sign, and
    // FE would print as FFFFFFFE, cut to fit the buffer.
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

// The input in a heap block of exactly its size, one byte past an aligned
// start.
struct odd_buffer {
    char *block;
    char *text;
    explicit odd_buffer(const std::string &s) {
        // The spare byte goes in front. malloc returns an aligned block, so block + 1 is odd, and
        // the text ends where the block ends, with no terminator after it.
        block = static_cast<char *>(std::malloc(s.size() + 1));
        text = block + 1;
        std::memcpy(text, s.data(), s.size());
    }
    ~odd_buffer() { std::free(block); }
    // A copy would share the block, and both destructors would free it.
    odd_buffer(const odd_buffer &) = delete;
    odd_buffer &operator=(const odd_buffer &) = delete;
};

// What a call of ezxml_str2utf8 can come to. Two of the three return null, and the caller tells
// them apart by the text pointer: left as it was for unchanged, null with length 0 for
// nothing_left.
enum class outcome { converted, unchanged, nothing_left };

struct utf16_case {
    std::string note;
    std::string input;
    outcome result;
    std::string expected;  // the UTF-8 bytes when converted
};

std::vector<utf16_case> utf16_cases() {
    // Units whose UTF-8 is three bytes: the output outgrows the input and
    // the buffer must grow.
    std::string wide = bytes({0xFE, 0xFF}), wide_utf8;
    // 3000 units make 6002 input bytes with the mark and 9000 output bytes, so a buffer sized by
    // the input is too small.
    for (int i = 0; i < 3000; ++i) {
        wide += bytes({0x08, 0x00});
        wide_utf8 += bytes({0xE0, 0xA0, 0x80});
    }
    std::string ascii = bytes({0xFF, 0xFE}), ascii_utf8;
    // The reverse case: 10002 input bytes give 5000 output bytes.
    for (int i = 0; i < 5000; ++i) {
        ascii += bytes({static_cast<unsigned>('a' + i % 26), 0});
        ascii_utf8 += static_cast<char>('a' + i % 26);
    }
    // In hex, two surrogates combine as 10000 plus the low ten bits of the first unit shifted left
    // by ten plus the low ten bits of the second. D83D DE00 gives 10000 + F400 + 200 = 1F600.
    // Neither unit's kind matters, so D83D 0041 gives 1F441 and DE00 D83D gives 9003D. FF followed
    // by a, b, c skips the a and reads 62 63 as the unit 6362.
    return {
        {"little-endian <a/>", le({'<', 'a', '/', '>'}), outcome::converted, "<a/>"},
        {"big-endian <a/>", be({'<', 'a', '/', '>'}), outcome::converted, "<a/>"},
        {"two and three bytes", be({0x00E9, 0x20AC, 0x07FF, 0x0800, 0xFFFF}), outcome::converted,
         bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF})},
        {"the one-byte edge", be({0x007F, 0x0080}), outcome::converted, bytes({0x7F, 0xC2, 0x80})},
        {"a unit of zero gives a zero byte", be({0x0000, 0x0041}), outcome::converted, bytes({0x00, 0x41})},
        {"a pair", be({0xD83D, 0xDE00}), outcome::converted, bytes({0xF0, 0x9F, 0x98, 0x80})},
        {"the last pair", be({0xDBFF, 0xDFFF}), outcome::converted, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
        {"the first pair", be({0xD800, 0xDC00}), outcome::converted, bytes({0xF0, 0x90, 0x80, 0x80})},
        {"a little-endian pair", le({0xD83D, 0xDE00, 0x0041}), outcome::converted,
         bytes({0xF0, 0x9F, 0x98, 0x80, 0x41})},
        {"a surrogate last stands alone", be({0x0041, 0xD800}), outcome::converted, bytes({0x41, 0xED, 0xA0, 0x80})},
        {"a surrogate before a lone odd byte stands alone", be({0xD800}) + bytes({0xDC}), outcome::converted,
         bytes({0xED, 0xA0, 0x80})},
        {"a letter after a high surrogate is consumed", be({0xD83D, 0x0041}), outcome::converted,
         bytes({0xF0, 0x9F, 0x91, 0x81})},
        {"a low surrogate first is combined the same way", be({0xDE00, 0xD83D}), outcome::converted,
         bytes({0xF2, 0x90, 0x80, 0xBD})},
        {"any second byte after FE: big-endian from byte 2", bytes({0xFE, 0x12, 0x00, 0x41}), outcome::converted,
         "A"},
        {"any second byte after FF: little-endian from byte 2", bytes({0xFF, 0x00, 0x41, 0x00}), outcome::converted,
         "A"},
        {"an 8-bit text starting with FF is read as UTF-16", bytes({0xFF, 'a', 'b', 'c'}), outcome::converted,
         bytes({0xE6, 0x8D, 0xA2})},
        {"an odd length ignores the last byte", be({'A'}) + bytes({0x00}), outcome::converted, "A"},
        {"output longer than the input", wide, outcome::converted, wide_utf8},
        {"output much shorter than the input", ascii, outcome::converted, ascii_utf8},

        {"plain text", "<a/>", outcome::unchanged, ""},
        {"the UTF-8 byte-order mark", bytes({0xEF, 0xBB, 0xBF, '<', 'a', '/', '>'}), outcome::unchanged, ""},
        {"a zero first byte (UTF-16 without a mark)", bytes({0x00, '<', 0x00, 'a'}), outcome::unchanged, ""},
        {"FD is no mark", bytes({0xFD, 0xFF, 0x00, 0x41}), outcome::unchanged, ""},
        {"a single other byte", "x", outcome::unchanged, ""},

        {"FE alone", bytes({0xFE}), outcome::nothing_left, ""},
        {"FF alone", bytes({0xFF}), outcome::nothing_left, ""},
        {"the big-endian mark alone", bytes({0xFE, 0xFF}), outcome::nothing_left, ""},
        {"the little-endian mark alone", bytes({0xFF, 0xFE}), outcome::nothing_left, ""},
        {"the mark and half a unit", bytes({0xFF, 0xFE, 0x41}), outcome::nothing_left, ""},
    };
}

TEST(utf16, conversion_table) {
    for (const utf16_case &c : utf16_cases()) {
        // Twelve bytes are enough to recognise a row; the two generated inputs are thousands of
        // bytes long.
        SCOPED_TRACE(c.note + ": " + hex(c.input.substr(0, 12)));
        odd_buffer in(c.input);
        char *text = in.text;
        size_t len = c.input.size();
        char *result = ezxml_str2utf8(&text, &len);
        switch (c.result) {
        case outcome::converted:
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(result, text) << "the result is the new text pointer";
            EXPECT_NE(text, in.text);
            EXPECT_EQ(len, c.expected.size());
            // The string is built from the length, as the output may contain zero bytes; hex makes
            // a mismatch readable.
            EXPECT_EQ(hex(std::string(text, len)), hex(c.expected));
            std::free(result);
            break;
        case outcome::unchanged:
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(text, in.text);
            EXPECT_EQ(len, c.input.size());
            break;
        case outcome::nothing_left:
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(len, 0u);
            break;
        }
        // Compared through in.text, because text may by now point to a freed block or be null.
        EXPECT_EQ(std::memcmp(in.text, c.input.data(), c.input.size()), 0) << "the input is only read";
    }
}

// No memory at the first allocation or at a growth: text pointer and length
// as they were. Only the final shrink may fail and still convert.
TEST(utf16, out_of_memory_changes_nothing) {
    std::string input = bytes({0xFE, 0xFF}), expected;
    // 2000 units of 20AC take 4002 bytes with the mark and become 6000, so the output has to
    // outgrow the input here too.
    for (int i = 0; i < 2000; ++i) {
        input += bytes({0x20, 0xAC});
        expected += bytes({0xE2, 0x82, 0xAC});
    }
    for (bool only_one : {false, true}) {
        SCOPED_TRACE(only_one ? "one failing allocation" : "every allocation from the k-th on failing");
        long converted = 0, refused = 0;
        long runs = for_each_failing_allocation(
            [&] {
                odd_buffer in(input);
                char *text = in.text;
                size_t len = input.size();
                char *result = ezxml_str2utf8(&text, &len);
                // Which allocation failed decides the result, so both are accepted; pointer and
                // length must then fit the one that came back.
                if (result == nullptr) {
                    ++refused;
                    EXPECT_EQ(text, in.text);
                    EXPECT_EQ(len, input.size());
                } else {
                    ++converted;
                    EXPECT_EQ(result, text);
                    EXPECT_EQ(len, expected.size());
                    // A plain comparison keeps 6000 bytes out of the failure message.
                    EXPECT_TRUE(std::string(text, len) == expected);
                    std::free(result);
                }
            },
            only_one);
        EXPECT_GE(runs, 3) << "an allocation, at least one growth, a shrink";
        // The first allocation and a growth must each lead to a refusal; one conversion at least
        // shows that the other branch ran too.
        EXPECT_GE(refused, 2);
        EXPECT_GE(converted, 1);
    }
}

// What the parser makes of it: the tree points into the UTF-8 copy, which
// the document owns; other input is parsed where it lies.
TEST(utf16, parse_uses_the_copy) {
    std::string input = le({'<', 'a', '/', '>'});
    ezxml_node *root = ezxml_parse_str(&input[0], input.size());
    ASSERT_NE(root, nullptr);
    // The cast relies on the root element standing at the start of the document record.
    auto *doc = reinterpret_cast<ezxml_document *>(root);
    EXPECT_STREQ(ezxml_error(root), "");
    EXPECT_STREQ(root->name, "a");
    EXPECT_EQ(doc->source, &input[0]);
    ASSERT_NE(doc->utf8_copy, nullptr);
    EXPECT_EQ(doc->work_start, doc->utf8_copy);
    // The ten input bytes are the mark and four units of two bytes; the copy holds four bytes.
    EXPECT_EQ(doc->work_end - doc->work_start, 4);
    ezxml_free(root);

    // Without a conversion the work range is the caller's buffer itself, so plain has to outlive
    // the tree.
    std::string plain = "<a/>";
    root = ezxml_parse_str(&plain[0], plain.size());
    ASSERT_NE(root, nullptr);
    doc = reinterpret_cast<ezxml_document *>(root);
    EXPECT_EQ(doc->utf8_copy, nullptr);
    EXPECT_EQ(doc->work_start, doc->source);
    EXPECT_EQ(doc->source, &plain[0]);
    ezxml_free(root);

    // Input with nothing after the mark yields no document at all, so there is nothing to free.
    for (const std::string &empty : {bytes({0xFE}), bytes({0xFF, 0xFE})}) {
        std::string copy = empty;
        EXPECT_EQ(ezxml_parse_str(&copy[0], copy.size()), nullptr) << hex(empty);
    }
}

// Under the checks, a surrogate that is no half of a well-formed pair and
// an odd last byte are faults at their place: the unit's (or byte's) offset
// in the input, its line and its column in characters. A strict parse keeps
// the tree before the fault; a warning parse, and a lenient one, keep the
// lenient conversion's tree. Each row has its well-formed neighbour.
TEST(utf16, faults_under_the_checks) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the checks";
    auto units = [](const std::u16string &u, bool big, bool mark = true) {
        std::string s = mark ? (big ? bytes({0xFE, 0xFF}) : bytes({0xFF, 0xFE})) : std::string();
        for (char16_t c : u) {
            const unsigned hi = unsigned(c) >> 8, lo = unsigned(c) & 0xFF;
            s += big ? bytes({hi, lo}) : bytes({lo, hi});
        }
        return s;
    };
    struct row {
        const char *note;
        std::u16string text;
        std::string tail;  // bytes after the units
        int code;
        unsigned long line, column;
        size_t unit;        // the fault's unit (the odd byte: the units' count)
        const char *strict_tree;
    };
    const row rows[] = {
        {"a lone high surrogate before markup", u"<r>\xD800<a/></r>", "", EZXML_E_UNPAIRED_SURROGATE, 1, 4, 3, "r"},
        {"a lone low surrogate", u"<r>\xDC00x</r>", "", EZXML_E_UNPAIRED_SURROGATE, 1, 4, 3, "r"},
        {"a well-formed pair", u"<r>\xD83D\xDE00</r>", "", EZXML_E_NONE, 0, 0, 0, "r\"\xF0\x9F\x98\x80\""},
        {"two high surrogates", u"<r>x\xD83D\xD83D\xDE00</r>", "", EZXML_E_UNPAIRED_SURROGATE, 1, 5, 4, "r"},
        {"a high surrogate last", u"<r/>\xD800", "", EZXML_E_UNPAIRED_SURROGATE, 1, 5, 4, "r"},
        {"in a name", u"<r\xDC00/>", "", EZXML_E_UNPAIRED_SURROGATE, 1, 3, 2, "?"},
        {"in a value", u"<r><s a='\xD800'/></r>", "", EZXML_E_UNPAIRED_SURROGATE, 1, 10, 9, "r"},
        {"in a comment", u"<r><!--\xD800--><s/></r>", "", EZXML_E_UNPAIRED_SURROGATE, 1, 8, 7, "r"},
        {"after line ends", u"<r>\n\r\n\r x\xDC00</r>", "", EZXML_E_UNPAIRED_SURROGATE, 4, 3, 9, "r"},
        {"after a pair on its line", u"<r>\xD83D\xDE00\xDC00</r>", "", EZXML_E_UNPAIRED_SURROGATE, 1, 5, 5, "r"},
        {"an odd last byte", u"<r/>", bytes({'\n'}), EZXML_E_ODD_UTF16_LENGTH, 1, 5, 4, "r"},
        {"an even length", u"<r/>\n", "", EZXML_E_NONE, 0, 0, 0, "r"},
        {"an earlier fault stands", u"<r>]]>\xD800</r>", "", EZXML_E_CDATA_END_IN_TEXT, 1, 4, 3, "r"},
    };
    for (const row &r : rows) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(r.note) + (big ? ", big-endian" : ", little-endian"));
            const std::string input = units(r.text, big) + r.tail;
            const size_t offset = r.code == EZXML_E_NONE ? 0 : 2 + 2 * r.unit;
            parsed lenient(input), strict(input, EZXML_STRICT), warn(input, EZXML_WARN);
            ezxml_error_info e, w;
            ASSERT_NE(strict.root(), nullptr);
            ezxml_error_get(strict.root(), &e);
            ezxml_warning_get(warn.root(), &w);
            for (const ezxml_error_info &got : {e, w}) {
                EXPECT_STREQ(ezxml_error_name(got.code), ezxml_error_name(r.code));
                EXPECT_EQ(got.line, r.line);
                EXPECT_EQ(got.column, r.column);
                EXPECT_EQ(got.offset, offset);
            }
            EXPECT_EQ(dump_tree(strict.root()), r.strict_tree);
            EXPECT_EQ(dump_tree(warn.root()), dump_tree(lenient.root())) << "a warning parse keeps the lenient tree";
            EXPECT_EQ(warn.error(), lenient.error());
            if (r.code == EZXML_E_UNPAIRED_SURROGATE) {
                EXPECT_EQ(strict.error(), err(int(r.line), "unpaired UTF-16 surrogate"));
            }
            if (r.code == EZXML_E_ODD_UTF16_LENGTH) {
                EXPECT_EQ(strict.error(), err(int(r.line), "odd byte at the end of UTF-16"));
            }
        }
    }
    // The conversion reads the whole input: a lenient error that stops the
    // parse before the fault keeps no warning from it.
    parsed stopped(units(u"<r><1/>\xD800</r>", false), EZXML_WARN);
    EXPECT_EQ(ezxml_error_get(stopped.root(), nullptr), EZXML_E_UNEXPECTED_LT);
    ezxml_error_info w;
    EXPECT_EQ(ezxml_warning_get(stopped.root(), &w), EZXML_E_UNPAIRED_SURROGATE);
    EXPECT_EQ(w.offset, 16u);

    // The lenient conversion is as it was: a high surrogate takes the unit
    // after it, even a '<'.
    parsed lenient(units(u"<r>\xD800<a/></r>", false));
    EXPECT_EQ(lenient.error(), "");
    EXPECT_EQ(dump_tree(lenient.root()), "r\"\xF0\x90\x80\xBC" "a/>\"");
}

}  // namespace
