// Reading the model with a bound: fstat tells a regular file's size before it
// is mapped; a pipe, a terminal or a device is read into a heap buffer that
// never grows past the limit. The library's loaders read to the end, so the
// bound is kept here.
#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "alloc.h"

namespace {

const char too_large[] = "larger than the input limit (XML2DB_MAX_INPUT)";
const char no_document[] = "no XML document in it";

// Reads fd to its end into out->heap; too_large beyond limit bytes.
const char *read_bounded(int fd, size_t limit, model *out) {
    char *buf = nullptr;
    size_t len = 0, capacity = 0;
    for (;;) {
        if (len == capacity) {
            if (capacity > limit) break;  // one byte past the limit was read
            // One byte of room beyond the limit tells a longer input apart.
            size_t grown = capacity == 0 ? 65536 : capacity * 2;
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
        return too_large;
    }
    out->heap = buf;
    errno = 0;
    out->document = ezxml_parse_str(buf, len);
    if (out->document == nullptr) {
        int error = errno;
        release_model(out);
        return error != 0 ? std::strerror(error) : no_document;
    }
    return nullptr;
}

const char *load_fd(int fd, size_t limit, model *out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    if (!S_ISREG(st.st_mode)) return read_bounded(fd, limit, out);
    if (st.st_size < 0 || static_cast<uintmax_t>(st.st_size) > limit) return too_large;
    errno = 0;
    out->document = ezxml_parse_fd(fd);
    if (out->document == nullptr) return errno != 0 ? std::strerror(errno) : no_document;
    // A file that grew between the check and the mapping was read past it.
    if (fstat(fd, &st) == 0 && static_cast<uintmax_t>(st.st_size) > limit) {
        release_model(out);
        return too_large;
    }
    return nullptr;
}

}  // namespace

bool input_limit_from_environment(size_t *limit) {
    const char *value = std::getenv("XML2DB_MAX_INPUT");
    if (value == nullptr || *value == '\0') {
        *limit = default_input_limit;
        return true;
    }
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
    // The read buffer holds one byte more than the limit.
    if ((n << shift) == SIZE_MAX) return false;
    *limit = n << shift;
    return true;
}

const char *load_model(const char *path, size_t limit, model *out) {
    *out = model{};
    if (std::strcmp(path, "-") == 0) return load_fd(STDIN_FILENO, limit, out);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    const char *reason = load_fd(fd, limit, out);
    close(fd);
    return reason;
}

void release_model(model *m) {
    ezxml_free(m->document);
    xml2db::release(m->heap);
    *m = model{};
}
