/* Preloaded (LD_PRELOAD), makes the machine look as large as
 * REPORTED_MEMORY bytes: sysconf(_SC_PHYS_PAGES) answers that over the page
 * size. Every other question goes to the C library. scripts/input-memory
 * uses it to measure xml2db as a small gateway would run it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

long sysconf(int name) {
    static long (*real)(int);
    if (real == NULL) *(void **)&real = dlsym(RTLD_NEXT, "sysconf");
    if (real == NULL) return -1;
    const char *reported = getenv("REPORTED_MEMORY");
    if (name == _SC_PHYS_PAGES && reported != NULL && *reported != '\0') {
        long page = real(_SC_PAGESIZE);
        return page > 0 ? (long)(strtoll(reported, NULL, 10) / page) : -1;
    }
    return real(name);
}
