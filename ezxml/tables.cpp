// The document's tables (entities, attribute defaults, instructions): their
// layouts, their growth and the indexes that find a name without a walk.
// Every index answers exactly as a walk in declaration order would, and every
// table stays null terminated and walkable by release after any failure.
#include "common.h"
#include "decode.h"
#include "records.h"
#include "tables.h"

#include <cstring>

namespace ezxml::detail {

const char type_cdata[] = " ";
const char type_other[] = "*";

// ---- Name index ---------------------------------------------------------------

namespace {

// The slot holding the len bytes at key as a name, or the empty slot where
// the name would go.
name_index::slot *probe(const name_index &ix, const char *key, size_t len, uint32_t h) {
    for (size_t i = h & ix.mask;; i = (i + 1) & ix.mask) {
        name_index::slot *s = &ix.slots[i];
        if (s->name == nullptr || (s->hash == h && std::strncmp(s->name, key, len) == 0 && s->name[len] == '\0'))
            return s;
    }
}

void index_put(name_index &ix, const name_index::slot &s) {
    size_t i = s.hash & ix.mask;
    while (ix.slots[i].name != nullptr) i = (i + 1) & ix.mask;
    ix.slots[i] = s;
    ++ix.used;
}

// A fresh empty block of n slots (a power of two) with what ix holds moved
// in; false when memory runs out (the index as it was).
bool index_rehash(name_index &ix, size_t n) {
    auto *fresh = static_cast<name_index::slot *>(alloc_zeroed(n * sizeof(name_index::slot)));
    if (fresh == nullptr) return false;
    name_index grown{fresh, n - 1, 0, n};
    for (size_t i = 0; ix.slots != nullptr && i <= ix.mask; ++i)
        if (ix.slots[i].name != nullptr) index_put(grown, ix.slots[i]);
    release(ix.slots);
    ix = grown;
    return true;
}

}  // namespace

long name_index_find(const name_index &ix, const char *key, size_t len) {
    if (ix.slots == nullptr) return -1;
    if (len == whole_name) len = std::strlen(key);
    const name_index::slot *s = probe(ix, key, len, name_hash(key, len));
    return s->name != nullptr ? static_cast<long>(s->entry) : -1;
}

bool name_index_reserve(name_index &ix) {
    if (ix.slots != nullptr && (ix.used + 1) * 2 <= ix.mask + 1) return true;
    return index_rehash(ix, ix.slots == nullptr ? 16 : (ix.mask + 1) * 2);
}

long name_index_add(name_index &ix, const char *name, uint32_t entry) {
    const size_t len = std::strlen(name);
    const uint32_t h = name_hash(name, len);
    if (ix.slots != nullptr) {
        const name_index::slot *s = probe(ix, name, len, h);
        if (s->name != nullptr) return s->entry;
    }
    if (!name_index_reserve(ix)) return -1;
    *probe(ix, name, len, h) = {name, entry, h};
    ++ix.used;
    return entry;
}

bool name_index_start(name_index &ix, size_t count) {
    size_t n = 16;
    while (n < 2 * count) n *= 2;
    if (!EZXML_FAST_PATHS || ix.capacity < n) {
        name_index_free(ix);
        return index_rehash(ix, n);
    }
    // A smaller mask over the same block: only the slots in use are cleared.
    std::memset(static_cast<void *>(ix.slots), 0, n * sizeof *ix.slots);
    ix.mask = n - 1;
    ix.used = 0;
    return true;
}

void name_index_free(name_index &ix) {
    release(ix.slots);
    ix = name_index{};
}

}  // namespace ezxml::detail

using namespace ezxml::detail;

// The few helpers marked [[gnu::noinline]] are called from many places and
// would otherwise be copied into each at -Os; none of them runs per byte.

