// Shared by the fuzz targets: a property that does not hold ends the run with
// a message (libFuzzer then keeps the input), and the tests' tree checker.
#ifndef FUZZ_CHECK_H
#define FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/tree_check.h"

// Ends the run when cond is false.
#define FUZZ_REQUIRE(cond, what)                                                        \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, what); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

// Every linking invariant of the element's subtree (offsets only when
// check_offsets: edits may shorten a text below its children's offsets).
inline void require_consistent(const ezxml_node *node, bool check_offsets = true) {
    ::testing::AssertionResult r = tree_is_consistent(node, check_offsets);
    if (!r) {
        std::fprintf(stderr, "tree invariant broken: %s\n", r.message());
        std::abort();
    }
}

// A parse of a private, exactly sized copy of bytes (the sanitizer sees any
// access past its end).
struct fuzz_parse {
    std::vector<char> buf;
    ezxml_node *root;
    explicit fuzz_parse(const void *data, size_t size, unsigned options = 0)
        : buf(static_cast<const char *>(data), static_cast<const char *>(data) + size) {
        static char empty[1];
        root = ezxml_parse_str_opts(buf.empty() ? empty : buf.data(), buf.size(), options);
    }
    ~fuzz_parse() { ezxml_free(root); }
    fuzz_parse(const fuzz_parse &) = delete;
    fuzz_parse &operator=(const fuzz_parse &) = delete;
};

// The serialised text of node, taken over into a std::string; ends the run
// when serialising fails (nothing fails to allocate while fuzzing).
inline std::string serialized(ezxml_node *node) {
    char *s = ezxml_serialize(node);
    FUZZ_REQUIRE(s != nullptr, "ezxml_serialize gave NULL without an allocation failure");
    std::string out = s;
    std::free(s);
    return out;
}

#endif
