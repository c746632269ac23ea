// What the parser's input is: UTF-16 with or without a byte-order mark, or
// (with EZXML_RECODE) an 8-bit text declared ISO-8859-1 or windows-1252,
// converted to a UTF-8 work area in the heap; any other text is read as it
// stands. Also the way back from a place in the work area to the offset in
// the text handed in.
#include "common.h"
#include "input.h"
#include "decode.h"
#include "records.h"

using namespace ezxml::detail;

namespace {

#if EZXML_CHECKS
// Encoding names as the XML declaration gives them (compared without case),
// with what they stand for.
struct encoding_name {
    const char *name;
    encoding kind;
};
const encoding_name encoding_names[] = {
    {"utf-8", encoding_utf8},
    {"utf8", encoding_utf8},
    {"utf-16", encoding_utf16},
    {"utf-16le", encoding_utf16},
    {"utf-16be", encoding_utf16},
    {"iso-10646-ucs-2", encoding_utf16},
    {"iso-8859-1", encoding_latin1},   // and its aliases
    {"iso8859-1", encoding_latin1},
    {"iso_8859-1", encoding_latin1},
    {"iso_8859-1:1987", encoding_latin1},
    {"iso-ir-100", encoding_latin1},
    {"latin1", encoding_latin1},
    {"l1", encoding_latin1},
    {"ibm819", encoding_latin1},
    {"cp819", encoding_latin1},
    {"csisolatin1", encoding_latin1},
    {"windows-1252", encoding_cp1252},
    {"cp1252", encoding_cp1252},
    {"cswindows1252", encoding_cp1252},
    {"us-ascii", encoding_ascii},      // and its aliases
    {"ascii", encoding_ascii},
    {"us", encoding_ascii},
    {"iso646-us", encoding_ascii},
    {"iso_646.irv:1991", encoding_ascii},
    {"ansi_x3.4-1968", encoding_ascii},
    {"ansi_x3.4-1986", encoding_ascii},
    {"iso-ir-6", encoding_ascii},
    {"ibm367", encoding_ascii},
    {"cp367", encoding_ascii},
    {"csascii", encoding_ascii},
};

// windows-1252 from 0x80 to 0x9F; the five bytes it leaves free stand for
// the C1 controls, as in ISO-8859-1.
const uint16_t cp1252_high[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
};

inline uint32_t code_point_8bit(unsigned char b, bool cp1252) {
    return cp1252 && b >= 0x80 && b < 0xA0 ? cp1252_high[b - 0x80] : b;
}

inline size_t utf8_length(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : 3; }

bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
#endif

}  // namespace

