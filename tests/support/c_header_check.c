/* The public header as a C99 program sees it: it compiles, links and parses. */
#include <stdio.h>
#include <string.h>

#include "ezxml/ezxml.h"

int main(void) {
    char text[] = "<a x='1'>hi<b/></a>";
    ezxml_node *root = ezxml_parse_str(text, strlen(text));
    int ok = root != NULL && strcmp(ezxml_error(root), "") == 0 && strcmp(ezxml_attr(root, "x"), "1") == 0 &&
             ezxml_child(root, "b") != NULL && EZXML_NIL[0] == NULL;
    ezxml_free(root);
    puts(ok ? "1 passed, 0 failed" : "0 passed, 1 failed");
    return ok ? 0 : 1;
}
