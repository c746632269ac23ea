// Lines and columns of the document's own text while a parse rewrites it,
// with the SIMD scans they use.
#ifndef EZXML_POSITIONS_H
#define EZXML_POSITIONS_H

#include "parse_state.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ezxml::detail {

// Line ends in [from, to): LF, CR LF and a lone CR each count once. Reads the
// byte at to when the last one is CR; to must then be inside the text.
size_t count_line_ends(const char *from, const char *to, const char *text_end);

// The bits set in a lane mask; a loop rather than __builtin_popcount, which
// without a popcount instruction calls into libgcc and would make the shared
// library need libgcc_s.
inline size_t bits_set(unsigned m) {
    size_t n = 0;
    for (; m != 0; m &= m - 1) ++n;
    return n;
}

// The same for a mask of sixteen lanes, without a branch.
inline unsigned lanes_set(unsigned m) {
    m = m - ((m >> 1) & 0x5555u);
    m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
    m = (m + (m >> 4)) & 0x0F0Fu;
    return (m + (m >> 8)) & 0x1Fu;
}

// A UTF-8 byte that starts no character (0x80 to 0xBF): a column counts
// none of them.
inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
#if defined(__SSE2__)
// The lanes of v that hold continuation bytes: signed, those are the bytes
// below -64.
inline unsigned continuation_lanes(__m128i v) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(-64))));
}

// The lanes of v where a text run needs work or ends: '<', '&', CR and the
// terminator.
inline unsigned text_stop_lanes(__m128i v) {
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_setzero_si128())));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

// The lanes of v where an attribute value may need decoding or ends: '&',
// both quotes, white space but the space itself, and the terminator.
inline unsigned value_stop_lanes(__m128i v) {
    const __m128i off = _mm_sub_epi8(v, _mm_set1_epi8('\t'));  // \t to \r become 0 to 4, every other byte more
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmpeq_epi8(v, _mm_setzero_si128())),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))),
                     _mm_cmpeq_epi8(_mm_min_epu8(off, _mm_set1_epi8(4)), off)));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// Rewriting [from, to) of the work area during a parse changed its line
// ends: delta is the line ends it had minus those it has now. No-op outside
// a parse.
void parse_lines_changed(ezxml_document *doc, const char *from, const char *to, long delta);
// Keeps count of the line end that was the byte at p, now overwritten with
// something that is none; nothing for a byte that was none, or outside a
// parse.
void parse_line_end_overwritten(ezxml_document *doc, const char *p, char was);
// Writes c (no line end) over the byte at p, keeping count of a line end it
// takes away.
#if EZXML_FAST_PATHS
inline void parse_overwrite(ezxml_document *doc, char *p, char c) {
    char was = *p;
    *p = c;
    if ((was == '\n' || was == '\r') && doc->parse != nullptr) parse_line_end_overwritten(doc, p, was);
}
#else
void parse_overwrite(ezxml_document *doc, char *p, char c);  // error.cpp: one copy, not one a module
#endif
// The byte after the last line end (LF or CR) in [stop, to), or null when
// there is none; *continuation the continuation bytes (UTF-8 bytes that
// start no character) from there, or stop, to to. Walks back, sixteen bytes
// a step where the host has them; a step may read the bytes before stop down
// to floor, and leaves them out.
inline const char *after_last_line_end(const char *stop, const char *to, size_t *continuation, const char *floor) {
    size_t n = 0;
    const char *p = to;
#if EZXML_FAST_PATHS && defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    while (p > stop && p - floor >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 16));
        __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr));
        unsigned keep = p - stop < 16 ? ~0u << (16 - (p - stop)) : ~0u;  // the lanes from stop on
        // Most steps hold neither a line end nor a byte above 0x7F.
        if ((static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(v, ends))) & keep) == 0) {
            p -= 16;
            continue;
        }
        unsigned e = static_cast<unsigned>(_mm_movemask_epi8(ends)) & keep;
        unsigned c = continuation_lanes(v) & keep;
        if (e != 0) {
            int last = 31 - __builtin_clz(e);
            if (c != 0) n += bits_set(c >> last >> 1);
            *continuation = n;
            return p - 16 + last + 1;
        }
        if (c != 0) n += bits_set(c);
        p -= 16;
    }
    if (p < stop) p = stop;
#else
    (void)floor;
