// Saving a tree to a file atomically: the text goes to a new file in the same
// directory, is flushed to the disk and renamed over the old one, so a reader
// or a power cut finds the old file or the new one, never a part of either.
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Opens a new file named after path in its directory ("<path>.<n>.tmp"),
// exclusively, so that no other file is ever written through it; its name
// goes into name. -1 with errno when none can be made.
int open_temporary(const char *path, char *name, size_t capacity) {
    static unsigned counter = 0;  // only varies names; a clash is retried
    const unsigned long seed = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(std::time(nullptr));
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned long n = seed * 2654435761u + counter++ + static_cast<unsigned long>(attempt);
        int len = std::snprintf(name, capacity, "%s.%lx.tmp", path, n & 0xFFFFFFFFu);
        if (len < 0 || static_cast<size_t>(len) >= capacity) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

extern "C" {

EZXML_API int ezxml_save(const ezxml_node *node, const char *path, const ezxml_format *format) {
    if (node == nullptr || node->name == nullptr || path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    errno = 0;
    char *text = ezxml_serialize_opts(node, format);
    if (text == nullptr) {
        if (errno == 0) errno = ENOMEM;
        return -1;
    }
    size_t path_len = std::strlen(path);
    auto *name = static_cast<char *>(alloc(path_len + 32));
    if (name == nullptr) {
        release(text);
        errno = ENOMEM;
        return -1;
    }
    int fd = open_temporary(path, name, path_len + 32);
    bool ok = fd >= 0;
    if (ok) {
        struct stat old;
        // A file that is replaced keeps its permission bits.
        if (stat(path, &old) == 0 && S_ISREG(old.st_mode)) (void)fchmod(fd, old.st_mode & 07777);
        ok = write_all(fd, text, std::strlen(text)) && fsync(fd) == 0;
        int error = errno;
        if (close(fd) != 0 && ok) {
            ok = false;
            error = errno;
        }
        if (ok && rename(name, path) != 0) {
            ok = false;
            error = errno;
        }
        if (!ok) unlink(name);
        errno = error;
    }
    int saved = errno;
    release(name);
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
