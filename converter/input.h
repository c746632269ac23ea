// Reading the model: a path or standard input, refused beyond a size limit
// before anything is parsed or stored.
#ifndef XML2DB_INPUT_H
#define XML2DB_INPUT_H

#include <cstddef>

#include "ezxml/ezxml.h"

// Inputs larger than this are refused unless XML2DB_MAX_INPUT says otherwise.
constexpr size_t default_input_limit = size_t{256} << 20;

// The limit XML2DB_MAX_INPUT sets: a decimal byte count, optionally followed
// by K, M or G (times 1024, 1024^2, 1024^3); default_input_limit when unset
// or empty.
// False for anything else (including 0 and counts beyond SIZE_MAX).
bool input_limit_from_environment(size_t *limit);

struct model {
    ezxml_node *document = nullptr;
    char *heap = nullptr;  // the text a pipe was read into; freed after the document
};

// Parses the model at path ("-": standard input). A regular file is mapped by
// the library; anything else is read into the heap, at most limit bytes.
// Returns NULL with *out holding the document (which may record a parse
// error), or the reason nothing was parsed (borrowed, static or strerror's).
const char *load_model(const char *path, size_t limit, model *out);

// Releases what load_model made.
void release_model(model *m);

#endif
