// Text changes. The tree stores the caller's strings as they are; the node
// flags always say whether the tree owns the text, so release frees an owned
// text once and no other. (Attribute changes live with the attribute lists.)
#include "internal.h"

using namespace ezxml::detail;

extern "C" {

EZXML_API ezxml_node *ezxml_set_text(ezxml_node *node, const char *text) {
    if (node == nullptr) return nullptr;
    // The element's own owned text handed in again stays as it is, owned:
    // freeing it would leave the element pointing at freed memory.
    if (text == node->text) return node;
    if (text_on_heap(node->flags)) release(node->text);
    node->text = const_cast<char *>(text);
    node->flags = static_cast<uint16_t>(node->flags & ~(EZXML_TEXT_OWNED | text_carved));
    return node;
}

}  // extern "C"
