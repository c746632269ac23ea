// The internal DTD subset (entity declarations, attribute-list defaults and
// instructions inside it) and processing-instruction records. Everything is
// terminated in place and pointed to; the reader never reads or writes past
// the subset's terminator. Tables stay walkable by release after any failure.
#include "common.h"
#include "decode.h"
#include "records.h"
#include "tables.h"
#include "parse_state.h"
#include "positions.h"
#include "checks.h"

#include <cstring>

using namespace ezxml::detail;

namespace {

const char *const markup_space = "\t\r\n ";

// Called from many places and kept out of line: declarations are too rare
// for the calls to cost anything that shows, and each is one short call.
char *skip_space(char *s) { return s + std::strspn(s, markup_space); }
[[gnu::noinline]] char *to_space(char *s) { return s + std::strcspn(s, markup_space); }

// The text after keyword when s begins with it, else null. Out of line:
// declarations are rare, and each keyword test is then one short call.
[[gnu::noinline]] char *after(char *s, const char *keyword) {
    const size_t n = std::strlen(keyword);
    return std::strncmp(s, keyword, n) == 0 ? s + n : nullptr;
}

// The (element, attribute) pairs of one subset declared CDATA without a
// default: such a declaration records nothing, yet as the first one it
// binds, and later declarations of the pair are passed over. Open
// addressing, at most half full; a slot is an element and an attribute.
class pair_set {
public:
    pair_set() = default;
    pair_set(const pair_set &) = delete;
    pair_set &operator=(const pair_set &) = delete;
    ~pair_set() { release(slots_); }

    bool holds(const char *element, const char *attribute) const {
        return slots_ != nullptr && *find(slots_, mask_, element, attribute) != nullptr;
    }
    // False when memory runs out (the set as it was).
    bool add(const char *element, const char *attribute) {
        if ((used_ + 1) * 2 > mask_ + 1 && !rehash(mask_ == 0 ? 16 : 2 * (mask_ + 1))) return false;
        const char **s = find(slots_, mask_, element, attribute);
        s[0] = element;
        s[1] = attribute;
        ++used_;
        return true;
    }

private:
    const char **slots_ = nullptr;  // two per slot; element null: empty
    size_t mask_ = 0, used_ = 0;

    [[gnu::noinline]] static const char **find(const char **slots, size_t mask, const char *element,
                                               const char *attribute) {
        const uint32_t h = name_hash(element, std::strlen(element)) * 31u ^ name_hash(attribute, std::strlen(attribute));
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const char **s = slots + 2 * i;
            if (s[0] == nullptr || (std::strcmp(s[0], element) == 0 && std::strcmp(s[1], attribute) == 0)) return s;
        }
    }
    bool rehash(size_t n) {
        auto *fresh = static_cast<const char **>(alloc_zeroed(2 * n * sizeof(const char *)));
        if (fresh == nullptr) return false;
        for (size_t i = 0; slots_ != nullptr && i <= mask_; ++i)
            if (const char **s = slots_ + 2 * i; s[0] != nullptr) {
                const char **to = find(fresh, n - 1, s[0], s[1]);
                to[0] = s[0];
                to[1] = s[1];
            }
        release(slots_);
        slots_ = fresh;
        mask_ = n - 1;
        return true;
    }
};

struct subset_reader {
    ezxml_document *doc;
    char *start, *end;  // the subset, end at its terminator
    entity_index *pe;   // parameter entities of this subset, with their table
    pair_set unrecorded;

    // Records the message at pos and hands on the given result (where the
    // scan goes on, or null to stop). Out of line, as the error paths are.
    [[gnu::noinline]] char *fail(const char *pos, int code, char *result) {
        record_error(doc, code, pos);
        return result;
    }
    [[gnu::noinline]] char *malformed(const char *pos, char *result) {
        return fail(pos, EZXML_E_MALFORMED_ATTLIST, result);
    }
    char *out_of_memory(const char *pos) {
        parse_out_of_memory(doc, pos);
        return nullptr;
    }

