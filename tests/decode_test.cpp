// Reference decoding: line ends, character and entity references and white
// space per mode, in place or into a heap copy; the expansion budget; the
// circular-entity test; running out of memory midway.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ezxml/ezxml.h"
#include "ezxml/common.h"
#include "ezxml/decode.h"
#include "ezxml/records.h"
#include "support/fault.h"

namespace {

using ezxml::detail::budget;
using ezxml::detail::decode_status;
using entity_list = std::vector<std::pair<std::string, std::string>>;

// An entity table as a document has one: the five predefined entities first,
// then the given ones, then the terminator.
struct table {
    std::vector<std::string> strings;
    std::vector<char *> slots;
    // With own_strings the first ten slots are the library's own strings of
    // the predefined entities, as in a document's table (read directly);
    // otherwise copies of them (looked up like any other entity).
    explicit table(const entity_list &extra, bool predefined = true, bool own_strings = false) {
        entity_list all;
        if (predefined && !own_strings)
            all = {{"lt;", "&#60;"}, {"gt;", "&#62;"}, {"quot;", "&#34;"}, {"apos;", "&#39;"}, {"amp;", "&#38;"}};
        all.insert(all.end(), extra.begin(), extra.end());
        strings.reserve(2 * all.size());
        for (auto &[name, text] : all) {
            strings.push_back(name);
            strings.push_back(text);
        }
        if (own_strings)
            for (int i = 0; i < 10; ++i) slots.push_back(const_cast<char *>(ezxml::detail::predefined_entities[i]));
        for (std::string &s : strings) slots.push_back(&s[0]);
        slots.push_back(nullptr);
    }
    char **get() { return slots.data(); }
};

// The text followed by its terminator and guard bytes that the decoder must
// never touch.
const char guard[] = "#GUARD#";
std::vector<char> guarded(const std::string &text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    buffer.insert(buffer.end(), guard, guard + sizeof guard);
    return buffer;
}
bool guard_intact(const std::vector<char> &buffer, size_t len) {
    return std::memcmp(buffer.data() + len + 1, guard, sizeof guard) == 0;
}

struct decode_case {
    std::string note;
    std::string input;
    char mode;
    std::string expected;
    bool copied;  // the result is a heap string, not the input
    entity_list entities = {};
};

std::vector<decode_case> decode_cases() {
    std::vector<decode_case> cases;
    // Line ends in every mode; in the attribute modes the line feeds then
    // become spaces like every other white space.
    for (char mode : std::string("&c %x*")) {
        // Expected text in the text modes, in mode ' ' and in mode '*'.
        auto per_mode = [mode](const char *text, const char *space, const char *collapsed) {
            return std::string(mode == ' ' ? space : mode == '*' ? collapsed : text);
        };
        std::string m = std::string("mode '") + mode + "'";
        cases.push_back({"CR LF and lone CR, " + m, "a\r\nb\rc", mode, per_mode("a\nb\nc", "a b c", "a b c"), false});
        cases.push_back({"CR last, " + m, "a\r", mode, per_mode("a\n", "a ", "a"), false});
        cases.push_back({"LF CR is two line ends, " + m, "a\n\rb", mode, per_mode("a\n\nb", "a  b", "a b"), false});
        cases.push_back({"CR CR LF, " + m, "a\r\r\nb", mode, per_mode("a\n\nb", "a  b", "a b"), false});
        cases.push_back({"empty text, " + m, "", mode, "", false});
        cases.push_back({"character references, " + m, "&#65;&#x42;&#x43;", mode,
                         mode == 'c' ? "&#65;&#x42;&#x43;" : "ABC", false});
    }
    const std::vector<decode_case> fixed = {
        {"lone CR", "\r", '&', "\n", false},
        {"two CR LF", "\r\n\r\n", '&', "\n\n", false},

        // Predefined entities: each replacement is one character reference,
        // put in as its character, so the text stays in place although
        // "&#60;" is longer than "&lt;".
        {"amp in place", "x &amp; y", '&', "x & y", false},
        {"quot and apos in place", "&quot;q&apos;", '&', "\"q'", false},
        {"lt in place", "a&lt;b", '&', "a<b", false},
        {"gt in place", "a&gt;b", '&', "a>b", false},
        {"all five in place", "&lt;&gt;&lt;&amp;&gt;&quot;&apos;", '&', "<><&>\"'", false},
        {"a copy once, then more growth", "&w;&w;&amp;&w;", '&', "wwwwwwww&wwww", true, {{"w;", "wwww"}}},
        {"a single reference whose character is longer is copied", "&e;", '&', "\xF0\x9F\x98\x80", true,
         {{"e;", "&#x1F600;"}}},
        {"one no longer than its reference stays", "&eu;", '&', "\xE2\x82\xAC", false, {{"eu;", "&#8364;"}}},
        {"a reference with more after it is rescanned", "&r;", '&', "<x", true, {{"r;", "&#60;x"}}},
        {"the character from a reference starts no new one", "&amp;lt;", '&', "&lt;", false},
        {"nor a character reference", "&amp;#65;", '&', "&#65;", false},
        {"names are case-sensitive", "&LT;&Amp;", '&', "&LT;&Amp;", false},
        {"an undeclared name", "&foo;", '&', "&foo;", false},
        {"a name without ';'", "&lt", '&', "&lt", false},
        {"a space before ';'", "&lt ;", '&', "&lt ;", false},
        {"a lone '&' at the end", "a&", '&', "a&", false},
        {"UTF-8 passes through", "caf\xC3\xA9 &amp;", '&', "caf\xC3\xA9 &", false},

        // Character references: every UTF-8 length and its edges.
        {"U+007F", "&#127;", '&', "\x7F", false},
        {"U+0080", "&#128;", '&', "\xC2\x80", false},
        {"U+00E9", "&#xE9;", '&', "\xC3\xA9", false},
        {"U+07FF", "&#x7FF;", '&', "\xDF\xBF", false},
        {"U+0800", "&#x800;", '&', "\xE0\xA0\x80", false},
        {"U+20AC decimal", "&#8364;", '&', "\xE2\x82\xAC", false},
        {"U+FFFF", "&#xFFFF;", '&', "\xEF\xBF\xBF", false},
        {"U+10000", "&#x10000;", '&', "\xF0\x90\x80\x80", false},
        {"U+1F600", "&#x1F600;", '&', "\xF0\x9F\x98\x80", false},
        {"U+10FFFF", "&#x10FFFF;", '&', "\xF4\x8F\xBF\xBF", false},
        {"hex digits of both cases", "&#x4a;&#x4A;", '&', "JJ", false},
        {"leading zeros", "&#00065;&#x0041;", '&', "AA", false},
        {"text around references", "[&#65;]&#66;.", '&', "[A]B.", false},

        // Malformed, zero, surrogate and too large: left as they are.
        {"no digits", "a&#;b", '&', "a&#;b", false},
        {"no hex digits", "&#x;", '&', "&#x;", false},
        {"no ';'", "&#65", '&', "&#65", false},
        {"a letter before ';'", "&#6a;", '&', "&#6a;", false},
        {"upper-case X is not hex", "&#X41;", '&', "&#X41;", false},
        {"hex digits after a decimal reference", "&#1F;", '&', "&#1F;", false},
        {"'&#' at the end", "x&#", '&', "x&#", false},
        {"'&#x' at the end", "x&#x", '&', "x&#x", false},
        {"zero", "a&#0;b", '&', "a&#0;b", false},
        {"zero in hex", "&#x0;", '&', "&#x0;", false},
        {"first surrogate", "&#xD800;", '&', "&#xD800;", false},
        {"last surrogate", "&#xDFFF;", '&', "&#xDFFF;", false},
        {"a surrogate in decimal", "&#55296;", '&', "&#55296;", false},
        {"just above U+10FFFF", "&#x110000;", '&', "&#x110000;", false},
        {"a value beyond any word", "&#99999999999999999999999;", '&', "&#99999999999999999999999;", false},
        {"a hex value beyond any word", "&#xFFFFFFFFFFFFFFFF41;", '&', "&#xFFFFFFFFFFFFFFFF41;", false},
        {"later references still decoded", "&#0;&#65;&#&#66;", '&', "&#0;A&#B", false},
        {"malformed in an attribute value", "&#0;\t&#xD800;", ' ', "&#0; &#xD800;", false},

        // CDATA: nothing but line ends.
        {"CDATA keeps references and white space", "x &lt; &#65;\t\n", 'c', "x &lt; &#65;\t\n", false},

        // Attribute values.
        {"white space becomes spaces", "a\tb\nc", ' ', "a b c", false},
        {"element text keeps it", "a\tb\nc", '&', "a\tb\nc", false},
        {"vertical tab and form feed", "a\vb\fc", ' ', "a b c", false},
        {"bytes from 0x80 are not white space", "a\xA0\x85z", ' ', "a\xA0\x85z", false},
        {"a tab from a reference stays", "a&#9;b&#10;c", ' ', "a\tb\nc", false},
        {"spaces are kept in mode ' '", "  p   q  ", ' ', "  p   q  ", false},
        {"spaces collapsed and trimmed", "  p   q  ", '*', "p q", false},
        {"only spaces", "   ", '*', "", false},
        {"mixed white space collapsed", "\t p \n q\r\n", '*', "p q", false},
        {"a space from a reference is collapsed too", "&#32;p&#32;&#32;q&#32;", '*', "p q", false},
        {"a tab from a reference is not", "&#9;p", '*', "\tp", false},
        {"references in a collapsed value", " &lt;x&gt; ", '*', "<x>", false},
        {"a character from a replaced reference is no space", "a&tab;b", ' ', "a\tb", false, {{"tab;", "&#9;"}}},

        // Mode '%': parameter references; '&' references stay.
        {"a parameter entity", "1%p;2", '%', "1pp2", false, {{"p;", "pp"}}},
        {"a longer parameter entity is copied", "1%p;2", '%', "1ppppp2", true, {{"p;", "ppppp"}}},
        {"'&' references stay in mode '%'", "&lt;&foo;%p;", '%', "&lt;&foo;pp", false, {{"p;", "pp"}}},
        {"character references are replaced in mode '%'", "&#60;", '%', "<", false},
        {"an undeclared parameter entity and a lone '%'", "%q; 100%", '%', "%q; 100%", false, {{"p;", "pp"}}},
        {"'%' references are text in mode '&'", "%p;", '&', "%p;", false, {{"p;", "pp"}}},
        {"nested parameter entities", "%a;", '%', "[x]", true, {{"a;", "[%b;]"}, {"b;", "x"}}},

        // Any other mode: character references only.
        {"other mode: no entities", "&amp;&#65;\t", 'x', "&amp;A\t", false},

        // Declared entities.
        {"replacements are scanned again", "&a;", '&', "x!", true, {{"a;", "&b;!"}, {"b;", "x"}}},
        {"text after the reference follows it", "&a; end", '&', "x! end", true, {{"a;", "&b;!"}, {"b;", "x"}}},
        {"a reference formed across the end of a replacement", "&l;;", '&', "<", false, {{"l;", "&lt"}}},
        {"a character reference formed across it", "&h;5;!", '&', "A!", false, {{"h;", "&#6"}}},
        {"an entity reference formed across it", "&x;p;", '&', "&", false, {{"x;", "&am"}}},
        {"no reference across the start of a replacement", "&&x;", '&', "&amp;", true, {{"x;", "amp;"}}},
        {"a redefined predefined entity changes nothing", "&lt;", '&', "<", false, {{"lt;", "X"}}},
        {"the first of two equal names", "&d;", '&', "1", false, {{"d;", "1"}, {"d;", "2"}}},
        {"an empty replacement", "a&e;b", '&', "ab", false, {{"e;", ""}}},
        {"the first longer replacement decides, however short the end",
         "&big;", '&', "AB", true, {{"big;", "&#65;&#66;"}}},
        {"a longer replacement after in-place ones", "&amp;x&l2;", '&', "&xLL ", true, {{"l2;", "LL&#32;"}}},
        {"a replacement's white space becomes a space", "a&t;b", ' ', "a b", false, {{"t;", "\t"}}},
        {"and stays in element text", "a&t;b", '&', "a\tb", false, {{"t;", "\t"}}},
        {"a replacement's CR stays: line ends come first", "a&cr;b", '&', "a\rb", false, {{"cr;", "\r"}}},
        {"spaces from a replacement are collapsed", "a&sp;b&sp;", '*', "a b", false, {{"sp;", "  "}}},

        // Names of tables made by hand: a name is matched as a prefix of the
        // text after '&', the first in table order.
        {"a name without ';' is a prefix", "&abc; &ab", '&', "X X", false, {{"ab", "X"}}},
        {"an earlier name without ';' wins", "&abc;", '&', "1", false, {{"ab", "1"}, {"abc;", "2"}}},
        {"an earlier exact name wins", "&abc;", '&', "2", false, {{"abc;", "2"}, {"ab", "1"}}},
        {"a name with an inner ';'", "&a;b;!", '&', "Rb;!", false, {{"a;b;", "R"}}},
        {"an empty name matches only at the end", "a&b&", '&', "a&bE", false, {{"", "E"}}},

        // The ';' that ends a reference is looked for once per stretch of
        // text; replacements put in front of it are looked at afresh.
        {"references inside a replacement", "&r;&q;!", '&', "[QQ]Q!", true, {{"r;", "[&q;&q;]"}, {"q;", "Q"}}},
        {"a replacement without ';' before the text's", "&r;p; &r;", '&', "&& &&am", true, {{"r;", "&&am"}}},
        {"many '&' before one ';'", "&&&&&&&&&&&&&&&&&&amp;", '&', "&&&&&&&&&&&&&&&&&&", false},
        {"names close to the predefined ones", "&l;&lt&am;&ampx;&apo;&aposs;&quo;&quot &g;", '&',
         "&l;&lt&am;&ampx;&apo;&aposs;&quo;&quot &g;", false},
        {"every predefined one", "&lt;&gt;&quot;&apos;&amp;&amp;lt;", '&', "<>\"'&&lt;", false},
    };
    cases.insert(cases.end(), fixed.begin(), fixed.end());
    return cases;
}

TEST(decode, modes_table) {
    for (const decode_case &c : decode_cases()) {
        SCOPED_TRACE(c.note);
        table t(c.entities);
        std::vector<char> buffer = guarded(c.input);
        char *result = ezxml_decode(buffer.data(), t.get(), c.mode);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(std::string(result), c.expected);
        EXPECT_EQ(result != buffer.data(), c.copied) << (c.copied ? "expected a heap copy" : "expected in place");
        EXPECT_TRUE(guard_intact(buffer, c.input.size())) << "a byte after the terminator was written";
        if (result != buffer.data()) std::free(result);

        // The internal form reports the length and no trouble. The text ends
        // its heap block here, so a read past the terminator is reported.
        char *exact = static_cast<char *>(std::malloc(c.input.size() + 1));
        std::memcpy(exact, c.input.c_str(), c.input.size() + 1);
        budget b{1 << 20};
        auto r = ezxml::detail::decode(exact, c.input.size(), t.get(), c.mode, b);
        EXPECT_EQ(r.status, decode_status::ok);
        EXPECT_EQ(r.length, c.expected.size());
        EXPECT_EQ(std::string(r.text, r.length), c.expected);
        EXPECT_EQ(r.text != exact, c.copied);
        if (r.text != exact) free_library_block(r.text);
        std::free(exact);

        // The same table with entries behind it that never match is large
        // enough to be looked up through an index: the same result.
        auto through = [&c](table &with, const char *how) {
            std::vector<char> text = guarded(c.input);
            char *out = ezxml_decode(text.data(), with.get(), c.mode);
            EXPECT_EQ(std::string(out), c.expected) << how;
            EXPECT_EQ(out != text.data(), c.copied) << how;
            EXPECT_TRUE(guard_intact(text, c.input.size())) << how;
            if (out != text.data()) std::free(out);
        };
        entity_list padded = c.entities;
        for (int i = 0; i < 24; ++i) padded.push_back({"pad" + std::to_string(i) + ";", "never"});
        table big(padded);
        through(big, "through the index");

        // A document's own table: the predefined references read directly.
        table own(c.entities, true, true);
        through(own, "a document's own table");
    }
}

// Tables shorter than the five predefined entities, each block exactly its
// size: nothing after the terminator may be read while the decoder checks
// whether the table starts with them.
TEST(decode, short_tables_are_read_only_up_to_their_end) {
    std::vector<std::string> names = {"lt;", "&#60;", "x;", "X"};
    for (size_t pairs = 0; pairs <= 2; ++pairs) {
        SCOPED_TRACE(std::to_string(pairs) + " pairs");
        auto **slots = static_cast<char **>(std::malloc((2 * pairs + 1) * sizeof(char *)));
        for (size_t i = 0; i < 2 * pairs; ++i) slots[i] = &names[i][0];
        slots[2 * pairs] = nullptr;
        std::vector<char> text = guarded("&lt;&x;");
        char *result = ezxml_decode(text.data(), slots, '&');
        EXPECT_EQ(std::string(result), pairs == 0 ? "&lt;&x;" : pairs == 1 ? "<&x;" : "<X");
        if (result != text.data()) std::free(result);
        std::free(slots);
    }
}

// Linear in the text and what it inserts: ten million bytes with a million
// references of each kind finish well within the test timeout.
TEST(decode, long_value_in_one_pass) {
    const size_t n = 1000000;
    std::string text, expected;
    text.reserve(10 * n + 1);
    for (size_t i = 0; i < n; ++i) {
        text += "&amp;&lg;z";
        expected += "&<<<<<z";
    }
    char *result = ezxml_decode(&text[0], table(entity_list{{"lg;", "<<<<<"}}).get(), '&');
    ASSERT_NE(result, &text[0]) << "&lg; grows: a heap copy";
    EXPECT_EQ(std::strlen(result), expected.size());
    EXPECT_TRUE(std::string(result) == expected);
    std::free(result);

    // The predefined entities go in as their characters, in place.
    std::string predefined, predefined_expected;
    for (size_t i = 0; i < n; ++i) {
        predefined += "&amp;&lt;z";
        predefined_expected += "&<z";
    }
    result = ezxml_decode(&predefined[0], table({}).get(), '&');
    EXPECT_EQ(result, &predefined[0]);
    EXPECT_TRUE(std::string(result) == predefined_expected);

    // In place: every reference shrinks, so the rest of the text would move
    // once per reference in a naive decoder.
    std::string same, same_expected;
    for (size_t i = 0; i < n; ++i) {
        same += "&amp;zzzzz";
        same_expected += "&zzzzz";
    }
    result = ezxml_decode(&same[0], table({}).get(), '&');
    EXPECT_EQ(result, &same[0]);
    EXPECT_TRUE(std::string(result) == same_expected);

    // Attribute values: white space and collapsing over the same length.
    std::string value, value_expected;
    for (size_t i = 0; i < n; ++i) {
        value += " \t\r\n&#65; x";
        value_expected += i ? " A x" : "A x";
    }
    result = ezxml_decode(&value[0], table({}).get(), '*');
    EXPECT_EQ(result, &value[0]);
    EXPECT_TRUE(std::string(result) == value_expected);
}

// Ten entities, each referring ten times to the one before: a billion
// copies of "lol" unless the budget stops it.
entity_list laughs(int levels) {
    entity_list e{{"lol0;", "lol"}};
    for (int i = 1; i < levels; ++i) {
        std::string text;
        for (int k = 0; k < 10; ++k) text += "&lol" + std::to_string(i - 1) + ";";
        e.push_back({"lol" + std::to_string(i) + ";", text});
    }
    return e;
}

// What an interrupted expansion leaves: expanded "lol"s, then references
// that were not replaced; nothing else.
bool only_laughs_and_references(const char *s) {
    bool seen_reference = false;
    while (*s) {
        if (std::strncmp(s, "lol", 3) == 0 && !seen_reference) {
            s += 3;
        } else if (std::strncmp(s, "&lol", 4) == 0 && s[4] >= '0' && s[4] <= '9' && s[5] == ';') {
            seen_reference = true;
            s += 6;
        } else {
            return false;
        }
    }
    return true;
}

TEST(decode, budget_stops_a_billion_laughs) {
    table t(laughs(10));
    std::string text = "&lol9;";
    budget b{1 << 20};
    auto r = ezxml::detail::decode(&text[0], text.size(), t.get(), '&', b);
    EXPECT_EQ(r.status, decode_status::budget_exhausted);
    EXPECT_LT(b.remaining, 60u) << "it stops only when the next replacement does not fit";
    EXPECT_LE(r.length, text.size() + (1u << 20));
    EXPECT_EQ(std::strlen(r.text), r.length);
    EXPECT_EQ(std::strncmp(r.text, "lol", 3), 0);
    EXPECT_TRUE(only_laughs_and_references(r.text)) << std::string(r.text, r.length < 80 ? r.length : 80);
    if (r.text != &text[0]) free_library_block(r.text);

    // The public decoder has its own, larger budget and ends as well.
    std::string again = "&lol9;";
    char *result = ezxml_decode(&again[0], t.get(), '&');
    size_t len = std::strlen(result);
    EXPECT_GT(len, size_t{1} << 20);
    EXPECT_LE(len, again.size() + (size_t{8} << 20));
    EXPECT_TRUE(only_laughs_and_references(result));
    if (result != &again[0]) std::free(result);
}

TEST(decode, budget_counts_inserted_bytes) {
    struct budget_case {
        const char *note;
        const char *input;
        size_t budget;
        const char *expected;
        decode_status status;
        size_t remaining;
    };
    const budget_case cases[] = {
        {"exactly enough", "&a;", 3, "xyz", decode_status::ok, 0},
        {"one byte short: the reference stays", "&a;", 2, "&a;", decode_status::budget_exhausted, 2},
        {"a replacement that does not grow still counts", "&amp;&amp;", 9, "&&amp;",
         decode_status::budget_exhausted, 4},
        {"both fit", "&amp;&amp;", 10, "&&", decode_status::ok, 0},
        {"character references cost nothing", "&#65;&#66;", 0, "AB", decode_status::ok, 0},
        {"the rest after the stop stays as it is", "&a;&#65; &lt;", 3, "xyzA &lt;", decode_status::budget_exhausted, 0},
        {"three levels within budget: 12 + 2 * 12 + 4 * 3 bytes", "&lol2;", 1000, "lollollollol", decode_status::ok,
         952},
    };
    table t({{"a;", "xyz"}, {"lol0;", "lol"}, {"lol1;", "&lol0;&lol0;"}, {"lol2;", "&lol1;&lol1;"}});
    for (const budget_case &c : cases) {
        SCOPED_TRACE(c.note);
        std::string text = c.input;
        budget b{c.budget};
        auto r = ezxml::detail::decode(&text[0], text.size(), t.get(), '&', b);
        EXPECT_EQ(r.status, c.status);
        EXPECT_STREQ(r.text, c.expected);
        EXPECT_EQ(b.remaining, c.remaining);
        if (r.text != &text[0]) free_library_block(r.text);
    }
}

// '%a;' -> '%b;' -> '%a;' never grows the text; counting inserted bytes ends
// it all the same.
TEST(decode, budget_stops_a_parameter_cycle) {
    table t({{"a;", "%b;"}, {"b;", "%a;"}}, false);
    std::string text = "x%a;y";
    budget b{3000};
    auto r = ezxml::detail::decode(&text[0], text.size(), t.get(), '%', b);
    EXPECT_EQ(r.status, decode_status::budget_exhausted);
    EXPECT_EQ(r.text, &text[0]);
    EXPECT_LT(b.remaining, 3u);
    EXPECT_TRUE(std::string(r.text) == "x%a;y" || std::string(r.text) == "x%b;y") << r.text;

    std::string again = "x%a;y";
    char *result = ezxml_decode(&again[0], t.get(), '%');
    EXPECT_EQ(result, &again[0]);
    EXPECT_TRUE(std::string(result) == "x%a;y" || std::string(result) == "x%b;y") << result;
}

// The public budget: max(8 MiB, 100 times the length).
TEST(decode, public_budget_size) {
    EXPECT_EQ(ezxml::detail::decode_budget_for(0), size_t{8} << 20);
    EXPECT_EQ(ezxml::detail::decode_budget_for(1000), size_t{8} << 20);
    EXPECT_EQ(ezxml::detail::decode_budget_for(size_t{1} << 20), size_t{100} << 20);
    EXPECT_EQ(ezxml::detail::decode_budget_for(SIZE_MAX / 10), SIZE_MAX);
}

struct ent_ok_case {
    const char *note;
    const char *name;
    const char *text;
    entity_list entities;
    int expected;
};

const ent_ok_case ent_ok_cases[] = {
    {"the name itself", "a;", "x&a;y", {}, 0},
    {"through another entity", "a;", "&b;", {{"b;", "&a;"}}, 0},
    {"through two others", "a;", "z&b;", {{"b;", "y&c;"}, {"c;", "x&a;w"}}, 0},
    {"after an unrelated reference", "a;", "&c;&b;", {{"c;", "x"}, {"b;", "&a;"}}, 0},
    {"a predefined entity", "a;", "&lt;", {}, 1},
    {"a parameter reference is not followed", "a;", "%a;", {}, 1},
    {"a longer name", "a;", "&ab;", {}, 1},
    {"no ';'", "a;", "&a", {}, 1},
    {"a '&' just before", "a;", "&&a;", {}, 0},
    {"empty text", "a;", "", {}, 1},
    {"an entity leading nowhere", "a;", "&b;", {{"b;", "x"}}, 1},
    {"only the first of two equal names is followed", "a;", "&b;", {{"b;", "x"}, {"b;", "&a;"}}, 1},
    {"a character reference is not a name", "a;", "&b;", {{"b;", "&#38;a;"}}, 1},
    {"a cycle in the table that does not reach the name ends", "a;", "&b;", {{"b;", "&c;"}, {"c;", "&b;&d;"}}, 1},
    {"a predefined name redeclared through itself", "amp;", "&amp;", {}, 0},
    {"an entity reached twice", "a;", "&b;&b;&c;", {{"b;", "&c;"}, {"c;", "&a;"}}, 0},
};

TEST(decode, ent_ok_cases) {
    for (const ent_ok_case &c : ent_ok_cases) {
        SCOPED_TRACE(c.note);
        table t(c.entities);
        EXPECT_EQ(ezxml_ent_ok(c.name, c.text, t.get()), c.expected);
        EXPECT_EQ(ezxml::detail::ent_ok_status(c.name, c.text, t.get()), c.expected);
    }
}

TEST(decode, ent_ok_out_of_memory) {
    table t(entity_list{{"b;", "x"}});
    fail_once(1);
    EXPECT_EQ(ezxml::detail::ent_ok_status("a;", "&b;", t.get()), -1);
    fail_once(1);
    EXPECT_EQ(ezxml_ent_ok("a;", "&b;", t.get()), 0) << "no memory counts as circular";
    fail_none();
    EXPECT_EQ(ezxml_ent_ok("a;", "&b;", t.get()), 1);
}

// Ten thousand entities, each referring to the one before: the test needs no
// stack in proportion, and decoding walks the whole chain.
TEST(decode, long_entity_chain) {
    const int n = 10000;
    // Names start with different letters, which keeps table searches short.
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    auto name = [&](int i) { return letters[i % letters.size()] + std::to_string(i) + ";"; };
    entity_list e{{name(0), "x"}};
    for (int i = 1; i < n; ++i) e.push_back({name(i), "&" + name(i - 1)});
    table t(e);
    const std::string last = "&" + name(n - 1);
    EXPECT_EQ(ezxml_ent_ok("new;", last.c_str(), t.get()), 1);
    EXPECT_EQ(ezxml_ent_ok(name(0).c_str(), last.c_str(), t.get()), 0);
    EXPECT_EQ(ezxml_ent_ok(name(5000).c_str(), last.c_str(), t.get()), 0);

    std::string text = last + "!";
    char *result = ezxml_decode(&text[0], t.get(), '&');
    EXPECT_EQ(result, &text[0]) << "no replacement is longer than its reference";
    EXPECT_STREQ(result, "x!");
}

// Out of memory at each allocation of decodes that copy: the result is the
// input or a heap string, and holds the text decoded up to where memory ran
// out followed by the rest as it stood.
TEST(decode, out_of_memory_keeps_the_result_rule) {
    table t(entity_list{{"lg;", "<<<<<<"}});
    long runs = for_each_failing_allocation([&] {
        std::string text = "1&lg;2&lg;3";
        char *result = ezxml_decode(&text[0], t.get(), '&');
        ASSERT_NE(result, nullptr);
        if (result == &text[0]) {
            EXPECT_STREQ(result, "1&lg;2&lg;3");
        } else {
            EXPECT_STREQ(result, "1<<<<<<2<<<<<<3");
            std::free(result);
        }
    });
    EXPECT_GE(runs, 2);

    // Many growths: each failure point leaves m replacements done, the other
    // references untouched.
    const std::string hundred(100, 'x');
    table big({{"e;", hundred}});
    for (bool only_one : {false, true}) {
        SCOPED_TRACE(only_one ? "one failing allocation" : "every allocation from the k-th on failing");
        for_each_failing_allocation(
            [&] {
                std::string text;
                for (int i = 0; i < 10; ++i) text += "&e;";
                budget b{1 << 20};
                auto r = ezxml::detail::decode(&text[0], text.size(), big.get(), '&', b);
                ASSERT_NE(r.text, nullptr);
                std::string got(r.text);
                EXPECT_EQ(got.size(), r.length);
                size_t done = 0;
                while (done < 10 && got.compare(done * 100, 100, hundred) == 0) ++done;
                std::string expected;
                for (size_t i = 0; i < done; ++i) expected += hundred;
                for (size_t i = done; i < 10; ++i) expected += "&e;";
                EXPECT_EQ(got, expected);
                if (r.status == decode_status::ok)
                    EXPECT_EQ(done, 10u);
                else
                    EXPECT_EQ(r.status, decode_status::out_of_memory);
                EXPECT_EQ(r.text != &text[0], done > 0) << "a copy exactly when a replacement grew the text";
                if (r.text != &text[0]) free_library_block(r.text);
            },
            only_one);
    }
}

}  // namespace
