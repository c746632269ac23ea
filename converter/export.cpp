// The export walk: sibling chains breadth-first, dotted object names built
// innermost piece first, and per object the calls create, add object, set
// parameters, store, delete. A refused, cut-short or failed object is
// reported and the walk goes on; nothing is reported stored that was not.
#include "export.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "alloc.h"
#include "escape.h"
#include "ezxml/siphash.h"
#include "log.h"
#include "vask_objlist.h"

// Last: safeclib's header defines `restrict` as a macro for C++.
#include <safe_str_lib.h>

namespace {

// Object names are file names: up to 255 bytes, the longest Linux accepts.
constexpr size_t name_capacity = 256;
constexpr char output_dir[] = "//output//";

// Parameter names whose values are not echoed in the clear. Each of these
// counts anywhere in the name, compared with every character that is not a
// letter or a digit left out and ASCII case ignored ("Pass.word", "wpa-psk",
// "WEPKEY")...
const char *const secret_words[] = {"password", "passwd", "passphrase", "psk", "secret", "token", "community",
                                    "credential", "presharedkey", "wepkey"};
// ...and each of these only as a word of its own or a camel-case part
// ("PrivateKey", "WEPKey", "api_key", "WPSPin"; not "Keyboard", "Monkey",
// "Spinner").
const char *const secret_parts[] = {"key", "pin"};

// Stores failing in a row for the same reason about the directory: after this
// many, the directory is said to fail and the run stops storing.
constexpr size_t give_up_after = 3;

// Errors of a store that come from the directory rather than the object.
bool directory_error(int error) {
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM || error == EROFS ||
           error == ENOSPC || error == EDQUOT;
}

// A block of T that grows through the seam; it never shrinks.
template <class T>
struct growing {
    T *items = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    ~growing() { xml2db::release(items); }

    // Room for n items in all, so that n pushes need no memory.
    bool reserve(size_t n) {
        if (n <= capacity) return true;
        if (n > SIZE_MAX / sizeof(T)) return false;
        auto *grown = static_cast<T *>(xml2db::reallocate(items, n * sizeof(T)));
        if (grown == nullptr) return false;
        items = grown;
        capacity = n;
        return true;
    }

    bool push(const T &item) {
        if (count == capacity && !reserve(capacity == 0 ? 1024 : capacity * 2)) return false;
        items[count++] = item;
        return true;
    }
};

// One queue entry: a chain of siblings, and whether their parent's name was
// already too long (then every name below it is too).
struct queued {
    ezxml_node *chain;
    bool parent_too_long;
};

// The object names taken so far in this run (open addressing, FNV-1a). The
// names are copied into one pool; the slots and the pool can be reserved for
// the whole walk at once.
struct name_set {
    char **slots = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    char *pool = nullptr;
    size_t pool_used = 0, pool_size = 0;

    ~name_set() {
        xml2db::release(slots);
        xml2db::release(pool);
    }

    // Room for names more names of name_bytes bytes in all (terminators
    // counted), so that inserting them needs no memory.
    bool reserve(size_t names, size_t name_bytes) {
        size_t wanted = 1024;
        while (wanted < 2 * (used + names + 1)) wanted *= 2;
        if (!resize_slots(wanted)) return false;
        if (pool_size - pool_used >= name_bytes) return true;
        auto *grown = static_cast<char *>(xml2db::reallocate(pool, pool_used + name_bytes));
        if (grown == nullptr) return false;
        // The slots point into the pool.
        for (size_t i = 0; i < capacity; ++i)
            if (slots[i] != nullptr) slots[i] = grown + (slots[i] - pool);
        pool = grown;
        pool_size = pool_used + name_bytes;
        return true;
    }

    bool resize_slots(size_t grown_capacity) {
        if (grown_capacity <= capacity) return true;
        auto **grown = static_cast<char **>(xml2db::allocate(grown_capacity * sizeof(char *)));
        if (grown == nullptr) return false;
        std::fill(grown, grown + grown_capacity, nullptr);
        for (size_t i = 0; i < capacity; ++i)
            if (slots[i] != nullptr) *slot_for(grown, grown_capacity, slots[i]) = slots[i];
        xml2db::release(slots);
        slots = grown;
        capacity = grown_capacity;
        return true;
    }

    // Keyed once per run, so that object names cannot be chosen to collide.
    static uint64_t hash(const char *s) {
        return ezxml::keyed::hash(ezxml::keyed::process_key(), s, std::strlen(s));
    }

