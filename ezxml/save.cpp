// Saving a tree to a file atomically: the text goes to a new file in the
// target's directory, is flushed to the disk and renamed over the old one,
// and the directory is flushed after it, so a reader or a power cut finds
// the old file or the new one, never a part of either. A kill at any moment
// leaves no copy behind: the new file has no name until just before the
// rename (O_TMPFILE), and what a killed save left under a name is removed by
// the next save of that path.
#include "common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

using namespace ezxml::detail;

#if EZXML_FORMAT
namespace {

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

// A path the save works with: a heap string that goes with the object.
struct path_buffer {
    char *s = nullptr;
    path_buffer() = default;
    path_buffer(const path_buffer &) = delete;
    path_buffer &operator=(const path_buffer &) = delete;
    ~path_buffer() { release(s); }
    bool assign(const char *from, size_t n) {
        auto *p = static_cast<char *>(alloc(n + 1));
        if (p == nullptr) return false;
        std::memcpy(p, from, n);
        p[n] = '\0';
        release(s);
        s = p;
        return true;
    }
};

// The length of the directory part of path, its last '/' included (0 for a
// name in the working directory).
size_t directory_length(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
}

// Follows symbolic links from path to the file they lead to (which need not
// exist yet), so that the link stays and its target is replaced in its own
// directory. false with errno (ELOOP past 40 links, ENOMEM).
bool resolve_links(const char *path, path_buffer &out) {
    if (!out.assign(path, std::strlen(path))) return false;
    for (int links = 0;; ++links) {
        struct stat st;
        if (lstat(out.s, &st) != 0 || !S_ISLNK(st.st_mode)) return true;  // a missing file is made
        if (links == 40) {
            errno = ELOOP;
            return false;
        }
        char link[PATH_MAX];
        ssize_t n = readlink(out.s, link, sizeof link);
        if (n < 0) return false;
        if (static_cast<size_t>(n) == sizeof link) {
            errno = ENAMETOOLONG;
            return false;
        }
        // A relative link is relative to the directory holding it.
        size_t dir = link[0] == '/' ? 0 : directory_length(out.s);
        auto *p = static_cast<char *>(alloc(dir + static_cast<size_t>(n) + 1));
        if (p == nullptr) return false;
        std::memcpy(p, out.s, dir);
        std::memcpy(p + dir, link, static_cast<size_t>(n));
        p[dir + static_cast<size_t>(n)] = '\0';
        release(out.s);
        out.s = p;
    }
}

// Temporary names: "<name>.<8 hex digits>.tmp" beside the target. Every
// file of that pattern that no save holds locked is a killed save's.
constexpr size_t temporary_extra = 1 + 8 + 4 + 1;

bool is_temporary_of(const char *entry, const char *base, size_t base_length) {
    if (std::strncmp(entry, base, base_length) != 0 || entry[base_length] != '.') return false;
    const char *p = entry + base_length + 1;
    size_t digits = 0;
    // Earlier versions wrote from one to eight digits.
    while (digits < 8 && ((p[digits] >= '0' && p[digits] <= '9') || (p[digits] >= 'a' && p[digits] <= 'f'))) ++digits;
    return digits > 0 && std::strcmp(p + digits, ".tmp") == 0;
}

// Removes what killed saves of the file named base left in the directory
// dir_fd: a temporary that a running save holds locked stays.
void remove_leftovers(int dir_fd, const char *base) {
    int scan_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan_fd < 0) return;
    DIR *dir = fdopendir(scan_fd);
    if (dir == nullptr) {
        close(scan_fd);
        return;
    }
    const size_t base_length = std::strlen(base);
    while (const dirent *entry = readdir(dir)) {
        if (!is_temporary_of(entry->d_name, base, base_length)) continue;
        int fd = openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0)
            (void)unlinkat(dir_fd, entry->d_name, 0);
        close(fd);
    }
    closedir(dir);
}

// Names vary by process, time and a counter shared by the threads; a clash
// is retried.
std::atomic<unsigned> name_counter{0};

unsigned long temporary_number(int attempt) {
    const unsigned long seed = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(std::time(nullptr));
    return (seed * 2654435761u + name_counter.fetch_add(1, std::memory_order_relaxed) +
            static_cast<unsigned long>(attempt)) &
           0xFFFFFFFFu;
}

