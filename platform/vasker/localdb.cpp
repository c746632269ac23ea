// Local database files: one object list per file, in a line format people and
// tools can read ("VASKDB 1", then "[name]" and "name=value" lines, bytes that
// would break a line escaped). A store replaces its file whole or not at all.
#include "vask_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace vask::detail;

namespace {

const char header_line[] = "VASKDB 1\n";

#ifdef VASK_FAULT_INJECTION
fault_counter store_fault = {"VASK_FAIL_STORE", {}, false, 0};
#endif

// A growable byte buffer; ok turns false for good once memory runs out.
struct buffer {
    char *data = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool ok = true;

    ~buffer() { release(data); }

    void put(const char *bytes, size_t n) {
        if (!ok) return;
        if (cap - len < n) {
            size_t want = cap == 0 ? 4096 : cap;
            while (want - len < n) want *= 2;
            auto *grown = static_cast<char *>(reallocate(data, want));
            if (grown == nullptr) {
                ok = false;
                return;
            }
            data = grown;
            cap = want;
        }
        std::memcpy(data + len, bytes, n);
        len += n;
    }
    void put(char c) { put(&c, 1); }
    void put(const char *s) { put(s, std::strlen(s)); }
};

// Writes s with the escapes of the format; names also escape the three bytes
// that delimit them on a line.
void put_escaped(buffer &out, const char *s, bool is_name) {
    static const char hex[] = "0123456789abcdef";
    const char *run = s;
    for (const char *p = s;; ++p) {
        auto c = static_cast<unsigned char>(*p);
        bool plain = c >= 0x20 && c != 0x7f && c != '\\' &&
                     !(is_name && (c == '=' || c == '[' || c == ']'));
        if (c != 0 && plain) continue;
        out.put(run, static_cast<size_t>(p - run));
        if (c == 0) return;
        run = p + 1;
        switch (c) {
        case '\\': out.put("\\\\", 2); break;
        case '\n': out.put("\\n", 2); break;
        case '\r': out.put("\\r", 2); break;
        case '\t': out.put("\\t", 2); break;
        default: {
            char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            out.put(esc, 4);
        }
        }
    }
}

bool format_list(const vask_objlist *list, buffer &out) {
    out.put(header_line);
    for (const vask_link *link = list->objects.next; link != &list->objects; link = link->next) {
        auto *obj = reinterpret_cast<const vask_object *>(link);
        out.put('[');
        put_escaped(out, obj->name, true);
        out.put("]\n", 2);
        for (size_t i = 0; i < obj->param_count; ++i) {
            put_escaped(out, obj->params[i].name, true);
            out.put('=');
            put_escaped(out, obj->params[i].value, false);
            out.put('\n');
        }
    }
    return out.ok;
}

// The path a caller's path stands for: below VASK_DB_ROOT when that is set.
// A heap string, or nullptr with errno ENOMEM.
char *resolve_path(const char *path) {
    const char *root = std::getenv("VASK_DB_ROOT");
    if (root == nullptr || *root == '\0') return copy_string(path);
    while (*path == '/') ++path;
    size_t root_len = std::strlen(root), rest_len = std::strlen(path);
    while (root_len > 0 && root[root_len - 1] == '/') --root_len;  // one slash between the two
    auto *full = static_cast<char *>(allocate(root_len + 1 + rest_len + 1));
    if (full == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(full, root, root_len);
    full[root_len] = '/';
    std::memcpy(full + root_len + 1, path, rest_len + 1);
    return full;
}

bool sync_wanted() {
    const char *value = std::getenv("VASK_DB_SYNC");
    return value == nullptr || std::strcmp(value, "0") != 0;
}

bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Flushes the directory that holds a renamed file, so the new name survives
// a power cut too.
bool sync_directory(const char *dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// ---- Temporary files ------------------------------------------------------
// A store writes its bytes to a temporary file in the target's directory and
// renames it over the target. The temporary is unnamed (O_TMPFILE) while it
// is written, so a run killed then leaves nothing; it gets a name of ours
// (".vask-" and six letters or digits) only for the rename. Where unnamed
// files are not supported the named file is written instead. Either way the
// writer holds an exclusive flock on it while it has that name. Before a
// store, what a killed store left is removed, and only that: a file of our
// name pattern, regular, the user's, with one link, that nobody holds
// locked, whose content begins with the database header and that has not
// changed for a minute. Anything else stays, a person's ".vask-backup" or a
// file someone is writing among them.

const char temp_prefix[] = ".vask-";
constexpr size_t temp_letters = 6;
constexpr time_t stale_after = 60;  // seconds without a change

bool is_temp_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_temp_name(const char *name) {
    if (std::strncmp(name, temp_prefix, sizeof temp_prefix - 1) != 0) return false;
    const char *p = name + sizeof temp_prefix - 1;
    size_t n = 0;
    for (; p[n] != '\0'; ++n)
        if (!is_temp_letter(p[n])) return false;
    return n == temp_letters;
}

// What a file of ours looks like once it is stale, by its status.
bool looks_left_behind(const struct stat &st, time_t now) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 && st.st_mtime <= now - stale_after;
}

// Whether the open file begins with the database header.
bool begins_with_header(int fd) {
    char head[sizeof header_line - 1];
    ssize_t n = pread(fd, head, sizeof head, 0);
    return n == static_cast<ssize_t>(sizeof head) && std::memcmp(head, header_line, sizeof head) == 0;
}

// Removes the stale temporaries of dir. Once per directory and run: the
// directory listing must not cost a walk per stored object.
void remove_stale_temporaries(const char *dir) {
    static char *cleaned = nullptr;  // the last directory cleaned
    if (cleaned != nullptr && std::strcmp(cleaned, dir) == 0) return;
    int saved = errno;
    int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = dir_fd < 0 ? nullptr : fdopendir(dir_fd);
    if (listing == nullptr) {
        if (dir_fd >= 0) close(dir_fd);
        errno = saved;
        return;  // the store itself reports what is wrong with the directory
    }
    const time_t now = std::time(nullptr);
    while (struct dirent *entry = readdir(listing)) {
        struct stat held, named;
        // Only regular files are opened: a device or a FIFO of that name is
        // not ours, and opening it could have effects of its own.
        if (!is_temp_name(entry->d_name) || fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !looks_left_behind(named, now))
            continue;
        int fd = openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // Under the lock, the file is the one of that name, and still stale.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && looks_left_behind(held, now) &&
            begins_with_header(fd) && fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            unlinkat(dir_fd, entry->d_name, 0);
        close(fd);
    }
    closedir(listing);
    release(cleaned);
    cleaned = copy_string(dir);
    errno = saved;
}

// Six letters or digits for a temporary name.
void temp_suffix(char *out) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Unique enough without a system call per name: a taken name fails the
    // link with EEXIST and the caller draws again.
    static uint64_t counter = 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&now)) ^ (++counter * 0x9e3779b97f4a7c15ull);
    for (size_t i = 0; i < temp_letters; ++i) {
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9ull;
        out[i] = letters[x % (sizeof letters - 1)];
    }
}

