// Names and values as the converter writes them to a terminal or a log:
// control bytes escaped, so that no input can forge a line or send an
// escape sequence to the operator's terminal.
#ifndef XML2DB_ESCAPE_H
#define XML2DB_ESCAPE_H

#include <cstdio>

// Writes s with each byte below 0x20 and 0x7F escaped as the database file
// does (\n, \r, \t, else \xHH with lower-case digits); every other byte as it
// is. False when the stream reports an error.
bool put_escaped(FILE *out, const char *s);

// True when s holds a byte that put_escaped would escape.
bool has_control_byte(const char *s);

#endif
