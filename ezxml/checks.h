// The well-formedness checks' interface: what the scanner and the DTD
// reader hand them while a parse checks.
#ifndef EZXML_CHECKS_H
#define EZXML_CHECKS_H

#include "parse_state.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ezxml::detail {

// ---- Well-formedness checks (check.cpp) -------------------------------------
// While ps.checking, the scanner and the DTD reader hand what they reach to
// these. Each returns false after a fault, which check_fault records: under
// EZXML_STRICT as the parse's error (check_stopped: the parse stops), under
// EZXML_WARN as its warning, and the checks end; the caller then goes on as
// a lenient parse does.
// The first byte at or after p that a text run's checks look at: '<', '&',
// ']', controls but tab and LF (CR and the terminator among them) and bytes
// from 0x80; sixteen a step where the host has them, within [p, end).
// One such byte:
inline bool checked_text_byte(unsigned char c) {
    return c == '<' || c == '&' || c == ']' || c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n');
}
#if defined(__SSE2__)
// The lanes of v that checked_text_stop stops at, as a bit mask.
inline unsigned checked_text_lanes(__m128i v) {
    const __m128i lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'), rb = _mm_set1_epi8(']'),
                  tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'), low = _mm_set1_epi8(0x20);
    // Signed: below 0x20 are the controls and the bytes from 0x80.
    __m128i odd = _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                                   _mm_cmplt_epi8(v, low));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, rb), odd));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

// The lanes of v that hold a two-byte UTF-8 character whole (lead 0xC2 to
// 0xDF, then a continuation byte), both of its bytes: legal on sight. A
// lead in the last lane is not among them. (Three-byte characters are left
// to plain_utf8_char: looking for them too costs text without them more
// than it saves.)
inline unsigned plain_utf8_lanes(__m128i v) {
    // Signed: continuation bytes are below -64, leads from -62 to -33.
    const auto lead = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-63)), _mm_cmplt_epi8(v, _mm_set1_epi8(-32)))));
    const auto cont = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(-64))));
    const unsigned pairs = lead & (cont >> 1);
    return pairs | (pairs << 1);
}
#endif

// The length of the two- or three-byte UTF-8 character at s when it is
// legal on sight (no overlong form, no surrogate, nothing from U+F000 on, no
// byte the terminator over the input's last byte stands for), else 0.
inline size_t plain_utf8_char(const char *s, const char *last_byte) {
    const auto *q = reinterpret_cast<const unsigned char *>(s);
    const auto *last = reinterpret_cast<const unsigned char *>(last_byte);
    const unsigned char b = q[0];
    if (b >= 0xC2 && b <= 0xDF) return last - q >= 2 && (q[1] & 0xC0) == 0x80 ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEE) {
        if (last - q < 3 || (q[1] & 0xC0) != 0x80 || (q[2] & 0xC0) != 0x80) return 0;
        if ((b == 0xE0 && q[1] < 0xA0) || (b == 0xED && q[1] > 0x9F)) return 0;
        return 3;
    }
    return 0;
}

inline const char *checked_text_stop(const char *p, const char *end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        if (unsigned mask = checked_text_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))))
            return p + __builtin_ctz(mask);
        p += 16;
    }
#else
    (void)end;
#endif
    while (!checked_text_byte(static_cast<unsigned char>(*p))) ++p;
    return p;
}

#if defined(__SSE2__)
// As checked_text_stop, where check_plain_utf8 holds, but stepping over the
// characters of plain_utf8_lanes that lie whole in a step: most letters
// outside ASCII cost no stop. One that the step cuts still stops, for
// plain_utf8_char to judge.
inline const char *text_stop_utf8(const char *p, const char *end) {
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        if (unsigned mask = checked_text_lanes(v)) {
            if (!(mask & static_cast<unsigned>(_mm_movemask_epi8(v)))) return p + __builtin_ctz(mask);
            mask &= ~plain_utf8_lanes(v);
            if (mask) return p + __builtin_ctz(mask);
        }
        p += 16;
    }
    return checked_text_stop(p, end);
}
#endif

// An attribute name's bit among the tag's, by its length and its first and
// last bytes: names of different bits differ. So many names are told apart
// by them before check_attribute_name indexes a tag's names.
inline uint64_t check_attribute_bit(const char *s, size_t n) {
    const auto first = static_cast<unsigned char>(s[0]), last = static_cast<unsigned char>(s[n - 1]);
    return uint64_t{1} << ((first * 31u + last * 7u + n) & 63);
}
constexpr size_t check_attributes_by_bit = 32;

