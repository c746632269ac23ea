/* The C interface: changes the channel of one radio and saves the model in
 * place (a temporary beside it, then a rename).
 *   edit_and_save_c MODEL.xml RADIO-INSTANCE CHANNEL */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <ezxml.h>

int main(int argc, char **argv) {
    ezxml_node *doc, *radio, *channel = NULL;
    if (argc != 4) {
        fprintf(stderr, "usage: edit_and_save_c MODEL.xml RADIO-INSTANCE CHANNEL\n");
        return 2;
    }
    doc = ezxml_parse_file(argv[1]);
    if (doc == NULL || ezxml_error(doc)[0] != '\0') {
        fprintf(stderr, "%s: %s\n", argv[1], doc ? ezxml_error(doc) : strerror(errno));
        ezxml_free(doc);
        return 1;
    }
    for (radio = ezxml_get_path(doc, "WiFi", 0, "Radio", -1); radio != NULL; radio = radio->next_same_name) {
        const char *instance = ezxml_attr(radio, "Instance");
        if (instance != NULL && strcmp(instance, argv[2]) == 0) channel = ezxml_child(radio, "Channel");
    }
    if (channel == NULL) {
        fprintf(stderr, "%s: no Radio %s with a Channel\n", argv[1], argv[2]);
    } else if (ezxml_set_text_copy(channel, argv[3]) == NULL || ezxml_save(doc, argv[1], NULL) != 0) {
        fprintf(stderr, "%s: %s\n", argv[1], strerror(errno));
        channel = NULL;
    }
    ezxml_free(doc);
    return channel != NULL ? 0 : 1;
}
