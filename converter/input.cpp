// Reading the model with a bound: every input (a regular file, a pipe, a
// terminal, a device) is read to its end into one heap buffer that never
// grows past the limit. A regular file's size only sizes the buffer and
// refuses a file that is too large before it is read; the model is never
// mapped, so a file truncated in place by another process while a run goes
// on cannot take pages from under it. The library's loaders read to the end
// and map, so the bound and the reading are kept here.
#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "budget.h"

namespace {

const char no_document[] = "no XML document in it";

// The refusal of an input of size bytes (more than that when at_least).
const char *too_large(size_t limit, uintmax_t size, bool at_least) {
    static char message[256];
    std::snprintf(message, sizeof message,
                  "%s%ju bytes, larger than the input limit of %zu bytes (XML2DB_MAX_INPUT)",
                  at_least ? "more than " : "", size, limit);
    return message;
}

// Reads fd to its end into out->heap and parses it; refused beyond limit
// bytes. first is the room to start with (a regular file's size and one byte
// more, which tells a file that grew apart), 0 for an input of unknown size.
const char *read_bounded(int fd, size_t limit, size_t first, model *out, unsigned options) {
    char *buf = nullptr;
    size_t len = 0, capacity = 0;
    for (;;) {
        if (len == capacity) {
            if (capacity > limit) break;  // one byte past the limit was read
            // One byte of room beyond the limit tells a longer input apart.
            size_t grown = capacity == 0 ? (first != 0 ? first : 65536) : capacity * 2;
            if (grown > limit || grown < capacity) grown = limit + 1;
            auto *bigger = static_cast<char *>(xml2db::reallocate(buf, grown));
            if (bigger == nullptr) {
                xml2db::release(buf);
                return std::strerror(ENOMEM);
            }
            buf = bigger;
            capacity = grown;
        }
        ssize_t n = read(fd, buf + len, capacity - len);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            xml2db::release(buf);
            return std::strerror(error);
        }
        len += static_cast<size_t>(n);
    }
    if (len > limit) {
        xml2db::release(buf);
        return too_large(limit, limit, true);
    }
    out->heap = buf;
    // Without memory for the index the warnings go without their lines.
    out->lines.build(buf, len);
    errno = 0;
    // An empty input still needs a writable byte for the parser's sake.
    static char empty[1];
    out->document = ezxml_parse_str_opts(len == 0 ? empty : buf, len, options);
    if (out->document == nullptr) {
        int error = errno;
        release_model(out);
        return error != 0 ? std::strerror(error) : no_document;
    }
    return nullptr;
}

const char *load_fd(int fd, size_t limit, model *out, unsigned options) {
    struct stat st;
    if (fstat(fd, &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    size_t first = 0;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        if (static_cast<uintmax_t>(st.st_size) > limit) return too_large(limit, static_cast<uintmax_t>(st.st_size), false);
        // Whatever is left of the file from where the descriptor stands, and
        // the byte that says it grew.
        off_t at = lseek(fd, 0, SEEK_CUR);
        first = static_cast<size_t>(st.st_size - (at > 0 && at <= st.st_size ? at : 0)) + 1;
    }
    return read_bounded(fd, limit, first, out, options);
}

}  // namespace

bool input_limit_from_environment(size_t *limit, size_t budget) {
    const char *value = std::getenv("XML2DB_MAX_INPUT");
    if (value == nullptr || *value == '\0') {
        // The read buffer holds one byte more than the limit.
        *limit = budget < SIZE_MAX ? budget : SIZE_MAX - 1;
        return true;
    }
    return parse_byte_count(value, limit);
}

const char *load_model(const char *path, size_t limit, model *out, unsigned options) {
    *out = model{};
    if (std::strcmp(path, "-") == 0) return load_fd(STDIN_FILENO, limit, out, options);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    const char *reason = load_fd(fd, limit, out, options);
    close(fd);
    return reason;
}

void release_model(model *m) {
    ezxml_free(m->document);
    m->lines.clear();
    xml2db::release(m->heap);
    *m = model{};
}