    // "<!ENTITY" at p, q just after the keyword. Returns where scanning goes
    // on, or null to stop.
    char *entity(char *q) {
        q = skip_space(q);
        const bool parameter = *q == '%';
        char *name = q + std::strspn(q, "\t\r\n %");
        char *name_end = to_space(name);
        if (*name_end == '\0') return nullptr;  // the name runs to the end: nothing to record
        if (std::memchr(name, ';', static_cast<size_t>(name_end - name)) != nullptr) {
            // No reference can name it (a reference ends at its first ';'),
            // and the circular test could not see its cycles: passed over,
            // its quoted value and all.
            q = skip_space(name_end);
            if (*q == '"' || *q == '\'') q = std::strchr(q + 1, *q);
            return q == nullptr ? nullptr : std::strchr(q, '>');
        }
        parse_overwrite(doc, name_end, ';');
        q = skip_space(name_end + 1);
        if (*q != '"' && *q != '\'') {
            // External entity: passed over.
            return std::strchr(name_end + 1, '>');
        }
        char **pe_table = entity_table(pe);
        char ***table = parameter ? &pe_table : &doc->entities;
        entity_index *index = entity_reserve(doc, parameter ? pe : nullptr, table);
        if (index == nullptr) return out_of_memory(name);
        const char quote = *q;
        parse_overwrite(doc, name_end + 1, '\0');
        char *value = q + 1;
        char *value_end = std::strchr(value, quote);
        char *next = end;
        if (value_end != nullptr) {
            *value_end = '\0';
            next = value_end + 1;
        } else {
            value_end = end;
        }
        // A circular declaration is reported at value, after it was decoded.
        parse_anchor(doc, value);
        // pe_table is the parameter entities' table as it stands after the
        // reservation, which may have moved it.
        decode_result r = decode_in_document(doc, value, static_cast<size_t>(value_end - value), pe_table, pe, '%',
                                             value);
        if (r.status != decode_status::ok) {
            if (r.text != value) release(r.text);
            return nullptr;
        }
        // The entity joins the table only once it passed the test, so it
        // cannot be found through itself.
        int ok = ent_ok_status(name, r.text, *table, index);
        if (ok == 1 && entity_add(index, name, r.text, r.text != value)) return next;
        if (r.text != value) release(r.text);
        if (ok == 0) {
            record_error(doc, EZXML_E_CIRCULAR_ENTITY, value, name);
            return nullptr;
        }
        return out_of_memory(value);
    }

    // "<!ATTLIST" at p, q just after the keyword. Returns where scanning
    // goes on, or null to stop.
    char *attlist(char *q) {
        char *element = skip_space(q);
        q = element + std::strcspn(element, "\t\r\n >");
        if (*q == '>') return q;
        if (*q == '\0') return fail(element, EZXML_E_UNCLOSED_ATTLIST, nullptr);  // also when the name is missing
        // Its errors are reported at the element name, after later text changed.
        parse_anchor(doc, element);
        parse_overwrite(doc, q, '\0');
        const size_t at = tables_defaults_position(doc, element);

        ++q;
        for (;;) {
            q = skip_space(q);
            if (*q == '\0' || *q == '>') return q;
            char *attribute = q;
            q = to_space(q);
            if (*q == '\0') return malformed(element, q);
            parse_overwrite(doc, q, '\0');
            // Declared before without a record: that declaration binds.
            const bool bound = unrecorded.holds(element, attribute);
            q = skip_space(q + 1);
            const char *type = after(q, "CDATA") != nullptr ? type_cdata : type_other;
            if (char *rest = after(q, "NOTATION")) q = skip_space(rest);
            if (*q == '(') {
                q = std::strchr(q, ')');
                if (q == nullptr) return malformed(element, nullptr);
            } else {
                q = to_space(q);
            }
            q += std::strspn(q, "\t\r\n )");
            if (char *rest = after(q, "#FIXED")) q = skip_space(rest);

            char *value = nullptr, *raw = nullptr;  // value: raw itself, or the decoder's copy
            if (*q == '#') {
                q += std::strcspn(q, "\t\r\n >");
                if (bound) continue;
                if (type == type_cdata) {  // CDATA without a default: nothing to keep but the pair
                    if (!unrecorded.add(element, attribute)) return out_of_memory(attribute);
                    continue;
                }
            } else if (*q == '"' || *q == '\'') {
                raw = q + 1;
                char *close = std::strchr(raw, *q);
                if (close == nullptr) return malformed(element, end);
                *close = '\0';
                q = close + 1;
                if (bound) continue;
                decode_result r = decode_in_document(doc, raw, static_cast<size_t>(close - raw), doc->entities,
                                                     tables_entities(doc), type[0], raw);
                if (r.status != decode_status::ok) {
                    if (r.text != raw) release(r.text);
                    return nullptr;
                }
                value = r.text;
            } else {
                return malformed(element, q);
            }
            if (!tables_add_default(doc, at, element, attribute, value, type, value != raw)) {
                if (value != raw) release(value);
                return out_of_memory(attribute);
            }
        }
    }

