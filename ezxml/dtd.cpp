// The internal DTD subset (entity declarations, attribute-list defaults and
// instructions inside it) and processing-instruction records. Everything is
// terminated in place and pointed to; the reader never reads or writes past
// the subset's terminator. Tables stay walkable by release after any failure.
#include "internal.h"

#include <cstring>

using namespace ezxml::detail;

namespace {

const char *const markup_space = "\t\r\n ";

inline char *skip_space(char *s) { return s + std::strspn(s, markup_space); }
inline char *to_space(char *s) { return s + std::strcspn(s, markup_space); }

size_t count_slots(char **table) {
    size_t n = 0;
    while (table[n] != nullptr) ++n;
    return n;
}

struct subset_reader {
    ezxml_document *doc;
    char *start, *end;  // the subset, end at its terminator
    char **pe;          // parameter entities of this subset

    bool in_subset(const char *p) const { return p >= start && p <= end; }

    void out_of_memory(const char *pos) { parse_out_of_memory(doc, pos); }

    // "<!ENTITY" at p. Returns where scanning goes on, or null to stop.
    char *entity(char *p) {
        char *q = skip_space(p + 8);
        const bool parameter = *q == '%';
        char *name = q + std::strspn(q, "\t\r\n %");
        char *name_end = to_space(name);
        if (*name_end == '\0') return nullptr;  // the name runs to the end: nothing to record
        *name_end = ';';
        q = skip_space(name_end + 1);
        if (*q != '"' && *q != '\'') {
            // External entity: passed over.
            return std::strchr(name_end + 1, '>');
        }
        char **&table = parameter ? pe : doc->entities;
        size_t n = count_slots(table);
        auto **grown = static_cast<char **>(resize(table, (n + 3) * sizeof(char *)));
        if (grown == nullptr) {
            out_of_memory(name);
            return nullptr;
        }
        table = grown;
        const char quote = *q;
        name_end[1] = '\0';
        char *value = q + 1;
        char *close = std::strchr(value, quote);
        char *next = end;
        if (close != nullptr) {
            *close = '\0';
            next = close + 1;
        }
        decode_result r = parse_decode(doc, value, static_cast<size_t>((close ? close : end) - value), pe, '%', value);
        if (r.status != decode_status::ok) {
            if (r.text != value) release(r.text);
            return nullptr;
        }
        // The name slot stays empty while the test runs, so the entity cannot
        // be found through itself.
        table[n + 1] = r.text;
        table[n + 2] = nullptr;
        int ok = ent_ok_status(name, r.text, table);
        if (ok != 1) {
            table[n + 1] = nullptr;
            if (r.text != value) release(r.text);
            if (ok < 0)
                out_of_memory(value);
            else
                ezxml_err(doc, value, "circular entity declaration &%s", name);
            return nullptr;
        }
        table[n] = name;
        return next;
    }

    // Records (attribute, default, marker) for element at list position at.
    bool record(size_t at, char *element, char *attribute, char *value, const char *marker) {
        char ***lists = doc->attribute_defaults;
        if (is_nil(lists) || lists[at] == nullptr) {
            size_t n = is_nil(lists) ? 0 : count_slots(reinterpret_cast<char **>(lists));
            auto **list = static_cast<char **>(alloc(5 * sizeof(char *)));
            if (list == nullptr) return false;
            auto ***grown = static_cast<char ***>(resize(is_nil(lists) ? nullptr : lists, (n + 2) * sizeof(char **)));
            if (grown == nullptr) {
                release(list);
                return false;
            }
            list[0] = element;
            list[1] = attribute;
            list[2] = value;
            list[3] = const_cast<char *>(marker);
            list[4] = nullptr;
            grown[n] = list;
            grown[n + 1] = nullptr;
            doc->attribute_defaults = grown;
            return true;
        }
        char **list = lists[at];
        size_t n = 1;  // triples may hold a null default: step over whole triples
        while (list[n] != nullptr) n += 3;
        auto **grown = static_cast<char **>(resize(list, (n + 4) * sizeof(char *)));
        if (grown == nullptr) return false;
        grown[n] = attribute;
        grown[n + 1] = value;
        grown[n + 2] = const_cast<char *>(marker);
        grown[n + 3] = nullptr;
        lists[at] = grown;
        return true;
    }

    // "<!ATTLIST" at p. Returns where scanning goes on, or null to stop.
    char *attlist(char *p) {
        char *element = skip_space(p + 9);
        if (*element == '\0') {
            ezxml_err(doc, element, "unclosed <!ATTLIST");
            return nullptr;
        }
        char *q = element + std::strcspn(element, "\t\r\n >");
        if (*q == '>') return q;
        if (*q == '\0') {
            ezxml_err(doc, element, "unclosed <!ATTLIST");
            return nullptr;
        }
        *q = '\0';
        size_t at = 0;
        char ***lists = doc->attribute_defaults;
        while (lists[at] != nullptr && std::strcmp(lists[at][0], element) != 0) ++at;

        ++q;
        for (;;) {
            q = skip_space(q);
            if (*q == '\0' || *q == '>') return q;
            char *attribute = q;
            q = to_space(q);
            if (*q == '\0') {
                ezxml_err(doc, element, "malformed <!ATTLIST");
                return q;
            }
            *q = '\0';
            q = skip_space(q + 1);
            const char *marker = std::strncmp(q, "CDATA", 5) == 0 ? " " : "*";
            if (std::strncmp(q, "NOTATION", 8) == 0) q = skip_space(q + 8);
            if (*q == '(') {
                q = std::strchr(q, ')');
                if (q == nullptr) {
                    ezxml_err(doc, element, "malformed <!ATTLIST");
                    return nullptr;
                }
            } else {
                q = to_space(q);
            }
            q += std::strspn(q, "\t\r\n )");
            if (std::strncmp(q, "#FIXED", 6) == 0) q = skip_space(q + 6);

            char *value;
            if (*q == '#') {
                q += std::strcspn(q, "\t\r\n >");
                if (marker[0] == ' ') continue;  // CDATA without a default: nothing to keep
                value = nullptr;
            } else if (*q == '"' || *q == '\'') {
                char *raw = q + 1;
                char *close = std::strchr(raw, *q);
                if (close == nullptr) {
                    ezxml_err(doc, element, "malformed <!ATTLIST");
                    return end;
                }
                *close = '\0';
                q = close + 1;
                decode_result r = parse_decode(doc, raw, static_cast<size_t>(close - raw), doc->entities, marker[0], raw);
                if (r.status != decode_status::ok) {
                    if (r.text != raw) release(r.text);
                    return nullptr;
                }
                value = r.text;
            } else {
                ezxml_err(doc, element, "malformed <!ATTLIST");
                return q;
            }
            if (!record(at, element, attribute, value, marker)) {
                if (value != nullptr && !in_subset(value)) release(value);
                out_of_memory(attribute);
                return nullptr;
            }
        }
    }

