// An element's attribute list: its layout, assembly from a start tag, look-up,
// replacement, copying for an element that changes documents, and release.
// The marks always say exactly which strings the list owns, so release frees
// each owned string once and no other.
#include "common.h"
#include "records.h"
#include "tables.h"

#include <cstring>

using namespace ezxml::detail;

namespace {

// A mark must never be the zero character, which would end the marks string
// early; mark_in_place is the list's mark for "nothing owned".
unsigned char nonzero_mark(unsigned mark) {
    mark &= 0xFF;
    return mark == 0 ? static_cast<unsigned char>(mark_in_place) : static_cast<unsigned char>(mark);
}

// The byte in front of a carved list's marks.
constexpr char carved_tag = '\x01';

// The slot of the list's terminator.
size_t end_slot(char **list) {
    size_t slot = 0;
    while (list[slot] != nullptr) slot += 2;
    return slot;
}

unsigned char *marks_at(char **list, size_t end) { return reinterpret_cast<unsigned char *>(list[end + 1]); }

// A list the parser assembled holds its marks in its own block, right after
// the marks pointer; every other list's marks are a block of their own (and
// so are all of them in the size build, which saves no allocation here).
bool marks_joined(char **list, size_t end) {
    return EZXML_FAST_PATHS && list[end + 1] == reinterpret_cast<char *>(list + end + 2);
}

// Appends the pair (name, value) with the given mark at slot, the list's
// null. The list is grown first and the marks string second: when the second
// step fails the longer list still holds the old pairs, null slot and marks,
// so it stays well formed. An element without a list (null or EZXML_NIL)
// gets one only when both blocks could be had.
//
// room (null: not known) holds the slots of the list's block and the bytes
// of its marks' block; with it, each grows to twice what it needs, so that
// many appends cost O(n) in all.
bool append_attribute(ezxml_node *node, size_t slot, char *name, char *value, unsigned char mark,
                      size_t *room = nullptr) {
    char **list = node->attributes;
    const bool fresh = list == nullptr || is_nil(list);
    size_t count = slot / 2;
    // Joined marks move to a block of their own first, as the list grows
    // over them: the list is untouched when that fails.
    char *parted = nullptr;
    if (!fresh && marks_joined(list, slot)) {
        if ((parted = static_cast<char *>(alloc(count + 2))) == nullptr) return false;
        std::memcpy(parted, list[slot + 1], count + 1);
    }
    const size_t factor = room != nullptr ? 2 : 1;
    char **grown = list;
    if (room == nullptr || room[0] < slot + 4) {
        grown = static_cast<char **>(resize(fresh ? nullptr : list, factor * (slot + 4) * sizeof(char *)));
        if (grown == nullptr) {
            release(parted);
            return false;
        }
        if (room != nullptr) room[0] = factor * (slot + 4);
    }
    if (parted != nullptr && room != nullptr) room[1] = count + 2;
    if (parted != nullptr) grown[slot + 1] = parted;
    if (!fresh) node->attributes = grown;
    char *marks = fresh ? nullptr : grown[slot + 1];
    if (room == nullptr || room[1] < count + 2) {
        marks = static_cast<char *>(resize(marks, factor * (count + 2)));
        if (marks == nullptr) {
            if (fresh) release(grown);
            return false;
        }
        if (room != nullptr) room[1] = factor * (count + 2);
    }
    marks[count] = static_cast<char>(mark);
    marks[count + 1] = '\0';
    grown[slot] = name;
    grown[slot + 1] = value;
    grown[slot + 2] = nullptr;
    grown[slot + 3] = marks;
    node->attributes = grown;
    return true;
}

}  // namespace

// ---- The index of a long list being edited ----------------------------------------
// Pair numbers by name hash for the list ezxml_set_attribute last changed in
// a document. It holds no pointer into the list: a probe compares the name
// the list holds now, so copies of its strings (an element moved between
// documents) cannot leave it pointing at freed ones. It describes the list
// while the element, the list's block and its count are as it left them;
// anything else is indexed afresh, and a removal (which renumbers the
// pairs after it) drops it.

struct ezxml::detail::attribute_edits {
    struct slot {
        uint32_t entry;  // the pair's number + 1; 0: empty
        uint32_t hash;
    };
    const ezxml_node *node;
    char **list;
    size_t count;    // pairs indexed, all of the list's
    size_t room[2];  // slots of the list's block, bytes of its marks' block (0: not known)
    slot *slots;
    size_t mask;     // slots - 1, a power of two less one; at most half full
};

