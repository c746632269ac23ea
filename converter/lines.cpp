// The line index: one pass over the text before the parse, then each look-up
// counts the feeds of at most eight words.
#include "lines.h"

#include "alloc.h"

namespace {
constexpr size_t words_per_step = 8;  // 512 bytes
}

bool line_index::build(const char *from, size_t len) {
    clear();
    // Each count is rounded up with one to spare, so an empty text still gets one word and one
    // step; 512 bytes give 9 words and 2 steps.
    const size_t words = len / 64 + 1, steps = words / words_per_step + 1;
    feeds = static_cast<uint64_t *>(xml2db::allocate(words * sizeof *feeds));
    before = static_cast<size_t *>(xml2db::allocate(steps * sizeof *before));
    if (feeds == nullptr || before == nullptr) {
        clear();
        return false;
    }
    size_t count = 0;
    for (size_t w = 0; w < words; ++w) {
        // Stored before this word's own feeds are added, so the entry leaves out its own block.
        if (w % words_per_step == 0) before[w / words_per_step] = count;
        uint64_t bits = 0;
        const size_t end = w * 64 + 64 < len ? w * 64 + 64 : len;
        for (size_t i = w * 64; i < end; ++i) bits |= uint64_t{from[i] == '\n'} << (i % 64);
        feeds[w] = bits;
        count += static_cast<size_t>(__builtin_popcountll(bits));
    }
    // Only the address is kept, so later look-ups need pointers into this same buffer, though its
    // bytes may change.
    text = from;
    length = len;
    return true;
}

unsigned long line_index::line_of(const char *p) const {
    if (text == nullptr || p < text || p >= text + length) return 0;
    const size_t at = static_cast<size_t>(p - text), word = at / 64;
    size_t count = before[word / words_per_step];
    for (size_t w = word - word % words_per_step; w < word; ++w)
        count += static_cast<size_t>(__builtin_popcountll(feeds[w]));
    // Keeps the bits below p, so a feed belongs to the line it ends: at 70 leaves bits 0 to 5 of
    // word 1. A multiple of 64 is split off because shifting by 64 is undefined.
    const uint64_t below = at % 64 == 0 ? 0 : feeds[word] & (~uint64_t{0} >> (64 - at % 64));
    return static_cast<unsigned long>(count + static_cast<size_t>(__builtin_popcountll(below)) + 1);
}

void line_index::clear() {
    xml2db::release(feeds);
    xml2db::release(before);
    *this = line_index{};
}
