// The export walk: every element with children of a document becomes one
// stored object of the local object database.
#ifndef XML2DB_EXPORT_H
#define XML2DB_EXPORT_H

#include "ezxml/ezxml.h"

#include "lines.h"

struct export_options {
    // Walk, name, refuse, echo and warn as a real run does, but call no
    // object-list function.
    bool check_only = false;
    // Echo no object and no parameter on standard output.
    bool quiet = false;
    // Where the elements stood, for the warnings' lines; NULL: none given.
    const line_index *lines = nullptr;
};

// What one walk did, object by object.
struct export_summary {
    long exported = 0;  // objects echoed
    long stored = 0;    // of those, stored (never in a check)
    long refused = 0;   // names that cannot be file names, or taken already
    long left_out = 0;  // objects cut short by the document's parse error
    long failed = 0;    // stores that failed, memory that ran out
    long not_tried = 0;  // objects the walk never reached once it stopped early
    bool gave_up = false;  // stores stopped: the directory failed them all
    long warnings = 0;     // content no object takes, each said on standard error
};

// Whether a parameter of that name holds a secret, echoed as "********"
// (stored as it is): the name holds password, passwd, passphrase, psk,
// secret, token, community or credential (letters and digits compared, case
// ignored), or has key or pin as a word or camel-case part of its own.
bool is_secret_name(const char *name);

// Walks the document breadth-first and stores each object through the
// object-list library under "//output//" plus its dotted name, echoing objects
// and parameters on standard output and reporting every refused, left-out or
// failed object on standard error, and warning there of all the document
// holds that no object takes: a leaf after an object's first child object,
// text of an object, an attribute other than "Instance" (any attribute of the
// root), a root without children that holds text or attributes. The memory the walk needs is taken before the first store: when it
// cannot be had, nothing is stored. When the document records a parse error,
// an object whose element was still open then and whose parameters run to
// the end of its children is left out: they may be cut short. Returns the
// number of refused, left-out and failed objects (0: all stored). root may be
// NULL (nothing to export); options NULL means a real run; summary, when not
// NULL, receives the counts.
long export_document(ezxml_node *root, const export_options *options = nullptr,
                     export_summary *summary = nullptr);

#endif