    static char **slot_for(char **table, size_t cap, const char *name) {
        size_t i = static_cast<size_t>(hash(name)) & (cap - 1);
        while (table[i] != nullptr && std::strcmp(table[i], name) != 0) i = (i + 1) & (cap - 1);
        return &table[i];
    }

    // 1 when added, 0 when already present, -1 when memory runs out.
    int insert(const char *name) {
        if (capacity != 0 && *slot_for(slots, capacity, name) != nullptr) return 0;
        size_t len = std::strlen(name) + 1;
        if ((used + 1) * 2 > capacity && !resize_slots(capacity == 0 ? 1024 : capacity * 2)) return -1;
        if (pool_size - pool_used < len && !reserve(0, pool_size + len)) return -1;
        char *copy = pool + pool_used;
        pool_used += len;
        std::memcpy(copy, name, len);
        *slot_for(slots, capacity, name) = copy;
        ++used;
        return 1;
    }
};

enum class name_result { ok, too_long, unsafe };

// Builds the dotted name of e into object_name: from e up to the root's
// child, each element's name and its "Instance" (own or declared default),
// then the root's name in front. Nothing is written past either buffer.
name_result build_name(ezxml_node *e, char (&object_name)[name_capacity]) {
    char name_piece[name_capacity];
    object_name[0] = '\0';
    bool first_step = true;
    ezxml_node *current = e;
    for (; current->parent != nullptr; current = current->parent) {
        if (strcpy_s(name_piece, sizeof name_piece, current->name) != EOK) return name_result::too_long;
        if (const char *instance = ezxml_attr(current, "Instance")) {
            if (strcat_s(name_piece, sizeof name_piece, ".") != EOK ||
                strcat_s(name_piece, sizeof name_piece, instance) != EOK)
                return name_result::too_long;
        }
        if (!first_step && strcat_s(name_piece, sizeof name_piece, ".") != EOK)
            return name_result::too_long;
        if (strcat_s(name_piece, sizeof name_piece, object_name) != EOK) return name_result::too_long;
        std::memcpy(object_name, name_piece, std::strlen(name_piece) + 1);
        first_step = false;
    }
    if (current->name != nullptr) {
        int n = std::snprintf(name_piece, sizeof name_piece, "%s.%s", current->name, object_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof name_piece) return name_result::too_long;
        std::memcpy(object_name, name_piece, static_cast<size_t>(n) + 1);
    }
    // The name is a file name in the output directory and must stay one; a
    // control byte in it would also reach terminals and scripts raw.
    if (std::strchr(object_name, '/') != nullptr || std::strcmp(object_name, ".") == 0 ||
        std::strcmp(object_name, "..") == 0 || object_name[0] == '\0' || has_control_byte(object_name))
        return name_result::unsafe;
    return name_result::ok;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return is_digit(c) || is_upper(c) || is_lower(c); }

// Does lower_word start at p, characters that are not letters or digits
// skipped? ASCII letters only; the words have no others.
bool word_at(const char *p, const char *lower_word) {
    for (; *lower_word != '\0'; ++lower_word, ++p) {
        while (*p != '\0' && !is_alnum(*p)) ++p;
        if (*p == '\0' || (*p | 0x20) != *lower_word || is_digit(*p)) return false;
    }
    return true;
}

// Does a part of the name begin at s[i] (a letter or a digit)? Parts are
// split by every other character, between a lower-case and an upper-case
// letter, before the last capital of a run that a lower-case letter follows
// ("WEP|Key"), and between letters and digits.
bool part_begins(const char *s, size_t i) {
    if (i == 0 || !is_alnum(s[i - 1])) return true;
    const char before = s[i - 1], c = s[i];
    return is_digit(before) != is_digit(c) || (is_lower(before) && is_upper(c)) ||
           (is_upper(before) && is_upper(c) && is_lower(s[i + 1]));
}

// Is lower_part one of the name's parts, in any case?
bool has_part(const char *s, const char *lower_part) {
    for (size_t i = 0; s[i] != '\0'; ++i) {
        if (!is_alnum(s[i]) || !part_begins(s, i)) continue;
        size_t n = 0;
        while (lower_part[n] != '\0' && !is_digit(s[i + n]) && (s[i + n] | 0x20) == lower_part[n] &&
               (n == 0 || !part_begins(s, i + n)))
            ++n;
        if (lower_part[n] == '\0' && (!is_alnum(s[i + n]) || part_begins(s, i + n))) return true;
    }
    return false;
}

}  // namespace

bool is_secret_name(const char *name) {
    for (const char *part : secret_parts)
        if (has_part(name, part)) return true;
    for (const char *p = name; *p != '\0'; ++p) {
        if (!is_alnum(*p)) continue;
        for (const char *word : secret_words)
            if (word_at(p, word)) return true;
    }
    return false;
}

