// Errors and warnings: the one table of codes and messages, recording, and
// where an error stands (line, column, byte offset). The place is worked out
// when a message is recorded; the parse keeps only what its rewriting of the
// text would otherwise hide: line ends it destroyed or made, and where the
// original lines began around the text it decoded.
#include "common.h"
#include "input.h"
#include "decode.h"
#include "records.h"
#include "parse_state.h"
#include "positions.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdarg>
#include <cstdio>
#include <cstring>

using namespace ezxml::detail;

namespace {

// The messages, by code, from the list of codes: the constant's short name
// and the text.
struct message {
    const char *name;
    const char *text;
};

const message messages[] = {
#define X(code, number, name, text) {name, text},
#include "error_codes.def"
#undef X
};
static_assert(sizeof messages / sizeof *messages == EZXML_E_LAST + 1, "one message per code");
// Each row is its code's: the public number, the list's number and the
// row's place agree.
enum row : int {
#define X(code, number, name, text) row_##code,
#include "error_codes.def"
#undef X
};
#define X(code, number, name, text) \
    static_assert(EZXML_E_##code == (number) && row_##code == (number), "EZXML_E_" #code " stands in its row");
#include "error_codes.def"
#undef X
static_assert(sizeof ezxml_document::error_text == sizeof ezxml_document::warning_text, "one size of message");

// Line ends of the present text from the work area's start to end, counted
// on from the last count of the same parse when that lies before (a path
// that only saves time, for the warnings and messages of one parse).
size_t present_line_ends(ezxml_document *doc, const char *end) {
    parse_state *ps = EZXML_FAST_PATHS ? doc->parse : nullptr;
    if (ps != nullptr && ps->counted_to != nullptr && ps->counted_to <= end) {
        ps->counted_lines += count_line_ends(ps->counted_to, end, doc->work_end);
        ps->counted_to = end;
        return ps->counted_lines;
    }
    size_t n = count_line_ends(doc->work_start, end, doc->work_end);
    if (ps != nullptr) {
        ps->counted_to = end;
        ps->counted_lines = n;
    }
    return n;
}

// Whether the byte at p (in the work area) is an LF as the input has it:
// the input's last byte lies under the parser's terminator.
bool own_lf(const ezxml_document *doc, const char *p) {
    if (doc->parse != nullptr && p == doc->work_end - 1) return doc->parse->saved_last == '\n';
    return p < doc->work_end && *p == '\n';
}

// pos lies in the work area, its end included.
int line_of(ezxml_document *doc, const char *pos) {
    const char *s = doc->work_start;
    if (pos <= s) return 1;
    const char *end = pos;
    long lines = static_cast<long>(present_line_ends(doc, end));
    if (parse_state *ps = doc->parse) {
        // The text behind the last change is the document's own again only
        // with the line ends that rewriting took away or added.
        if (ps->changed_end == nullptr || end >= ps->changed_end)
            lines += ps->line_delta;
        else if (ps->anchor != nullptr && end >= ps->anchor)
            lines += ps->anchor_delta;
        else
            lines += ps->line_delta;
    }
    // A CR before the input's last byte pairs with the LF under the
    // terminator: no line end before that LF.
    if (end == doc->work_end - 1 && end > s && end[-1] == '\r' && own_lf(doc, end)) --lines;
    return lines < 0 ? 1 : static_cast<int>(lines + 1);
}

// ---- Columns ------------------------------------------------------------------

// Where counting starts: after a UTF-8 byte-order mark, which is no
// character of the first line. A converted text lost its mark on the way: a
// U+FEFF at its start is a character of its own.
const char *text_floor(const ezxml_document *doc) {
    bool mark = doc->source_form == form_as_is &&
                has_utf8_mark(doc->work_start, static_cast<size_t>(doc->work_end - doc->work_start));
    return doc->work_start + (mark ? 3 : 0);
}

// The mark at q, from s (s.at <= q) across text that is the document's own
// but for terminators written over characters that are no line ends. A CR
// that an LF follows (lf_at_q: at q) is no line end of its own (nor a
// continuation byte).
column_mark mark_at(const column_mark &s, const char *q, bool lf_at_q) {
    const char *to = q;
    if (to > s.at && to[-1] == '\r' && lf_at_q) --to;  // its LF is still to come
    size_t continuation;
    if (const char *start = after_last_line_end(s.at, to, &continuation, s.at)) return {q, start, continuation};
    return {q, s.line_start, s.continuation + continuation};
}

#if EZXML_EXACT_COLUMNS
unsigned long column_of(ezxml_document *doc, const char *pos) {
    const char *floor = text_floor(doc);
    if (pos < floor) return 1;
    column_mark base{floor, floor, 0};
    if (parse_state *ps = doc->parse) {
        // Decoding may have rewritten the text after pos since: the mark
        // from before the last change, or from before the changes that
        // followed the markup pos belongs to.
        if (pos >= ps->column.at)
            base = ps->column;
        else if (pos >= ps->column_before.at && pos <= ps->column_changed_from)
            base = ps->column_before;
        else if (ps->column_anchor == ps->anchor && pos >= ps->column_anchored.at && pos <= ps->column_anchored_until)
            base = ps->column_anchored;
    }
    column_mark m = mark_at(base, pos, own_lf(doc, pos));
    long fixed = 0;
    if (parse_state *ps = doc->parse; EZXML_FAST_PATHS && ps != nullptr && ps->column_fix_count > 0) {
        // The rewritten pieces of pos's line before it.
        const column_fix *f = ps->column_fixes, *end = f + ps->column_fix_count;
        size_t below = 0, above = ps->column_fix_count;
        while (below < above) {
            size_t mid = below + (above - below) / 2;
            if (f[mid].from < m.line_start)
                below = mid + 1;
            else
                above = mid;
        }
        for (f += below; f < end && f->to <= pos; ++f) fixed += f->delta;
    }
    return static_cast<unsigned long>(static_cast<long>(m.at - m.line_start) - static_cast<long>(m.continuation) +
                                      fixed + 1);
}
#else
unsigned long column_of(ezxml_document *doc, const char *pos) {
    const char *floor = text_floor(doc);
    if (pos < floor) return 1;
    const parse_state *ps = doc->parse;
    // After the last line end that a terminator took, a line began there.
    column_mark base{floor, floor, 0};
    if (ps != nullptr && ps->column.at != nullptr && pos >= ps->column.at) base = ps->column;
    column_mark m = mark_at(base, pos, own_lf(doc, pos));
    // The present text counts as the original did unless a rewrite reached
    // into pos's line before it (or made the line end it begins after).
    if (ps != nullptr && ps->rewritten_from != nullptr && ps->rewritten_from < pos && ps->rewritten_to >= m.line_start)
        return 0;
    return static_cast<unsigned long>(m.at - m.line_start) - m.continuation + 1;
}
#endif

// ---- Recording ------------------------------------------------------------------

// Records message, already expanded, as the document's error or warning
// (which) at pos: the info with code and the place, and the text behind
// "[<kind> near line N]: ", cut to 127 characters. The message is expanded
// on its own first so that no cut ever falls inside a conversion of its
// format.
[[gnu::noinline]] void record(ezxml_document *doc, bool warning, int code, const char *pos, const char *message) {
    ezxml_error_info info{code, 1, 1, 0};
    if (pos != nullptr && doc->work_start != nullptr && pos >= doc->work_start) {
        if (pos > doc->work_end) pos = doc->work_end;
        info.line = static_cast<unsigned long>(line_of(doc, pos));
        info.column = column_of(doc, pos);
        info.offset = source_offset(doc, static_cast<size_t>(pos - doc->work_start));
    }
    (warning ? doc->warning_info : doc->error_info) = info;
    char *out = warning ? doc->warning_text : doc->error_text;
    // Cut to fit by design.
    if (std::snprintf(out, sizeof doc->error_text, "[%s near line %lu]: %s", warning ? "warning" : "error", info.line,
                      message) < 0)
        out[0] = '\0';
}

// The table message of code with its argument: arg_len bytes of arg (up to
// its terminator) for the "%.*s" (a message without one takes none), then
// recorded.
[[gnu::noinline]] void record_code(ezxml_document *doc, bool warning, int code, const char *pos, const char *arg,
                                   size_t arg_len) {
    char message[sizeof doc->error_text];
    std::snprintf(message, sizeof message, messages[code].text, static_cast<int>(arg_len < sizeof message ? arg_len : sizeof message),
                  arg != nullptr ? arg : "");
    record(doc, warning, code, pos, message);
}

// The record of the document's error or warning.
[[gnu::noinline]] int info_of(const ezxml_node *node, ezxml_error_info *info, bool warning) {
    static const ezxml_error_info none{};
    const ezxml_error_info *e = &none;
    if (node != nullptr) e = warning ? &document_of(node)->warning_info : &document_of(node)->error_info;
    if (info != nullptr) *info = *e;
    return e->code;
}

}  // namespace

namespace ezxml::detail {

ezxml_node *record_error(ezxml_document *doc, int code, const char *pos, const char *arg, size_t arg_len) {
    record_code(doc, false, code, pos, arg, arg_len);
    return &doc->node;
}

ezxml_node *record_error(ezxml_document *doc, int code, const char *pos) {
    record_code(doc, false, code, pos, nullptr, SIZE_MAX);
    return &doc->node;
}

#if EZXML_CHECKS
void record_warning(ezxml_document *doc, int code, const char *pos, const char *arg, size_t arg_len) {
    if (doc->warning_info.code == EZXML_E_NONE) record_code(doc, true, code, pos, arg, arg_len);
}

void record_placed(ezxml_document *doc, bool warning, int code, const ezxml_error_info &place) {
    (warning ? doc->warning_info : doc->error_info) = place;
    char *out = warning ? doc->warning_text : doc->error_text;
    if (std::snprintf(out, sizeof doc->error_text, "[%s near line %lu]: %s", warning ? "warning" : "error", place.line,
                      messages[code].text) < 0)
        out[0] = '\0';
}
#endif

void parse_out_of_memory(ezxml_document *doc, const char *pos) {
    record_error(doc, EZXML_E_OUT_OF_MEMORY, pos);
    if (doc->parse != nullptr) doc->parse->failed = true;
}

size_t count_line_ends(const char *from, const char *to, const char *text_end) {
#if !EZXML_FAST_PATHS && !defined(__SSE2__)
    // The size build's single pass: an LF, or a CR that no LF follows.
    size_t lines = 0;
    for (const char *q = from; q < to; ++q) lines += *q == '\n' || (*q == '\r' && (q + 1 >= text_end || q[1] != '\n'));
    return lines;
#else
    size_t n = 0, crs = 0;
    const char *p = from;
#if defined(__SSE2__)
    // Sixteen bytes a step where the host has them; the byte loop below is
    // what every other target runs (small code for the gateways, where line
    // ends are counted only for an error or an unusual decode), and finishes
    // the tail here. Matches are counted per byte lane (each lane takes at
    // most 255 steps) and the lanes summed when a block is done.
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), zero = _mm_setzero_si128();
    __m128i crs_seen = zero;
    while (to - p >= 16) {
        __m128i lanes = zero;
        for (int steps = 0; steps < 255 && to - p >= 16; ++steps, p += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, lf));
            crs_seen = _mm_or_si128(crs_seen, _mm_cmpeq_epi8(v, cr));
        }
        __m128i sums = _mm_sad_epu8(lanes, zero);
        n += static_cast<size_t>(_mm_cvtsi128_si32(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
    }
    crs = static_cast<size_t>(_mm_movemask_epi8(crs_seen));
#endif
    for (; p < to; ++p) {
        n += *p == '\n';
        crs += *p == '\r';
    }
    if (crs == 0) return n;
    // A CR counts unless an LF follows it, which is counted itself.
    for (p = from; p < to && (p = static_cast<const char *>(std::memchr(p, '\r', to - p))); ++p)
        if (p + 1 >= text_end || p[1] != '\n') ++n;
    return n;
#endif
}

void parse_line_end_overwritten(ezxml_document *doc, const char *p, char was) {
    if ((was != '\n' && was != '\r') || doc->parse == nullptr) return;
    // An LF after a CR, or a CR before an LF, was one line end with its
    // neighbour, which still stands for it.
    bool cr_before_lf = was == '\r' && p + 1 < doc->work_end && p[1] == '\n';
    bool paired = was == '\n' ? p > doc->work_start && p[-1] == '\r' : cr_before_lf;
    parse_lines_changed(doc, p, p + 1, paired ? 0 : 1);
    // A line began after it; the LF after such a CR still shows where.
    if (!cr_before_lf) column_commit(*doc->parse, p, {p + 1, p + 1, 0});
}

#if !EZXML_FAST_PATHS
void parse_overwrite(ezxml_document *doc, char *p, char c) {
    const char was = *p;
    *p = c;
    parse_line_end_overwritten(doc, p, was);
}
#endif

void parse_lines_changed(ezxml_document *doc, const char *from, const char *to, long delta) {
    parse_state *ps = doc->parse;
    if (ps == nullptr) return;
    ps->line_delta += delta;
    if (ps->changed_end == nullptr || to > ps->changed_end) ps->changed_end = to;
    // A line end pairs with its neighbours: a count reaching either is stale.
    if (from > doc->work_start) --from;
    // A count of the present text that reached into the change is stale.
    if (EZXML_FAST_PATHS && ps->counted_to != nullptr && ps->counted_to > from) ps->counted_to = nullptr;
}

#if EZXML_EXACT_COLUMNS
void column_rewritten(parse_state &ps, const char *floor, const char *from, const char *to, const column_piece &piece) {
    if (piece.line_start != nullptr) {
        column_commit(ps, from, {to, piece.line_start, piece.continuation});
        return;
    }
    // The line began before the piece: at the nearest line end in the text
    // since the last mark, the document's own.
    const column_mark &base = ps.column;
    size_t continuation;
    column_mark next{to, base.line_start, base.continuation};
    if (const char *start = after_last_line_end(base.at <= from ? base.at : from, from, &continuation, floor))
        next = {to, start, continuation};
    else
        next.continuation += continuation;
    next.continuation += piece.continuation;
    column_commit(ps, from, next);
}

void column_after_rewrite(parse_state &ps, const char *floor, char *from, char *to, size_t out_len,
                          const column_piece &piece, const line_watch &watch) {
#if EZXML_FAST_PATHS
    if (watch.kept && piece.line_start == nullptr && out_len < static_cast<size_t>(to - from)) {
        // On one line, with its line ends, rewritten in place (a text whose
        // line ends stay takes no replacement but the predefined and
        // character references): the present text counts the characters
        // those put in with their continuation bytes, and the input's own
        // bytes after the output's terminator, once more. Noted for the line.
        // (Bytes left from an input without continuation bytes hold none.)
        const long delta = static_cast<long>(watch.added) +
                           (piece.continuation == 0 ? 0 : static_cast<long>(continuation_count(from + out_len + 1, to, to)));
        if (delta == 0) return;
        if (ps.column_fix_count < ps.column_fix_capacity ||
            grow(ps.column_fixes, ps.column_fix_capacity, ps.column_fix_count + 1, 64)) {
            ps.column_fixes[ps.column_fix_count++] = {from, to, delta};
            return;
        }
    } else if (watch.kept && piece.line_start > from + out_len + 1) {
        // The piece's last line end lies past the output's terminator,
        // among the input's own bytes, which the present text counts from.
        return;
    }
#else
    (void)out_len, (void)watch;
#endif
    column_rewritten(ps, floor, from, to, piece);
}

void column_commit(parse_state &ps, const char *from, const column_mark &next) {
    // The first change after the markup that errors may still be recorded
    // at keeps the mark that held there.
    if (ps.column_anchor != ps.anchor) {
        ps.column_anchor = ps.anchor;
        ps.column_anchored = ps.column;
        ps.column_anchored_until = from;
    }
    ps.column_before = ps.column;
    ps.column_changed_from = from;
    ps.column = next;
}

void column_start(ezxml_document *doc, parse_state &ps) {
    const char *floor = text_floor(doc);
    ps.column = ps.column_before = ps.column_anchored = {floor, floor, 0};
    ps.column_changed_from = ps.column_anchored_until = floor;
}
#else
void column_rewritten(parse_state &ps, const char *, const char *from, const char *to, const column_piece &) {
    if (ps.rewritten_from == nullptr || from < ps.rewritten_from) ps.rewritten_from = from;
    if (to > ps.rewritten_to) ps.rewritten_to = to;
}

// Only for a line end a terminator took: the one before it joins the span.
void column_commit(parse_state &ps, const char *from, const column_mark &next) {
    if (ps.column.at != nullptr) column_rewritten(ps, nullptr, ps.column_changed_from, ps.column.at, {});
    ps.column = next;
    ps.column_changed_from = from;
}

void column_start(ezxml_document *, parse_state &) {}
#endif

}  // namespace ezxml::detail

