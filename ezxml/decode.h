// Character and entity references: the decoder's calls, its budget and its
// watch on line ends.
#ifndef EZXML_DECODE_H
#define EZXML_DECODE_H

#include "common.h"

namespace ezxml::detail {

// ---- Decoding (decode.cpp) -------------------------------------------------
enum class decode_status { ok, budget_exhausted, out_of_memory };

struct decode_result {
    char *text;          // the input itself, or a heap string the caller owns
    size_t length;       // bytes before the terminator
    decode_status status;
};

// Expansion budget: bytes that replacements may still insert. Counting the
// bytes inserted (not the net growth) also ends reference cycles that do not
// grow the text.
struct budget {
    size_t remaining;
};

// The budget a document's parse (or one public decode) starts with: at least
// 8 MiB, or 100 times the input size.
size_t decode_budget_for(size_t input_size);

// What decoding did to the line ends of its text, for a parse that counts
// the document's own. While kept holds, every line end of the text is where
// the output has it, none was made, and the bytes after the output's
// terminator are the input's own; once that fails, before holds the text's
// line ends as they were. narrow: every character a reference put in was
// ASCII, and no declared entity was replaced (with kept, the text then holds
// as many characters as before).
struct line_watch {
    bool kept = true;
    bool narrow = true;   // no character above ASCII, nor an entity's text, was put in
    size_t added = 0;     // the continuation bytes those characters put in
    size_t before = 0;
    int has_cr = -1;      // whether the text holds a CR, when the caller looked (else -1)
};

// ezxml_decode with a known length (len bytes before the terminator) and a
// budget that it draws from, with the table's index (null: walked) and a
// watch on its line ends (null: none). When the budget runs out, or a heap
// copy cannot be made, replacing stops and the rest of the text is left as
// it stands.
struct entity_index;
decode_result decode(char *text, size_t len, char **entities, entity_index *index, char mode, budget &b,
                     line_watch *watch = nullptr);
inline decode_result decode(char *text, size_t len, char **entities, char mode, budget &b) {
    return decode(text, len, entities, nullptr, mode, b);
}

// ezxml_ent_ok that can say it ran out of memory, with the table's index
// (null: walked): 1 no cycle, 0 a reference leads back to name, -1 no memory
// for the walk.
int ent_ok_status(const char *name, const char *text, char **entities, entity_index *index);
inline int ent_ok_status(const char *name, const char *text, char **entities) {
    return ent_ok_status(name, text, entities, nullptr);
}

// A decode of a piece of a document's text under the parse's budget (or a
// fresh one outside a parse), with the table's index; records "entity
// expansion limit exceeded" or "out of memory" at pos and marks the parse as
// failed when decoding could not finish. During a parse the text is one that
// starts after markup, and the line ends it changes are kept count of.
decode_result decode_in_document(ezxml_document *doc, char *text, size_t len, char **entities,
                                 entity_index *index, char mode, const char *pos);

// During a parse, the text run from text, whose first '&' is at amp and
// which holds no CR before it, decoded in place in one pass for as long as
// it holds only character references and the predefined entities' (the
// entity table starting with those). Returns where that pass ended: at the
// run's '<' or terminator, or at what it leaves to decode_in_document (a
// CR, another reference, a line end a reference would put in, a spent
// budget). *out_len is the decoded text's length from text; once anything
// was replaced, the output is terminated and the lines and columns of what
// follows are kept.
#if EZXML_FAST_PATHS
char *decode_text_run(ezxml_document *doc, char *text, char *amp, size_t *out_len);
// The same while the checks go on, from from, the first byte of the run
// they stop at (a '&' or not): the pass also goes over a ']' that begins no
// "]]>" and (plain_utf8: check_plain_utf8) the characters above ASCII that
// plain_utf8_char takes, and replaces no reference the checks refuse; it
// stops at anything else, which check_text judges from there. All before
// where it stops is checked.
#if EZXML_CHECKS
char *decode_checked_text_run(ezxml_document *doc, char *text, char *from, bool plain_utf8, size_t *out_len);
#endif
// The same for an attribute value in the mode of undeclared attributes
// (white space becomes spaces), in a document that declares no entities,
// from first, its first '&' or white space but the space: decoded whole up
// to its quote, the returned place (or the terminator, when it has none),
// its length in *out_len. *spent: the budget ran out, and the rest stands as
// it was, as decode_in_document leaves it (the caller records why).
char *decode_value_run(ezxml_document *doc, char *value, char *first, char quote, size_t *out_len, bool *spent);
// The text run from text, whose first '&' is at amp and which holds no CR
// before it, decoded on the way into the scratch after the current
// element's text (it has text already, moved there), the input left as it
// stands, for as long as it holds only character references, the
// predefined entities' and line ends. Returns where that ended: the run's
// '<' or terminator, or what it leaves to the general decode (another
// reference, a spent budget); null when memory ran out, recorded.
// *gathered: the element's text's length with it, for the caller to take
// (a last run, cut off by the input's end, is not kept).
char *decode_gathered_run(ezxml_document *doc, char *text, char *amp, size_t *gathered);
// The same while the checks go on, from from, the first byte of the run
// they stop at, as decode_checked_text_run goes: all before where it stops
// is checked.
#if EZXML_CHECKS
char *decode_checked_gathered_run(ezxml_document *doc, char *text, char *from, bool plain_utf8, size_t *gathered);
#endif
// Whether the document's entity table holds the predefined entities alone.
bool no_declared_entities(const ezxml_document *doc);
#endif

// The UTF-8 encoding of a code point up to U+10FFFF (RFC 3629) at out, which
// has room for 4 bytes; returns the bytes written.
size_t utf8_put(char *out, uint32_t c);

}  // namespace ezxml::detail

#endif  // EZXML_DECODE_H