namespace {

// Below this many entries a walk is as fast as a hash look-up.
constexpr size_t walk_limit = 8;

size_t count_slots(char **table) {
    size_t n = 0;
    while (table[n] != nullptr) ++n;
    return n;
}

// Frees, of a table whose entries are step slots from slot 1 on (the owned
// string the slot after each entry's name), the strings its marks (the slot
// after the terminator, null for none) say it owns, then the marks. Returns
// the slot of the terminator.
size_t release_owned(char **slots, size_t first, size_t step) {
    size_t j = first;
    while (slots[j] != nullptr) j += step;
    auto *marks = reinterpret_cast<unsigned char *>(slots[j + 1]);
    for (size_t k = 0; marks != nullptr && marks[k] != 0; ++k)
        if (marks[k] & mark_value_owned) release(slots[first + k * step + 1]);
    release(marks);
    return j;
}

// Appends mark to *marks, a string of entries marks in a block of capacity
// bytes (0: not known); null marks (a table that owned nothing so far) start
// as entries in-place marks. False when memory runs out (marks as they were).
bool append_mark(char *&marks, size_t &capacity, size_t entries, char mark) {
    const bool fresh = marks == nullptr;
    if (capacity == 0 && !fresh) capacity = entries + 1;
    if (!grow(marks, capacity, entries + 2, 8)) return false;
    if (fresh) std::memset(marks, mark_in_place, entries);
    marks[entries] = mark;
    marks[entries + 1] = '\0';
    return true;
}

}  // namespace

// ---- Entities ---------------------------------------------------------------

namespace ezxml::detail {

// A name is regular when its only ';' is its last character: it is then a
// prefix of the text after '&' exactly when it equals that text up to its
// first ';', so one hash look-up finds it. A table with any other name
// (only hand-made tables have them) is walked, which keeps its answers
// without a second rule. Entries are slots of the table (the name's).
struct entity_index {
    char **table = nullptr;
    size_t count = 0;       // slots before the terminator
    size_t capacity = 0;    // slots the block holds, as far as known
    bool owns_table = false;
    size_t marks_capacity = 0;  // bytes of the marks block, as far as known
    bool broken = false;    // names below are incomplete: walk instead
    size_t longest = 0;     // longest regular name, ';' included
    uint32_t lengths = 0;   // bit (length % 32) set for the length of each regular name
    name_index names;       // regular names
    bool irregular = false; // a name that is not regular: walk instead
    uint32_t *stamps = nullptr;     // circular test, per pair: visited when equal to generation
    size_t stamps_capacity = 0;
    uint32_t generation = 0;
};

}  // namespace ezxml::detail

// What the defaults and the instructions have in common: a table of lists,
// each named by its first slot, then its entries (triples of attribute,
// default and type; single bodies), a null, and for instructions the
// position string.
enum list_kind { defaults_kind, instructions_kind };

struct ezxml_table_index {
    struct list_info {
        char **list;       // as indexed
        size_t end;        // the slot of its terminator
        size_t capacity;   // slots of the block, as far as known
        char *trailer;     // the string after the null: positions, or a default list's marks
        size_t trailer_capacity;
        name_index attributes;  // defaults: attribute names, once the list is long
        bool indexed;
    };
    struct list_table {
        char ***lists = nullptr;  // as indexed
        size_t count = 0, capacity = 0;  // capacity 0: the block is not the table's (EZXML_NIL)
        name_index names;         // first entries of the lists
        list_info *info = nullptr;
        size_t info_capacity = 0;
        size_t last = 0;          // the list last asked about
        bool valid = false;
    };
    entity_index entities;
    list_table lists[2];  // by list_kind
    attribute_edits *edits;
};

