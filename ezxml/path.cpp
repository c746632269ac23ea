// Path queries: a path of name steps with conditions, read once into steps
// and walked with one iterator per step, so neither the path nor the depth
// of the tree is met by recursion. Results are borrowed elements.
#include "common.h"
#include "records.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

using namespace ezxml::detail;

#if EZXML_TREE_TOOLS

namespace {

enum step_kind : unsigned char { child_step, descendant_step, parent_step, self_step };
enum test_kind : unsigned char { has_attribute, attribute_is, position_is };

// A condition of a step: [@name], [@name='value'] or [n].
struct condition {
    test_kind kind;
    const char *name;   // terminated, in the path's copy
    const char *value;
    size_t n;
};

// Conditions a step may carry; one counter each for the position tests.
constexpr size_t most_tests = 8;

struct step {
    step_kind kind;
    const char *name;  // null for '*' (and for '..' and '.')
    size_t tests;
    condition test[most_tests];
};

// Where one step stands: its context, the candidate it reached, and what
// the step gave last (to skip an element a second context would give again).
struct level {
    const ezxml_node *context;
    ezxml_node *at;
    const ezxml_node *searched;  // the last context a descendant step searched
    ezxml_node *given;           // the last element this step gave
    size_t counts[most_tests];
    bool started;
};

// Bytes of a name: anything but the path's own punctuation and white space.
bool name_byte(char c) { return c != '\0' && std::strchr("/[]@=\"' \t\r\n", c) == nullptr; }

// Reads the path (a writable copy) into steps; false when it is malformed.
// A leading '/' sets *absolute.
bool read_path(char *p, step *steps, size_t *count, bool *absolute) {
    size_t n = 0;
    *absolute = *p == '/';
    if (*absolute) ++p;
    bool descendant = false;
    if (*absolute && *p == '/') descendant = true, ++p;
    for (;;) {
        step &s = steps[n];
        s.kind = descendant ? descendant_step : child_step;
        s.name = nullptr;
        s.tests = 0;
        char *name = p;
        while (name_byte(*p)) ++p;
        size_t len = static_cast<size_t>(p - name);
        if (len == 0) return false;
        bool dots = (len == 1 || len == 2) && name[0] == '.' && name[len - 1] == '.';
        if (dots) {
            if (descendant) return false;  // "//.." and "//." say nothing "/.." would not
            s.kind = len == 2 ? parent_step : self_step;
        } else if (len != 1 || name[0] != '*') {
            if (std::memchr(name, '*', len) != nullptr) return false;
            s.name = name;
        }
        while (*p == '[') {
            if (dots || s.tests == most_tests) return false;
            condition &t = s.test[s.tests++];
            *p++ = '\0';
            if (*p == '@') {
                char *attr = ++p;
                while (name_byte(*p)) ++p;
                if (p == attr) return false;
                t.kind = has_attribute;
                t.name = attr;
                if (*p == '=') {
                    *p++ = '\0';
                    char quote = *p;
                    if (quote != '\'' && quote != '"') return false;
                    char *value = ++p;
                    while (*p != quote && *p != '\0') ++p;
                    if (*p == '\0') return false;
                    *p++ = '\0';
                    t.kind = attribute_is;
                    t.value = value;
                } else if (*p != ']') {
                    return false;
                }
            } else {
                size_t v = 0;
                char *digits = p;
                for (; *p >= '0' && *p <= '9'; ++p) {
                    if (v > (SIZE_MAX - 9) / 10) return false;
                    v = v * 10 + static_cast<size_t>(*p - '0');
                }
                if (p == digits || v == 0) return false;
                t.kind = position_is;
                t.n = v;
            }
            if (*p != ']') return false;
            *p++ = '\0';
        }
        ++n;
        if (*p == '\0') break;
        if (*p != '/') return false;
        *p++ = '\0';
        descendant = *p == '/';
        if (descendant) ++p;
    }
    *count = n;
    return true;
}

// Whether e passes the step's name and conditions; counts holds the
// position tests' counters among e's earlier siblings.
bool passes(const step &s, const ezxml_node *e, size_t *counts) {
    if (e->name == nullptr || (s.name != nullptr && !names_equal(e->name, s.name))) return false;
    for (size_t i = 0; i < s.tests; ++i) {
        const condition &t = s.test[i];
        if (t.kind == position_is) {
            if (++counts[i] != t.n) return false;
            continue;
        }
        const char *v = ezxml_attr(e, t.name);
        if (v == nullptr || (t.kind == attribute_is && std::strcmp(v, t.value) != 0)) return false;
    }
    return true;
}

bool has_position_test(const step &s) {
    for (size_t i = 0; i < s.tests; ++i)
        if (s.test[i].kind == position_is) return true;
    return false;
}

// Whether e passes with its position among its siblings, counted from the
// first of them: what a descendant step asks of a candidate.
bool passes_among_siblings(const step &s, const ezxml_node *e, const ezxml_node *top) {
    if (!has_position_test(s)) {
        size_t counts[most_tests] = {};
        return passes(s, e, counts);
    }
    size_t counts[most_tests] = {};
    const ezxml_node *sibling = e == top ? e : e->parent->first_child;
    for (; sibling != e; sibling = sibling->next_in_order) passes(s, sibling, counts);
    return passes(s, e, counts);
}

// The element a path on node starts above: the top of its tree (a
// document's root, or an element detached from it).
ezxml_node *top_of(const ezxml_node *node) {
    ezxml_node *top = walk_up(const_cast<ezxml_node *>(node), [](ezxml_node *at) {
        return at->parent == nullptr || (record_word(at) & record_detached) != 0;
    });
    return top != nullptr ? top : const_cast<ezxml_node *>(node);
}

// Whether a is b or an ancestor of b.
bool contains(const ezxml_node *a, const ezxml_node *b, const ezxml_node *top) {
    for (; b != nullptr; b = b->parent) {
        if (b == a) return true;
        if (b == top) return false;
    }
    return false;
}

// The next element of the step from l's context, or null when there is
// none. above: the context that stands above top (the path began with '/').
ezxml_node *advance(const step &s, level &l, const ezxml_node *above, const ezxml_node *top) {
    const ezxml_node *c = l.context;
    ezxml_node *at = l.at;
    switch (s.kind) {
    case self_step:
    case parent_step:
        if (l.started || c == above) return nullptr;
        l.started = true;
        if (s.kind == self_step) return const_cast<ezxml_node *>(c);
        return c == top ? nullptr : c->parent;
    case child_step:
        for (;;) {
            if (!l.started) {
                l.started = true;
                if (c == above)
                    at = const_cast<ezxml_node *>(top);
                else
                    at = s.name != nullptr ? ezxml_child(c, s.name) : c->first_child;
            } else if (at == nullptr || c == above) {
                return nullptr;
            } else {
                // A named step walks that name's group alone.
                at = s.name != nullptr ? at->next_same_name : at->next_in_order;
            }
            l.at = at;
            if (at == nullptr) return nullptr;
            if (passes(s, at, l.counts)) return at;
        }
    case descendant_step:
        for (;;) {
            if (!l.started) {
                l.started = true;
                at = c == above ? const_cast<ezxml_node *>(top) : c->first_child;
            } else if (at == nullptr) {
                return nullptr;
            } else if (at->first_child != nullptr) {
                at = at->first_child;
            } else {
                // Up to the next element after at's subtree, within c's.
                const ezxml_node *end = c == above ? top : c;
                while (at != end && at->next_in_order == nullptr) at = at->parent;
                at = at == end ? nullptr : at->next_in_order;
            }
            l.at = at;
            if (at == nullptr) return nullptr;
            if (passes_among_siblings(s, at, top)) return at;
        }
    }
    return nullptr;
}

struct query {
    step *steps;
    level *levels;
    size_t count;
    char *copy;
};

// Room on the stack for a short path (three steps and a few hundred bytes
// of path), so that most queries take no heap at all.
constexpr size_t local_room = 1536;

// One block for the steps, their levels and the path's copy: local (of
// local_room bytes) when they fit, else from the heap; null when memory
// runs out (ENOMEM) or the path is malformed (EINVAL).
void *read_query(const char *path, query &q, bool *absolute, void *local) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    size_t len = std::strlen(path);
    // No more steps than the slashes between them make room for (a leading
    // one, and the second of "//", start none).
    size_t most = 1;
    for (const char *p = path; *p != '\0'; ++p) most += *p == '/' && p != path && p[-1] != '/';
    if (most > (SIZE_MAX - len - 1) / (sizeof(step) + sizeof(level))) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t head = most * (sizeof(step) + sizeof(level));
    void *block = head + len + 1 <= local_room ? local : alloc(head + len + 1);
    if (block == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    q.steps = static_cast<step *>(block);
    q.levels = reinterpret_cast<level *>(q.steps + most);
    q.copy = static_cast<char *>(block) + head;
    std::memcpy(q.copy, path, len + 1);
    if (!read_path(q.copy, q.steps, &q.count, absolute)) {
        if (block != local) release(block);
        errno = EINVAL;
        return nullptr;
    }
    return block;
}

// Starts level k on context c; false when c was searched already by a
// context of the same step (a descendant step's earlier context holds it,
// or the same one came twice), so that nothing is given twice.
bool start_level(const query &q, size_t k, const ezxml_node *c, const ezxml_node *top) {
    level &l = q.levels[k];
    const ezxml_node *before = l.searched;
    if (before != nullptr && (before == c || (q.steps[k].kind == descendant_step && contains(before, c, top))))
        return false;
    l.searched = c;
    l.context = c;
    l.at = nullptr;
    l.started = false;
    std::memset(l.counts, 0, sizeof l.counts);
    return true;
}

}  // namespace