#endif
    while (p > stop) {
        unsigned char b = static_cast<unsigned char>(*--p);
        if (b == '\n' || b == '\r') {
            *continuation = n;
            return p + 1;
        }
        n += is_continuation(b);
    }
    *continuation = n;
    return nullptr;
}

// Columns around a rewritten piece [from, to) of the work area. Before the
// rewriting, what the piece holds: the byte after its last line end (null
// for none) and the continuation bytes from there, or from, to its end
// (backwards an LF comes before the CR it pairs with, and a CR that ends
// the piece is followed by markup). Most pieces are plain: on one line,
// ASCII only; one whose rewriting made or took no line end and put in
// ASCII only then counts in the present text as the original did, and
// needs nothing. Any other piece leaves a mark after the rewriting
// (column_rewritten), made the parse's then: errors recorded meanwhile
// stand before it. floor: the start of the work area.
struct column_piece {
    const char *line_start;
    size_t continuation;
};
inline column_piece column_piece_of(const char *floor, const char *from, const char *to) {
    column_piece piece;
    piece.line_start = after_last_line_end(from, to, &piece.continuation, floor);
    return piece;
}
inline bool column_plain(const column_piece &piece) {
    return EZXML_FAST_PATHS && piece.line_start == nullptr && piece.continuation == 0;
}
// Whether [from, to) holds neither a line end nor a byte from 0x80 (most
// pieces; such a one is plain without the walk back), as far as a quick look
// tells: sixteen bytes a step where the host has them, reading on into the
// work area [floor, work_end) (lanes outside the piece left out). False
// when it holds one or the look cannot tell.
inline bool piece_is_plain(const char *from, const char *to, const char *floor, const char *work_end) {
#if EZXML_FAST_PATHS && defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    auto odd = [&](const char *at) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        return _mm_or_si128(v, _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    };
    const size_t n = static_cast<size_t>(to - from);
    if (n >= 16) {
        if (_mm_movemask_epi8(odd(to - 16)) != 0) return false;  // the last sixteen; the loop the rest
        for (const char *p = from; to - p > 16; p += 16)
            if (_mm_movemask_epi8(odd(p)) != 0) return false;
        return true;
    }
    if (work_end - from >= 16) return (static_cast<unsigned>(_mm_movemask_epi8(odd(from))) & ((1u << n) - 1)) == 0;
    if (to - floor >= 16) return (static_cast<unsigned>(_mm_movemask_epi8(odd(to - 16))) >> (16 - n)) == 0;
#else
    (void)from, (void)to, (void)floor, (void)work_end;
#endif
    return false;
}
// The last LF of n bytes at s, where the C library finds it quickly.
#if defined(__GLIBC__)
#define EZXML_MEMRCHR 1
inline const void *last_lf(const char *s, size_t n) { return memrchr(s, '\n', n); }
#else
#define EZXML_MEMRCHR 0
inline const void *last_lf(const char *, size_t) { return nullptr; }
#endif
// The continuation bytes of [from, to), sixteen a step where the host has
// them.
inline size_t continuation_count(const char *from, const char *to, const char *work_end) {
    size_t n = 0;
    const char *p = from;
#if EZXML_FAST_PATHS && defined(__SSE2__)
    // Most steps hold none. The last step may read on into the work area,
    // the lanes past to left out.
    for (; p < to && work_end - p >= 16; p += 16) {
        unsigned m = continuation_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        if (to - p < 16) m &= (1u << (to - p)) - 1;
        n += bits_set(m);
    }
    if (p >= to) return n;
#else
    (void)work_end;
#endif
    for (; p < to; ++p) n += is_continuation(static_cast<unsigned char>(*p));
    return n;
}
// After the rewriting of [from, to), whose output is out_len bytes and its
// terminator: records what the columns need, unless the piece needs nothing
// (exact columns only).
void column_after_rewrite(parse_state &ps, const char *floor, char *from, char *to, size_t out_len,
                          const column_piece &piece, const line_watch &watch);
void column_rewritten(parse_state &ps, const char *floor, const char *from, const char *to, const column_piece &piece);
void column_commit(parse_state &ps, const char *from, const column_mark &next);
void column_start(ezxml_document *doc, parse_state &ps);
// Errors may be recorded at pos after later text is rewritten.
inline void parse_anchor(ezxml_document *doc, const char *pos) {
    if (parse_state *ps = doc->parse) {
        ps->anchor = pos;
        ps->anchor_delta = ps->line_delta;
    }
}

}  // namespace ezxml::detail

#endif  // EZXML_POSITIONS_H