namespace {

// The elements with children under and including root, counted over the
// tree's own links (no memory needed). With names, also the bytes their
// dotted names take (terminators counted), for those that have one.
struct object_count {
    long objects = 0;
    size_t name_bytes = 0;
};

object_count count_objects(ezxml_node *root, bool with_names) {
    object_count n;
    char name[name_capacity];
    for (ezxml_node *e = root; e != nullptr;) {
        if (e->first_child != nullptr) {
            ++n.objects;
            if (with_names && build_name(e, name) == name_result::ok) n.name_bytes += std::strlen(name) + 1;
            e = e->first_child;
            continue;
        }
        while (e != nullptr && e != root && e->next_in_order == nullptr) e = e->parent;
        e = e == nullptr || e == root ? nullptr : e->next_in_order;
    }
    return n;
}

bool is_blank(const char *s) {
    for (; *s != '\0'; ++s)
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
    return true;
}

// The elements still open when the parse stopped at an error: the document's
// current element and its ancestors. Empty for a document without an error
// (a finished parse closed them all; a tree built by hand has no parse).
struct open_elements {
    growing<const ezxml_node *> sorted;
    bool complete = true;  // false: memory ran out, every element counts as open

    explicit open_elements(ezxml_node *root) {
        if (root == nullptr || ezxml_error(root)[0] == '\0') return;
        for (const ezxml_node *e = reinterpret_cast<ezxml_document *>(root)->current; e != nullptr; e = e->parent)
            if (!sorted.push(e)) {
                complete = false;
                return;
            }
        std::sort(sorted.items, sorted.items + sorted.count, std::less<const ezxml_node *>());
    }

    bool holds(const ezxml_node *e) const {
        return !complete ||
               std::binary_search(sorted.items, sorted.items + sorted.count, e, std::less<const ezxml_node *>());
    }
};

class exporter {
  public:
    export_summary counts;

    exporter(ezxml_node *root, const export_options &options)
        : check_only(options.check_only), quiet(options.quiet), lines(options.lines), open(root) {}

    void run(ezxml_node *root) {
        // All the walk's memory before the first store: what cannot be had
        // then stores nothing rather than half the objects.
        const object_count all = count_objects(root, true);
        if (!open.complete || !queue.reserve(static_cast<size_t>(all.objects) + 1) ||
            !taken.reserve(static_cast<size_t>(all.objects), all.name_bytes) || !queue.push({root, false})) {
            out_of_memory(root);
            return stopped(root);
        }
        if (root->first_child == nullptr) warn_of_lone_root(root);
        for (size_t i = 0; i < queue.count && !counts.gave_up; ++i) {
            queued entry = queue.items[i];
            for (ezxml_node *e = entry.chain; e != nullptr && !counts.gave_up; e = e->next_in_order)
                if (e->first_child != nullptr && !export_element(e, entry.parent_too_long)) {
                    report_pending();
                    return stopped(root);
                }
        }
        report_pending();
        if (counts.gave_up) stopped(root);
    }

  private:
    const bool check_only, quiet;
    const line_index *const lines;
    open_elements open;
    growing<queued> queue;
    name_set taken;
    char object_name[name_capacity];
    char store_path[sizeof output_dir - 1 + name_capacity];

    long visited = 0;  // elements with children the walk has reached

    // The walk ended before the last object: the objects it never reached
    // are every element with children less those it did reach. Counted over
    // the tree's own links, so running out of memory cannot stop the count.
    void stopped(ezxml_node *root) { counts.not_tried = count_objects(root, false).objects - visited; }

    // Store failures held back while they may turn out to be the directory's.
    struct held_failure {
        char name[name_capacity];
    };
    held_failure held[give_up_after];
    size_t held_count = 0;
    int held_error = 0;

    void out_of_memory(ezxml_node *e) {
        ++counts.failed;
        // The budget's refusal is the run's to say, in one line.
        if (xml2db::over_budget()) return;
        std::fputs("xml2db: cannot export the objects of ", stderr);
        put_escaped(stderr, e->name != nullptr ? e->name : "?");
        std::fprintf(stderr, ": %s\n", std::strerror(ENOMEM));
    }

    void refuse(const char *what, const char *reason) {
        std::fputs("xml2db: cannot store ", stderr);
        put_escaped(stderr, what);
        std::fprintf(stderr, ": %s\n", reason);
        ++counts.refused;
    }

