// The kit every test program shares: the document behind a root, heap copies
// of strings, the library's optional parts, a tree serialised to a string,
// and scratch directories.
#ifndef TESTS_KIT_H
#define TESTS_KIT_H

#include <cstdlib>
#include <cstring>
#include <string>

#include "ezxml/ezxml.h"
#include "support/scratch_dir.h"

// The document record that a root element begins.
inline ezxml_document *as_document(ezxml_node *root) { return reinterpret_cast<ezxml_document *>(root); }

// A malloc copy of s, for strings handed over to the tree.
inline char *heap(const char *s) {
    char *p = static_cast<char *>(std::malloc(std::strlen(s) + 1));
    if (p != nullptr) std::strcpy(p, s);
    return p;
}

// Whether the library under test carries an optional part, as it says
// itself (EZXML_FEATURE_CHECKS, EZXML_FEATURE_FORMAT ...).
inline bool carries(unsigned feature) { return (ezxml_features() & feature) != 0; }

// ezxml_serialize as a string; "(out of memory)" when it gave null.
inline std::string serialized(ezxml_node *node) {
    char *s = ezxml_serialize(node);
    if (s == nullptr) return "(out of memory)";
    std::string out = s;
    std::free(s);
    return out;
}

#endif