extern "C" {

EZXML_API size_t ezxml_select(const ezxml_node *node, const char *path, int (*visit)(ezxml_node *, void *),
                              void *context) {
    query q;
    bool absolute = false;
    alignas(std::max_align_t) unsigned char local[local_room];
    void *block = read_query(path, q, &absolute, local);
    if (block == nullptr || node == nullptr) {
        if (block != local) release(block);
        return 0;
    }
    const ezxml_node *top = top_of(node);
    // Above the top stands no element: its address only marks the context
    // of a path that began with '/'.
    static const char above_mark = 0;
    const auto *above = reinterpret_cast<const ezxml_node *>(&above_mark);
    for (size_t k = 0; k < q.count; ++k) {
        q.levels[k].searched = nullptr;
        q.levels[k].given = nullptr;
    }
    size_t visited = 0;
    size_t k = 0;
    start_level(q, 0, absolute ? above : node, top);
    for (;;) {
        level &l = q.levels[k];
        ezxml_node *e = advance(q.steps[k], l, above, top);
        if (e == nullptr) {
            if (k == 0) break;
            --k;
            continue;
        }
        // Two contexts of a '..' or '.' step may give one element in a row.
        if (q.steps[k].kind >= parent_step && e == l.given) continue;
        l.given = e;
        if (k + 1 < q.count) {
            if (start_level(q, k + 1, e, top)) ++k;
            continue;
        }
        ++visited;
        if (visit != nullptr && visit(e, context) != 0) break;
    }
    if (block != local) release(block);
    return visited;
}

}  // extern "C"

namespace {
int take_first(ezxml_node *match, void *context) {
    *static_cast<ezxml_node **>(context) = match;
    return 1;
}
}  // namespace

extern "C" {

EZXML_API ezxml_node *ezxml_find(const ezxml_node *node, const char *path) {
    ezxml_node *found = nullptr;
    ezxml_select(node, path, take_first, &found);
    return found;
}

}  // extern "C"

#else

extern "C" {

EZXML_API size_t ezxml_select(const ezxml_node *, const char *, int (*)(ezxml_node *, void *), void *) {
    errno = ENOTSUP;
    return 0;
}

EZXML_API ezxml_node *ezxml_find(const ezxml_node *, const char *) {
    errno = ENOTSUP;
    return nullptr;
}

}  // extern "C"

#endif
