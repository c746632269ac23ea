// The export walk: every element with children of a document becomes one
// stored object of the local object database.
#ifndef XML2DB_EXPORT_H
#define XML2DB_EXPORT_H

#include "ezxml/ezxml.h"

// Walks the document breadth-first and stores each object through the
// object-list library under "//output//" plus its dotted name, echoing objects
// and parameters on standard output and reporting every refused or failed
// object on standard error. Returns the number of such objects (0: all
// stored). root may be NULL (nothing to export).
long export_document(ezxml_node *root);

#endif