    void read() {
        char *p = start;
        for (;;) {
            p += std::strcspn(p, "<%");
            // Each declaration is checked before it is taken apart.
            if (checking(doc) && !check_subset_item(doc, p) && check_stopped(doc)) return;
            if (*p == '\0') return;
            if (char *declaration = after(p, "<!ENTITY")) {
                p = entity(declaration);
            } else if (char *list = after(p, "<!ATTLIST")) {
                p = attlist(list);
            } else if (char *comment = after(p, "<!--")) {
                p = std::strstr(comment, "-->");
            } else if (char *instruction = after(p, "<?")) {
                p = std::strstr(instruction, "?>");
                if (p != nullptr) {
                    ezxml_proc_inst(doc, instruction, static_cast<size_t>(p - instruction));
                    ++p;  // on past '?', unless it ran out of memory (tested below)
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
    // Outside a parse the subset is one the caller keeps (a document built
    // by hand, or a second subset): while it is read its lines are the ones
    // messages count. What the tables own is said by their marks, so nothing
    // else depends on where the subset lies.
    char *const work_start = doc->work_start, *const work_end = doc->work_end;
    const bool outside = doc->parse == nullptr;
    if (outside) {
        doc->work_start = subset;
        doc->work_end = subset + len;
    }
    subset_reader reader{doc, subset, subset + len, entity_table_new(), {}};
    if (reader.pe == nullptr) {
        parse_out_of_memory(doc, subset);
    } else {
        if (checking(doc)) check_subset_start(doc, subset);
        reader.read();
        // Where the reader stopped early, the rest is still checked.
        if (checking(doc) && !parse_failed(doc)) check_subset_rest(doc, subset + len);
        entity_table_free(reader.pe);
    }
    if (outside) {
        doc->work_start = work_start;
        doc->work_end = work_end;
    }
    return doc->error_text[0] == '\0' ? 1 : 0;
}

EZXML_API void ezxml_proc_inst(ezxml_document *doc, char *text, size_t len) {
    text[len] = '\0';
    char *target = text;
    char *body = to_space(text);
    if (*body != '\0') {
        parse_overwrite(doc, body, '\0');
        body = skip_space(body + 1);
    }
    if (std::strcmp(target, "xml") == 0) {
        if (char *s = std::strstr(body, "standalone")) {
            s = after(s, "standalone");
            s += std::strspn(s, "\t\r\n ='\"");
            if (after(s, "yes") != nullptr) doc->standalone = 1;
        }
        return;
    }
    char position = doc->node.name == nullptr ? position_before : position_after;
    if (!tables_add_instruction(doc, target, body, position)) parse_out_of_memory(doc, text);
}

}  // extern "C"
