// Control characters and malformed UTF-8 of names and values escaped on their
// way to a terminal.
#include "escape.h"

#include <cstring>

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The length (1 to 4) of the well-formed UTF-8 sequence at p, before end,
// 0 when the bytes there are none: no overlong forms, no surrogates, nothing
// beyond U+10FFFF.
size_t sequence_length(const unsigned char *p, const unsigned char *end) {
    unsigned char c = p[0], low = 0x80, high = 0xbf;
    size_t n = 0;
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) low = 0xa0;   // shorter forms are overlong
        if (c == 0xed) high = 0x9f;  // U+D800 to U+DFFF are surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) low = 0x90;   // overlong
        if (c == 0xf4) high = 0x8f;  // beyond U+10FFFF
    } else {
        return 0;  // a continuation byte, an overlong lead (C0, C1) or F5 to FF
    }
    if (static_cast<size_t>(end - p) < n || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf) return 0;
    return n;
}

// Walks the len bytes at s and hands emit its output piece by piece: runs of
// plain bytes and escapes. Stops early, returning false, when emit does.
template <class Emit>
bool escape(const char *s, size_t len, Emit emit) {
    static const char hex[] = "0123456789abcdef";
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    const auto *run = p, *end = p + len;
    for (;;) {
        unsigned char c = p < end ? *p : 0;
        size_t n = p == end || is_control(c) ? 0 : sequence_length(p, end);
        // C1 controls are U+0080 to U+009F, encoded C2 80 to C2 9F.
        bool c1 = n == 2 && c == 0xc2 && p[1] < 0xa0;
        if (n != 0 && !c1) {
            p += n;
            continue;
        }
        if (p > run && !emit(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run))) return false;
        if (p == end) return true;
        char esc[6] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        size_t esc_len = 4;
        if (c1) {
            const char u[6] = {'\\', 'u', '0', '0', hex[p[1] >> 4], hex[p[1] & 15]};
            std::memcpy(esc, u, sizeof u);
            esc_len = 6;
            ++p;
        } else if (c == '\n' || c == '\r' || c == '\t') {
            esc[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
            esc_len = 2;
        }
        ++p;
        run = p;
        if (!emit(esc, esc_len)) return false;
    }
}

}  // namespace

bool has_control_byte(const char *s) {
    for (; *s; ++s)
        if (is_control(static_cast<unsigned char>(*s))) return true;
    return false;
}

bool put_escaped(FILE *out, const char *s, size_t len) {
    return escape(s, len, [out](const char *bytes, size_t n) { return std::fwrite(bytes, 1, n, out) == n; });
}

bool put_escaped(FILE *out, const char *s) { return put_escaped(out, s, std::strlen(s)); }

size_t escaped_length(const char *s) {
    size_t total = 0;
    escape(s, std::strlen(s), [&total](const char *, size_t n) {
        total += n;
        return true;
    });
    return total;
}
