// Document creation, error recording and release. Release walks the tree
// without recursion, so no depth or width of a tree can exhaust the stack.
#include "internal.h"

#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

using namespace ezxml::detail;

extern "C" {
EZXML_API char *EZXML_NIL[] = {nullptr};
}

namespace ezxml::detail {
const char out_of_memory_message[] = "out of memory";
const char expansion_limit_message[] = "entity expansion limit exceeded";
}  // namespace ezxml::detail

namespace {

// The predefined entities. Their replacements are character references, so
// decoding turns them into the characters they stand for; coming first in
// every table, they can never be redefined.
const char *const predefined_entities[] = {
    "lt;",   "&#60;",  // <
    "gt;",   "&#62;",  // >
    "quot;", "&#34;",  // "
    "apos;", "&#39;",  // '
    "amp;",  "&#38;",  // &
    nullptr,
};

// The tables (and their indexes) go with tables.cpp, which knows their
// layouts; the buffers they point into go last.
void release_document_tables(ezxml_document *doc) {
    tables_release(doc);
    if (doc->source_release == -1)
        release(doc->source);
    else if (doc->source_release != 0)
        munmap(doc->source, static_cast<size_t>(doc->source_release));
    release(doc->utf8_copy);
}

}  // namespace

extern "C" {

EZXML_API ezxml_node *ezxml_new(const char *name) {
    auto *doc = static_cast<ezxml_document *>(alloc_zeroed(sizeof(ezxml_document)));
    if (doc == nullptr) return nullptr;
    auto *ent = static_cast<char **>(alloc(sizeof predefined_entities));
    if (ent == nullptr) {
        release(doc);
        return nullptr;
    }
    std::memcpy(ent, predefined_entities, sizeof predefined_entities);
    doc->node.name = const_cast<char *>(name);
    doc->node.text = const_cast<char *>("");
    doc->node.attributes = EZXML_NIL;
    doc->current = &doc->node;
    doc->entities = ent;
    doc->attribute_defaults = reinterpret_cast<char ***>(EZXML_NIL);
    doc->instructions = reinterpret_cast<char ***>(EZXML_NIL);
    return &doc->node;
}

EZXML_API ezxml_node *ezxml_err(ezxml_document *doc, const char *pos, const char *fmt, ...) {
    if (doc == nullptr) return nullptr;
    int line = 1;
    const char *s = doc->work_start;
    if (pos != nullptr && s != nullptr && pos > s) {
        const char *end = pos;
        if (doc->work_end != nullptr && end > doc->work_end) end = doc->work_end;
        while (s < end && (s = static_cast<const char *>(std::memchr(s, '\n', end - s))) != nullptr) {
            ++line;
            ++s;
        }
    }
    // The message is expanded on its own first and then put behind the prefix,
    // so that no cut ever falls inside a conversion of the caller's format.
    char message[sizeof doc->error_text];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    int prefix = std::snprintf(doc->error_text, sizeof doc->error_text, "[error near line %d]: ", line);
    size_t at = prefix < 0 ? 0 : static_cast<size_t>(prefix);
    for (size_t i = 0; message[i] != '\0' && at + 1 < sizeof doc->error_text; ++i) doc->error_text[at++] = message[i];
    doc->error_text[at] = '\0';
    return &doc->node;
}

EZXML_API const char *ezxml_error(ezxml_node *node) {
    if (node == nullptr) return "";
    return document_of(node)->error_text;
}

EZXML_API void ezxml_free_attr(char **attributes) {
    if (attributes == nullptr || is_nil(attributes)) return;
    size_t i = 0;
    while (attributes[i] != nullptr) i += 2;
    auto *marks = reinterpret_cast<unsigned char *>(attributes[i + 1]);
    for (size_t k = 0; marks != nullptr && marks[k] != 0; ++k) {
        if (marks[k] & 0x80) release(attributes[2 * k]);
        if (marks[k] & 0x40) release(attributes[2 * k + 1]);
    }
    release(marks);
    release(attributes);
}

EZXML_API void ezxml_free(ezxml_node *node) {
    while (node != nullptr) {
        // Splice the children in front of the later siblings: the chain to
        // release then holds the whole subtree, and no stack is needed.
        if (ezxml_node *child = node->first_child) {
            ezxml_node *last = child;
            while (last->next_in_order != nullptr) last = last->next_in_order;
            last->next_in_order = node->next_in_order;
            node->next_in_order = child;
            node->first_child = nullptr;
        }
        ezxml_node *next = node->next_in_order;
        if (node->parent == nullptr) release_document_tables(reinterpret_cast<ezxml_document *>(node));
        ezxml_free_attr(node->attributes);
        if (node->flags & EZXML_TEXT_OWNED) release(node->text);
        if (node->flags & EZXML_NAME_OWNED) release(node->name);
        release(node);
        node = next;
    }
}

}  // extern "C"