bool tmpfile_disabled() {
#ifdef VASK_FAULT_INJECTION
    const char *value = std::getenv("VASK_NO_TMPFILE");
    return value != nullptr && std::strcmp(value, "1") == 0;
#else
    return false;
#endif
}

bool write_and_flush(int fd, const char *data, size_t len, bool sync) {
    if (!write_all(fd, data, len) || (sync && fsync(fd) != 0)) return false;
#ifdef VASK_FAULT_INJECTION
    if (fault_now(store_fault)) {
        errno = EIO;
        return false;
    }
#endif
    return true;
}

// An unnamed file written and then linked at temp (a "<dir>/.vask-XXXXXX"
// buffer, rewritten with the name taken). 1: linked, the descriptor in *out
// holding the lock; 0: unnamed files cannot be used here, nothing left; -1:
// failed with errno.
int write_unnamed(const char *dir, char *temp, const char *data, size_t len, bool sync, int *out) {
    int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? 0 : -1;
    if (!write_and_flush(fd, data, len, sync) || flock(fd, LOCK_EX) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    char *suffix = temp + std::strlen(temp) - temp_letters;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_suffix(suffix);
        if (linkat(AT_FDCWD, proc_path, AT_FDCWD, temp, AT_SYMLINK_FOLLOW) == 0 ||
            linkat(fd, "", AT_FDCWD, temp, AT_EMPTY_PATH) == 0) {
            *out = fd;
            return 1;
        }
        if (errno != EEXIST) break;
    }
    // Neither /proc nor AT_EMPTY_PATH may link it: the named way still can.
    close(fd);
    return 0;
}