namespace {

using edit_slot = attribute_edits::slot;

// Lists shorter than this are walked: the walk compares first letters, and
// few elements have more.
constexpr size_t edits_from = 32;

// The slot of the first pair named name, or the empty one where it goes.
edit_slot *edit_probe(const attribute_edits &x, const char *name, uint32_t h) {
    for (size_t i = h & x.mask;; i = (i + 1) & x.mask) {
        edit_slot *s = &x.slots[i];
        if (s->entry == 0 || (s->hash == h && std::strcmp(x.list[2 * (s->entry - 1)], name) == 0)) return s;
    }
}

// Indexes pair count of x.list, unless an earlier pair has its name; false
// when memory runs out (x as it was).
bool edits_add(attribute_edits &x) {
    if ((x.count + 1) * 2 > x.mask + 1) {
        const size_t n = x.slots == nullptr ? 4 * edits_from : 2 * (x.mask + 1);
        auto *fresh = static_cast<edit_slot *>(alloc_zeroed(n * sizeof(edit_slot)));
        if (fresh == nullptr) return false;
        for (size_t i = 0; x.slots != nullptr && i <= x.mask; ++i) {
            if (x.slots[i].entry == 0) continue;
            size_t j = x.slots[i].hash & (n - 1);
            while (fresh[j].entry != 0) j = (j + 1) & (n - 1);
            fresh[j] = x.slots[i];
        }
        release(x.slots);
        x.slots = fresh;
        x.mask = n - 1;
    }
    const char *name = x.list[2 * x.count];
    const uint32_t h = name_hash(name, std::strlen(name));
    edit_slot *s = edit_probe(x, name, h);
    if (s->entry == 0) *s = {static_cast<uint32_t>(x.count + 1), h};
    ++x.count;
    return true;
}

// The element's own document when it is in a document's tree; null in a
// detached subtree, whose document may be gone.
ezxml_document *tree_document(ezxml_node *node) {
    ezxml_node *e = node;
    for (; !(record_word(e) & record_detached); e = e->parent)
        if (e->parent == nullptr) return reinterpret_cast<ezxml_node *>(document_of(node)) == e ? document_of(node) : nullptr;
    return nullptr;
}

// The index of node's list, brought up to date; null for a short list, a
// detached element, the size build or when memory runs out (the list is
// then walked).
attribute_edits *edits_for(ezxml_node *node) {
    char **list = node->attributes;
    // The size build walks, as it did.
    if (!EZXML_FAST_PATHS || list == nullptr || is_nil(list)) return nullptr;
    for (size_t k = 0; k < edits_from; ++k)
        if (list[2 * k] == nullptr) return nullptr;
    ezxml_document *doc = tree_document(node);
    attribute_edits **at = doc != nullptr ? tables_attribute_edits(doc) : nullptr;
    if (at == nullptr) return nullptr;
    if (*at == nullptr && (*at = static_cast<attribute_edits *>(alloc_zeroed(sizeof(attribute_edits)))) == nullptr)
        return nullptr;
    attribute_edits &x = **at;
    if (x.node == node && x.list == list && x.count != 0 && list[2 * x.count - 2] != nullptr &&
        list[2 * x.count] == nullptr)
        return &x;
    x.node = node;
    x.list = list;
    x.count = 0;
    x.room[0] = x.room[1] = 0;
    if (x.slots != nullptr) std::memset(static_cast<void *>(x.slots), 0, (x.mask + 1) * sizeof *x.slots);
    while (list[2 * x.count] != nullptr) {
        if (!edits_add(x)) {
            x.node = nullptr;
            return nullptr;
        }
    }
    return &x;
}

// The number of the first pair named name in node's list, through the
// list's index when it is long (x then points at it, else null).
long find_pair(ezxml_node *node, const char *name, attribute_edits *&x) {
    x = edits_for(node);
    if (x == nullptr) return attributes_find(node->attributes, name);
    return static_cast<long>(edit_probe(*x, name, name_hash(name, std::strlen(name)))->entry) - 1;
}

}  // namespace

#if EZXML_FAST_PATHS
void ezxml::detail::attributes_edits_free(attribute_edits *edits) {
    if (edits == nullptr) return;
    release(edits->slots);
    release(edits);
}
#endif

