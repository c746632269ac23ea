/* A C program that uses the installed library as a consumer would: the
 * header by its installed name, a parse, queries, an edit and serialisation. */
#include <ezxml.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    char text[] = "<Device><Radio Instance='1'><Channel>6</Channel></Radio></Device>";
    ezxml_node *root = ezxml_parse_str(text, strlen(text));
    ezxml_node *radio = ezxml_child(root, "Radio");
    ezxml_node *channel = ezxml_get_path(root, "Radio", 0, "Channel", -1, NULL);
    int ok = root != NULL && strcmp(ezxml_error(root), "") == 0 && radio != NULL &&
             strcmp(ezxml_attr(radio, "Instance"), "1") == 0 && channel != NULL && strcmp(channel->text, "6") == 0;
    ezxml_set_text(channel, "11");
    char *out = ezxml_serialize(root);
    ok = ok && out != NULL && strcmp(out, "<Device><Radio Instance=\"1\"><Channel>11</Channel></Radio></Device>") == 0;
    printf("ezxml %d.%d.%d from C: %s\n", EZXML_VERSION_MAJOR, EZXML_VERSION_MINOR, EZXML_VERSION_PATCH,
           ok ? "ok" : "FAILED");
    free(out);
    ezxml_free(root);
    return ok ? 0 : 1;
}