// A named file created at temp (the template above) and written. The
// descriptor in *out holds the lock; -1 with errno on failure, nothing left.
int write_named(char *temp, const char *data, size_t len, bool sync, int *out) {
    char *suffix = temp + std::strlen(temp) - temp_letters;
    int fd = -1;
    for (;;) {
        std::memset(suffix, 'X', temp_letters);
        fd = mkstemp(temp);  // mode 0600: stored values include secrets
        if (fd < 0) return -1;
        struct stat st;
        // A cleaner may have taken the file for stale before the lock.
        if (flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) break;
        close(fd);
    }
    if (!write_and_flush(fd, data, len, sync)) {
        int saved = errno;
        unlink(temp);
        close(fd);
        errno = saved;
        return -1;
    }
    *out = fd;
    return 1;
}

// Writes the bytes to a temporary file next to target and renames it over
// target. On failure removes the temporary file and keeps errno.
int replace_file(const char *target, const char *data, size_t len) {
    const char *slash = std::strrchr(target, '/');
    size_t dir_len = slash == nullptr ? 1 : static_cast<size_t>(slash - target) + (slash == target);
    const size_t temp_room = 1 + sizeof temp_prefix - 1 + temp_letters + 1;
    auto *dir = static_cast<char *>(allocate(dir_len + 1));
    // The temporary name is short so that a target of the longest file name
    // still has a temporary name that fits beside it.
    auto *temp = static_cast<char *>(allocate(dir_len + temp_room));
    if (dir == nullptr || temp == nullptr) {
        release(dir);
        release(temp);
        errno = ENOMEM;
        return -1;
    }
    if (slash == nullptr)
        dir[0] = '.';
    else
        std::memcpy(dir, target, dir_len);
    dir[dir_len] = '\0';
    std::snprintf(temp, dir_len + temp_room, "%s/%s%.*s", dir, temp_prefix, static_cast<int>(temp_letters),
                  "XXXXXXXXXX");

    remove_stale_temporaries(dir);
    const bool sync = sync_wanted();
    int fd = -1;
    int written = tmpfile_disabled() ? 0 : write_unnamed(dir, temp, data, len, sync, &fd);
    if (written == 0) written = write_named(temp, data, len, sync, &fd);
    int result = -1;
    if (written == 1) {
        bool ok = std::rename(temp, target) == 0;
        int saved = errno;
        if (!ok) unlink(temp);
        // Closing drops the lock; only now is the name free for cleaners.
        if (close(fd) != 0 && ok) {
            saved = errno;
            ok = false;
        }
        errno = saved;
        if (ok) result = sync && !sync_directory(dir) ? -1 : 0;
    }
    int saved = errno;
    release(temp);
    release(dir);
    errno = saved;
    return result;
}

