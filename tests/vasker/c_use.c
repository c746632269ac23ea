/* The header used from C99: records, macros and calls as the gateway's C
 * programs use them. */
#include "vask_objlist.h"

int vask_round_trip_from_c(const char *path) {
    vask_objlist *list = (vask_objlist *)VASK_OBJLIST_CALLOC(1);
    vask_objlist *back;
    vask_object *obj;
    int ok;
    if (list == NULL) return 0;
    VASK_CREATE_OBJ(list);
    ok = vask_addObjList(list, "C.", 0, 0, 0, 0) == 0 && vask_editNode(list, "C.", "k", "v", 0, 0) == 0 &&
         vask_storeLocalDB(list, path) == 0;
    vask_delObj(list, 4, 3);
    back = ok ? vask_loadLocalDB(path) : NULL;
    if (back == NULL) return 0;
    obj = VASK_FIRST_OBJ(back);
    ok = obj != NULL && VASK_NEXT_OBJ(back, obj) == NULL && vask_getParam(obj, "k") != NULL &&
         vask_getParam(obj, "k")[0] == 'v';
    vask_delObj(back, 4, 3);
    return ok;
}
