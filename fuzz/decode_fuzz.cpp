// libFuzzer target: the decoder in every mode against an entity table taken
// from the input, compared with a plain reference decoder written here.
// Input: declarations "name=replacement" one per line, a zero byte, then the
// text. A declaration is kept only when ezxml_ent_ok accepts it against the
// table so far, as the internal subset reader keeps them.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"

namespace {

bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string utf8(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// The unread text as a stack: its first byte is the last element, so that a
// replacement goes in front of it in time proportional to its own length.
struct unread {
    std::string rev;
    bool empty() const { return rev.empty(); }
    char at(size_t i) const { return i < rev.size() ? rev[rev.size() - 1 - i] : '\0'; }
    void drop(size_t n) { rev.resize(rev.size() - n); }
    void push_front(const std::string &s) { rev.append(s.rbegin(), s.rend()); }
    bool starts_with(size_t from, const char *s) const {
        for (size_t i = 0; s[i] != '\0'; ++i)
            if (at(from + i) != s[i]) return false;
        return true;
    }
    std::string rest() const { return std::string(rev.rbegin(), rev.rend()); }
};

// "&#...;" at the front: its length and code point, 0 when it is no
// reference (no digit, no ';', zero, a surrogate, beyond U+10FFFF).
size_t char_reference(const unread &u, uint32_t *cp) {
    size_t i = 2;
    bool hex = u.at(i) == 'x';
    if (hex) ++i;
    size_t start = i;
    uint64_t value = 0;
    for (;; ++i) {
        char c = u.at(i);
        int d = c >= '0' && c <= '9' ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                : -1;
        if (d < 0) break;
        if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    }
    if (i == start || u.at(i) != ';' || value > 0x10FFFF || value == 0 || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *cp = static_cast<uint32_t>(value);
    return i + 1;
}

std::string reference_decode(std::string text, const std::vector<std::string> &names,
                             const std::vector<std::string> &values, char mode) {
    size_t budget = text.size() * 100 > (size_t{8} << 20) ? text.size() * 100 : size_t{8} << 20;
    std::string normal;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            normal += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            normal += text[i];
        }
    }
    if (mode == 'c') return normal;
    const char mark = mode == '%' ? '%' : '&';
    const bool spaces = mode == ' ' || mode == '*';
    unread u;
    u.push_front(normal);
    std::string out;
    bool stopped = false;
    while (!u.empty()) {
        char c = u.at(0);
        if (c == '&' && u.at(1) == '#') {
            uint32_t cp;
            if (size_t n = char_reference(u, &cp)) {
                out += utf8(cp);
                u.drop(n);
                continue;
            }
        } else if (c == mark) {
            size_t i = 0;
            while (i < names.size() && !u.starts_with(1, names[i].c_str())) ++i;
            if (i < names.size()) {
                if (values[i].size() > budget) {
                    stopped = true;
                    break;
                }
                budget -= values[i].size();
                u.drop(1 + names[i].size());
                u.push_front(values[i]);
                continue;
            }
        } else if (spaces && space(c)) {
            out += ' ';
            u.drop(1);
            continue;
        }
        out += c;
        u.drop(1);
    }
    if (stopped) out += u.rest();
    if (mode != '*' || stopped) return out;
    std::string collapsed;
    bool pending = false;
    for (char ch : out) {
        if (ch == ' ') {
            pending = !collapsed.empty();
            continue;
        }
        if (pending) collapsed += ' ';
        pending = false;
        collapsed += ch;
    }
    return collapsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *begin = reinterpret_cast<const char *>(data), *end = begin + size;
    const char *split = static_cast<const char *>(std::memchr(begin, '\0', size));
    if (split == nullptr) split = end;

    // Names hold no ';' of their own (the reader ends each at white space and
    // adds the ';'), so a reference is found by its whole name.
    std::vector<std::string> names, values;
    std::vector<char *> table;
    std::vector<std::string> storage;
    storage.reserve(2 * 64);
    for (const char *line = begin; line < split && names.size() < 64;) {
        const char *eol = static_cast<const char *>(std::memchr(line, '\n', static_cast<size_t>(split - line)));
        if (eol == nullptr) eol = split;
        std::string decl(line, eol);
        line = eol + 1;
        size_t eq = decl.find('=');
        if (eq == std::string::npos || eq == 0 || decl.find(';') < eq) continue;
        std::string name = decl.substr(0, eq) + ";", value = decl.substr(eq + 1);
        bool known = false;
        for (const std::string &n : names) known = known || n == name;
        if (known) continue;
        std::vector<char *> probe = table;
        probe.push_back(nullptr);
        if (ezxml_ent_ok(name.c_str(), value.c_str(), probe.data()) != 1) continue;
        storage.push_back(name);
        storage.push_back(value);
        table.push_back(&storage[storage.size() - 2][0]);
        table.push_back(&storage[storage.size() - 1][0]);
        names.push_back(name);
        values.push_back(value);
    }
    table.push_back(nullptr);

    std::string text = split < end ? std::string(split + 1, end) : std::string();
    text = text.substr(0, std::strlen(text.c_str()));  // the decoder reads up to the terminator
    for (char mode : {'&', 'c', ' ', '*', '%'}) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        char *out = ezxml_decode(buf.data(), table.data(), mode);
        FUZZ_REQUIRE(out != nullptr, "decode gave NULL");
        std::string got = out;
        if (out != buf.data()) std::free(out);
        std::string want = reference_decode(text, names, values, mode);
        if (got != want) {
            std::fprintf(stderr, "mode '%c': got \"%s\", reference \"%s\"\n", mode, got.c_str(), want.c_str());
            std::abort();
        }
    }
    return 0;
}