namespace ezxml::detail {

long attributes_find(char **list, const char *name) {
    if (list == nullptr) return -1;
    for (size_t k = 0; attribute_name(list, k) != nullptr; ++k)
        if ((!EZXML_FAST_PATHS || attribute_name(list, k)[0] == name[0]) && std::strcmp(attribute_name(list, k), name) == 0)
            return static_cast<long>(k);
    return -1;
}

char **attributes_assemble(char *const *pairs, const char *marks, size_t count, ezxml_document *carve_from) {
    if (count == 0) return nil_list();
#if EZXML_FAST_PATHS
    // One block: the pairs, the null slot, the marks pointer, the marks. A
    // carved list owns no string, so release never needs to read it; its
    // marks stand one byte later, behind a tag, which is how it is told
    // apart from a heap list.
    const size_t bytes = (2 * count + 2) * sizeof(char *) + count + 1;
    bool carve = carve_from != nullptr;
    for (size_t k = 0; carve && k < count; ++k) carve = static_cast<unsigned char>(marks[k]) == mark_in_place;
    auto **list = static_cast<char **>(carve ? text_carve_aligned(carve_from, bytes + 1) : alloc(bytes));
    if (list == nullptr) return nullptr;
    char *own_marks = reinterpret_cast<char *>(list + 2 * count + 2);
    if (carve) *own_marks++ = carved_tag;
#else
    (void)carve_from;
    auto **list = static_cast<char **>(alloc((2 * count + 2) * sizeof(char *)));
    auto *own_marks = static_cast<char *>(alloc(count + 1));
    if (list == nullptr || own_marks == nullptr) {
        release(list);
        release(own_marks);
        return nullptr;
    }
#endif
    std::memcpy(list, pairs, 2 * count * sizeof(char *));
    std::memcpy(own_marks, marks, count);
    own_marks[count] = '\0';
    list[2 * count] = nullptr;
    list[2 * count + 1] = own_marks;
    return list;
}

bool attributes_carved(char **list) { return EZXML_FAST_PATHS && attributes_carved_at(list, end_slot(list)); }

bool attributes_unshare_carved(ezxml_node *node) {
    char **list = node->attributes;
    const size_t end = end_slot(list);
    char **copy = attributes_assemble(list, list[end + 1], end / 2);
    if (copy == nullptr) return false;
    node->attributes = copy;
    record_private(node) &= static_cast<unsigned char>(~private_list_carved);
    document_walk_node(node);
    return true;
}

bool adopt_pair(char *&name, char *&value, unsigned char &mark, const document_text &from) {
    char **pair[2] = {&name, &value};
    for (int part = 0; part < 2; ++part) {
        const unsigned char bit = part == 0 ? mark_name_owned : mark_value_owned;
        char *&s = *pair[part];
        if ((mark & bit) || !from.holds(s)) continue;
        char *copy = copy_string(s);
        if (copy == nullptr) return false;
        s = copy;
        mark = static_cast<unsigned char>(mark | bit);
    }
    return true;
}

bool attributes_adopt(char **list, const document_text &from) {
    if (list == nullptr || is_nil(list)) return true;
    unsigned char *marks = marks_at(list, end_slot(list));
    for (size_t k = 0; list[2 * k] != nullptr; ++k)
        if (!adopt_pair(list[2 * k], list[2 * k + 1], marks[k], from)) return false;
    return true;
}

}  // namespace ezxml::detail

