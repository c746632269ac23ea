// Text and attribute changes. The tree stores the caller's strings as they
// are; the node flags and the attribute marks always say exactly which of
// them the tree owns, so release frees each owned string once and no other.
#include "internal.h"

#include <cstring>

using namespace ezxml::detail;

namespace {

constexpr unsigned char name_owned = mark_name_owned;
constexpr unsigned char value_owned = mark_value_owned;

// A mark must never be the zero character, which would end the marks string
// early; mark_in_place is the list's mark for "nothing owned".
unsigned char nonzero_mark(unsigned mark) {
    mark &= 0xFF;
    return mark == 0 ? static_cast<unsigned char>(mark_in_place) : static_cast<unsigned char>(mark);
}

// Appends the pair (name, value) with the given mark at slot, the list's
// null. The list is grown first and the marks string second: when the second
// step fails the longer list still holds the old pairs, null slot and marks,
// so it stays well formed. An element without a list (null or EZXML_NIL)
// gets one only when both blocks could be had.
bool append_attribute(ezxml_node *node, size_t slot, char *name, char *value, unsigned char mark) {
    char **list = node->attributes;
    const bool fresh = list == nullptr || is_nil(list);
    auto *grown = static_cast<char **>(resize(fresh ? nullptr : list, (slot + 4) * sizeof(char *)));
    if (grown == nullptr) return false;
    if (!fresh) node->attributes = grown;
    size_t count = slot / 2;
    auto *marks = static_cast<char *>(resize(fresh ? nullptr : grown[slot + 1], count + 2));
    if (marks == nullptr) {
        if (fresh) release(grown);
        return false;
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

extern "C" {

EZXML_API ezxml_node *ezxml_set_text(ezxml_node *node, const char *text) {
    if (node == nullptr) return nullptr;
    // The element's own owned text handed in again stays as it is, owned:
    // freeing it would leave the element pointing at freed memory.
    if (text == node->text) return node;
    if (node->flags & EZXML_TEXT_OWNED) release(node->text);
    node->text = const_cast<char *>(text);
    node->flags = static_cast<uint16_t>(node->flags & ~EZXML_TEXT_OWNED);
    return node;
}

EZXML_API ezxml_node *ezxml_set_attribute(ezxml_node *node, const char *name, const char *value) {
    if (node == nullptr) return nullptr;
    const bool take = (node->flags & EZXML_TAKE_STRINGS) != 0;
    node->flags = static_cast<uint16_t>(node->flags & ~EZXML_TAKE_STRINGS);
    char *n = const_cast<char *>(name);
    char *v = const_cast<char *>(value);

    char **list = node->attributes;
    size_t slot = 0;
    if (list != nullptr)
        while (list[slot] != nullptr && std::strcmp(list[slot], name) != 0) slot += 2;

    if (list == nullptr || list[slot] == nullptr) {
        if (v == nullptr) {
            if (take) release(n);
            return node;
        }
        unsigned char mark = take ? (name_owned | value_owned) : static_cast<unsigned char>(mark_in_place);
        // Strings handed over but not stored would be lost: they are the
        // tree's, so they go now.
        if (!append_attribute(node, slot, n, v, mark) && take) {
            release(n);
            release(v);
        }
        return node;
    }

    size_t k = slot / 2;
    size_t end = slot;
    while (list[end] != nullptr) end += 2;
    auto *mark_string = reinterpret_cast<unsigned char *>(list[end + 1]);
    unsigned mark = mark_string[k];

    if (take) {
        // The list keeps its own name string. When the caller hands over that
        // very string, it is not freed but from now on owned by the list.
        if (n == list[slot])
            mark |= name_owned;
        else
            release(n);
    }

    // The current value handed in again is never freed, and an owned one
    // stays owned whatever the handshake says, or nothing would ever free it.
    if (v == nullptr || v != list[slot + 1]) {
        if (mark & value_owned) release(list[slot + 1]);
        mark &= ~value_owned;
    }
    if (take) mark |= value_owned;

    if (v != nullptr) {
        list[slot + 1] = v;
        mark_string[k] = nonzero_mark(mark);
        return node;
    }

    if (mark & name_owned) release(list[slot]);
    // Later pairs, the null slot and the marks pointer move down over the pair;
    // the later marks and the terminator move down over its mark.
    std::memmove(list + slot, list + slot + 2, (end + 2 - (slot + 2)) * sizeof(char *));
    size_t marks_len = end / 2;
    std::memmove(mark_string + k, mark_string + k + 1, marks_len - k);
    return node;
}

}  // extern "C"
