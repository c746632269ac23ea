// Reading the model: a path or standard input, read into memory (never
// mapped, so no other process can pull pages from under a run), refused
// beyond a size limit before anything is parsed or stored.
#ifndef XML2DB_INPUT_H
#define XML2DB_INPUT_H

#include <cstddef>

#include "ezxml/ezxml.h"

// The most memory a run takes per byte of input, measured on the shapes
// that cost the most (scripts/input-memory): entity references between
// children, whose expansion (bounded by the library at 100 times the input)
// is gathered and then copied once more when their element closes. The
// tree's records alone take at most 50 (a chain of elements that each hold
// an empty leaf); small models may take up to 16 MiB more, as the expansion
// bound is at least 8 MiB.
constexpr size_t worst_memory_per_input_byte = 210;

// The largest limit the default ever is.
constexpr size_t largest_default_input_limit = size_t{256} << 20;

// Inputs larger than this are refused unless XML2DB_MAX_INPUT says otherwise:
// what a quarter of the machine's physical memory holds at the worst case of
// memory per input byte, at most largest_default_input_limit.
size_t default_input_limit();

// The limit XML2DB_MAX_INPUT sets: a decimal byte count, optionally followed
// by K, M or G (times 1024, 1024^2, 1024^3); default_input_limit() when unset
// or empty.
// False for anything else (including 0 and counts beyond SIZE_MAX).
bool input_limit_from_environment(size_t *limit);

struct model {
    ezxml_node *document = nullptr;
    char *heap = nullptr;  // the text the model was read into; freed after the document
};

// Parses the model at path ("-": standard input) with the library's parse
// options, read to its end into the heap, at most limit bytes. Returns NULL
// with *out holding the document (which may record a parse error or a
// warning), or the reason nothing was parsed (borrowed, valid until the next
// call: static, strerror's, or a message saying how much memory a model
// refused for its size would need).
const char *load_model(const char *path, size_t limit, model *out, unsigned options = 0);

// Releases what load_model made.
void release_model(model *m);

#endif
