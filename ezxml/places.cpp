// The testing build's witness of recorded places: every parse keeps a copy of
// its input, and the line and column of the error and the warning it leaves
// are checked against what the input's own bytes give at their offset. A
// disagreement is counted and its first one described for the tests' main;
// the library goes on as it would. What ships carries none of it.
#include "common.h"
#include "input.h"

#ifdef EZXML_FAULT_INJECTION

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ezxml::detail {

namespace {

std::atomic<long> disagreements{0};
char first_disagreement[256];

struct own_place {
    bool known;  // false where the input itself leaves it open (a lone surrogate before it)
    unsigned long line, column;
};

bool line_end_at(const unsigned char *s, size_t n, size_t i, size_t unit, bool big_endian) {
    auto at = [&](size_t k) -> unsigned {
        if (unit == 1) return s[k];
        return big_endian ? static_cast<unsigned>(s[k] << 8 | s[k + 1]) : static_cast<unsigned>(s[k + 1] << 8 | s[k]);
    };
    unsigned c = at(i);
    // CR LF is one line end, counted at its LF; a lone CR is one of its own.
    return c == '\n' || (c == '\r' && (i + unit + unit > n || at(i + unit) != '\n'));
}

// The line and column of the byte at offset as the input's bytes have them:
// lines end at LF, CR LF and a lone CR; a column counts characters (a UTF-8
// sequence, a recoded byte, a UTF-16 unit or pair is one); a byte-order mark
// is no character of the first line.
own_place place_in_input(const unsigned char *s, size_t n, unsigned form, size_t offset) {
    own_place p{true, 1, 1};
    if (form & form_utf16) {
        const bool big = form & form_big_endian;
        bool after_high = false;
        for (size_t i = form & form_marked ? 2 : 0; i + 1 < n && i < offset; i += 2) {
            unsigned u = big ? static_cast<unsigned>(s[i] << 8 | s[i + 1]) : static_cast<unsigned>(s[i + 1] << 8 | s[i]);
            const bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
            if ((low && !after_high) || (after_high && !low)) p.known = false;
            if (line_end_at(s, n, i, 2, big))
                ++p.line, p.column = 1;
            else if (!(low && after_high))
                ++p.column;
            after_high = high;
        }
        if (after_high) p.known = false;
        return p;
    }
    const bool utf8 = form == form_as_is;
    size_t i = utf8 && offset >= 3 && n >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF ? 3 : 0;
    for (; i < offset && i < n; ++i) {
        if (line_end_at(s, n, i, 1, false))
            ++p.line, p.column = 1;
        else if (!utf8 || (s[i] & 0xC0) != 0x80)
            ++p.column;
    }
    return p;
}

void disagree(const char *what, const ezxml_error_info &i, const own_place &own) {
    if (disagreements.fetch_add(1) != 0) return;
    std::snprintf(first_disagreement, sizeof first_disagreement,
                  "%s %s at offset %zu stands at line %lu column %lu; the input's bytes say line %lu column %lu", what,
                  ezxml_error_name(i.code), i.offset, i.line, i.column, own.line, own.column);
}

void check_one(const char *what, const ezxml_error_info &i, const unsigned char *s, size_t n, unsigned form) {
    if (i.code == EZXML_E_NONE) return;
    // No place at all: line 1, column 0, offset 0.
    if (i.column == 0 && i.line == 1 && i.offset == 0) return;
    if (i.offset > n) return disagree(what, i, {true, 0, 0});
    own_place own = place_in_input(s, n, form, i.offset);
    if (!own.known) return;
    // Without exact columns a place after rewritten text on its line is
    // unknown (column 0); its line is still exact.
    const bool column_ok = i.column == own.column || (!EZXML_EXACT_COLUMNS && i.column == 0);
    if (i.line != own.line || !column_ok) disagree(what, i, own);
}

}  // namespace

places_input::places_input(const char *text, size_t len) : bytes(nullptr), length(len) {
    if (text != nullptr && len > 0 && (bytes = static_cast<unsigned char *>(std::malloc(len))) != nullptr)
        std::memcpy(bytes, text, len);
}

places_input::~places_input() { std::free(bytes); }

void places_check(const ezxml_node *root, const places_input &input) {
    if (root == nullptr || input.bytes == nullptr) return;
    const auto *doc = reinterpret_cast<const ezxml_document *>(root);
    check_one("error", doc->error_info, input.bytes, input.length, doc->source_form);
    check_one("warning", doc->warning_info, input.bytes, input.length, doc->source_form);
}

long places_disagreements(char *first, size_t size) {
    long n = disagreements.exchange(0);
    if (size > 0) std::snprintf(first, size, "%s", n > 0 ? first_disagreement : "");
    return n;
}

}  // namespace ezxml::detail

#endif  // EZXML_FAULT_INJECTION
