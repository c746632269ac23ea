// Names and values as the converter writes them to a terminal or a log:
// control characters and malformed UTF-8 escaped, so that no input can forge
// a line or send a control sequence to the operator's terminal.
#ifndef XML2DB_ESCAPE_H
#define XML2DB_ESCAPE_H

#include <cstddef>
#include <cstdio>

// Writes s with each byte below 0x20 and 0x7F escaped as the database file
// escapes them (\n, \r, \t, else \xHH), each C1 control U+0080 to U+009F as
// \u0080 to \u009f, and each byte that is not part of well-formed UTF-8 as
// \xHH (hexadecimal digits in lower case); every other byte as it is. False
// when the stream reports an error.
bool put_escaped(FILE *out, const char *s);
// The same for the len bytes at s (a NUL among them is escaped as \x00).
bool put_escaped(FILE *out, const char *s, size_t len);

// The number of bytes put_escaped writes for s.
size_t escaped_length(const char *s);

// True when s holds a byte below 0x20 or 0x7F: such a name is no plain file name.
bool has_control_byte(const char *s);

#endif
