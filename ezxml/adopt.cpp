// An element moving to another document: the strings of its subtree that
// still point into the text of the document it leaves are copied and marked
// owned, and every record of the subtree takes the new document as its home,
// so the old document may be released at once. Strings the tree owns, and
// the caller's, are left as they are.
#include "records.h"
#include "tables.h"

using namespace ezxml::detail;

namespace ezxml::detail {

bool adopt_element(ezxml_node *node, ezxml_document *doc) {
    ezxml_document *home = record_home_of(node);
    const document_text from{reinterpret_cast<uintptr_t>(home->work_start), reinterpret_cast<uintptr_t>(home->work_end)};
    // Everything that needs memory first: until the homes move in the second
    // pass, the subtree is still the old document's, whatever was copied.
    bool moving = false;
    auto visit = [&](ezxml_node *e) {
        if (moving) return record_set_home(e, doc);
        // A text or list carved from the old document's blocks goes with them.
        if (record_private(e) & private_text_carved) {
            char *copy = copy_string(e->text);
            if (copy == nullptr) return false;
            e->text = copy;
            e->flags = static_cast<uint16_t>(e->flags | EZXML_TEXT_OWNED);
            record_private(e) &= static_cast<unsigned char>(~private_text_carved);
        }
        if (!attributes_unshare(e)) return false;
        auto owned = static_cast<unsigned char>(e->flags & (EZXML_NAME_OWNED | EZXML_TEXT_OWNED));
        bool done = adopt_pair(e->name, e->text, owned, from);
        e->flags = static_cast<uint16_t>(e->flags | owned);
        return done && attributes_adopt(e->attributes, from) && record_set_home(e, home);
    };
    if (!each_in_subtree(node, visit)) return false;
    moving = true;
    return each_in_subtree(node, visit);
}

}  // namespace ezxml::detail