    // The directory the files go to, as a path: the database root (which
    // stands for "/") and "/output", joined with one slash.
    static void put_store_directory() {
        if (const char *root = std::getenv("VASK_DB_ROOT"); root != nullptr && *root != '\0') {
            size_t len = std::strlen(root);
            while (len > 0 && root[len - 1] == '/') --len;
            put_escaped(stderr, root, len);
        }
        std::fputs("/output", stderr);
    }

    static void report_failure(const char *name, int error) {
        std::fputs("xml2db: cannot store ", stderr);
        put_escaped(stderr, name);
        std::fputs(" at ", stderr);
        put_store_directory();
        std::fputc('/', stderr);
        put_escaped(stderr, name);
        std::fprintf(stderr, ": %s\n", std::strerror(error));
    }

    void report_pending() {
        for (size_t i = 0; i < held_count; ++i) report_failure(held[i].name, held_error);
        held_count = 0;
    }

    // A store that failed with error: reported at once, or held back while
    // the failures in a row share a reason about the directory; the last of
    // give_up_after such ends the storing.
    void store_failed(int error) {
        ++counts.failed;
        if (!directory_error(error)) {
            report_pending();
            report_failure(object_name, error);
            return;
        }
        if (held_count > 0 && held_error != error) report_pending();
        held_error = error;
        std::memcpy(held[held_count++].name, object_name, std::strlen(object_name) + 1);
        if (held_count < give_up_after) return;
        std::fputs("xml2db: cannot store in ", stderr);
        put_store_directory();
        std::fprintf(stderr, ": %s; stopped after %zu objects failed alike\n", std::strerror(error), held_count);
        held_count = 0;
        counts.gave_up = true;
    }

    void stored() {
        report_pending();
        ++counts.stored;
    }

    // False only when the walk itself cannot go on (the queue cannot grow).
    bool export_element(ezxml_node *e, bool parent_too_long) {
        ++visited;
        name_result named = parent_too_long ? name_result::too_long : build_name(e, object_name);
        if (!queue.push({e->first_child, named == name_result::too_long})) {
            out_of_memory(e);
            return false;
        }
        switch (named) {
        case name_result::too_long:
            refuse(e->name, "object name longer than 255 bytes");
            return true;
        case name_result::unsafe:
            refuse(object_name, "object name is not a plain file name");
            return true;
        case name_result::ok: break;
        }
        switch (taken.insert(object_name)) {
        case 0: refuse(object_name, "duplicate object name"); return true;
        case -1:
            ++counts.failed;
            report_failure(object_name, ENOMEM);
            return true;
        default: break;
        }
        ezxml_node *first_object = e->first_child;
        while (first_object != nullptr && first_object->first_child == nullptr)
            first_object = first_object->next_in_order;
        // Its parameters ran to the end of what was read: the last may be cut.
        if (first_object == nullptr && open.holds(e)) {
            std::fputs("xml2db: left out ", stderr);
            put_escaped(stderr, object_name);
            std::fputs(": the parse stopped inside it, so its parameters may be cut short\n", stderr);
            ++counts.left_out;
            return true;
        }
        if (check_only)
            check_object(e, first_object);
        else
            store_object(e);
        warn_of_left_out(e, first_object);
        return true;
    }

    void echo_parameter(const ezxml_node *child) const {
        if (quiet) return;
        const char *text = child->text != nullptr ? child->text : "";
        std::fputs("NAME: ", stdout);
        put_escaped(stdout, child->name);
        std::fputs(" VALUE: ", stdout);
        put_escaped(stdout, is_secret_name(child->name) ? "********" : text);
        std::fputc('\n', stdout);
    }

    void echo_object() {
        ++counts.exported;
        if (quiet) return;
        std::fputs("OBJECT NAME: ", stdout);
        put_escaped(stdout, object_name);
        std::fputs(" \n", stdout);
    }

    // "xml2db: warning: OBJECT, line L: " for content of e's object that
    // stood at element at (without the line where it is not known).
    void begin_warning(const ezxml_node *at) {
        ++counts.warnings;
        std::fputs("xml2db: warning: ", stderr);
        put_escaped(stderr, object_name);
        const unsigned long line = lines != nullptr ? lines->line_of(at->name) : 0;
        if (line != 0) std::fprintf(stderr, ", line %lu", line);
        std::fputs(": ", stderr);
    }

