/* vask_objlist: object lists of the gateway's local object database, and the
 * files they are stored in. Our stand-in for the gateway's closed library: the
 * same calls, a real implementation (lists in memory, one readable file per
 * store). Plain C; compiles as C99 and as C++17.
 *
 * Every function returns 0 on success and -1 with errno set on failure; a null
 * object list gives -1 with EINVAL and touches nothing. The library copies
 * every string it is given; strings it hands out stay its own.
 */
#ifndef VASK_OBJLIST_H
#define VASK_OBJLIST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One link pair of a circular chain. An empty chain's head points at itself
 * both ways. */
typedef struct vask_link {
    struct vask_link *next;
    struct vask_link *prev;
} vask_link;

/* One parameter of an object. */
typedef struct vask_param {
    char *name;
    char *value;
} vask_param;

/* One object: a named set of parameters, kept in the order first set. */
typedef struct vask_object {
    vask_link link;              /* first member: a link pointer is the object */
    char *name;
    vask_param *params;          /* param_count entries used, param_capacity allocated */
    size_t param_count;
    size_t param_capacity;
    struct vask_index *param_index; /* private: the names' index, or NULL */
} vask_object;

/* One object list: the chain of its objects, in the order added. A record
 * comes zero-filled from vask_calloc and is ready once VASK_CREATE_OBJ has
 * pointed its chain head at itself. */
typedef struct vask_objlist {
    vask_link objects;
    size_t object_count;
    struct vask_index *object_index; /* private: the names' index, or NULL */
} vask_objlist;

/* Marks the list's chain of objects empty. */
#define VASK_CREATE_OBJ(list) \
    ((list)->objects.next = (list)->objects.prev = &(list)->objects)

/* The first object of a list, the one after it, or NULL at the end. */
#define VASK_FIRST_OBJ(list) \
    ((list)->objects.next == &(list)->objects ? NULL : (vask_object *)(list)->objects.next)
#define VASK_NEXT_OBJ(list, obj) \
    ((obj)->link.next == &(list)->objects ? NULL : (vask_object *)(obj)->link.next)

/* A zero-filled block of count * size bytes, or NULL with errno ENOMEM (also
 * when the product overflows). file and line name the allocation site; the
 * block is released by vask_delObj when it is an object list, else free().
 * Testing build: VASK_FAIL_CALLOC=N fails the N-th call (counted afresh). */
void *vask_calloc(size_t count, size_t size, const char *file, int line);

/* Adds the object name to the list (copied); a name already present keeps its
 * one object; ENOMEM leaves the list as it was. Reserved flags: pass 0. */
int vask_addObjList(vask_objlist *list, const char *name, int reserved1, int reserved2,
                    int reserved3, int reserved4);

/* Sets parameter param of object name to value (both copied): a new name
 * is added last, a known one gets its value replaced in place; constant time
 * on average. ENOENT for an unknown object; ENOMEM leaves the list as it
 * was. The two numeric arguments are reserved flags, pass 0. */
int vask_editNode(vask_objlist *list, const char *name, const char *param, const char *value,
                  int reserved1, int reserved2);

/* Writes the list to the file at path (mode 0600, flushed to disk), replacing
 * it whole or not at all; a store killed meanwhile leaves no temporary file
 * for good (the next store in that directory removes a stale one). With
 * VASK_DB_ROOT set, path is taken relative to that directory; no directory is
 * created. VASK_DB_SYNC=0 skips the flushes. Testing build: VASK_FAIL_STORE=N
 * fails the N-th call with EIO after its temporary file was written, and
 * VASK_NO_TMPFILE=1 writes a named temporary file as where O_TMPFILE fails. */
int vask_storeLocalDB(vask_objlist *list, const char *path);

/* Releases the list, its objects and their strings; the list must not be used
 * again. Also takes a record that VASK_CREATE_OBJ never reached. The two
 * numeric arguments are reserved flags (the converter passes 4 and 3). */
int vask_delObj(vask_objlist *list, int reserved1, int reserved2);

/* This header's own path: object lists are allocated "here". */
static inline const char *vask_objlist_header(void) { return __FILE__; }

/* Where an object list is allocated: a zero-filled record for count lists,
 * NULL when memory runs out. The site passed along is this header and the
 * line of this definition, 99 (a test holds the two together). */
#define VASK_OBJLIST_CALLOC(count) vask_calloc((count), sizeof(vask_objlist), vask_objlist_header(), 99)

/* Reads a file written by vask_storeLocalDB (path mapped as for the store)
 * into a new list, released with vask_delObj; NULL with errno set when it
 * cannot be read, EINVAL when it is not such a file. */
vask_objlist *vask_loadLocalDB(const char *path);

/* The object named name, or NULL; the parameter's value, or NULL. Borrowed
 * until the list changes. NULL for a null list. */
vask_object *vask_findObj(vask_objlist *list, const char *name);
const char *vask_getParam(const vask_object *obj, const char *param);

/* The allocation site the last vask_calloc call was given. */
void vask_lastAllocSite(const char **file, int *line);

#ifdef __cplusplus
}
#endif

#endif /* VASK_OBJLIST_H */
