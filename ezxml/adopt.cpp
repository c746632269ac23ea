// An element moving to another document: the strings of its subtree that
// still point into the text of the document it leaves are copied and marked
// owned, and every record of the subtree takes the new document as its home,
// so the old document may be released at once. Strings the tree owns, and
// the caller's, are left as they are.
#include "internal.h"

using namespace ezxml::detail;

namespace {

// Copies the name or the text of e when from holds it; flag marks the copy.
bool adopt_string(ezxml_node *e, char *&s, uint16_t flag, const document_text &from) {
    if ((e->flags & flag) || !from.holds(s)) return true;
    char *copy = copy_string(s);
    if (copy == nullptr) return false;
    s = copy;
    e->flags = static_cast<uint16_t>(e->flags | flag);
    return true;
}

}  // namespace

namespace ezxml::detail {

bool adopt_element(ezxml_node *node, ezxml_document *doc) {
    const ezxml_document *old = record_home_of(node);
    const document_text from{reinterpret_cast<uintptr_t>(old->work_start), reinterpret_cast<uintptr_t>(old->work_end)};
    // Everything that needs memory first: until the homes move below, the
    // subtree is still the old document's, whatever was copied.
    bool ready = each_in_subtree(node, [&from](ezxml_node *e) {
        return adopt_string(e, e->name, EZXML_NAME_OWNED, from) && adopt_string(e, e->text, EZXML_TEXT_OWNED, from) &&
               attributes_adopt(e->attributes, from) && record_own_home(e);
    });
    if (!ready) return false;
    each_in_subtree(node, [doc](ezxml_node *e) {
        record_move_home(e, doc);
        return true;
    });
    return true;
}

}  // namespace ezxml::detail
