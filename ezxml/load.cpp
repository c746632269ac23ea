// Path, descriptor and stream loading. A regular file is parsed where it lies
// in a private writable mapping (or a heap copy when it cannot be mapped);
// pipes and other descriptors are read to their end. The document records in
// source_release how its buffer is given back.
#include "common.h"
#include "input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

using namespace ezxml::detail;

namespace {

#ifdef EZXML_FAULT_INJECTION
bool mappings_refused = false;
#endif

// A private writable mapping of the file's pages, or MAP_FAILED.
void *map_file(int fd, size_t mapped) {
#ifdef EZXML_FAULT_INJECTION
    if (mappings_refused) return MAP_FAILED;
#endif
    if (mapped == 0) return MAP_FAILED;
    return mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
}

// Parses a heap buffer that the document then owns; frees it when no
// document takes it.
ezxml_node *parse_heap(char *buf, size_t len, unsigned options) {
    ezxml_node *root = ezxml_parse_str_opts(buf, len, options);
    if (root == nullptr) {
        release(buf);
        return nullptr;
    }
    reinterpret_cast<ezxml_document *>(root)->source_release = -1;
    return root;
}

// Doubles a read buffer's room; on failure the buffer is released.
bool double_room(char *&buf, size_t &capacity) {
    auto *grown = static_cast<char *>(resize(buf, capacity * 2));
    if (grown == nullptr) {
        release(buf);
        return false;
    }
    buf = grown;
    capacity *= 2;
    return true;
}

// Everything from where the descriptor stands up to the end of its input,
// starting with room for first bytes (a file's size and one more), or 64 KiB
// when there is no size to go by (pipe, FIFO, terminal, socket).
ezxml_node *parse_to_end(int fd, size_t first, unsigned options) {
    size_t capacity = first != 0 ? first : 1 << 16, len = 0;
    auto *buf = static_cast<char *>(alloc(capacity));
    if (buf == nullptr) return nullptr;
    for (;;) {
        if (len == capacity && !double_room(buf, capacity)) return nullptr;
        ssize_t n = read(fd, buf + len, capacity - len);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            release(buf);
            return nullptr;
        }
        len += static_cast<size_t>(n);
    }
    return parse_heap(buf, len, options);
}

}  // namespace

#ifdef EZXML_FAULT_INJECTION
void ezxml::detail::refuse_file_mappings(bool refuse) { mappings_refused = refuse; }
#endif

extern "C" {

EZXML_API ezxml_node *ezxml_parse_fd_opts(int fd, unsigned options) {
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) return nullptr;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;  // read() would say the same; callers can tell why
        return nullptr;
    }
    // A regular file whose size reads as 0 may still hold bytes (those of
    // /proc among them): like a pipe, it is read to its end.
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return parse_to_end(fd, 0, options);
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > SIZE_MAX / 2) return nullptr;

    const size_t size = static_cast<size_t>(st.st_size);
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) page = 4096;
    const size_t mapped = (size + static_cast<size_t>(page) - 1) & ~(static_cast<size_t>(page) - 1);
    void *map = map_file(fd, mapped);
    if (map != MAP_FAILED) {
        if (EZXML_FAST_PATHS) madvise(map, mapped, MADV_SEQUENTIAL);
        ezxml_node *root = ezxml_parse_str_opts(static_cast<char *>(map), size, options);
        if (root == nullptr) {
            munmap(map, mapped);
            return nullptr;
        }
        reinterpret_cast<ezxml_document *>(root)->source_release = static_cast<intptr_t>(mapped);
        if (EZXML_FAST_PATHS) madvise(map, mapped, MADV_NORMAL);
        return root;
    }

    // Not mappable: read into the heap.
    return parse_to_end(fd, size + 1, options);
}

EZXML_API ezxml_node *ezxml_parse_file_opts(const char *path, unsigned options) {
    if (path == nullptr) {
        errno = EINVAL;  // open() would fault or say EFAULT, depending on the libc
        return nullptr;
    }
    int fd = open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    ezxml_node *root = ezxml_parse_fd_opts(fd, options);
    close(fd);  // a mapping outlives its descriptor
    return root;
}

EZXML_API ezxml_node *ezxml_parse_stream_opts(FILE *stream, unsigned options) {
    if (stream == nullptr) return nullptr;
    // Read in 1024-byte steps; the buffer's room doubles so that a long
    // stream is not copied over and over.
    size_t capacity = 1024, len = 0;
    auto *buf = static_cast<char *>(alloc(capacity));
    if (buf == nullptr) return nullptr;
    for (;;) {
        size_t n = std::fread(buf + len, 1, 1024, stream);
        len += n;
        if (n != 1024) break;
        if (capacity - len < 1024 && !double_room(buf, capacity)) return nullptr;
    }
    return parse_heap(buf, len, options);
}

EZXML_API ezxml_node *ezxml_parse_fd(int fd) { return ezxml_parse_fd_opts(fd, 0); }
EZXML_API ezxml_node *ezxml_parse_file(const char *path) { return ezxml_parse_file_opts(path, 0); }
EZXML_API ezxml_node *ezxml_parse_stream(FILE *stream) { return ezxml_parse_stream_opts(stream, 0); }

}  // extern "C"
