// features.cpp: which optional parts this build of the library carries, as
// the configuration chose them (common.h's switches), for programs and
// tests to ask rather than probe.
#include "common.h"

EZXML_API unsigned ezxml_features(void) {
    return (EZXML_CHECKS ? EZXML_FEATURE_CHECKS : 0u) | (EZXML_FORMAT ? EZXML_FEATURE_FORMAT : 0u) |
           (EZXML_EXACT_COLUMNS ? EZXML_FEATURE_EXACT_COLUMNS : 0u) |
           (EZXML_UTF16_UNMARKED ? EZXML_FEATURE_UTF16_UNMARKED : 0u) |
           (EZXML_FAST_PATHS ? EZXML_FEATURE_FAST_PATHS : 0u) | (EZXML_TREE_TOOLS ? EZXML_FEATURE_TREE_TOOLS : 0u)
#if defined(__SSE2__)
           | EZXML_FEATURE_VECTOR_SCANS
#endif
        ;
}
