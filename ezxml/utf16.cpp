// UTF-16 input (recognised by its byte-order mark, or by "<?" as its first
// two units) to UTF-8. Units are built from single bytes, so the result is
// the same on every byte order and on targets that fault on unaligned 16-bit
// loads.
#include "common.h"
#include "input.h"
#include "decode.h"

using namespace ezxml::detail;

namespace {

inline uint32_t unit_at(const unsigned char *in, size_t high, size_t k) {
    return uint32_t{in[k + high]} << 8 | in[k + 1 - high];
}

// Whether the unit at in[i] is a surrogate that is not the first half of a
// well-formed pair (a low one, a high one without a low one after it).
inline bool unpaired_at(const unsigned char *in, size_t n, size_t high, size_t i) {
    uint32_t c = unit_at(in, high, i);
    if (c < 0xD800 || c > 0xDFFF) return false;
    if (c >= 0xDC00 || i + 3 >= n) return true;
    uint32_t d = unit_at(in, high, i + 2);
    return d < 0xDC00 || d > 0xDFFF;
}

// The code point of the unit (or pair) at in[i], moving i past what it took.
// A surrogate of either kind and a whole further unit are combined, whatever
// that unit is; a surrogate that ends the text is taken as it is.
inline uint32_t next_code_point(const unsigned char *in, size_t n, size_t high, size_t &i) {
    uint32_t c = unit_at(in, high, i);
    i += 2;
    if (c >= 0xD800 && c <= 0xDFFF && i + 1 < n) {
        c = 0x10000 + (((c & 0x3FF) << 10) | (unit_at(in, high, i) & 0x3FF));
        i += 2;
    }
    return c;
}

inline size_t utf8_length(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace

namespace ezxml::detail {

char *utf16_convert(char **text, size_t *len, bool big_endian, size_t start, bool mark_unpaired) {
    const auto *in = reinterpret_cast<const unsigned char *>(*text);
    const size_t n = *len;
    const size_t high = big_endian ? 0 : 1;  // where a unit's high byte lies

    size_t capacity = n;
    auto *out = static_cast<unsigned char *>(alloc(capacity));
    if (out == nullptr) return nullptr;
    size_t written = 0;

    for (size_t i = start; i + 1 < n;) {
        // Doubling: text that grows (three bytes for a two-byte unit) is
        // copied a bounded number of times, not once per kilobyte.
        if (!grow(out, capacity, written + 6, 1024)) {
            release(out);
            return nullptr;
        }
        if (EZXML_CHECKS && mark_unpaired && unpaired_at(in, n, high, i)) {
            // A byte no UTF-8 holds, which the checks stop at; the unit
            // after it is read on its own.
            out[written++] = 0xFF;
            i += 2;
            continue;
        }
        uint32_t c = next_code_point(in, n, high, i);
        // A unit or a pair never gives more than U+10FFFF; a lone surrogate
        // is encoded like any other code point.
        written += utf8_put(reinterpret_cast<char *>(out + written), c);
    }

    if (written == 0) {
        release(out);
        *text = nullptr;
        *len = 0;
        return nullptr;
    }
    if (void *fit = resize(out, written)) out = static_cast<unsigned char *>(fit);
    *text = reinterpret_cast<char *>(out);
    *len = written;
    return *text;
}

size_t utf16_source_offset(const char *text, size_t n, bool big_endian, size_t start, size_t utf8_offset) {
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    size_t i = start, made = 0;
    while (made < utf8_offset && i + 1 < n) made += utf8_length(next_code_point(in, n, big_endian ? 0 : 1, i));
    return i;
}

#if EZXML_CHECKS
bool utf16_first_fault(const char *text, size_t n, bool big_endian, size_t start, utf16_fault &fault) {
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    const size_t high = big_endian ? 0 : 1;
    fault = utf16_fault{};
    size_t i = start;
    for (; i + 1 < n; i += 2) {
        if (unpaired_at(in, n, high, i)) {
            fault.offset = i;
            fault.odd_length = false;
            break;
        }
        uint32_t c = unit_at(in, high, i);
        if (c >= 0xD800 && c <= 0xDBFF) {  // a well-formed pair: one character
            i += 2;
            ++fault.column;
        } else if (c == '\n' || c == '\r') {
            // CR LF is one line end, a CR alone one too.
            if (c == '\r' && i + 3 < n && unit_at(in, high, i + 2) == '\n') i += 2;
            ++fault.line;
            fault.column = 1;
        } else {
            ++fault.column;
        }
    }
    if (i + 1 >= n) {
        if (n % 2 == start % 2) return false;
        fault.offset = n - 1;
        fault.odd_length = true;
    }
    return true;
}
#endif

}  // namespace ezxml::detail

extern "C" {

EZXML_API char *ezxml_str2utf8(char **text, size_t *len) {
    const auto *in = reinterpret_cast<const unsigned char *>(*text);
    if (*len == 0 || !is_utf16_mark_start(in[0])) return nullptr;
    char *converted = utf16_convert(text, len, in[0] == 0xFE, 2, false);
    block_handed_out(converted);
    return converted;
}

}  // extern "C"
