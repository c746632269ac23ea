// Text changes, and the copying forms of the setters. The storing calls keep
// the caller's strings as they are; the copying ones store copies the tree
// owns. The node flags always say whether the tree owns a text or a name, so
// release frees an owned one once and no other. (Attribute changes live
// with the attribute lists.)
#include "common.h"
#include "records.h"
#include "tables.h"

using namespace ezxml::detail;

extern "C" {

EZXML_API ezxml_node *ezxml_set_text(ezxml_node *node, const char *text) {
    if (node == nullptr) return nullptr;
    // The element's own owned text handed in again stays as it is, owned:
    // freeing it would leave the element pointing at freed memory.
    if (text == node->text) return node;
    // The text handed over after this call (EZXML_TEXT_OWNED) is freed alone.
    document_walk_node(node);
    if (text_on_heap(node)) release(node->text);
    node->text = const_cast<char *>(text);
    node->flags = static_cast<uint16_t>(node->flags & ~EZXML_TEXT_OWNED);
    record_private(node) &= static_cast<unsigned char>(~private_text_carved);
    return node;
}

EZXML_API ezxml_node *ezxml_set_text_copy(ezxml_node *node, const char *text) {
    if (node == nullptr) return nullptr;
    char *copy = copy_string(text);
    if (copy == nullptr) return nullptr;
    ezxml_set_text(node, copy);
    node->flags = static_cast<uint16_t>(node->flags | EZXML_TEXT_OWNED);
    return node;
}

EZXML_API ezxml_node *ezxml_add_child_copy(ezxml_node *parent, const char *name, size_t offset) {
    if (parent == nullptr) return nullptr;
    char *copy = copy_string(name);
    if (copy == nullptr) return nullptr;
    ezxml_node *child = ezxml_add_child(parent, copy, offset);
    if (child == nullptr) {
        release(copy);
        return nullptr;
    }
    child->flags = static_cast<uint16_t>(child->flags | EZXML_NAME_OWNED);
    return child;
}

}  // extern "C"
