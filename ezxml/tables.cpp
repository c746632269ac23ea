// The document's tables (entities, attribute defaults, instructions): their
// layouts, their growth and the indexes that find a name without a walk.
// Every index answers exactly as a walk in declaration order would, and every
// table stays null terminated and walkable by release after any failure.
#include "internal.h"

#include <cstring>
#include <new>

namespace ezxml::detail {

uint32_t name_hash(const char *s, size_t n) {
    const uint64_t k = 0x9E3779B97F4A7C15u;
    uint64_t h = (n + 1) * k;
    for (; n >= 8; s += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, s, 8);
        h = (h ^ w) * k;
        h ^= h >> 29;
    }
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w = w << 8 | static_cast<unsigned char>(s[i]);
    h = (h ^ w) * k;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

const char type_cdata[] = " ";
const char type_other[] = "*";
}  // namespace ezxml::detail

using namespace ezxml::detail;

namespace {

// Below this many entries a walk is as fast as a hash look-up.
constexpr size_t walk_limit = 8;
// The predefined entities' slots, which release never frees.
constexpr size_t predefined_entity_slots = 10;

uint32_t hash_bytes(const char *s, size_t n) { return name_hash(s, n); }

uint32_t hash_string(const char *s) { return name_hash(s, std::strlen(s)); }

// Entry numbers by the hash of their names, open addressing, at most half
// full. Each name is held once, for the first entry that has it; the caller
// says how a candidate's name compares, so one index serves every table.
struct name_index {
    struct slot {
        uint32_t entry;  // entry number + 1; 0: empty
        uint32_t hash;
    };
    slot *slots = nullptr;
    size_t mask = 0;
    size_t used = 0;
};

template <class Same>
long index_find(const name_index &ix, uint32_t h, Same same) {
    if (ix.slots == nullptr) return -1;
    for (size_t i = h & ix.mask;; i = (i + 1) & ix.mask) {
        const name_index::slot &s = ix.slots[i];
        if (s.entry == 0) return -1;
        if (s.hash == h && same(s.entry - 1)) return static_cast<long>(s.entry - 1);
    }
}

void index_put(name_index &ix, uint32_t entry, uint32_t h) {
    size_t i = h & ix.mask;
    while (ix.slots[i].entry != 0) i = (i + 1) & ix.mask;
    ix.slots[i] = {entry + 1, h};
    ++ix.used;
}

// Room for one more name; false when memory runs out (the index as it was).
bool index_reserve(name_index &ix) {
    if (ix.slots != nullptr && (ix.used + 1) * 2 <= ix.mask + 1) return true;
    size_t n = ix.slots == nullptr ? 16 : (ix.mask + 1) * 2;
    auto *fresh = static_cast<name_index::slot *>(alloc_zeroed(n * sizeof(name_index::slot)));
    if (fresh == nullptr) return false;
    name_index grown;
    grown.slots = fresh;
    grown.mask = n - 1;
    for (size_t i = 0; ix.slots != nullptr && i <= ix.mask; ++i)
        if (ix.slots[i].entry != 0) index_put(grown, ix.slots[i].entry - 1, ix.slots[i].hash);
    release(ix.slots);
    ix = grown;
    return true;
}

// Adds entry under its name unless an earlier entry holds the name.
template <class Same>
bool index_add(name_index &ix, uint32_t entry, uint32_t h, Same same) {
    if (index_find(ix, h, same) >= 0) return true;
    if (!index_reserve(ix)) return false;
    index_put(ix, entry, h);
    return true;
}

void index_free(name_index &ix) {
    release(ix.slots);
    ix = name_index{};
}

// Whether a string at s equals the terminated name.
inline bool same_string(const char *name, const char *s) { return name[0] == s[0] && std::strcmp(name, s) == 0; }

size_t count_slots(char **table) {
    size_t n = 0;
    while (table[n] != nullptr) ++n;
    return n;
}

bool in_work_area(const ezxml_document *doc, const char *p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    return a >= reinterpret_cast<uintptr_t>(doc->work_start) &&
           a <= reinterpret_cast<uintptr_t>(doc->work_end) && doc->work_start != nullptr;
}

void release_outside_work_area(const ezxml_document *doc, char *p) {
    if (p != nullptr && !in_work_area(doc, p)) release(p);
}

}  // namespace

