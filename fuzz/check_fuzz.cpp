// libFuzzer target: any bytes parsed leniently, with EZXML_WARN, with
// EZXML_STRICT and with EZXML_SKIP_BLANKS (the lenient tree but for texts of
// elements with children, the same error). The warning parse gives the lenient parse's tree and error;
// a strict parse rejects what the other two reject or warn of, and nothing
// else; every error and warning stands where the input's own bytes put its
// line and column (for input read as it stands).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "check.h"

namespace {

// The line and column the input's own bytes give the byte at offset: line
// ends LF, CR LF and a lone CR; a UTF-8 byte-order mark is no character.
void own_place(const uint8_t *data, size_t offset, unsigned long *line, unsigned long *column) {
    *line = 1, *column = 1;
    size_t i = offset >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF ? 3 : 0;
    for (; i < offset; ++i) {
        if (data[i] == '\n' || (data[i] == '\r' && data[i + 1] != '\n')) {
            ++*line, *column = 1;
        } else if ((data[i] & 0xC0) != 0x80) {
            ++*column;
        }
    }
}

void require_in_place(const uint8_t *data, size_t size, const ezxml_error_info &i, const char *what) {
    if (i.code == EZXML_E_NONE) return;
    FUZZ_REQUIRE(i.code > EZXML_E_NONE && i.code <= EZXML_E_LAST, "a code out of range");
    FUZZ_REQUIRE(i.offset <= size, "an offset beyond the input");
    if (i.offset == size) return;  // no place in the input (a failed allocation)
    unsigned long line, column;
    own_place(data, i.offset, &line, &column);
    if (i.line != line || i.column != column) {
        std::fprintf(stderr, "%s %s at offset %zu: line %lu column %lu, the input says line %lu column %lu\n", what,
                     ezxml_error_name(i.code), i.offset, i.line, i.column, line, column);
        std::abort();
    }
}

// Whether a DOCTYPE's end or its subset's start as its grammar has it
// (outside literals, and in the subset outside comments and instructions:
// the subset ends at its first ']' there) differs from the lenient
// reading's (the first '>', or in the subset the first "]" blanks ">"; the
// subset after the first '['): a warning parse then keeps the lenient
// reading and checks the DOCTYPE alone, so a fault after it goes unwarned,
// as ezxml.h says. Every "<!DOCTYPE" is looked at, the first may stand in a
// comment.
bool doctype_read_two_ways(const std::string &s, size_t m);
bool doctype_read_two_ways(const uint8_t *data, size_t size) {
    const std::string s(reinterpret_cast<const char *>(data), size);
    for (size_t m = s.find("<!DOCTYPE"); m != std::string::npos; m = s.find("<!DOCTYPE", m + 1))
        if (doctype_read_two_ways(s, m)) return true;
    return false;
}
bool doctype_read_two_ways(const std::string &s, size_t m) {
    const size_t none = std::string::npos;
    size_t lenient_subset = none, grammar_subset = none;
    auto lenient = [&]() -> size_t {
        size_t open = s.find_first_of("[>", m);
        if (open == none || s[open] == '>') return open;
        lenient_subset = open + 1;
        for (size_t p = open + 1; p < s.size(); ++p) {
            if (s[p] != ']') continue;
            size_t q = s.find_first_not_of(" \t\r\n", p + 1);
            if (q != none && s[q] == '>') return p;
        }
        return none;
    };
    auto grammar = [&]() -> size_t {
        size_t p = m + 9;
        for (; p < s.size() && s[p] != '[' && s[p] != '>'; ++p)
            if (s[p] == '"' || s[p] == '\'') {
                p = s.find(s[p], p + 1);
                if (p == none) return p;
            }
        if (p >= s.size() || s[p] == '>') return p;
        grammar_subset = p + 1;
        for (++p; p < s.size();) {
            if (s[p] == '"' || s[p] == '\'') {
                p = s.find(s[p], p + 1);
            } else if (s.compare(p, 4, "<!--") == 0) {
                p = s.find("-->", p + 4);
            } else if (s.compare(p, 2, "<?") == 0) {
                p = s.find("?>", p + 2);
            } else if (s[p] == ']') {
                return p;
            } else {
                ++p;
                continue;
            }
            if (p == none) return p;
            ++p;
        }
        return none;
    };
    const size_t l = lenient(), g = grammar();
    return g != none && g < s.size() && (l != g || lenient_subset != grammar_subset);
}

// The input is read as it stands: no UTF-16 (with or without a mark).
bool as_it_stands(const uint8_t *data, size_t size) {
    if (size == 0) return true;
    if (data[0] == 0xFE || data[0] == 0xFF) return false;
    return !(size >= 4 && ((data[0] == '<' && data[1] == 0 && data[2] == '?' && data[3] == 0) ||
                           (data[0] == 0 && data[1] == '<' && data[2] == 0 && data[3] == '?')));
}

// With blank text between elements skipped, the same elements, the same
// leaf texts and the same error: only texts of elements with children differ.
void require_same_but_blanks(ezxml_node *lenient, ezxml_node *skipped) {
    require_consistent(skipped);
    ezxml_error_info a{}, b{};
    ezxml_error_get(lenient, &a);
    ezxml_error_get(skipped, &b);
    FUZZ_REQUIRE(a.code == b.code && a.line == b.line && a.column == b.column && a.offset == b.offset,
                 "skipping blanks moved the error");
    FUZZ_REQUIRE(std::string(ezxml_error(lenient)) == ezxml_error(skipped), "skipping blanks changed the message");
    std::vector<std::pair<ezxml_node *, ezxml_node *>> todo{{lenient, skipped}};
    while (!todo.empty()) {
        auto [x, y] = todo.back();
        todo.pop_back();
        FUZZ_REQUIRE((x->name == nullptr) == (y->name == nullptr), "skipping blanks changed the elements");
        if (x->name != nullptr) FUZZ_REQUIRE(std::string(x->name) == y->name, "skipping blanks changed a name");
        FUZZ_REQUIRE((x->first_child == nullptr) == (y->first_child == nullptr), "skipping blanks changed the children");
        if (x->first_child == nullptr) FUZZ_REQUIRE(std::string(x->text) == y->text, "skipping blanks changed a leaf");
        for (ezxml_node *c = x->first_child, *d = y->first_child; c != nullptr || d != nullptr;
             c = c->next_in_order, d = d->next_in_order) {
            FUZZ_REQUIRE(c != nullptr && d != nullptr, "skipping blanks changed the number of children");
            FUZZ_REQUIRE(d->offset <= c->offset, "an offset grew with blanks skipped");
            todo.emplace_back(c, d);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_parse lenient(data, size), warn(data, size, EZXML_WARN), strict(data, size, EZXML_STRICT);
    FUZZ_REQUIRE((lenient.root == nullptr) == (warn.root == nullptr), "a document from one parse only");
    FUZZ_REQUIRE((lenient.root == nullptr) == (strict.root == nullptr), "a document from one parse only");
    if (lenient.root == nullptr) return 0;
    require_consistent(warn.root);
    require_consistent(strict.root);

    FUZZ_REQUIRE(dump_tree(warn.root) == dump_tree(lenient.root), "the warning parse's tree is not the lenient one");
    FUZZ_REQUIRE(std::string(ezxml_error(warn.root)) == ezxml_error(lenient.root),
                 "the warning parse's error is not the lenient one");
    FUZZ_REQUIRE(*ezxml_warning(lenient.root) == '\0', "a lenient parse with a warning");
    FUZZ_REQUIRE(*ezxml_warning(strict.root) == '\0', "a strict parse with a warning");
    const bool faulted = *ezxml_error(lenient.root) != '\0' || *ezxml_warning(warn.root) != '\0';
    if (!doctype_read_two_ways(data, size))
        FUZZ_REQUIRE(faulted == (*ezxml_error(strict.root) != '\0'),
                     "the strict parse and the other two disagree on whether the input is well-formed");
    if (*ezxml_warning(warn.root) != '\0' && *ezxml_error(lenient.root) == '\0') {
        ezxml_error_info w{}, e{};
        ezxml_warning_get(warn.root, &w);
        ezxml_error_get(strict.root, &e);
        FUZZ_REQUIRE(w.code == e.code && w.offset == e.offset, "the warning and the strict error differ");
    }

    {
        fuzz_parse skipped(data, size, EZXML_SKIP_BLANKS);
        FUZZ_REQUIRE(skipped.root != nullptr, "a document from one parse only");
        require_same_but_blanks(lenient.root, skipped.root);
    }

    if (as_it_stands(data, size)) {
        ezxml_error_info i{};
        ezxml_error_get(lenient.root, &i);
        require_in_place(data, size, i, "error");
        ezxml_warning_get(warn.root, &i);
        require_in_place(data, size, i, "warning");
        ezxml_error_get(strict.root, &i);
        require_in_place(data, size, i, "strict error");
    }
    return 0;
}
