// The memory budget's figures: physical memory from sysconf, the cgroup
// limits from the files of the process's own cgroup and those above it.
#include "budget.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#ifdef XML2DB_TESTING
// A file a test names in place of one of the system's.
void test_setting(const char *name, const char **path) {
    const char *value = std::getenv(name);
    if (value != nullptr && *value != '\0') *path = value;
}
#endif

// The number a limit file holds; 0 for "max", an unreadable file or anything
// else.
uintmax_t limit_in(const char *path) {
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) return 0;
    char line[64] = "";
    bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!read) return 0;
    char *end = nullptr;
    uintmax_t n = std::strtoumax(line, &end, 10);
    return end != line && (*end == '\n' || *end == '\0') ? n : 0;
}

// The smaller of two limits, 0 standing for none.
uintmax_t smaller(uintmax_t a, uintmax_t b) { return a == 0 ? b : b == 0 ? a : a < b ? a : b; }

// The smallest limit in file of folder base + path and of every folder
// above it up to base.
uintmax_t limit_up_from(const char *base, const char *path, const char *file) {
    char dir[4096];
    int n = std::snprintf(dir, sizeof dir, "%s%s", base, path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir) return 0;
    const size_t base_len = std::strlen(base);
    uintmax_t found = 0;
    for (size_t len = static_cast<size_t>(n);;) {
        while (len > base_len && dir[len - 1] == '/') --len;
        char limit_path[4096 + 32];
        std::snprintf(limit_path, sizeof limit_path, "%.*s/%s", static_cast<int>(len), dir, file);
        found = smaller(found, limit_in(limit_path));
        if (len <= base_len) return found;
        while (len > base_len && dir[len - 1] != '/') --len;
    }
}

}  // namespace

bool parse_byte_count(const char *value, size_t *bytes) {
    size_t n = 0;
    const char *p = value;
    for (; *p >= '0' && *p <= '9'; ++p) {
        size_t digit = static_cast<size_t>(*p - '0');
        if (n > (SIZE_MAX - digit) / 10) return false;
        n = n * 10 + digit;
    }
    if (p == value) return false;
    unsigned shift = 0;
    if (*p == 'K') shift = 10;
    if (*p == 'M') shift = 20;
    if (*p == 'G') shift = 30;
    if (shift != 0) ++p;
    if (*p != '\0' || n == 0 || (shift != 0 && n > (SIZE_MAX >> shift))) return false;
    if ((n << shift) == SIZE_MAX) return false;
    *bytes = n << shift;
    return true;
}

uintmax_t cgroup_memory_limit() {
    const char *proc = "/proc/self/cgroup", *root = "/sys/fs/cgroup";
#ifdef XML2DB_TESTING
    // Only the testing build holds the names at all.
    test_setting("XML2DB_TEST_PROC_CGROUP", &proc);
    test_setting("XML2DB_TEST_CGROUP_ROOT", &root);
#endif
    FILE *f = std::fopen(proc, "re");
    if (f == nullptr) return 0;
    uintmax_t found = 0;
    // Lines "id:controllers:path": v2's is "0::path", v1's name the
    // controllers their hierarchy carries, memory among them.
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        char *controllers = std::strchr(line, ':');
        char *path = controllers != nullptr ? std::strchr(controllers + 1, ':') : nullptr;
        if (path == nullptr || path[1] != '/') continue;
        *path++ = '\0';
        ++controllers;
        if (*controllers == '\0') {
            found = smaller(found, limit_up_from(root, path, "memory.max"));
            continue;
        }
        for (char *c = std::strtok(controllers, ","); c != nullptr; c = std::strtok(nullptr, ","))
            if (std::strcmp(c, "memory") == 0) {
                char base[4096];
                std::snprintf(base, sizeof base, "%s/memory", root);
                found = smaller(found, limit_up_from(base, path, "memory.limit_in_bytes"));
            }
    }
    std::fclose(f);
    return found;
}

uintmax_t machine_memory() {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    uintmax_t physical = pages > 0 && page > 0 ? static_cast<uintmax_t>(pages) * static_cast<uintmax_t>(page) : 0;
    return smaller(physical, cgroup_memory_limit());
}

size_t default_budget() {
    const uintmax_t quarter = machine_memory() / 4;
    return quarter == 0 || quarter >= SIZE_MAX ? SIZE_MAX : static_cast<size_t>(quarter);
}

bool budget_from_environment(size_t *budget) {
    const char *value = std::getenv("XML2DB_MAX_MEMORY");
    if (value == nullptr || *value == '\0') {
        *budget = default_budget();
        return true;
    }
    return parse_byte_count(value, budget);
}
