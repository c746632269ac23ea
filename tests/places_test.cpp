// The testing build's witness of places: a recorded place that the input's
// own bytes contradict is reported to the tests' main, one that they bear
// out is not, in each form the input may take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ezxml/ezxml.h"
#include "ezxml/input.h"
#include "support/kit.h"
#include "support/places.h"

namespace {

using ezxml::detail::places_check;
using ezxml::detail::places_input;

struct row {
    const char *note;
    std::string input;
    unsigned options;
};

TEST(places, a_place_the_input_contradicts_is_reported) {
    const std::string latin1 = "<?xml version='1.0' encoding='ISO-8859-1'?>\n\xE9\xE9<a></b>";
    const std::string utf16le = std::string("\xFF\xFE<\0a\0>\0\n\0\xE9\0<\0/\0b\0>\0", 20);
    const row rows[] = {
        {"UTF-8 after a byte-order mark", "\xEF\xBB\xBF<r>\r\n\xC3\xA9<a></b></r>", 0},
        {"recoded ISO-8859-1", latin1, EZXML_RECODE},
        {"UTF-16", utf16le, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.note);
        if (r.options != 0 && !carries(EZXML_FEATURE_CHECKS)) continue;  // no recoding in this build
        std::vector<char> buf(r.input.begin(), r.input.end());
        places_input copy(buf.data(), buf.size());
        ezxml_node *root = ezxml_parse_str_opts(buf.data(), buf.size(), r.options);
        ASSERT_NE(root, nullptr);
        ASSERT_EQ(ezxml_error_get(root, nullptr), EZXML_E_CLOSING_TAG);
        EXPECT_EQ(places_taken(), "") << "the parse's own place holds";
        // One column or one line off, and the witness says so.
        ezxml_error_info &info = as_document(root)->error_info;
        for (unsigned long *field : {&info.column, &info.line}) {
            ++*field;
            places_check(root, copy);
            const std::string said = places_taken();
            EXPECT_NE(said.find("closing_tag"), std::string::npos) << said;
            --*field;
            places_check(root, copy);
            EXPECT_EQ(places_taken(), "");
        }
        ezxml_free(root);
    }
}

}  // namespace
