// ezxml_features(): the optional parts the configuration chose, one bit each,
// and nothing beyond the bits the header defines.
#include <gtest/gtest.h>

#include "ezxml/ezxml.h"

namespace {

// What the build says of each part: CMake's options, and for the two that
// only change speed the compiler's own switches, as the library reads them.
#if defined(EZXML_FAST_PATHS)
constexpr bool fast_paths_configured = EZXML_FAST_PATHS != 0;
#elif defined(__OPTIMIZE_SIZE__)
constexpr bool fast_paths_configured = false;
#else
constexpr bool fast_paths_configured = true;
#endif
#if defined(__SSE2__)
constexpr bool vector_scans_configured = true;
#else
constexpr bool vector_scans_configured = false;
#endif

TEST(features, match_the_configuration) {
    struct row {
        unsigned bit;
        bool configured;
        const char *note;
    } rows[] = {
        {EZXML_FEATURE_CHECKS, EZXML_CONFIGURED_CHECKS != 0, "EZXML_CHECKS"},
        {EZXML_FEATURE_FORMAT, EZXML_CONFIGURED_FORMAT != 0, "EZXML_FORMAT"},
        {EZXML_FEATURE_EXACT_COLUMNS, EZXML_CONFIGURED_EXACT_COLUMNS != 0, "EZXML_EXACT_COLUMNS"},
        {EZXML_FEATURE_UTF16_UNMARKED, EZXML_CONFIGURED_UTF16_UNMARKED != 0, "EZXML_UTF16_UNMARKED"},
        {EZXML_FEATURE_TREE_TOOLS, EZXML_CONFIGURED_TREE_TOOLS != 0, "EZXML_TREE_TOOLS"},
        {EZXML_FEATURE_FAST_PATHS, fast_paths_configured, "fast paths (not at -Os)"},
        {EZXML_FEATURE_VECTOR_SCANS, vector_scans_configured, "SSE2 scans"},
    };
    const unsigned features = ezxml_features();
    unsigned defined = 0;
    for (const row &r : rows) {
        EXPECT_EQ((features & r.bit) != 0, r.configured) << r.note;
        // One bit each, none shared.
        EXPECT_EQ(r.bit & (r.bit - 1), 0u) << r.note;
        EXPECT_EQ(defined & r.bit, 0u) << r.note;
        defined |= r.bit;
    }
    EXPECT_EQ(features & ~defined, 0u) << "bits the header does not define";
    EXPECT_EQ(ezxml_features(), features) << "the answer changed";
}

}  // namespace