    void read() {
        char *p = start;
        for (;;) {
            p += std::strcspn(p, "<%");
            if (*p == '\0') return;
            if (std::strncmp(p, "<!ENTITY", 8) == 0) {
                p = pe != nullptr ? entity(p) : nullptr;
            } else if (std::strncmp(p, "<!ATTLIST", 9) == 0) {
                p = attlist(p);
            } else if (std::strncmp(p, "<!--", 4) == 0) {
                p = std::strstr(p + 4, "-->");
            } else if (std::strncmp(p, "<?", 2) == 0) {
                char *close = std::strstr(p + 2, "?>");
                if (close != nullptr) {
                    ezxml_proc_inst(doc, p + 2, static_cast<size_t>(close - (p + 2)));
                    p = parse_failed(doc) ? nullptr : close + 1;
                } else {
                    p = nullptr;
                }
            } else if (*p == '<') {
                p = std::strchr(p + 1, '>');
            } else {
                // A parameter-entity reference between declarations: only a
                // standalone document may go on past it.
                p = doc->standalone ? p + 1 : nullptr;
            }
            if (p == nullptr || parse_failed(doc)) return;
        }
    }
};

}  // namespace

extern "C" {

EZXML_API int ezxml_internal_dtd(ezxml_document *doc, char *subset, size_t len) {
    subset[len] = '\0';
    if (doc->work_start == nullptr) {
        // A document built by hand: the subset is the text its tables point into.
        doc->work_start = subset;
        doc->work_end = subset + len;
    }
    subset_reader reader{doc, subset, subset + len, static_cast<char **>(alloc(sizeof(char *)))};
    if (reader.pe == nullptr) {
        parse_out_of_memory(doc, subset);
    } else {
        reader.pe[0] = nullptr;
        reader.read();
        for (size_t i = 0; reader.pe[i] != nullptr; i += 2)
            if (!reader.in_subset(reader.pe[i + 1])) release(reader.pe[i + 1]);
        release(reader.pe);
    }
    return doc->error_text[0] == '\0' ? 1 : 0;
}

EZXML_API void ezxml_proc_inst(ezxml_document *doc, char *text, size_t len) {
    text[len] = '\0';
    char *target = text;
    char *body = to_space(text);
    if (*body != '\0') {
        *body = '\0';
        body = skip_space(body + 1);
    }
    if (std::strcmp(target, "xml") == 0) {
        char *s = std::strstr(body, "standalone");
        if (s != nullptr) {
            s += 10;
            s += std::strspn(s, "\t\r\n ='\"");
            if (std::strncmp(s, "yes", 3) == 0) doc->standalone = 1;
        }
        return;
    }

    char ***lists = doc->instructions;
    size_t n = 0;
    if (!is_nil(lists))
        while (lists[n] != nullptr && std::strcmp(lists[n][0], target) != 0) ++n;
    if (is_nil(lists) || lists[n] == nullptr) {
        // A new target: its list (target, null, empty positions) is made whole
        // before the array holds it.
        auto **list = static_cast<char **>(alloc(3 * sizeof(char *)));
        auto *positions = static_cast<char *>(alloc(1));
        auto ***grown = list && positions ? static_cast<char ***>(resize(is_nil(lists) ? nullptr : lists,
                                                                         (n + 2) * sizeof(char **)))
                                          : nullptr;
        if (grown == nullptr) {
            release(list);
            release(positions);
            parse_out_of_memory(doc, text);
            return;
        }
        positions[0] = '\0';
        list[0] = target;
        list[1] = nullptr;
        list[2] = positions;
        grown[n] = list;
        grown[n + 1] = nullptr;
        doc->instructions = lists = grown;
    }

    char **list = lists[n];
    size_t bodies = count_slots(list + 1);
    char *positions = list[bodies + 2];
    auto *longer = static_cast<char *>(resize(positions, bodies + 2));
    if (longer == nullptr) {
        parse_out_of_memory(doc, text);
        return;
    }
    list[bodies + 2] = longer;
    auto **grown = static_cast<char **>(resize(list, (bodies + 4) * sizeof(char *)));
    if (grown == nullptr) {
        parse_out_of_memory(doc, text);
        return;
    }
    longer[bodies] = doc->node.name == nullptr ? '<' : '>';
    longer[bodies + 1] = '\0';
    grown[bodies + 3] = longer;
    grown[bodies + 2] = nullptr;
    grown[bodies + 1] = body;
    lists[n] = grown;
}

}  // extern "C"
