/* The C interface: answers questions about a data model by paths.
 *   query_model_c MODEL.xml */
#include <stdio.h>
#include <stdlib.h>

#include <ezxml.h>

/* The text of the first element the path reaches from node, or "?". */
static const char *text_at(const ezxml_node *node, const char *path) {
    ezxml_node *found = ezxml_find(node, path);
    return found != NULL ? found->text : "?";
}

/* Prints each match's text after a space; ezxml_select calls it in
 * document order. */
static int print_text(ezxml_node *match, void *context) {
    (void)context;
    printf(" %s", match->text);
    return 0;
}

/* Keeps the largest number a match holds. */
static int keep_largest(ezxml_node *match, void *context) {
    long *largest = context;
    long v = strtol(match->text, NULL, 10);
    if (v > *largest) *largest = v;
    return 0;
}

int main(int argc, char **argv) {
    ezxml_node *doc;
    long lease = 0;
    if (argc != 2) {
        fprintf(stderr, "usage: query_model_c MODEL.xml\n");
        return 2;
    }
    doc = ezxml_parse_file(argv[1]);
    if (doc == NULL) {
        perror(argv[1]);
        return 1;
    }
    if (ezxml_error(doc)[0] != '\0') {
        fprintf(stderr, "%s: %s\n", argv[1], ezxml_error(doc));
        ezxml_free(doc);
        return 1;
    }
    printf("model: %s\n", text_at(doc, "DeviceInfo/ModelName"));
    printf("radio 2 channel: %s\n", text_at(doc, "WiFi/Radio[@Instance='2']/Channel"));
    /* A leading / names the root first; [2] counts among the namesakes. */
    printf("access point 2 uses: %s\n", text_at(doc, "/Device/WiFi/AccessPoint[2]/SSIDReference"));
    /* The first pool has no Instance of its own: the DTD's default counts. */
    printf("pool 1 starts at: %s\n", text_at(doc, "DHCPv4/Server/Pool[@Instance='1']/MinAddress"));
    printf("ethernet:");
    ezxml_select(doc, "Ethernet/Interface/Name", print_text, NULL);
    printf("\nsecurity:");
    ezxml_select(doc, "//Security/ModeEnabled", print_text, NULL);
    ezxml_select(doc, "//Pool/LeaseTime", keep_largest, &lease);
    printf("\nlongest lease: %ld s\n", lease);
    printf("radios: %lu\n", (unsigned long)ezxml_select(doc, "WiFi/Radio", NULL, NULL));
    ezxml_free(doc);
    return 0;
}
