// What the loaders and the parser share about the text handed in: its form
// and encoding, and the test build's hooks on loading and places.
#ifndef EZXML_INPUT_H
#define EZXML_INPUT_H

#include "common.h"

namespace ezxml::detail {

// ---- Loading (load.cpp) -----------------------------------------------------
#ifdef EZXML_FAULT_INJECTION
// While on, every file mapping fails, so a regular file takes the heap
// path as it does where mmap is refused (some filesystems, seccomp).
void refuse_file_mappings(bool refuse);
#endif

// ---- Witness of places (places.cpp) ------------------------------------------
#ifdef EZXML_FAULT_INJECTION
// A parse's input as it was handed in, copied outside the seam before the
// parse writes into it.
struct places_input {
    unsigned char *bytes;
    size_t length;
    places_input(const char *text, size_t len);
    ~places_input();
    places_input(const places_input &) = delete;
    places_input &operator=(const places_input &) = delete;
};
// Checks the place of the error and the warning the parse left in root
// against the input's own bytes.
void places_check(const ezxml_node *root, const places_input &input);
// The disagreements found since the last call (the count is reset), the
// first one described into first.
long places_disagreements(char *first, size_t size);
#endif

// ---- Input forms (encoding.cpp) ---------------------------------------------
// How the work area was made from the text handed to the parser.
// UTF-16 forms have form_utf16 set, with form_big_endian and form_marked
// saying how.
enum source_form : unsigned {
    form_as_is = 0,               // the text itself
    form_utf16 = 1,               // UTF-16 from its first byte, recognised by "<?"
    form_big_endian = 2,
    form_marked = 4,              // UTF-16 after a byte-order mark
    form_latin1 = 8,              // EZXML_RECODE: ISO-8859-1
    form_cp1252 = 16,             // EZXML_RECODE: windows-1252
};

// The offset in the text handed in of the byte at work_offset of the work area.
size_t source_offset(const ezxml_document *doc, size_t work_offset);

// What the text of len bytes is, by its first bytes and, with EZXML_RECODE
// among the options, by its XML declaration: one of the forms above.
unsigned input_form(const char *text, size_t len, unsigned options);
// Converts *text (*len bytes) from form (not form_as_is) into a new heap
// block of UTF-8 without a terminator, replacing *text and *len; returns
// it. Null and nothing changed when memory runs out; null with *text null
// when UTF-16 gave nothing to convert.
char *convert_input(char **text, size_t *len, unsigned form, bool mark_unpaired = false);
// Under EZXML_STRICT or EZXML_WARN (strict says which), a UTF-16 input's
// first fault becomes the parse's error or warning unless one stands
// before it (call at the end of the parse).
void check_utf16_input(ezxml_document *doc, bool strict);
bool has_high_byte(const char *text, size_t len);
// Whether the n bytes at text start with a UTF-8 byte-order mark (EF BB BF).
inline bool has_utf8_mark(const char *text, size_t n) {
    const auto *u = reinterpret_cast<const unsigned char *>(text);
    return n >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF;
}
// Whether a UTF-16 byte-order mark starts with byte b: FE big-endian, FF
// little-endian. The first byte alone chooses; the second is taken as the
// mark's other half.
inline bool is_utf16_mark_start(unsigned char b) { return b == 0xFE || b == 0xFF; }

// The encodings the library knows by name.
enum encoding { encoding_unknown, encoding_utf8, encoding_utf16, encoding_latin1, encoding_cp1252, encoding_ascii };
encoding encoding_of(const char *name, size_t n);
// The name the XML declaration at the very start of text gives as its
// encoding (n bytes, not terminated), or null when there is none to find;
// parsed: in a text a parse has written its terminators into.
const char *declared_encoding(const char *text, size_t len, size_t *n, bool parsed = false);
// The encoding the declaration of a document read as it stands names, when
// its bytes are not UTF-8 (ISO-8859-1, windows-1252, or a name the library
// does not know): what its tree's text is in. Null otherwise.
const char *declared_8bit_encoding(const ezxml_document *doc, size_t *n);

// UTF-16 from byte start (utf16.cpp): ezxml_str2utf8 without the mark's
// test (mark_unpaired: a surrogate that is no half of a well-formed pair
// becomes the byte 0xFF, which the checks refuse, instead of a character);
// and the offset in the UTF-16 text of byte utf8_offset of its UTF-8.
char *utf16_convert(char **text, size_t *len, bool big_endian, size_t start, bool mark_unpaired);
size_t utf16_source_offset(const char *text, size_t n, bool big_endian, size_t start, size_t utf8_offset);
// The first fault of UTF-16 text from byte start: a surrogate that is no
// half of a well-formed pair, else an odd last byte; with its line and
// column (a lone CR, and CR LF, end a line). false when there is none.
struct utf16_fault {
    size_t offset = 0;        // bytes from the text's start
    unsigned long line = 1, column = 1;
    bool odd_length = false;
};
bool utf16_first_fault(const char *text, size_t n, bool big_endian, size_t start, utf16_fault &fault);

}  // namespace ezxml::detail

#endif  // EZXML_INPUT_H