// ---- Reading back --------------------------------------------------------

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes the escaped bytes [p, end) in place at out, terminated. False for
// a raw control byte, a raw delimiter in a name, or an unknown escape.
bool unescape(char *p, const char *end, bool is_name) {
    char *out = p;
    while (p < end) {
        auto c = static_cast<unsigned char>(*p++);
        if (c < 0x20 || c == 0x7f) return false;
        if (is_name && (c == '=' || c == '[' || c == ']')) return false;
        if (c != '\\') {
            *out++ = static_cast<char>(c);
            continue;
        }
        if (p == end) return false;
        switch (*p++) {
        case '\\': *out++ = '\\'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'x': {
            if (end - p < 2) return false;
            int hi = hex_digit(p[0]), lo = hex_digit(p[1]);
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
            *out++ = static_cast<char>(hi * 16 + lo);
            p += 2;
            break;
        }
        default: return false;
        }
    }
    *out = '\0';
    return true;
}

// Reads the whole file into a terminated heap block.
char *read_file(const char *path, size_t *len) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    buffer in;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            close(fd);
            errno = saved;
            return nullptr;
        }
        in.put(chunk, static_cast<size_t>(n));
    }
    close(fd);
    in.put('\0');
    if (!in.ok) {
        errno = ENOMEM;
        return nullptr;
    }
    *len = in.len - 1;
    char *data = in.data;
    in.data = nullptr;
    return data;
}

// Fills the list from the file's text. 0, or an errno value.
int parse_file(vask_objlist *list, char *text, size_t len) {
    const size_t header_len = sizeof header_line - 1;
    if (len < header_len || std::memcmp(text, header_line, header_len) != 0) return EINVAL;
    char *p = text + header_len, *end = text + len;
    const char *object = nullptr;
    while (p < end) {
        char *line_end = static_cast<char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (line_end == nullptr) return EINVAL;  // every line ends with a line feed
        if (*p == '[') {
            if (line_end - p < 2 || line_end[-1] != ']') return EINVAL;
            if (!unescape(p + 1, line_end - 1, true)) return EINVAL;
            if (vask_findObj(list, p + 1) != nullptr) return EINVAL;
            if (vask_addObjList(list, p + 1, 0, 0, 0, 0) != 0) return errno;
            object = p + 1;
        } else {
            char *eq = static_cast<char *>(std::memchr(p, '=', static_cast<size_t>(line_end - p)));
            if (object == nullptr || eq == nullptr) return EINVAL;
            if (!unescape(p, eq, true) || !unescape(eq + 1, line_end, false)) return EINVAL;
            vask_object *obj = vask_findObj(list, object);
            if (vask_getParam(obj, p) != nullptr) return EINVAL;
            if (vask_editNode(list, object, p, eq + 1, 0, 0) != 0) return errno;
        }
        p = line_end + 1;
    }
    return 0;
}

}  // namespace

extern "C" {

int vask_storeLocalDB(vask_objlist *list, const char *path) {
    if (list == nullptr || path == nullptr || !chain_ready(list)) {
        errno = EINVAL;
        return -1;
    }
    buffer out;
    if (!format_list(list, out)) {
        errno = ENOMEM;
        return -1;
    }
    char *target = resolve_path(path);
    if (target == nullptr) return -1;
    int result = replace_file(target, out.data, out.len);
    int saved = errno;
    release(target);
    errno = saved;
    return result;
}

vask_objlist *vask_loadLocalDB(const char *path) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    char *source = resolve_path(path);
    if (source == nullptr) return nullptr;
    size_t len = 0;
    char *text = read_file(source, &len);
    int saved = errno;
    release(source);
    if (text == nullptr) {
        errno = saved;
        return nullptr;
    }
    auto *list = static_cast<vask_objlist *>(allocate_zeroed(1, sizeof(vask_objlist)));
    int error = ENOMEM;
    if (list != nullptr) {
        VASK_CREATE_OBJ(list);
        error = parse_file(list, text, len);
    }
    release(text);
    if (error != 0) {
        if (list != nullptr) vask_delObj(list, 0, 0);
        errno = error;
        return nullptr;
    }
    return list;
}

}  // extern "C"