// Makes the temporary name "<base>.<n>.tmp" in name and tries it with
// attempt (0 on success, else an errno); a name taken is retried.
template <class Attempt>
bool try_names(const char *base, char *name, size_t capacity, Attempt attempt) {
    for (int tries = 0; tries < 100; ++tries) {
        int len = std::snprintf(name, capacity, "%s.%08lx.tmp", base, temporary_number(tries));
        if (len < 0 || static_cast<size_t>(len) >= capacity) {
            errno = ENAMETOOLONG;
            return false;
        }
        int error = attempt();
        if (error == 0) return true;
        if (error != EEXIST) {
            errno = error;
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

// A new temporary file under its name, made exclusively (so that no other
// file is ever written through it); -1 with errno.
int create_named(int dir_fd, const char *base, char *name, size_t capacity, mode_t mode) {
    int fd = -1;
    bool ok = try_names(base, name, capacity, [&] {
        fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        return fd >= 0 ? 0 : errno;
    });
    return ok ? fd : -1;
}

// Gives a file made by O_TMPFILE a temporary name, the last step before the
// rename. Without the capability AT_EMPTY_PATH asks for, through /proc.
bool link_unnamed(int dir_fd, int fd, const char *base, char *name, size_t capacity) {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return try_names(base, name, capacity, [&] {
        if (linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) return 0;
        if (errno == EEXIST) return EEXIST;
        return linkat(AT_FDCWD, proc, dir_fd, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    });
}

// Writes text into a file that is not a regular one (a device node, a FIFO),
// where it is: such a file is never replaced. A FIFO without a reader gives
// ENXIO rather than waiting for one.
bool write_in_place(const char *target, const char *text) {
    int fd = open(target, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = fcntl(fd, F_GETFL);
    bool ok = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && write_all(fd, text, std::strlen(text));
    int error = errno;
    if (close(fd) != 0 && ok) return false;
    errno = error;
    return ok;
}

// The new file takes the old one's owner, group and permission bits (the
// bits after the owner: a change of owner clears set-user-ID). A new file
// keeps what creating it gave. false with errno (EPERM where the process
// may not give the file that owner).
bool keep_attributes(int fd, const struct stat *old) {
    if (old == nullptr) return true;
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    if ((now.st_uid != old->st_uid || now.st_gid != old->st_gid) && fchown(fd, old->st_uid, old->st_gid) != 0)
        return false;
    return fchmod(fd, old->st_mode & 07777) == 0;
}

// Replaces the regular file (or the missing one) at target with text.
bool replace_file(const char *target, const char *text) {
    const size_t dir_length = directory_length(target);
    path_buffer dir;
    if (!(dir_length == 0 ? dir.assign(".", 1) : dir.assign(target, dir_length))) return false;
    const char *base = target + dir_length;
    if (*base == '\0') {
        errno = EISDIR;
        return false;
    }
    int dir_fd = open(dir.s, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    remove_leftovers(dir_fd, base);

    struct stat old_stat;
    const struct stat *old = fstatat(dir_fd, base, &old_stat, 0) == 0 ? &old_stat : nullptr;
    bool ok = true;
    if (old != nullptr && S_ISDIR(old->st_mode)) {
        errno = EISDIR;
        ok = false;
    }
    const size_t capacity = std::strlen(base) + temporary_extra;
    auto *name = static_cast<char *>(ok ? alloc(capacity) : nullptr);
    if (ok && name == nullptr) {
        errno = ENOMEM;
        ok = false;
    }
    // A file that replaces another is made for the owner alone and given the
    // old one's bits once it has its owner; a new one gets 0666 less the umask.
    const mode_t mode = old != nullptr ? 0600 : 0666;
    int error = errno;
    // First without a name until it is whole, where the file system can
    // (and /proc or the capability lets it be linked); else under its
    // temporary name from the start.
    for (int unnamed = 1; ok && unnamed >= 0; --unnamed) {
        int fd = unnamed ? openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode)
                         : create_named(dir_fd, base, name, capacity, mode);
        if (fd < 0 && unnamed) continue;
        bool named = !unnamed && fd >= 0;
        // Locked while it lives, so that no other save takes it for a
        // leftover (a named one may be taken in the moment before its lock:
        // its rename then fails and the old file stays).
        ok = fd >= 0 && flock(fd, LOCK_EX) == 0 && keep_attributes(fd, old) &&
             write_all(fd, text, std::strlen(text)) && fsync(fd) == 0;
        if (ok && unnamed) {
            if (!link_unnamed(dir_fd, fd, base, name, capacity)) {
                close(fd);
                continue;  // no way to name it here: write it again under a name
            }
            named = true;
        }
        if (ok && renameat(dir_fd, name, dir_fd, base) != 0) ok = false;
        if (ok) named = false;
        error = errno;
        if (named) unlinkat(dir_fd, name, 0);
        if (fd >= 0 && close(fd) != 0 && ok) {
            ok = false;
            error = errno;
        }
        break;
    }
    // The rename is on the disk only once the directory is.
    if (ok && fsync(dir_fd) != 0 && errno != EINVAL) {
        ok = false;
        error = errno;
    }
    close(dir_fd);
    release(name);
    errno = error;
    return ok;
}

}  // namespace

extern "C" {

EZXML_API int ezxml_save(const ezxml_node *node, const char *path, const ezxml_format *format) {
    if (node == nullptr || node->name == nullptr || node->name[0] == '\0' || path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    errno = 0;
    char *text = ezxml_serialize_opts(node, format);
    if (text == nullptr) {
        if (errno == 0) errno = ENOMEM;
        return -1;
    }
    path_buffer target;
    bool ok = resolve_links(path, target);
    if (ok) {
        struct stat st;
        if (stat(target.s, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            ok = write_in_place(target.s, text);
        else
            ok = replace_file(target.s, text);
    }
    int saved = errno;
    release(text);
    errno = saved;
    return ok ? 0 : -1;
}

}  // extern "C"
#else
extern "C" EZXML_API int ezxml_save(const ezxml_node *, const char *, const ezxml_format *) {
    errno = ENOTSUP;
    return -1;
}
#endif
