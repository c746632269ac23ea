// Line numbers of places in a model, taken before the parse rewrites the text
// in place (decoded references leave bytes behind their new end, so line
// feeds can no longer be counted afterwards): a bit per byte that was a line
// feed, and the count of them before every 512 bytes.
#ifndef XML2DB_LINES_H
#define XML2DB_LINES_H

#include <cstddef>
#include <cstdint>

struct line_index {
    const char *text = nullptr;
    size_t length = 0;
    uint64_t *feeds = nullptr;  // bit i % 64 of word i / 64: text[i] was '\n'
    size_t *before = nullptr;   // line feeds before byte 512 * j

    // Indexes len bytes of text as they stand now; false when memory runs
    // out (the index is then empty).
    bool build(const char *from, size_t len);
    // The 1-based line p stood on; 0 when p lies outside the text.
    unsigned long line_of(const char *p) const;
    void clear();
};

#endif