namespace {

using table_index = ezxml_table_index;
using list_info = table_index::list_info;
using list_table = table_index::list_table;

// The walk's rule: the name's first character matches and the name is a
// prefix of s.
inline bool entity_name_matches(const char *name, const char *s) {
    return name[0] == s[0] && std::strncmp(name, s, std::strlen(name)) == 0;
}

[[gnu::noinline]] void entity_forget_names(entity_index &ix) {
    name_index_free(ix.names);
    ix.irregular = false;
    ix.longest = 0;
    ix.lengths = 0;
}

// Indexes the pair at slot of ix.table; false when memory runs out, and
// the index is then broken (its names forgotten).
bool entity_index_pair(entity_index &ix, size_t slot) {
    const char *name = ix.table[slot];
    const char *semi = std::strchr(name, ';');
    if (semi == nullptr || semi[1] != '\0') {
        ix.irregular = true;
        return true;
    }
    size_t len = static_cast<size_t>(semi - name) + 1;
    if (EZXML_FAST_PATHS) ix.lengths |= uint32_t{1} << (len % 32);
    if (len > ix.longest) ix.longest = len;
    if (name_index_add(ix.names, name, static_cast<uint32_t>(slot)) >= 0) return true;
    entity_forget_names(ix);
    ix.broken = true;
    return false;
}

// Indexes the whole table afresh; the capacity is then only known to cover
// the terminator. false when memory runs out (ix.broken is then set).
bool entity_rebuild(entity_index &ix, char **table) {
    entity_forget_names(ix);
    ix.table = table;
    ix.count = count_slots(table);
    ix.capacity = ix.count + 1;
    ix.marks_capacity = 0;
    ix.broken = false;
    for (size_t slot = 0; slot < ix.count; slot += 2)
        if (!entity_index_pair(ix, slot)) return false;
    return true;
}

bool entity_current(const entity_index &ix, char **table) {
    return ix.table == table && !ix.broken && table[ix.count] == nullptr;
}

// Whether index (or null) can answer for table, instead of a walk.
bool entity_answers(const entity_index *index, char **table) {
    return index != nullptr && !index->irregular && entity_current(*index, table);
}

void entity_index_release(entity_index &ix) {
    entity_forget_names(ix);
    release(ix.stamps);
    if (ix.owns_table) {
        release_owned(ix.table, 0, 2);
        release(ix.table);
    }
    ix = entity_index{};
}

// Every index starts as all zero bytes.
entity_index *entity_index_alloc() { return static_cast<entity_index *>(alloc_zeroed(sizeof(entity_index))); }

[[gnu::noinline]] table_index *tables_of(ezxml_document *doc) {
    if (doc->tables == nullptr) doc->tables = static_cast<table_index *>(alloc_zeroed(sizeof(table_index)));
    return doc->tables;
}

// The document's entity index whatever the table's size (the DTD reader's
// appends need its capacity); null when memory runs out.
entity_index *document_entities(ezxml_document *doc) {
    table_index *t = tables_of(doc);
    if (t == nullptr) return nullptr;
    entity_index &ix = t->entities;
    if (entity_current(ix, doc->entities)) return &ix;
    return entity_rebuild(ix, doc->entities) ? &ix : nullptr;
}

// Whether a table is too small for an index to pay.
bool small_table(char **table) {
    size_t n = 0;
    while (n <= 2 * walk_limit && table[n] != nullptr) ++n;
    return n <= 2 * walk_limit;
}

}  // namespace

namespace ezxml::detail {

entity_index *tables_entities(ezxml_document *doc) {
    // A table once indexed stays so, whatever its size; a small one is
    // walked as fast.
    if (EZXML_FAST_PATHS && (doc->tables == nullptr || doc->tables->entities.table == nullptr) &&
        small_table(doc->entities))
        return nullptr;
    return document_entities(doc);
}

entity_index *entity_table_new() {
    entity_index *ix = entity_index_alloc();
    auto **table = static_cast<char **>(alloc(4 * sizeof(char *)));
    if (ix == nullptr || table == nullptr) {
        release(ix);
        release(table);
        return nullptr;
    }
    table[0] = table[1] = nullptr;
    ix->table = table;
    ix->capacity = 4;
    ix->owns_table = true;
    return ix;
}

char **entity_table(const entity_index *index) { return index->table; }

entity_index *entity_index_for(char **table) {
    if (small_table(table)) return nullptr;
    entity_index *ix = entity_index_alloc();
    if (ix != nullptr && !entity_rebuild(*ix, table)) {
        entity_index_free(ix);
        return nullptr;
    }
    return ix;
}

void entity_index_free(entity_index *index) { entity_table_free(index); }

void entity_table_free(entity_index *index) {
    if (index == nullptr) return;
    entity_index_release(*index);
    release(index);
}

long entity_find(char **table, entity_index *index, const char *after, size_t semi) {
    if (!entity_answers(index, table)) {
        for (long i = 0; table[i] != nullptr; i += 2)
            if (entity_name_matches(table[i], after)) return i;
        return -1;
    }
    const entity_index &ix = *index;
    // Only a name as long as the text up to its first ';' can match (none
    // when there is no ';': semi is then beyond every length), and only
    // lengths that some name may have are worth a hash.
    if (semi >= ix.longest || (EZXML_FAST_PATHS && (ix.lengths >> ((semi + 1) % 32) & 1) == 0)) return -1;
    return name_index_find(ix.names, after, semi + 1);
}

entity_index *entity_reserve(ezxml_document *doc, entity_index *index, char ***table) {
    entity_index *ix = index != nullptr ? index : document_entities(doc);
    // A pair, the terminator and the marks pointer.
    if (ix == nullptr || !grow(*table, ix->capacity, ix->count + 4, 16)) return nullptr;
    ix->table = *table;
    return ix;
}

bool entity_add(entity_index *index, char *name, char *text, bool owned) {
    entity_index &ix = *index;
    char **table = ix.table;
    const size_t n = ix.count;
    // A table gets its marks with the first text it owns.
    char *marks = table[n + 1];
    if ((owned || marks != nullptr) &&
        !append_mark(marks, ix.marks_capacity, n / 2, owned ? static_cast<char>(mark_value_owned) : mark_in_place))
        return false;
    table[n] = name;
    table[n + 1] = text;
    table[n + 2] = nullptr;
    table[n + 3] = marks;
    // The count is the table's in any case; a name index that broke for
    // want of memory is walked around (or rebuilt) from now on.
    ix.count += 2;
    if (!ix.broken) entity_index_pair(ix, n);
    return true;
}

bool entity_visit_begin(entity_index *index, char **table) {
    if (!entity_answers(index, table)) return false;
    entity_index &ix = *index;
    size_t old = ix.stamps_capacity;
    if (!grow(ix.stamps, ix.stamps_capacity, ix.count / 2 + 1, 64)) return false;
    if (++ix.generation == 0) {
        // After the last generation every stamp is cleared, not just new ones.
        ix.generation = 1;
        old = 0;
    }
    std::memset(ix.stamps + old, 0, (ix.stamps_capacity - old) * sizeof *ix.stamps);
    return true;
}

bool entity_visit(entity_index *index, long slot) {
    uint32_t &stamp = index->stamps[slot / 2];
    if (stamp == index->generation) return false;
    stamp = index->generation;
    return true;
}

}  // namespace ezxml::detail

