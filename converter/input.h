// Reading the model: a path or standard input, read into memory (never
// mapped, so no other process can pull pages from under a run), refused
// beyond a size limit before anything is parsed or stored.
#ifndef XML2DB_INPUT_H
#define XML2DB_INPUT_H

#include <cstddef>

#include "ezxml/ezxml.h"
#include "lines.h"

// The limit XML2DB_MAX_INPUT sets: a byte count as parse_byte_count reads
// it; when unset or empty, the budget (the model has to fit in it). False
// for anything else.
bool input_limit_from_environment(size_t *limit, size_t budget);

struct model {
    ezxml_node *document = nullptr;
    char *heap = nullptr;  // the text the model was read into; freed after the document
    line_index lines;      // of heap, as it was read
};

// Parses the model at path ("-": standard input) with the library's parse
// options, read to its end into the heap, at most limit bytes. Returns NULL
// with *out holding the document (which may record a parse error or a
// warning), or the reason nothing was parsed (borrowed, valid until the next
// call: static, strerror's, or the refusal of a model larger than limit).
const char *load_model(const char *path, size_t limit, model *out, unsigned options = 0);

// Releases what load_model made.
void release_model(model *m);

#endif