#if EZXML_CHECKS
bool check_begin(ezxml_document *doc, parse_state &ps);  // false: no memory
void check_end(parse_state &ps);
bool check_fault(ezxml_document *doc, int code, const char *pos, const char *arg = nullptr, size_t n = SIZE_MAX);
bool check_stopped(ezxml_document *doc);
// After the scan: a zero byte in the input, which every scan stops at as at
// the terminator, so that what follows it was never read.
bool check_zero_byte(ezxml_document *doc);
// [s, e) is one name.
bool check_name(ezxml_document *doc, const char *s, const char *e);
// Whether the text is UTF-8 as it stands, so that plain_utf8_char judges
// its characters above ASCII as the checks do.
bool check_plain_utf8(const ezxml_document *doc);
// ASCII name characters, for a scan of a name folded into the scanner's:
// check_name_start may begin a name, check_name_char go on with one.
enum : unsigned char { check_name_start = 1, check_name_char = 2 };
extern const unsigned char check_name_classes[256];
// The name that starts at s and whose ASCII characters run to p: its end,
// reading on from p (a character above ASCII, or what ends it), or null
// after a fault (no name, or a character no name starts with).
const char *check_name_rest(ezxml_document *doc, const char *s, const char *p);
// A name ends at p with a character that does not end it in the markup
// it stands in: the fault (always false).
bool check_name_stop(ezxml_document *doc, const char *p);
// The scan of a name at s folded: its end as a name, or null after a fault.
inline const char *check_name_at(ezxml_document *doc, const char *s) {
    const char *p = s;
    if (check_name_classes[static_cast<unsigned char>(*p)] & check_name_start)
        while (check_name_classes[static_cast<unsigned char>(*++p)] & check_name_char) {
        }
    if (p != s && static_cast<unsigned char>(*p) < 0x80) return p;
    return check_name_rest(doc, s, p);
}
// The characters of [s, e) are legal (and well-formed UTF-8, as the
// declared encoding has it).
bool check_characters(ezxml_document *doc, const char *s, const char *e);
// [s, e), outside the root element, is white space.
bool check_outside(ezxml_document *doc, const char *s, const char *e);
// A text run from p inside the root: its end (the first '<' or terminator)
// and whether nothing in it needs decoding, as the scanner's own scan gives
// them, or null after a fault.
char *check_text(ezxml_document *doc, char *p, bool *plain);
// An attribute value from value: its closing quote (or the terminator) and
// whether it needs no decoding, as the scanner's scan gives them; null after
// a fault.
char *check_value(ezxml_document *doc, char *value, char quote, bool *plain);
// The name [s, e) of the start tag's last attribute (ps.attributes holds the
// tag's attributes so far, every name before it terminated): the first of
// its name in the tag. Called only for a name whose check_attribute_bit an
// earlier name of the tag has, and for every name beyond the first
// check_attributes_by_bit.
bool check_attribute_name(ezxml_document *doc, parse_state &ps, const char *s, const char *e);
// An instruction: target and text from target up to its closing '?';
// at_start when it stands first in the document (the XML declaration).
bool check_instruction(ezxml_document *doc, const char *target, const char *close, bool at_start);
bool check_xml_declaration(ezxml_document *doc, const char *p, const char *close);
// The DOCTYPE at m ('!'), up to end (its '[' or '>').
bool check_doctype(ezxml_document *doc, const char *m, const char *end);
// Where the DOCTYPE at m ends as its grammar has it, outside literals (and
// in the subset outside comments and instructions): its '>', or the ']' of
// its subset (the first there, whatever follows it), whose start goes to
// *subset; null when it runs to the end.
const char *check_doctype_end(const char *m, const char **subset);
// What follows the subset's ']' at close: white space and the DOCTYPE's '>'.
bool check_doctype_close(ezxml_document *doc, const char *close);
// The internal subset, as the DTD reader goes through it: from its start,
// each place the reader stops at ('<', '%' or the terminator), and what is
// left once the reader ends before the terminator at end.
bool check_subset_start(ezxml_document *doc, const char *subset);
bool check_subset_item(ezxml_document *doc, const char *p);
bool check_subset_rest(ezxml_document *doc, const char *end);
#else
inline bool check_begin(ezxml_document *, parse_state &) { return true; }
inline void check_end(parse_state &) {}
inline bool check_fault(ezxml_document *, int, const char *, const char * = nullptr, size_t = SIZE_MAX) { return true; }
inline bool check_stopped(ezxml_document *) { return false; }
inline bool check_zero_byte(ezxml_document *) { return true; }
inline bool check_name(ezxml_document *, const char *, const char *) { return true; }
inline bool check_plain_utf8(const ezxml_document *) { return false; }
inline bool check_name_stop(ezxml_document *, const char *) { return true; }
inline const char *check_name_at(ezxml_document *, const char *s) { return s; }
inline bool check_characters(ezxml_document *, const char *, const char *) { return true; }
inline bool check_outside(ezxml_document *, const char *, const char *) { return true; }
inline char *check_text(ezxml_document *, char *, bool *) { return nullptr; }
inline char *check_value(ezxml_document *, char *, char, bool *) { return nullptr; }
inline bool check_attribute_name(ezxml_document *, parse_state &, const char *, const char *) { return true; }
inline bool check_instruction(ezxml_document *, const char *, const char *, bool) { return true; }
inline bool check_doctype(ezxml_document *, const char *, const char *) { return true; }
inline const char *check_doctype_end(const char *, const char **) { return nullptr; }
inline bool check_doctype_close(ezxml_document *, const char *) { return true; }
inline bool check_subset_start(ezxml_document *, const char *) { return true; }
inline bool check_subset_item(ezxml_document *, const char *) { return true; }
inline bool check_subset_rest(ezxml_document *, const char *) { return true; }
#endif

inline bool checking(const ezxml_document *doc) { return EZXML_CHECKS && doc->parse != nullptr && doc->parse->checking; }

}  // namespace ezxml::detail

#endif  // EZXML_CHECKS_H