    // A root without children is no object: what it holds goes nowhere.
    void warn_of_lone_root(const ezxml_node *root) {
        const bool has_text = root->text != nullptr && !is_blank(root->text);
        if (!has_text && (root->attributes == nullptr || root->attributes[0] == nullptr)) return;
        ++counts.warnings;
        std::fputs("xml2db: warning: ", stderr);
        const unsigned long line = lines != nullptr ? lines->line_of(root->name) : 0;
        if (line != 0) std::fprintf(stderr, "line %lu: ", line);
        std::fputs("the root ", stderr);
        put_escaped(stderr, root->name != nullptr ? root->name : "");
        std::fputs(" has no child element, so no object takes its text or attributes\n", stderr);
    }

    // Attributes of e no object takes: all but "Instance" (on the root that
    // too: a root's instance is no part of any name).
    void warn_of_attributes(const ezxml_node *e, const char *kind) {
        const char *first = nullptr;
        long more = 0;
        for (char **a = e->attributes; a != nullptr && a[0] != nullptr; a += 2) {
            if (e->parent != nullptr && std::strcmp(a[0], "Instance") == 0) continue;
            if (first == nullptr)
                first = a[0];
            else
                ++more;
        }
        if (first == nullptr) return;
        begin_warning(e);
        std::fputs("attribute ", stderr);
        put_escaped(stderr, first);
        if (more != 0) std::fprintf(stderr, " (and %ld more)", more);
        std::fputs(" of ", stderr);
        std::fputs(kind, stderr);
        std::fputc(' ', stderr);
        put_escaped(stderr, e->name);
        std::fputs(" is stored nowhere\n", stderr);
    }

    // Everything of e's that no object takes, in every run: its text, its
    // attributes and its parameters', the leaves after its first child
    // object. The objects among its children say their own.
    void warn_of_left_out(const ezxml_node *e, const ezxml_node *first_object) {
        if (e->text != nullptr && !is_blank(e->text)) {
            begin_warning(e);
            std::fputs("the text of object ", stderr);
            put_escaped(stderr, e->name);
            std::fputs(" is stored nowhere\n", stderr);
        }
        warn_of_attributes(e, "object");
        bool past_first_object = false;
        for (const ezxml_node *child = e->first_child; child != nullptr; child = child->next_in_order) {
            if (child == first_object) past_first_object = true;
            if (child->first_child != nullptr) continue;
            if (!past_first_object) {
                warn_of_attributes(child, "leaf");
                continue;
            }
            begin_warning(child);
            std::fputs("leaf ", stderr);
            put_escaped(stderr, child->name);
            std::fputs(" comes after the child object ", stderr);
            put_escaped(stderr, first_object->name);
            std::fputs(" and no object takes it\n", stderr);
        }
    }

    void check_object(ezxml_node *e, const ezxml_node *first_object) {
        echo_object();
        for (ezxml_node *child = e->first_child; child != first_object; child = child->next_in_order)
            echo_parameter(child);
    }

    void store_object(ezxml_node *e) {
        int failure = 0;  // errno of the first failing call
        errno = 0;
        auto *list = static_cast<vask_objlist *>(VASK_OBJLIST_CALLOC(1));
        if (list != nullptr) {
            VASK_CREATE_OBJ(list);
        } else {
            failure = errno != 0 ? errno : ENOMEM;
            log_critical("korrin{%s, %d}: malloc failed\n", "VASK_CREATE_OBJ", 102);
        }

        echo_object();
        if (vask_addObjList(list, object_name, 0, 0, 0, 0) != 0 && failure == 0) failure = errno;
        for (ezxml_node *child = e->first_child; child != nullptr && child->first_child == nullptr;
             child = child->next_in_order) {
            echo_parameter(child);
            const char *text = child->text != nullptr ? child->text : "";
            if (vask_editNode(list, object_name, child->name, text, 0, 0) != 0 && failure == 0)
                failure = errno;
        }

        // An incomplete list is not stored: the previous file stays as it was.
        if (failure == 0) {
            std::memcpy(store_path, output_dir, sizeof output_dir - 1);
            std::memcpy(store_path + sizeof output_dir - 1, object_name, std::strlen(object_name) + 1);
            if (vask_storeLocalDB(list, store_path) != 0) failure = errno != 0 ? errno : EIO;
        }
        vask_delObj(list, 4, 3);
        if (failure != 0)
            store_failed(failure);
        else
            stored();
    }
};

}  // namespace

long export_document(ezxml_node *root, const export_options *options, export_summary *summary) {
    export_summary counts;
    if (root != nullptr) {
        exporter walk(root, options != nullptr ? *options : export_options{});
        walk.run(root);
        counts = walk.counts;
    }
    if (summary != nullptr) *summary = counts;
    return counts.refused + counts.left_out + counts.failed;
}
