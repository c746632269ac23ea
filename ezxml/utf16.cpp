// UTF-16 input (recognised by its byte-order mark) to UTF-8. Units are built
// from single bytes, so the result is the same on every byte order and on
// targets that fault on unaligned 16-bit loads.
#include "internal.h"

using namespace ezxml::detail;

namespace ezxml::detail {

char *utf16_to_utf8(char **text, size_t *len) {
    const auto *in = reinterpret_cast<const unsigned char *>(*text);
    const size_t n = *len;
    if (n == 0 || (in[0] != 0xFE && in[0] != 0xFF)) return nullptr;
    const size_t high = in[0] == 0xFE ? 0 : 1;  // where a unit's high byte lies: first when big-endian

    size_t capacity = n;
    auto *out = static_cast<unsigned char *>(alloc(capacity));
    if (out == nullptr) return nullptr;
    size_t written = 0;

    auto unit_at = [&](size_t i) -> uint32_t { return uint32_t{in[i + high]} << 8 | in[i + 1 - high]; };

    for (size_t i = 2; i + 1 < n;) {
        uint32_t c = unit_at(i);
        i += 2;
        if (c >= 0xD800 && c <= 0xDFFF && i + 1 < n) {
            // Combined whatever the second unit is; it is consumed in any case.
            c = 0x10000 + (((c & 0x3FF) << 10) | (unit_at(i) & 0x3FF));
            i += 2;
        }
        // Doubling: text that grows (three bytes for a two-byte unit) is
        // copied a bounded number of times, not once per kilobyte.
        if (!grow(out, capacity, written + 6, 1024)) {
            release(out);
            return nullptr;
        }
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

}  // namespace ezxml::detail

extern "C" {

EZXML_API char *ezxml_str2utf8(char **text, size_t *len) {
    char *converted = utf16_to_utf8(text, len);
    block_handed_out(converted);
    return converted;
}

}  // extern "C"