// ---- Entities ---------------------------------------------------------------

namespace ezxml::detail {

// A name is regular when its only ';' is its last character: it is then a
// prefix of the text after '&' exactly when it equals that text up to its
// first ';', so one hash look-up finds it. Other names (hand-made tables)
// are kept in a list and tried by the walk's rule.
struct entity_index {
    char **table = nullptr;
    size_t count = 0;       // slots before the terminator
    size_t capacity = 0;    // slots the block holds, as far as known
    bool owns_table = false;
    bool broken = false;    // names below are incomplete: walk instead
    size_t longest = 0;     // longest regular name, ';' included
    unsigned char *lengths = nullptr;  // bit per length of a regular name
    size_t lengths_capacity = 0;       // bytes
    name_index names;       // regular names to pair numbers
    uint32_t *irregular = nullptr;  // pair numbers, in table order
    size_t irregular_count = 0, irregular_capacity = 0;
    uint32_t *stamps = nullptr;     // circular test: visited when equal to generation
    size_t stamps_capacity = 0;
    uint32_t generation = 0;
};

}  // namespace ezxml::detail

struct ezxml_table_index {
    // One table of lists (defaults by element, instructions by target): the
    // lists as indexed, their first names hashed, what is known of each.
    template <class Info>
    struct list_table {
        char ***lists = nullptr;
        size_t count = 0, capacity = 0;
        name_index names;  // list numbers by element name or target
        Info *info = nullptr;
        size_t info_capacity = 0;
        bool valid = false;
    };
    entity_index entities;
    struct default_list {
        char **list;       // as indexed
        size_t slots;      // before its terminator
        size_t capacity;   // slots of the block, as far as known
        name_index attributes;  // triple numbers by attribute name, once looked up in a long list
        bool indexed;
    };
    struct : list_table<default_list> {
        size_t last = 0;   // the list last asked about
    } defaults;
    struct instruction_list {
        char **list;
        size_t bodies;
        size_t capacity;
        char *positions;
        size_t positions_capacity;
    };
    list_table<instruction_list> instructions;
};