namespace ezxml::detail {

#if EZXML_CHECKS
const char *declared_encoding(const char *text, size_t len, size_t *name_len, bool parsed) {
    const char *end = text + len;
    // A parse leaves a terminator after the target and over the closing '?'.
    if (len < 6 || std::memcmp(text, "<?xml", 5) != 0 || !(is_space_byte(text[5]) || (parsed && text[5] == '\0')))
        return nullptr;
    for (const char *p = text + 6; p + 8 < end && !(p[0] == '?' && p[1] == '>') && !(parsed && *p == '\0'); ++p) {
        if (std::memcmp(p, "encoding", 8) != 0) continue;
        p += 8;
        while (p < end && (is_space_byte(*p) || *p == '=')) ++p;
        if (p == end || (*p != '"' && *p != '\'')) return nullptr;
        const char *name = p + 1, *close = name;
        while (close < end && *close != *p) ++close;
        if (close == end) return nullptr;
        *name_len = static_cast<size_t>(close - name);
        return name;
    }
    return nullptr;
}

encoding encoding_of(const char *name, size_t n) {
    for (const encoding_name &e : encoding_names) {
        size_t i = 0;
        for (; i < n && e.name[i] != '\0'; ++i) {
            char c = name[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != e.name[i]) break;
        }
        if (i == n && e.name[i] == '\0') return e.kind;
    }
    return encoding_unknown;
}

bool has_high_byte(const char *text, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
    return false;
}
#endif

unsigned input_form(const char *text, size_t len, unsigned options) {
    const auto *u = reinterpret_cast<const unsigned char *>(text);
    if (is_utf16_mark_start(u[0])) return form_utf16 | form_marked | (u[0] == 0xFE ? form_big_endian : 0u);
#if EZXML_UTF16_UNMARKED
    if (len >= 4 && u[0] == '<' && u[1] == 0 && u[2] == '?' && u[3] == 0) return form_utf16;
    if (len >= 4 && u[0] == 0 && u[1] == '<' && u[2] == 0 && u[3] == '?') return form_utf16 | form_big_endian;
#else
    (void)len;  // read only to recognise unmarked UTF-16, and to recode
#endif
#if EZXML_CHECKS
    if (options & EZXML_RECODE) {
        size_t n = 0;
        const char *name = declared_encoding(text, len, &n);
        encoding e = name != nullptr ? encoding_of(name, n) : encoding_utf8;
        // Text that holds no byte above 0x7F reads the same either way.
        if ((e == encoding_latin1 || e == encoding_cp1252) && has_high_byte(text, len))
            return e == encoding_latin1 ? form_latin1 : form_cp1252;
    }
#else
    (void)options;
#endif
    return form_as_is;
}

char *convert_input(char **text, size_t *len, unsigned form, bool mark_unpaired) {
    if (form & form_utf16)
        return utf16_convert(text, len, form & form_big_endian, form & form_marked ? 2 : 0, mark_unpaired);
#if EZXML_CHECKS
    const bool cp1252 = form == form_cp1252;
    const auto *in = reinterpret_cast<const unsigned char *>(*text);
    size_t out_len = 0;
    for (size_t i = 0; i < *len; ++i) out_len += utf8_length(code_point_8bit(in[i], cp1252));
    auto *out = static_cast<char *>(alloc(out_len));
    if (out == nullptr) return nullptr;
    size_t w = 0;
    for (size_t i = 0; i < *len; ++i) w += utf8_put(out + w, code_point_8bit(in[i], cp1252));
    *text = out;
    *len = out_len;
    return out;
#else
    return nullptr;
#endif
}

#if EZXML_CHECKS
const char *declared_8bit_encoding(const ezxml_document *doc, size_t *n) {
    if (doc->source_form != form_as_is || doc->work_start == nullptr) return nullptr;
    const char *name =
        declared_encoding(doc->work_start, static_cast<size_t>(doc->work_end - doc->work_start), n, true);
    if (name == nullptr || *n == 0 || *n > 40) return nullptr;
    for (size_t i = 0; i < *n; ++i) {
        const char c = name[i];
        if (!((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-')
            return nullptr;  // no name a declaration could carry
    }
    const encoding e = encoding_of(name, *n);
    return e == encoding_utf8 || e == encoding_utf16 || e == encoding_ascii ? nullptr : name;
}

void check_utf16_input(ezxml_document *doc, bool strict) {
    const unsigned form = doc->source_form;
    if (!(form & form_utf16)) return;
    utf16_fault f;
    if (!utf16_first_fault(doc->source, doc->source_length, form & form_big_endian, form & form_marked ? 2 : 0, f))
        return;
    const ezxml_error_info &now = strict ? doc->error_info : doc->warning_info;
    // A fault the parse met before this one stands; one at or after it
    // (the checks stopping at the mark the conversion left) gives way.
    // The conversion read the whole input, also where a lenient error then
    // stopped the parse: a warning parse warns of it all the same.
    if (now.code != EZXML_E_NONE && now.offset < f.offset) return;
    const int code = f.odd_length ? EZXML_E_ODD_UTF16_LENGTH : EZXML_E_UNPAIRED_SURROGATE;
    record_placed(doc, !strict, code, ezxml_error_info{code, f.line, f.column, f.offset});
}
#endif

size_t source_offset(const ezxml_document *doc, size_t work_offset) {
    const unsigned form = doc->source_form;
    const char *s = doc->source;
    const size_t n = doc->source_length;
    if (form & form_utf16)
        return utf16_source_offset(s, n, form & form_big_endian, form & form_marked ? 2 : 0, work_offset);
#if EZXML_CHECKS
    if (form != form_as_is) {
        size_t i = 0, made = 0;
        for (; made < work_offset && i < n; ++i)
            made += utf8_length(code_point_8bit(static_cast<unsigned char>(s[i]), form == form_cp1252));
        return i;
    }
#endif
    return work_offset;
}

}  // namespace ezxml::detail
