// Control bytes of names and values escaped on their way to a terminal.
#include "escape.h"

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

bool has_control_byte(const char *s) {
    for (; *s; ++s)
        if (is_control(static_cast<unsigned char>(*s))) return true;
    return false;
}

bool put_escaped(FILE *out, const char *s) {
    static const char hex[] = "0123456789abcdef";
    const char *run = s;
    for (const char *p = s;; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c != 0 && !is_control(c)) continue;
        if (p > run && std::fwrite(run, 1, static_cast<size_t>(p - run), out) != static_cast<size_t>(p - run))
            return false;
        if (c == 0) return true;
        run = p + 1;
        char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        size_t n = 4;
        switch (c) {
        case '\n': esc[1] = 'n'; n = 2; break;
        case '\r': esc[1] = 'r'; n = 2; break;
        case '\t': esc[1] = 't'; n = 2; break;
        default: break;
        }
        if (std::fwrite(esc, 1, n, out) != n) return false;
    }
}
