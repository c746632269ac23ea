/* Bounded string functions for machines without safeclib: the few that
 * xml2db uses, under safeclib's names and with its contract. On a violated
 * constraint (a null pointer, a zero or oversized limit, too little room,
 * overlapping strings) the installed constraint handler is called, the
 * destination is emptied when it can be written, and the result is non-zero.
 * This folder is on the include path only when safeclib is not used. */
#ifndef XML2DB_COMPAT_SAFE_STR_LIB_H
#define XML2DB_COMPAT_SAFE_STR_LIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int errno_t;
typedef size_t rsize_t;

/* The largest limit a string function accepts, as in safeclib. */
#define RSIZE_MAX_STR 0x8000

/* Results; the values are safeclib's. */
#define EOK 0        /* done */
#define ESNULLP 400  /* a null pointer */
#define ESZEROL 401  /* a zero limit */
#define ESLEMAX 403  /* a limit above RSIZE_MAX_STR */
#define ESOVRLP 404  /* source and destination overlap */
#define ESNOSPC 406  /* the result does not fit */
#define ESUNTERM 407 /* the destination holds no terminator within its limit */

/* Called with a message, NULL and the result code before a function returns
 * a violated constraint. */
typedef void (*constraint_handler_t)(const char *msg, void *ptr, errno_t error);

/* Installs handler (NULL: the default, ignore_handler_s) for the string
 * functions; returns the one installed before. */
constraint_handler_t set_str_constraint_handler_s(constraint_handler_t handler);

/* Handlers to install: one does nothing, the other prints msg to standard
 * error and aborts. */
void ignore_handler_s(const char *msg, void *ptr, errno_t error);
void abort_handler_s(const char *msg, void *ptr, errno_t error);

/* Copies src with its terminator into dest of dmax bytes. */
errno_t strcpy_s(char *dest, rsize_t dmax, const char *src);

/* Appends src to the terminated string in dest of dmax bytes. */
errno_t strcat_s(char *dest, rsize_t dmax, const char *src);

/* Copies at most slen bytes of src, then a terminator, into dest. */
errno_t strncpy_s(char *dest, rsize_t dmax, const char *src, rsize_t slen);

/* Appends at most slen bytes of src, then a terminator, to dest. */
errno_t strncat_s(char *dest, rsize_t dmax, const char *src, rsize_t slen);

/* Length of str, at most smax; 0 for NULL or a zero or oversized smax. */
size_t strnlen_s(const char *str, size_t smax);

#ifdef __cplusplus
}
#endif

#endif
