/* The C interface: builds a document from nothing and prints it indented,
 * with the XML declaration. The _copy calls copy their strings, so the
 * buffer reused here for every number is safe; the plain setters would
 * store the pointer itself. */
#include <stdio.h>
#include <stdlib.h>

#include <ezxml.h>

int main(void) {
    ezxml_node *doc = ezxml_new("Device"), *wifi, *radio;
    ezxml_format format = {"  ", 1, 0}; /* indent, declaration, skip_defaults */
    char number[16];
    char *xml;
    int i, ok = doc != NULL;
    wifi = ok ? ezxml_add_child_copy(doc, "WiFi", 0) : NULL;
    ok = wifi != NULL;
    for (i = 1; ok && i <= 2; ++i) {
        radio = ezxml_add_child_copy(wifi, "Radio", 0);
        snprintf(number, sizeof number, "%d", i);
        ok = radio != NULL && ezxml_set_attribute_copy(radio, "Instance", number) != NULL;
        snprintf(number, sizeof number, "%d", i == 1 ? 36 : 6);
        ok = ok && ezxml_set_text_copy(ezxml_add_child_copy(radio, "Channel", 0), number) != NULL;
    }
    xml = ok ? ezxml_serialize_opts(doc, &format) : NULL;
    if (xml != NULL) printf("%s\n", xml);
    free(xml);     /* serialised text is the caller's */
    ezxml_free(doc);
    return xml != NULL ? 0 : 1;
}