extern "C" {

EZXML_API ezxml_node *ezxml_err(ezxml_document *doc, const char *pos, const char *fmt, ...) {
    if (doc == nullptr) return nullptr;
    char message[sizeof doc->error_text];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    // A place outside the text is none: line 1 for the message, column 0
    // (unknown) and offset 0.
    const bool placed = pos != nullptr && doc->work_start != nullptr && pos >= doc->work_start && pos <= doc->work_end;
    record(doc, false, EZXML_E_USER, placed ? pos : nullptr, message);
    if (!placed) doc->error_info.column = 0;
    return &doc->node;
}

EZXML_API const char *ezxml_error(const ezxml_node *node) {
    if (node == nullptr) return "";
    return document_of(node)->error_text;
}

EZXML_API int ezxml_error_get(const ezxml_node *node, ezxml_error_info *info) { return info_of(node, info, false); }

EZXML_API int ezxml_warning_get(const ezxml_node *node, ezxml_error_info *info) { return info_of(node, info, true); }

EZXML_API const char *ezxml_warning(const ezxml_node *node) {
    if (node == nullptr) return "";
    return document_of(node)->warning_text;
}

EZXML_API const char *ezxml_error_name(int code) {
    if (code < 0 || code > EZXML_E_LAST) return "unknown";
    return messages[code].name;
}

}  // extern "C"
