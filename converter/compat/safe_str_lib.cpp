// The in-tree bounded string functions: every violated constraint goes through
// one place that calls the handler, empties the destination and returns the
// code, so no function can forget one of the three.
#include "safe_str_lib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constraint_handler_t handler = ignore_handler_s;

// Reports a violated constraint; dest (when not NULL) is emptied first so the
// caller never sees a half-written result.
errno_t violated(const char *msg, char *dest, errno_t error) {
    if (dest != nullptr) *dest = '\0';
    handler(msg, nullptr, error);
    return error;
}

// The limit checks every function starts with; dest is not emptied when its
// size is unknown or zero.
errno_t check_destination(const char *name, char *dest, rsize_t dmax) {
    if (dest == nullptr) return violated(name, nullptr, ESNULLP);
    if (dmax == 0) return violated(name, nullptr, ESZEROL);
    if (dmax > RSIZE_MAX_STR) return violated(name, nullptr, ESLEMAX);
    return EOK;
}

// Whether [a, a + alen) and [b, b + blen) share a byte. The source is taken
// with the byte after it, its terminator when the whole string is copied.
bool overlap(const char *a, size_t alen, const char *b, size_t blen) { return a < b + blen && b < a + alen; }

// Writes the first n bytes of src and a terminator at dest + at, where the
// destination has dmax bytes in all: the shared end of the four functions.
errno_t put(const char *name, char *dest, rsize_t dmax, size_t at, const char *src, size_t n) {
    if (at + n >= dmax) return violated(name, dest, ESNOSPC);
    if (overlap(dest + at, n + 1, src, n + 1)) return violated(name, dest, ESOVRLP);
    std::memcpy(dest + at, src, n);
    dest[at + n] = '\0';
    return EOK;
}

}  // namespace

extern "C" {

constraint_handler_t set_str_constraint_handler_s(constraint_handler_t next) {
    constraint_handler_t previous = handler;
    handler = next != nullptr ? next : ignore_handler_s;
    return previous;
}

void ignore_handler_s(const char *, void *, errno_t) {}

void abort_handler_s(const char *msg, void *, errno_t error) {
    std::fprintf(stderr, "abort_handler_s: %s (error %d)\n", msg != nullptr ? msg : "", error);
    std::abort();
}

errno_t strcpy_s(char *dest, rsize_t dmax, const char *src) {
    if (errno_t e = check_destination("strcpy_s", dest, dmax)) return e;
    if (src == nullptr) return violated("strcpy_s: src is null", dest, ESNULLP);
    if (src == dest) return EOK;
    return put("strcpy_s: src does not fit", dest, dmax, 0, src, strnlen(src, dmax));
}

errno_t strncpy_s(char *dest, rsize_t dmax, const char *src, rsize_t slen) {
    if (errno_t e = check_destination("strncpy_s", dest, dmax)) return e;
    if (src == nullptr) return violated("strncpy_s: src is null", dest, ESNULLP);
    if (slen > RSIZE_MAX_STR) return violated("strncpy_s: slen exceeds max", dest, ESLEMAX);
    return put("strncpy_s: src does not fit", dest, dmax, 0, src, strnlen(src, slen < dmax ? slen : dmax));
}

errno_t strcat_s(char *dest, rsize_t dmax, const char *src) {
    if (errno_t e = check_destination("strcat_s", dest, dmax)) return e;
    if (src == nullptr) return violated("strcat_s: src is null", dest, ESNULLP);
    const size_t at = strnlen(dest, dmax);
    if (at == dmax) return violated("strcat_s: dest is unterminated", dest, ESUNTERM);
    return put("strcat_s: src does not fit", dest, dmax, at, src, strnlen(src, dmax - at));
}

errno_t strncat_s(char *dest, rsize_t dmax, const char *src, rsize_t slen) {
    if (errno_t e = check_destination("strncat_s", dest, dmax)) return e;
    if (src == nullptr) return violated("strncat_s: src is null", dest, ESNULLP);
    if (slen > RSIZE_MAX_STR) return violated("strncat_s: slen exceeds max", dest, ESLEMAX);
    const size_t at = strnlen(dest, dmax);
    if (at == dmax) return violated("strncat_s: dest is unterminated", dest, ESUNTERM);
    const size_t room = dmax - at;
    return put("strncat_s: src does not fit", dest, dmax, at, src, strnlen(src, slen < room ? slen : room));
}

size_t strnlen_s(const char *str, size_t smax) {
    if (str == nullptr || smax == 0 || smax > RSIZE_MAX_STR) return 0;
    return strnlen(str, smax);
}

}  // extern "C"
