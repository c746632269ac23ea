// The export walk: sibling chains breadth-first, dotted object names built
// innermost piece first, and per object the calls create, add object, set
// parameters, store, delete. A refused or failed object is reported and the
// walk goes on; nothing is reported stored that was not.
#include "export.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "vask_objlist.h"

// Last: safeclib's header defines `restrict` as a macro for C++.
#include <safe_str_lib.h>

namespace {

// Object names are file names: up to 255 bytes, the longest Linux accepts.
constexpr size_t name_capacity = 256;
constexpr char output_dir[] = "//output//";

// Parameter names whose values are not echoed in the clear.
const char *const secret_words[] = {"password", "passphrase", "presharedkey", "wepkey", "secret"};

// One queue entry: a chain of siblings, and whether their parent's name was
// already too long (then every name below it is too).
struct queued {
    ezxml_node *chain;
    bool parent_too_long;
};

struct object_queue {
    queued *entries = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    ~object_queue() { std::free(entries); }

    bool push(queued entry) {
        if (count == capacity) {
            size_t grown_capacity = capacity == 0 ? 1024 : capacity * 2;
            auto *grown = static_cast<queued *>(std::realloc(entries, grown_capacity * sizeof(queued)));
            if (grown == nullptr) return false;
            entries = grown;
            capacity = grown_capacity;
        }
        entries[count++] = entry;
        return true;
    }
};

// The object names taken so far in this run (open addressing, FNV-1a).
struct name_set {
    char **slots = nullptr;
    size_t used = 0;
    size_t capacity = 0;

    ~name_set() {
        for (size_t i = 0; i < capacity; ++i) std::free(slots[i]);
        std::free(slots);
    }

    static size_t hash(const char *s) {
        size_t h = 14695981039346656037ull;
        for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
        return h;
    }

    char **slot_for(char **table, size_t cap, const char *name) {
        size_t i = hash(name) & (cap - 1);
        while (table[i] != nullptr && std::strcmp(table[i], name) != 0) i = (i + 1) & (cap - 1);
        return &table[i];
    }

    // 1 when added, 0 when already present, -1 when memory runs out.
    int insert(const char *name) {
        if (capacity != 0 && *slot_for(slots, capacity, name) != nullptr) return 0;
        if ((used + 1) * 2 > capacity) {
            size_t grown_capacity = capacity == 0 ? 1024 : capacity * 2;
            auto **grown = static_cast<char **>(std::calloc(grown_capacity, sizeof(char *)));
            if (grown == nullptr) return -1;
            for (size_t i = 0; i < capacity; ++i)
                if (slots[i] != nullptr) *slot_for(grown, grown_capacity, slots[i]) = slots[i];
            std::free(slots);
            slots = grown;
            capacity = grown_capacity;
        }
        size_t len = std::strlen(name) + 1;
        auto *copy = static_cast<char *>(std::malloc(len));
        if (copy == nullptr) return -1;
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
    // The name is a file name in the output directory and must stay one.
    if (std::strchr(object_name, '/') != nullptr || std::strcmp(object_name, ".") == 0 ||
        std::strcmp(object_name, "..") == 0 || object_name[0] == '\0')
        return name_result::unsafe;
    return name_result::ok;
}

bool contains_word(const char *text, const char *lower_word) {
    size_t n = std::strlen(lower_word);
    for (; *text; ++text) {
        size_t i = 0;
        while (i < n && text[i] != '\0' &&
               (text[i] | 0x20) == lower_word[i])  // ASCII letters only; the words have no others
            ++i;
        if (i == n) return true;
    }
    return false;
}

bool is_secret(const char *param) {
    for (const char *word : secret_words)
        if (contains_word(param, word)) return true;
    return false;
}

class exporter {
  public:
    long failures = 0;

    bool run(ezxml_node *root) {
        if (!queue.push({root, false})) return out_of_memory(root);
        for (size_t i = 0; i < queue.count; ++i) {
            queued entry = queue.entries[i];
            for (ezxml_node *e = entry.chain; e != nullptr; e = e->next_in_order)
                if (e->first_child != nullptr && !export_element(e, entry.parent_too_long)) return false;
        }
        return true;
    }

  private:
    object_queue queue;
    name_set taken;
    char object_name[name_capacity];
    char store_path[sizeof output_dir - 1 + name_capacity];

    bool out_of_memory(ezxml_node *e) {
        std::fprintf(stderr, "xml2db: cannot export the objects of %s: %s\n", e->name ? e->name : "?",
                     std::strerror(ENOMEM));
        ++failures;
        return false;
    }

    void refuse(const char *what, const char *reason) {
        std::fprintf(stderr, "xml2db: cannot store %s: %s\n", what, reason);
        ++failures;
    }

    // False only when the walk itself cannot go on (the queue cannot grow).
    bool export_element(ezxml_node *e, bool parent_too_long) {
        name_result named = parent_too_long ? name_result::too_long : build_name(e, object_name);
        if (!queue.push({e->first_child, named == name_result::too_long})) return out_of_memory(e);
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
        case -1: refuse(object_name, std::strerror(ENOMEM)); return true;
        default: break;
        }
        store_object(e);
        return true;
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

        std::printf("OBJECT NAME: %s \n", object_name);
        if (vask_addObjList(list, object_name, 0, 0, 0, 0) != 0 && failure == 0) failure = errno;
        for (ezxml_node *child = e->first_child; child != nullptr && child->first_child == nullptr;
             child = child->next_in_order) {
            const char *text = child->text != nullptr ? child->text : "";
            std::printf("NAME: %s VALUE: %s\n", child->name, is_secret(child->name) ? "********" : text);
            if (vask_editNode(list, object_name, child->name, text, 0, 0) != 0 && failure == 0)
                failure = errno;
        }

        // An incomplete list is not stored: the previous file stays as it was.
        if (failure == 0) {
            std::memcpy(store_path, output_dir, sizeof output_dir - 1);
            std::memcpy(store_path + sizeof output_dir - 1, object_name, std::strlen(object_name) + 1);
            if (vask_storeLocalDB(list, store_path) != 0) failure = errno;
        }
        vask_delObj(list, 4, 3);
        if (failure != 0) refuse(object_name, std::strerror(failure));
    }
};

}  // namespace

long export_document(ezxml_node *root) {
    if (root == nullptr) return 0;
    exporter walk;
    walk.run(root);
    return walk.failures;
}
