/* The C interface: reads a data model and prints the channel of every radio.
 *   read_model_c MODEL.xml */
#include <stdio.h>

#include <ezxml.h>

int main(int argc, char **argv) {
    ezxml_node *doc, *radio;
    ezxml_error_info info;
    if (argc != 2) {
        fprintf(stderr, "usage: read_model_c MODEL.xml\n");
        return 2;
    }
    doc = ezxml_parse_file_opts(argv[1], EZXML_WARN);
    if (doc == NULL) {
        perror(argv[1]);
        return 1;
    }
    if (ezxml_error_get(doc, &info) != EZXML_E_NONE) {
        fprintf(stderr, "%s:%lu:%lu: %s\n", argv[1], info.line, info.column, ezxml_error(doc));
        ezxml_free(doc);
        return 1;
    }
    /* The first Radio under WiFi, then its siblings of the same name. */
    for (radio = ezxml_get_path(doc, "WiFi", 0, "Radio", -1); radio != NULL; radio = radio->next_same_name) {
        const char *instance = ezxml_attr(radio, "Instance");
        ezxml_node *channel = ezxml_child(radio, "Channel");
        printf("Radio %s: channel %s\n", instance ? instance : "?", channel ? channel->text : "none");
    }
    ezxml_free(doc); /* the whole tree and the file's buffer */
    return 0;
}