// ---- Lists: attribute defaults and instructions ------------------------------

namespace {

[[gnu::noinline]] char ***&lists_field(ezxml_document *doc, list_kind kind) {
    return kind == defaults_kind ? doc->attribute_defaults : doc->instructions;
}

// Entries after the name: triples of defaults, single instruction bodies.
size_t entry_size(list_kind kind) { return kind == defaults_kind ? 3 : 1; }

// Describes list afresh in d (whose attribute index, if any, is the
// caller's to free first).
void describe_list(list_info &d, char **list, list_kind kind) {
    size_t j = 1;  // triples may hold a null default: step over whole entries
    while (list[j] != nullptr) j += entry_size(kind);
    d = list_info{};
    d.list = list;
    d.end = j;
    d.capacity = j + 2;
    d.trailer = list[j + 1];
}

void lists_forget(list_table &t) {
    for (size_t i = 0; i < t.count; ++i) name_index_free(t.info[i].attributes);
    name_index_free(t.names);
    t.count = 0;
    t.valid = false;
}

bool lists_rebuild(list_table &t, char ***lists, list_kind kind) {
    lists_forget(t);
    size_t n = count_slots(reinterpret_cast<char **>(lists));
    t.lists = lists;
    t.capacity = is_nil(lists) ? 0 : n + 1;
    t.last = 0;
    if (!grow(t.info, t.info_capacity, n + 1)) return false;
    for (size_t i = 0; i < n; ++i) {
        describe_list(t.info[i], lists[i], kind);
        t.count = i + 1;
        if (name_index_add(t.names, lists[i][0], static_cast<uint32_t>(i)) < 0) {
            lists_forget(t);
            return false;
        }
    }
    t.valid = true;
    return true;
}

// The index of one table of lists, made or checked now; null when memory
// runs out.
// Only a parse or an edit (which own the document alone) may build or
// remember anything: a query outside them reads the index when it is
// current and walks the lists otherwise, so that queries from several
// threads never write.
bool may_write(const ezxml_document *doc) { return doc->parse != nullptr; }

list_table *lists_of(ezxml_document *doc, list_kind kind, bool build) {
    if (!build && doc->tables == nullptr) return nullptr;
    table_index *ti = tables_of(doc);
    if (ti == nullptr) return nullptr;
    list_table &t = ti->lists[kind];
    char ***lists = lists_field(doc, kind);
    if (t.valid && t.lists == lists && lists[t.count] == nullptr) return &t;
    if (!build) return nullptr;
    return lists_rebuild(t, lists, kind) ? &t : nullptr;
}

// Whether the description of list k still describes it.
bool list_current(const list_table &t, size_t k) {
    const list_info &d = t.info[k];
    const char *const *list = t.lists[k];
    return d.list == list && list[d.end] == nullptr && list[d.end + 1] == d.trailer;
}

// The description of list k, brought up to date when the list was changed
// behind the index's back.
list_info &list_at(list_table &t, size_t k, list_kind kind) {
    list_info &d = t.info[k];
    char **list = t.lists[k];
    if (d.list != list || list[d.end] != nullptr || list[d.end + 1] != d.trailer) {
        name_index_free(d.attributes);
        describe_list(d, list, kind);
    }
    return d;
}

// The number of the first list named name: the count when there is none,
// and the table's walk when no index can be had.
size_t list_position(ezxml_document *doc, list_kind kind, const char *name, bool writing) {
    char ***lists = lists_field(doc, kind);
    if (is_nil(lists)) return 0;
    list_table *t = lists_of(doc, kind, writing);
    if (t == nullptr) {
        size_t at = 0;
        while (lists[at] != nullptr && std::strcmp(lists[at][0], name) != 0) ++at;
        return at;
    }
    long k = name_index_find(t->names, name, whole_name);
    if (k < 0) return t->count;
    if (EZXML_FAST_PATHS && writing) t->last = static_cast<size_t>(k);
    return static_cast<size_t>(k);
}

char **list_named(ezxml_document *doc, list_kind kind, const char *name) {
    if (name == nullptr) return nullptr;
    // The terminator when there is none (EZXML_NIL's included).
    return lists_field(doc, kind)[list_position(doc, kind, name, may_write(doc))];
}

// Appends an entry (entry_size slots) to list position of its table, making the list
// (named name) when position is beyond the last, with its mark: an
// instruction's position character, a default's string mark (a default list
// gets its marks only once it owns a default). Its description, or null when
// memory runs out (the tables as they were: a new list joins the table last,
// once every block it needs is had).
list_info *list_append(ezxml_document *doc, list_kind kind, size_t position, char *name, char *const *entry,
                       char mark) {
    const size_t n = entry_size(kind);
    list_table *t = lists_of(doc, kind, true);
    if (t == nullptr) return nullptr;
    const bool fresh = position >= t->count;
    if (fresh) {
        // Described beyond the count until it joins: [name, null, trailer].
        position = t->count;
        if (!grow(t->info, t->info_capacity, position + 1) || !name_index_reserve(t->names)) return nullptr;
        t->info[position] = list_info{};
        t->info[position].end = 1;
    }
    list_info &d = fresh ? t->info[position] : list_at(*t, position, kind);
    char **list = d.list;
    char *trailer = d.trailer;
    const size_t end = d.end, entries = (end - 1) / n;
    if (!grow(list, d.capacity, end + n + 2)) return nullptr;
    d.list = list;
    if (!fresh) t->lists[position] = list;
    if (!append_mark(trailer, d.trailer_capacity, entries, mark)) {
        if (fresh) release(list);
        return nullptr;
    }
    if (fresh) {
        char ***lists = t->capacity == 0 ? nullptr : t->lists;
        if (!grow(lists, t->capacity, position + 2, 4)) {
            release(list);
            release(trailer);
            return nullptr;
        }
        list[0] = name;
        lists[position] = list;
        lists[position + 1] = nullptr;
        lists_field(doc, kind) = t->lists = lists;
        t->count = position + 1;
        name_index_add(t->names, name, static_cast<uint32_t>(position));  // room was reserved: cannot fail
    }
    d.trailer = trailer;
    list[end + n + 1] = trailer;
    if (kind == defaults_kind && d.indexed && name_index_add(d.attributes, entry[0], static_cast<uint32_t>(end)) < 0) {
        name_index_free(d.attributes);
        d.indexed = false;
    }
    list[end + n] = nullptr;
    std::memcpy(list + end, entry, n * sizeof *entry);
    d.end = end + n;
    return &d;
}

// The number of the list that holds list, or -1 (a list not in the table).
long list_number(list_table &t, char **list, bool remember) {
    size_t last = t.last;
    if (EZXML_FAST_PATHS && last < t.count && t.lists[last] == list) return static_cast<long>(last);
    long k = name_index_find(t.names, list[0], whole_name);
    if (k < 0 || t.lists[k] != list) return -1;
    if (EZXML_FAST_PATHS && remember) t.last = static_cast<size_t>(k);
    return k;
}

bool index_attributes(list_info &d) {
    char **list = d.list;
    for (size_t j = 1; j < d.end; j += 3) {
        if (name_index_add(d.attributes, list[j], static_cast<uint32_t>(j)) < 0) {
            name_index_free(d.attributes);
            return false;
        }
    }
    d.indexed = true;
    return true;
}

}  // namespace

