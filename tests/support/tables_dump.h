// One-line dumps of a document's three tables, read through their public
// layouts, so that expected tables stay one string per row.
#ifndef TESTS_TABLES_DUMP_H
#define TESTS_TABLES_DUMP_H

#include <cstring>
#include <string>

#include "ezxml/ezxml.h"

// Entities declared beyond the five predefined ones: "a;=x b;=&a;y".
inline std::string dump_entities(const ezxml_document *d) {
    std::string out;
    for (size_t i = 10; d->entities[i]; i += 2) {
        if (!out.empty()) out += ' ';
        out += std::string(d->entities[i]) + "=" + d->entities[i + 1];
    }
    return out;
}

// "e(a='d1'_,b=null*);f(...)": per list the element, then each triple with
// its type marker (_ for " ", * for "*").
inline std::string dump_defaults(const ezxml_document *d) {
    std::string out;
    for (size_t i = 0; d->attribute_defaults[i]; ++i) {
        char **l = d->attribute_defaults[i];
        if (!out.empty()) out += ';';
        out += std::string(l[0]) + "(";
        for (size_t j = 1; l[j]; j += 3) {
            if (j > 1) out += ',';
            out += std::string(l[j]) + "=" + (l[j + 1] ? "'" + std::string(l[j + 1]) + "'" : "null");
            out += std::strcmp(l[j + 2], " ") == 0 ? "_" : std::strcmp(l[j + 2], "*") == 0 ? "*" : "?";
        }
        out += ")";
    }
    return out;
}

// "a[one|three]<<;b[two]<": per list the target, its bodies and the position
// string after the list's null.
inline std::string dump_instructions(const ezxml_document *d) {
    std::string out;
    for (size_t i = 0; d->instructions[i]; ++i) {
        char **l = d->instructions[i];
        if (!out.empty()) out += ';';
        out += std::string(l[0]) + "[";
        size_t j = 1;
        for (; l[j]; ++j) out += std::string(j > 1 ? "|" : "") + l[j];
        out += std::string("]") + l[j + 1];
    }
    return out;
}

#endif
