/* The header's version macros against the build's project version, handed in
 * as PROJECT_MAJOR, PROJECT_MINOR and PROJECT_PATCH. */
#include <stdio.h>

#include "ezxml/ezxml.h"

int main(void) {
    int same = EZXML_VERSION_MAJOR == PROJECT_MAJOR && EZXML_VERSION_MINOR == PROJECT_MINOR &&
               EZXML_VERSION_PATCH == PROJECT_PATCH;
    printf("header %d.%d.%d, project %d.%d.%d\n", EZXML_VERSION_MAJOR, EZXML_VERSION_MINOR, EZXML_VERSION_PATCH,
           PROJECT_MAJOR, PROJECT_MINOR, PROJECT_PATCH);
    return same ? 0 : 1;
}