namespace {

// ezxml_set_attribute once the handshake is read: take says whether the
// strings are the tree's; keep_name that the name stays the caller's even
// so (only the value was copied). False, with nothing changed and
// handed-over strings released, when the list could not grow.
bool set_attribute(ezxml_node *node, const char *name, const char *value, bool take, bool keep_name = false) {
    char *n = const_cast<char *>(name);
    char *v = const_cast<char *>(value);

    char **list = node->attributes;
    attribute_edits *x = nullptr;
    long found = find_pair(node, name, x);
    // A list carved from the document's blocks owns no string and cannot
    // grow: it is copied before a pair is added or strings are handed over.
    // A value replaced or a pair removed stays in it.
    if (found < 0 ? v != nullptr : take) {
        if (!attributes_unshare(node)) {
            if (take) {
                if (!keep_name) release(n);
                release(v);
            }
            return false;
        }
        // A copied list is a block of its own: its index is made afresh.
        if (node->attributes != list) found = find_pair(node, name, x);
    }
    list = node->attributes;
    if (found < 0) {
        if (v == nullptr) {
            if (take && !keep_name) release(n);
            return true;
        }
        unsigned char mark = take ? (mark_name_owned | mark_value_owned) : static_cast<unsigned char>(mark_in_place);
        // Strings handed over but not stored would be lost: they are the
        // tree's, so they go now.
        const size_t end = x != nullptr ? 2 * x->count : list == nullptr ? 0 : end_slot(list);
        const bool appended = append_attribute(node, end, n, v, mark, x != nullptr ? x->room : nullptr);
        if (x != nullptr) {
            // The block may have moved, whether the append failed or not.
            x->list = node->attributes;
            if (appended && !edits_add(*x)) x->node = nullptr;  // indexed afresh next time
        }
        if (!appended) {
            if (take) {
                release(n);
                release(v);
            }
            return false;
        }
        if (take) {
            block_taken(n);
            block_taken(v);
        }
        return true;
    }

    const size_t k = static_cast<size_t>(found), slot = 2 * k;
    const size_t end = end_slot(list);
    unsigned char *mark_string = marks_at(list, end);
    unsigned mark = mark_string[k];

    if (take && !keep_name) {
        // The list keeps its own name string. When the caller hands over that
        // very string, it is not freed but from now on owned by the list.
        if (n == list[slot]) {
            mark |= mark_name_owned;
            block_taken(n);
        } else {
            release(n);
        }
    }

    // The current value handed in again is never freed, and an owned one
    // stays owned whatever the handshake says, or nothing would ever free it.
    if (v == nullptr || v != list[slot + 1]) {
        if (mark & mark_value_owned) release(list[slot + 1]);
        mark &= ~mark_value_owned;
    }
    if (take) {
        mark |= mark_value_owned;
        block_taken(v);
    }

    if (v != nullptr) {
        list[slot + 1] = v;
        mark_string[k] = nonzero_mark(mark);
        return true;
    }

    if (mark & mark_name_owned) release(list[slot]);
    // The pairs after it are renumbered: their index goes.
    if (x != nullptr) x->node = nullptr;
    // Later pairs, the null slot and the marks pointer move down over the pair;
    // the later marks and the terminator move down over its mark. Joined
    // marks follow the marks pointer down, so that they stay joined.
    const bool joined = marks_joined(list, end);
    const bool carved = EZXML_FAST_PATHS && attributes_carved_at(list, end);
    std::memmove(list + slot, list + slot + 2, (end + 2 - (slot + 2)) * sizeof(char *));
    size_t marks_len = end / 2;
    std::memmove(mark_string + k, mark_string + k + 1, marks_len - k);
    if (joined) {
        std::memmove(list + end, mark_string, marks_len);
        list[end - 1] = reinterpret_cast<char *>(list + end);
    } else if (carved) {
        // The tag in front of the marks moves with them.
        std::memmove(list + end, mark_string - 1, marks_len + 1);
        list[end - 1] = reinterpret_cast<char *>(list + end) + 1;
    }
    return true;
}

}  // namespace

extern "C" {

EZXML_API void ezxml_free_attr(char **attributes) {
    if (attributes == nullptr || is_nil(attributes)) return;
    const size_t end = end_slot(attributes);
    // A carved list goes with its document's blocks, and owns no string.
    if (EZXML_FAST_PATHS && attributes_carved_at(attributes, end)) return;
    unsigned char *marks = marks_at(attributes, end);
    for (size_t k = 0; marks != nullptr && marks[k] != 0; ++k) {
        if (marks[k] & mark_name_owned) release(attributes[2 * k]);
        if (marks[k] & mark_value_owned) release(attributes[2 * k + 1]);
    }
    if (!marks_joined(attributes, end)) release(marks);
    release(attributes);
}

EZXML_API ezxml_node *ezxml_set_attribute(ezxml_node *node, const char *name, const char *value) {
    if (node == nullptr) return nullptr;
    document_walk_node(node);
    const bool take = (node->flags & EZXML_TAKE_STRINGS) != 0;
    node->flags = static_cast<uint16_t>(node->flags & ~EZXML_TAKE_STRINGS);
    set_attribute(node, name, value, take);
    return node;
}

EZXML_API ezxml_node *ezxml_set_attribute_copy(ezxml_node *node, const char *name, const char *value) {
    if (node == nullptr) return nullptr;
    document_walk_node(node);
    node->flags = static_cast<uint16_t>(node->flags & ~EZXML_TAKE_STRINGS);
    if (value == nullptr) {
        set_attribute(node, name, nullptr, false);  // removing copies nothing
        return node;
    }
    // Only what the list will hold is copied: the value, and the name of an
    // attribute that is new.
    attribute_edits *x = nullptr;
    const bool fresh = find_pair(node, name, x) < 0;
    char *v = copy_string(value);
    char *n = fresh && v != nullptr ? copy_string(name) : nullptr;
    if (v == nullptr || (fresh && n == nullptr)) {
        release(v);
        return nullptr;
    }
    if (!set_attribute(node, fresh ? n : name, v, true, !fresh)) return nullptr;
    return node;
}

}  // extern "C"