namespace ezxml::detail {

char **tables_defaults_for(ezxml_document *doc, const char *tag) { return list_named(doc, defaults_kind, tag); }

size_t tables_default_slot(ezxml_document *doc, char **list, const char *attribute) {
    if (list == nullptr) return 0;
    const bool writing = may_write(doc);
    list_table *t = is_nil(doc->attribute_defaults) ? nullptr : lists_of(doc, defaults_kind, writing);
    long k = t != nullptr ? list_number(*t, list, writing) : -1;
    if (k >= 0 && (writing || list_current(*t, static_cast<size_t>(k)))) {
        list_info &d = list_at(*t, static_cast<size_t>(k), defaults_kind);
        if (d.end > 3 * walk_limit && (d.indexed || (writing && index_attributes(d)))) {
            long j = name_index_find(d.attributes, attribute, whole_name);
            return j < 0 ? 0 : static_cast<size_t>(j);
        }
    }
    // A short list, or one the index does not know (or no memory for it).
    for (size_t j = 1; list[j] != nullptr; j += 3)
        if (std::strcmp(list[j], attribute) == 0) return j;
    return 0;
}

char tables_attribute_mode(ezxml_document *doc, char **list, const char *attribute) {
    size_t j = tables_default_slot(doc, list, attribute);
    return j == 0 ? ' ' : default_mode(list, j);
}

size_t tables_defaults_position(ezxml_document *doc, const char *tag) {
    return list_position(doc, defaults_kind, tag, true);
}

bool tables_add_default(ezxml_document *doc, size_t position, char *element, char *attribute, char *value,
                        const char *type, bool owned) {
    char *entry[3] = {attribute, value, const_cast<char *>(type)};
    list_info *d = list_append(doc, defaults_kind, position, element, entry,
                               owned ? static_cast<char>(mark_value_owned) : mark_in_place);
    if (d == nullptr) return false;
    // Indexed as soon as it is long, so that queries need not allocate;
    // without memory for it the list is walked.
    if (!d->indexed && d->end > 3 * walk_limit) index_attributes(*d);
    return true;
}

char *instruction_positions(char **list) {
    size_t j = 1;
    while (list[j] != nullptr) ++j;
    return list[j + 1];
}

char **tables_instructions_for(ezxml_document *doc, const char *target) {
    return list_named(doc, instructions_kind, target);
}

bool tables_add_instruction(ezxml_document *doc, char *target, char *body, char position) {
    return list_append(doc, instructions_kind, list_position(doc, instructions_kind, target, true), target, &body,
                       position) != nullptr;
}

#if EZXML_FAST_PATHS
attribute_edits **tables_attribute_edits(ezxml_document *doc) {
    table_index *t = tables_of(doc);
    return t != nullptr ? &t->edits : nullptr;
}
#endif

// ---- Release ----------------------------------------------------------------

void tables_release(ezxml_document *doc) {
    if (char **ent = doc->entities) {
        release_owned(ent, 0, 2);
        release(ent);
    }
    for (int k = defaults_kind; k <= instructions_kind; ++k) {
        const auto kind = static_cast<list_kind>(k);
        char ***lists = lists_field(doc, kind);
        if (lists == nullptr || is_nil(lists)) continue;
        for (size_t i = 0; lists[i] != nullptr; ++i) {
            char **list = lists[i];
            // Instructions own none of their strings: only the positions go.
            if (kind == defaults_kind)
                release_owned(list, 1, 3);
            else
                release(instruction_positions(list));
            release(list);
        }
        release(lists);
    }
    if (table_index *t = doc->tables) {
        entity_index_release(t->entities);
        attributes_edits_free(t->edits);
        for (list_table &l : t->lists) {
            lists_forget(l);
            release(l.info);
        }
        release(t);
        doc->tables = nullptr;
    }
}

}  // namespace ezxml::detail