namespace {

using table_index = ezxml_table_index;

// The walk's rule: the name's first character matches and the name is a
// prefix of s.
inline bool entity_name_matches(const char *name, const char *s) {
    return name[0] == s[0] && std::strncmp(name, s, std::strlen(name)) == 0;
}

bool regular_name(const char *name, size_t *len) {
    const char *semi = std::strchr(name, ';');
    if (semi == nullptr || semi[1] != '\0') return false;
    *len = static_cast<size_t>(semi - name) + 1;
    return true;
}

void entity_forget_names(entity_index &ix) {
    index_free(ix.names);
    release(ix.lengths);
    ix.lengths = nullptr;
    ix.lengths_capacity = 0;
    release(ix.irregular);
    ix.irregular = nullptr;
    ix.irregular_count = ix.irregular_capacity = 0;
    ix.longest = 0;
}

// Indexes pair number p of ix.table; false when memory runs out.
bool entity_index_pair(entity_index &ix, size_t p) {
    const char *name = ix.table[2 * p];
    size_t len;
    if (regular_name(name, &len)) {
        size_t had = ix.lengths_capacity;
        if (!grow(ix.lengths, ix.lengths_capacity, len / 8 + 1, 16)) return false;
        std::memset(ix.lengths + had, 0, ix.lengths_capacity - had);
        ix.lengths[len / 8] = static_cast<unsigned char>(ix.lengths[len / 8] | (1u << (len % 8)));
        if (len > ix.longest) ix.longest = len;
        char **table = ix.table;
        return index_add(ix.names, static_cast<uint32_t>(p), hash_bytes(name, len),
                         [&](uint32_t e) { return std::strcmp(table[2 * e], name) == 0; });
    }
    if (!grow(ix.irregular, ix.irregular_capacity, ix.irregular_count + 1)) return false;
    ix.irregular[ix.irregular_count++] = static_cast<uint32_t>(p);
    return true;
}

// Indexes the whole table afresh; the capacity is then only known to cover
// the terminator. false when memory runs out (ix.broken is then set).
bool entity_rebuild(entity_index &ix, char **table) {
    entity_forget_names(ix);
    ix.table = table;
    ix.count = count_slots(table);
    ix.capacity = ix.count + 1;
    ix.broken = false;
    for (size_t p = 0; 2 * p < ix.count; ++p) {
        if (!entity_index_pair(ix, p)) {
            entity_forget_names(ix);
            ix.broken = true;
            return false;
        }
    }
    return true;
}

bool entity_current(const entity_index &ix, char **table) {
    return ix.table == table && !ix.broken && table[ix.count] == nullptr;
}

void entity_index_release(entity_index &ix) {
    entity_forget_names(ix);
    release(ix.stamps);
    if (ix.owns_table) release(ix.table);
    ix = entity_index{};
}

table_index *tables_of(ezxml_document *doc) {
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

}  // namespace

namespace ezxml::detail {

entity_index *tables_entities(ezxml_document *doc) {
    char **table = doc->entities;
    if (doc->tables != nullptr && entity_current(doc->tables->entities, table)) return &doc->tables->entities;
    if (doc->tables == nullptr || doc->tables->entities.table == nullptr) {
        size_t n = 0;
        while (n <= 2 * walk_limit && table[n] != nullptr) ++n;
        if (n <= 2 * walk_limit) return nullptr;
    }
    return document_entities(doc);
}

entity_index *entity_table_new() {
    auto *ix = static_cast<entity_index *>(alloc(sizeof(entity_index)));
    auto **table = static_cast<char **>(alloc(4 * sizeof(char *)));
    if (ix == nullptr || table == nullptr) {
        release(ix);
        release(table);
        return nullptr;
    }
    new (ix) entity_index{};
    table[0] = nullptr;
    ix->table = table;
    ix->capacity = 4;
    ix->owns_table = true;
    return ix;
}

char **entity_table(const entity_index *index) { return index->table; }

entity_index *entity_index_for(char **table) {
    size_t n = 0;
    while (n <= 2 * walk_limit && table[n] != nullptr) ++n;
    if (n <= 2 * walk_limit) return nullptr;
    auto *ix = static_cast<entity_index *>(alloc(sizeof(entity_index)));
    if (ix == nullptr) return nullptr;
    new (ix) entity_index{};
    if (!entity_rebuild(*ix, table)) {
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
    if (index == nullptr || !entity_current(*index, table)) {
        for (long i = 0; table[i] != nullptr; i += 2)
            if (entity_name_matches(table[i], after)) return i;
        return -1;
    }
    const entity_index &ix = *index;
    long found = -1;
    // Only a name as long as the text up to its first ';' can match, and
    // only lengths that some name has are worth a hash.
    if (semi != no_semicolon && semi < ix.longest) {
        size_t len = semi + 1;
        if (ix.lengths[len / 8] & (1u << (len % 8))) {
            found = index_find(ix.names, hash_bytes(after, len), [&](uint32_t e) {
                const char *name = table[2 * e];
                return std::strncmp(name, after, len) == 0 && name[len] == '\0';
            });
            if (found >= 0) found *= 2;
        }
    }
    // An irregular name earlier in the table wins, as in the walk.
    for (size_t k = 0; k < ix.irregular_count; ++k) {
        long slot = 2 * static_cast<long>(ix.irregular[k]);
        if (found >= 0 && slot > found) break;
        if (entity_name_matches(table[slot], after)) return slot;
    }
    return found;
}

entity_index *entity_reserve(ezxml_document *doc, entity_index *index, char ***table) {
    entity_index *ix = index != nullptr ? index : document_entities(doc);
    if (ix == nullptr || !grow(*table, ix->capacity, ix->count + 3, 16)) return nullptr;
    ix->table = *table;
    return ix;
}

size_t entity_slots(const entity_index *index) { return index->count; }

void entity_added(entity_index *index, char **table) {
    entity_index &ix = *index;
    if (ix.table != table || ix.broken) return;
    size_t p = ix.count / 2;
    ix.count += 2;
    if (!entity_index_pair(ix, p)) {
        entity_forget_names(ix);
        ix.broken = true;
    }
}

bool entity_visit_begin(entity_index *index, char **table) {
    if (index == nullptr || !entity_current(*index, table)) return false;
    entity_index &ix = *index;
    size_t pairs = ix.count / 2 + 1;
    if (ix.stamps_capacity < pairs) {
        size_t old = ix.stamps_capacity;
        if (!grow(ix.stamps, ix.stamps_capacity, pairs, 64)) return false;
        std::memset(ix.stamps + old, 0, (ix.stamps_capacity - old) * sizeof *ix.stamps);
    }
    if (++ix.generation == 0) {
        std::memset(ix.stamps, 0, ix.stamps_capacity * sizeof *ix.stamps);
        ix.generation = 1;
    }
    return true;
}

bool entity_visit(entity_index *index, long slot) {
    uint32_t &stamp = index->stamps[slot / 2];
    if (stamp == index->generation) return false;
    stamp = index->generation;
    return true;
}

}  // namespace ezxml::detail

// ---- Attribute defaults -----------------------------------------------------

namespace {

using default_list = table_index::default_list;

// Element names of the lists for element k up to list count.
bool defaults_index_list(table_index &t, size_t k) {
    char ***lists = t.defaults.lists;
    return index_add(t.defaults.names, static_cast<uint32_t>(k), hash_string(lists[k][0]),
                     [&](uint32_t e) { return std::strcmp(lists[e][0], lists[k][0]) == 0; });
}

default_list describe_list(char **list) {
    size_t j = 1;  // triples may hold a null default: step over whole triples
    while (list[j] != nullptr) j += 3;
    return {list, j, j + 1, name_index{}, false};
}

void defaults_forget(table_index &t) {
    for (size_t i = 0; i < t.defaults.count && t.defaults.info != nullptr; ++i)
        index_free(t.defaults.info[i].attributes);
    index_free(t.defaults.names);
    t.defaults.count = 0;
    t.defaults.valid = false;
}

bool defaults_rebuild(table_index &t, char ***lists) {
    defaults_forget(t);
    size_t n = count_slots(reinterpret_cast<char **>(lists));
    t.defaults.lists = lists;
    t.defaults.capacity = n + 1;
    if (!grow(t.defaults.info, t.defaults.info_capacity, n + 1)) return false;
    for (size_t i = 0; i < n; ++i) {
        t.defaults.info[i] = describe_list(lists[i]);
        t.defaults.count = i + 1;
        if (!defaults_index_list(t, i)) {
            defaults_forget(t);
            return false;
        }
    }
    t.defaults.count = n;
    t.defaults.last = 0;
    t.defaults.valid = true;
    return true;
}

// The index of a non-empty attribute_defaults, made or checked now; null
// when memory runs out.
table_index *defaults_of(ezxml_document *doc) {
    table_index *t = tables_of(doc);
    if (t == nullptr) return nullptr;
    char ***lists = doc->attribute_defaults;
    if (t->defaults.valid && t->defaults.lists == lists && lists[t->defaults.count] == nullptr) return t;
    return defaults_rebuild(*t, lists) ? t : nullptr;
}

// The description of list k, brought up to date when the list was changed
// behind the index's back.
default_list &list_info(table_index &t, size_t k) {
    default_list &d = t.defaults.info[k];
    char **list = t.defaults.lists[k];
    if (d.list != list || list[d.slots] != nullptr) {
        index_free(d.attributes);
        d = describe_list(list);
    }
    return d;
}

// The number of the list that holds list, or -1 (a list not in the table).
long list_number(table_index &t, char **list) {
    size_t last = t.defaults.last;
    if (last < t.defaults.count && t.defaults.lists[last] == list) return static_cast<long>(last);
    char ***lists = t.defaults.lists;
    long k = index_find(t.defaults.names, hash_string(list[0]),
                        [&](uint32_t e) { return std::strcmp(lists[e][0], list[0]) == 0; });
    if (k < 0 || lists[k] != list) return -1;
    t.defaults.last = static_cast<size_t>(k);
    return k;
}

size_t walk_list(char **list, const char *attribute) {
    for (size_t j = 1; list[j] != nullptr; j += 3)
        if (same_string(list[j], attribute)) return j;
    return 0;
}

bool index_attributes(default_list &d) {
    char **list = d.list;
    for (size_t j = 1; j < d.slots; j += 3) {
        uint32_t triple = static_cast<uint32_t>(j / 3);
        if (!index_add(d.attributes, triple, hash_string(list[j]),
                       [&](uint32_t e) { return std::strcmp(list[3 * e + 1], list[j]) == 0; })) {
            index_free(d.attributes);
            return false;
        }
    }
    d.indexed = true;
    return true;
}

}  // namespace

namespace ezxml::detail {

char **tables_defaults_for(ezxml_document *doc, const char *tag) {
    char ***lists = doc->attribute_defaults;
    if (is_nil(lists) || tag == nullptr) return nullptr;
    table_index *t = defaults_of(doc);
    if (t == nullptr) {
        for (size_t i = 0; lists[i] != nullptr; ++i)
            if (same_string(lists[i][0], tag)) return lists[i];
        return nullptr;
    }
    long k = index_find(t->defaults.names, hash_string(tag),
                        [&](uint32_t e) { return std::strcmp(lists[e][0], tag) == 0; });
    if (k < 0) return nullptr;
    t->defaults.last = static_cast<size_t>(k);
    return lists[k];
}

size_t tables_default_slot(ezxml_document *doc, char **list, const char *attribute) {
    if (list == nullptr) return 0;
    table_index *t = is_nil(doc->attribute_defaults) ? nullptr : defaults_of(doc);
    long k = t != nullptr ? list_number(*t, list) : -1;
    if (k < 0) return walk_list(list, attribute);
    default_list &d = list_info(*t, static_cast<size_t>(k));
    if (d.slots <= 3 * walk_limit) return walk_list(list, attribute);
    if (!d.indexed && !index_attributes(d)) return walk_list(list, attribute);
    long triple = index_find(d.attributes, hash_string(attribute),
                             [&](uint32_t e) { return std::strcmp(list[3 * e + 1], attribute) == 0; });
    return triple < 0 ? 0 : 3 * static_cast<size_t>(triple) + 1;
}

char tables_attribute_mode(ezxml_document *doc, char **list, const char *attribute) {
    size_t j = tables_default_slot(doc, list, attribute);
    return j == 0 ? ' ' : default_mode(list, j);
}

size_t tables_defaults_position(ezxml_document *doc, const char *tag) {
    char ***lists = doc->attribute_defaults;
    if (is_nil(lists)) return 0;
    table_index *t = defaults_of(doc);
    if (t == nullptr) {
        size_t at = 0;
        while (lists[at] != nullptr && std::strcmp(lists[at][0], tag) != 0) ++at;
        return at;
    }
    long k = index_find(t->defaults.names, hash_string(tag),
                        [&](uint32_t e) { return std::strcmp(lists[e][0], tag) == 0; });
    return k < 0 ? t->defaults.count : static_cast<size_t>(k);
}

bool tables_add_default(ezxml_document *doc, size_t position, char *element, char *attribute, char *value,
                        const char *type) {
    const bool empty = is_nil(doc->attribute_defaults);
    table_index *t = empty ? tables_of(doc) : defaults_of(doc);
    if (t == nullptr) return false;
    auto &defaults = t->defaults;
    if (empty) {
        defaults_forget(*t);
        defaults.lists = nullptr;
        defaults.capacity = 0;
        defaults.valid = true;
    }
    auto *type_text = const_cast<char *>(type);
    if (position < defaults.count) {
        default_list &d = list_info(*t, position);
        char **list = d.list;
        if (!grow(list, d.capacity, d.slots + 4)) return false;
        d.list = defaults.lists[position] = list;
        if (d.indexed) {
            uint32_t triple = static_cast<uint32_t>(d.slots / 3);
            if (!index_add(d.attributes, triple, hash_string(attribute),
                           [&](uint32_t e) { return std::strcmp(list[3 * e + 1], attribute) == 0; })) {
                index_free(d.attributes);
                d.indexed = false;
            }
        }
        list[d.slots] = attribute;
        list[d.slots + 1] = value;
        list[d.slots + 2] = type_text;
        list[d.slots + 3] = nullptr;
        d.slots += 3;
        // Indexed as soon as it is long, so that queries need not allocate;
        // without memory for it the list is walked.
        if (!d.indexed && d.slots > 3 * walk_limit) index_attributes(d);
        return true;
    }

    // A new list, made whole before the array holds it.
    size_t n = defaults.count;
    char **list = nullptr;
    size_t capacity = 0;
    if (!grow(list, capacity, 5)) return false;
    char ***lists = defaults.lists;
    size_t lists_capacity = defaults.capacity;
    bool ok = grow(lists, lists_capacity, n + 2, 4);
    if (ok && lists != defaults.lists && !empty) {
        // The block moved: the document must see it at once.
        doc->attribute_defaults = defaults.lists = lists;
        defaults.capacity = lists_capacity;
    }
    ok = ok && grow(defaults.info, defaults.info_capacity, n + 1) && index_reserve(defaults.names);
    if (!ok) {
        release(list);
        if (empty) {
            release(lists);
            defaults.lists = nullptr;
            defaults.capacity = 0;
        }
        return false;
    }
    list[0] = element;
    list[1] = attribute;
    list[2] = value;
    list[3] = type_text;
    list[4] = nullptr;
    lists[n] = list;
    lists[n + 1] = nullptr;
    doc->attribute_defaults = defaults.lists = lists;
    defaults.capacity = lists_capacity;
    defaults.info[n] = {list, 4, capacity, name_index{}, false};
    defaults.count = n + 1;
    defaults_index_list(*t, n);  // room was reserved: cannot fail
    return true;
}

}  // namespace ezxml::detail

// ---- Instructions -----------------------------------------------------------

namespace {

using instruction_list = table_index::instruction_list;

instruction_list describe_instructions(char **list) {
    size_t bodies = count_slots(list + 1);
    char *positions = list[bodies + 2];
    return {list, bodies, bodies + 3, positions, bodies + 1};
}

bool instructions_index_list(table_index &t, size_t k) {
    char ***lists = t.instructions.lists;
    return index_add(t.instructions.names, static_cast<uint32_t>(k), hash_string(lists[k][0]),
                     [&](uint32_t e) { return std::strcmp(lists[e][0], lists[k][0]) == 0; });
}

bool instructions_rebuild(table_index &t, char ***lists) {
    auto &ins = t.instructions;
    index_free(ins.names);
    ins.valid = false;
    size_t n = count_slots(reinterpret_cast<char **>(lists));
    ins.lists = lists;
    ins.capacity = n + 1;
    ins.count = 0;
    if (!grow(ins.info, ins.info_capacity, n + 1)) return false;
    for (size_t i = 0; i < n; ++i) {
        ins.info[i] = describe_instructions(lists[i]);
        ins.count = i + 1;
        if (!instructions_index_list(t, i)) {
            index_free(ins.names);
            ins.count = 0;
            return false;
        }
    }
    ins.valid = true;
    return true;
}

table_index *instructions_of(ezxml_document *doc) {
    table_index *t = tables_of(doc);
    if (t == nullptr) return nullptr;
    char ***lists = doc->instructions;
    auto &ins = t->instructions;
    if (ins.valid && ins.lists == lists && lists[ins.count] == nullptr) return t;
    return instructions_rebuild(*t, lists) ? t : nullptr;
}

instruction_list &instructions_info(table_index &t, size_t k) {
    instruction_list &d = t.instructions.info[k];
    char **list = t.instructions.lists[k];
    if (d.list != list || list[d.bodies + 1] != nullptr || list[d.bodies + 2] != d.positions)
        d = describe_instructions(list);
    return d;
}

long find_target(table_index &t, const char *target) {
    char ***lists = t.instructions.lists;
    return index_find(t.instructions.names, hash_string(target),
                      [&](uint32_t e) { return std::strcmp(lists[e][0], target) == 0; });
}

}  // namespace

namespace ezxml::detail {

char *instruction_positions(char **list) {
    size_t j = 1;
    while (list[j] != nullptr) ++j;
    return list[j + 1];
}

char **tables_instructions_for(ezxml_document *doc, const char *target) {
    char ***lists = doc->instructions;
    if (is_nil(lists)) return nullptr;
    table_index *t = instructions_of(doc);
    if (t == nullptr) {
        for (size_t i = 0; lists[i] != nullptr; ++i)
            if (std::strcmp(lists[i][0], target) == 0) return lists[i];
        return nullptr;
    }
    long k = find_target(*t, target);
    return k < 0 ? nullptr : lists[k];
}

bool tables_add_instruction(ezxml_document *doc, char *target, char *body, char position) {
    const bool empty = is_nil(doc->instructions);
    table_index *t = empty ? tables_of(doc) : instructions_of(doc);
    if (t == nullptr) return false;
    auto &ins = t->instructions;
    if (empty) {
        index_free(ins.names);
        ins.lists = nullptr;
        ins.count = ins.capacity = 0;
        ins.valid = true;
    }
    long k = empty ? -1 : find_target(*t, target);
    if (k < 0) {
        // A new target: its list (target, null, empty positions) is made
        // whole, with room for its first body, before the array holds it.
        size_t n = ins.count;
        char **list = nullptr;
        char *positions = nullptr;
        size_t capacity = 0, positions_capacity = 0;
        char ***lists = ins.lists;
        size_t lists_capacity = ins.capacity;
        bool ok = grow(list, capacity, 4) && grow(positions, positions_capacity, 2) &&
                  grow(lists, lists_capacity, n + 2, 4);
        if (ok && lists != ins.lists && !empty) {
            doc->instructions = ins.lists = lists;
            ins.capacity = lists_capacity;
        }
        ok = ok && grow(ins.info, ins.info_capacity, n + 1) && index_reserve(ins.names);
        if (!ok) {
            release(list);
            release(positions);
            if (empty && lists != nullptr) release(lists);
            if (empty) ins.lists = nullptr;
            return false;
        }
        positions[0] = '\0';
        list[0] = target;
        list[1] = nullptr;
        list[2] = positions;
        lists[n] = list;
        lists[n + 1] = nullptr;
        doc->instructions = ins.lists = lists;
        ins.capacity = lists_capacity;
        ins.info[n] = {list, 0, capacity, positions, positions_capacity};
        ins.count = n + 1;
        instructions_index_list(*t, n);  // room was reserved: cannot fail
        k = static_cast<long>(n);
    }

    instruction_list &d = instructions_info(*t, static_cast<size_t>(k));
    char **list = d.list;
    if (!grow(list, d.capacity, d.bodies + 4)) return false;
    d.list = ins.lists[k] = list;
    char *positions = d.positions;
    if (!grow(positions, d.positions_capacity, d.bodies + 2)) return false;
    d.positions = list[d.bodies + 2] = positions;
    positions[d.bodies] = position;
    positions[d.bodies + 1] = '\0';
    list[d.bodies + 3] = positions;
    list[d.bodies + 2] = nullptr;
    list[d.bodies + 1] = body;
    ++d.bodies;
    return true;
}

// ---- Release ----------------------------------------------------------------

void tables_release(ezxml_document *doc) {
    if (char **ent = doc->entities) {
        for (size_t i = predefined_entity_slots; ent[i] != nullptr; i += 2) release_outside_work_area(doc, ent[i + 1]);
        release(ent);
    }
    if (char ***lists = doc->attribute_defaults; lists != nullptr && !is_nil(lists)) {
        for (size_t i = 0; lists[i] != nullptr; ++i) {
            char **list = lists[i];
            for (size_t j = 1; list[j] != nullptr; j += 3) release_outside_work_area(doc, list[j + 1]);
            release(list);
        }
        release(lists);
    }
    if (char ***lists = doc->instructions; lists != nullptr && !is_nil(lists)) {
        for (size_t i = 0; lists[i] != nullptr; ++i) {
            release(instruction_positions(lists[i]));
            release(lists[i]);
        }
        release(lists);
    }
    if (table_index *t = doc->tables) {
        entity_index_release(t->entities);
        defaults_forget(*t);
        release(t->defaults.info);
        index_free(t->instructions.names);
        release(t->instructions.info);
        release(t);
        doc->tables = nullptr;
    }
}

}  // namespace ezxml::detail
