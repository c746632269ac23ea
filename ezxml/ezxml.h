/* ezxml: a small in-place XML DOM parser with entity decoding, an internal
 * DTD subset reader, instruction records, UTF-16 input, loaders, queries,
 * editing and serialisation. Plain C; compiles as C99 and as C++17.
 *
 * Ownership in one paragraph: the document owns its input buffer, its UTF-8
 * copy, its tables and every element. Element strings point into the parsed
 * text unless a flag (EZXML_NAME_OWNED, EZXML_TEXT_OWNED) or an attribute mark
 * says the tree owns a heap copy; table strings likewise unless the table's
 * marks say so (see ezxml_document). Release frees exactly those, never by
 * where a string lies. A flag or mark says "owned" only of a heap string of
 * its own, one the allocator's release could take: a parsed text or
 * attribute list the library keeps in the document's own blocks is the
 * document's and is never flagged. Ownership changes only through the
 * library's calls: flags through ezxml_set_flag, texts and lists through the
 * setters. A program that writes flags, text or attributes into a record by
 * hand may leak what it stored there, never crash the release. Heap blocks
 * handed to the caller (decoded strings, serialised text, ezxml_str2utf8's
 * copy) come from the allocator in effect (ezxml_set_allocator; the C
 * library's by default): release them with its release, free() by default.
 * Blocks handed to the library (strings with EZXML_TAKE_STRINGS or
 * EZXML_TEXT_OWNED, a source_release -1 buffer, the buffers of
 * ezxml_toxml_r) come from that allocator too. Query results are borrowed
 * pointers into the tree.
 *
 * Element records carry hidden bookkeeping (their document among it): every
 * function that takes an element takes only records the library made (a
 * parse, ezxml_new, ezxml_add_child).
 *
 * A detached element (ezxml_detach) that is not linked again may be read,
 * edited, serialised and inserted while its document lives; through its kept
 * parent it still finds that document's defaults, instructions and error.
 * Once its document is released it may only be freed: its strings went with
 * the document's text. An element inserted under another document first
 * takes copies of whatever still points into the document it leaves, so that
 * document may be released at once.
 *
 * Threads: the library keeps no global state that changes once the
 * allocator is set (ezxml_set_allocator, at start-up), so threads may
 * work on different documents at once. On one document, any number of threads
 * may query (ezxml_child, ezxml_idx, ezxml_attr, ezxml_vget, ezxml_get_path,
 * ezxml_find, ezxml_select, ezxml_instructions, ezxml_error and the
 * warnings, ezxml_open_element, ezxml_copy) and
 * serialise (ezxml_serialize, ezxml_serialize_opts, ezxml_save to different
 * paths) at once: these only read the tree and its tables. Not safe meanwhile:
 * any edit, link, detach, parse step (ezxml_open_tag and the rest) or release
 * of that document, and a serialisation that fails at the defaults bound,
 * which records its error in the document.
 *
 * C++: ezxml.hpp is a header-only C++17 layer over these calls (an owning
 * document, borrowed node handles, ranges, editing that copies).
 */
#ifndef EZXML_H
#define EZXML_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* The library's version; the build's project version is the same (a test
 * checks it). The shared library's SONAME is libezxml.so.MAJOR. */
#define EZXML_VERSION_MAJOR 0
#define EZXML_VERSION_MINOR 2
#define EZXML_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

#if defined(EZXML_BUILDING) && defined(__GNUC__)
#define EZXML_API __attribute__((visibility("default")))
#else
#define EZXML_API
#endif

/* The optional parts of the library, as bits of ezxml_features(). A build
 * for size may leave out the first four (CMake options EZXML_CHECKS,
 * EZXML_FORMAT, EZXML_EXACT_COLUMNS, EZXML_UTF16_UNMARKED); the last two
 * change speed only, never a result. */
#define EZXML_FEATURE_CHECKS 0x01u         /* EZXML_STRICT, EZXML_WARN, EZXML_RECODE, EZXML_SKIP_BLANKS;
                                              without: they give EZXML_E_UNSUPPORTED_OPTION */
#define EZXML_FEATURE_FORMAT 0x02u         /* the writer's options and ezxml_save; without: ENOTSUP */
#define EZXML_FEATURE_EXACT_COLUMNS 0x04u  /* exact columns after text the parse rewrote;
                                              without: column 0 (unknown) there */
#define EZXML_FEATURE_UTF16_UNMARKED 0x08u /* UTF-16 known without a byte-order mark;
                                              without: such input reads as 8-bit text */
#define EZXML_FEATURE_FAST_PATHS 0x10u     /* the paths that only save time (left out at -Os) */
#define EZXML_FEATURE_VECTOR_SCANS 0x20u   /* text scanned sixteen bytes a step (SSE2) */
#define EZXML_FEATURE_TREE_TOOLS 0x40u     /* ezxml_find, ezxml_select, ezxml_insert_before, ezxml_copy,
                                              ezxml_set_name_copy; without: NULL (0) with ENOTSUP */

/* Node flags. */
#define EZXML_NAME_OWNED 0x80   /* name is a heap string that release frees */
#define EZXML_TEXT_OWNED 0x40   /* text is a heap string that release frees */
#define EZXML_TAKE_STRINGS 0x20 /* the next ezxml_set_attribute takes over its strings */

typedef struct ezxml_node ezxml_node;

/* One element. The three sibling chains of a parent's children:
 *   first_child -> next_in_order ...   every child in offset (document) order
 *   first_child -> next_group ...      the head of each name group, once per name
 *   head -> next_same_name ...         the members of one name group
 */
struct ezxml_node {
    char *name;                  /* tag name */
    char **attributes;           /* name, value, ..., NULL, marks; or EZXML_NIL */
    char *text;                  /* character content without the children; "" when none */
    size_t offset;               /* length of the parent's text when this element opened */
    ezxml_node *next_same_name;  /* next sibling with the same name */
    ezxml_node *next_group;      /* on a group head: head of the next name group */
    ezxml_node *next_in_order;   /* next sibling in document order */
    ezxml_node *first_child;     /* first child in document order */
    ezxml_node *parent;          /* enclosing element; NULL for a document's root */
    uint16_t flags;              /* EZXML_NAME_OWNED | EZXML_TEXT_OWNED | EZXML_TAKE_STRINGS */
};

/* Where an error or warning stands. */
typedef struct ezxml_error_info {
    int code;              /* EZXML_E_NONE (0) when none */
    unsigned long line;    /* 1-based, the line the message names */
    unsigned long column;  /* 1-based, in characters (a UTF-8 sequence counts one); 0: unknown */
    size_t offset;         /* bytes from the start of the input as handed in (UTF-16 bytes for UTF-16 input) */
} ezxml_error_info;

struct ezxml_parse_state; /* lives only while a parse runs */
struct ezxml_table_index; /* the tables' indexes, private to the library */

/* One document. Begins with its root element, so a document pointer and its
 * root element pointer are the same value.
 *
 * The tables and which of their strings the document owns:
 *   entities            name;, replacement, ..., NULL, marks. The first ten
 *                       slots are the predefined entities. Names are never
 *                       owned; a replacement is a heap copy the document
 *                       frees when its mark (marks: NULL while none is owned,
 *                       else a heap string of one character per pair) has
 *                       bit 0x40 set.
 *   attribute_defaults  per element name: element, (attribute, default or
 *                       NULL, type " " or "*"), ..., NULL, marks; a default is
 *                       owned when its mark (one per triple, in a heap string;
 *                       NULL in a list made by hand that owns none) has bit
 *                       0x40 set; nothing else is.
 *   instructions        per target: target, body, ..., NULL, positions
 *                       ("<" or ">" per body). Only the lists and position
 *                       strings are the document's; targets and bodies point
 *                       into the text they were read from.
 * The arrays and lists themselves are the document's (EZXML_NIL aside). */
typedef struct ezxml_document {
    ezxml_node node;             /* the root element */
    ezxml_node *current;         /* while parsing: innermost open element. Kept after
                                  * the parse: when it recorded an error, the innermost
                                  * element still open at that point (it and its
                                  * ancestors were cut short), NULL when the root had
                                  * closed; after a parse without error, NULL. A document
                                  * from ezxml_new starts with its root here. Detaching
                                  * or freeing this element or an ancestor of it moves
                                  * current to the nearest ancestor still linked. */
    char *source;                /* the buffer handed to the parser */
    intptr_t source_release;     /* 0 caller's, -1 heap (freed), else mapped length */
    char *utf8_copy;             /* UTF-8 copy of a UTF-16 input, or NULL */
    char *work_start;            /* first byte of the text the tree points into
                                  * (NULL for a document made by hand) */
    char *work_end;              /* one past its last byte */
    char **entities;             /* name;, replacement, ..., NULL, marks (heap array) */
    char ***attribute_defaults;  /* one list per element name, NULL-terminated, or EZXML_NIL */
    char ***instructions;        /* one list per target, NULL-terminated, or EZXML_NIL */
    int16_t standalone;          /* 1 when the XML declaration says standalone="yes" */
    char error_text[128];        /* last recorded error, "" when none */
    struct ezxml_parse_state *parse; /* private to the parser; NULL outside a parse */
    struct ezxml_table_index *tables; /* private: indexes of the three tables; NULL until needed */
    ezxml_error_info error_info; /* code and place of error_text: read with ezxml_error_get */
    ezxml_error_info warning_info; /* code and place of warning_text: ezxml_warning_get */
    char warning_text[128];      /* the first fault of an EZXML_WARN parse, "" when none */
    size_t source_length;        /* private: the bytes handed to the parser */
    unsigned source_form;        /* private: how the work area was made from source */
    void *text_blocks;           /* private: the blocks parsed texts and lists were carved from */
} ezxml_document;

/* The shared empty list. Never written, never freed. */
EZXML_API extern char *EZXML_NIL[];

/* ---- Memory ------------------------------------------------------------ */

/* A caller's allocator: every block the library takes (records, texts,
 * attribute lists, tables and indexes, decoded and converted copies, the
 * loaders' buffers, serialisation buffers) and every block it hands out comes
 * from allocate or reallocate and goes back through release, each called with
 * context. As with malloc and realloc: allocate gives a block of at least
 * size bytes (never asked for 0) aligned for any type, or NULL; reallocate
 * moves block to one of size bytes keeping its bytes, or gives NULL and leaves
 * block as it was; release is never called with NULL. A NULL from either is
 * what running out of memory is: a NULL result or a document that records
 * "out of memory", never a crash, a leak or a broken tree. */
typedef struct ezxml_allocator {
    void *(*allocate)(void *context, size_t size);
    void *(*reallocate)(void *context, void *block, size_t size);
    void (*release)(void *context, void *block);
    void *context;
} ezxml_allocator;

/* Makes the library allocate through a copy of *allocator from now on; NULL
 * (or a struct lacking any of the three functions): the C library's malloc,
 * realloc and free again. Process-wide, for every thread: call it while no
 * document or block of the library exists and no other thread is in the
 * library (at start-up), since blocks must go back to the allocator they came
 * from. Threads that then use the library at once call the functions at
 * once: they must be safe for that. */
EZXML_API void ezxml_set_allocator(const ezxml_allocator *allocator);

/* Fills *allocator with the allocator in effect: the caller's as set, or the
 * C library's malloc, realloc and free in that shape. For code that hands
 * blocks to the library, or releases what it hands out, without knowing who
 * set it (the C++ layer does so). Nothing for NULL. */
EZXML_API void ezxml_get_allocator(ezxml_allocator *allocator);

/* ---- Documents, errors, release ---------------------------------------- */

/* New empty document whose root element has the given name (stored, not
 * copied, not owned; may be NULL). NULL when memory runs out. Release with
 * ezxml_free. */
EZXML_API ezxml_node *ezxml_new(const char *name);

/* Error codes: one per message, numbers fixed for good. Each comment says
 * what the code stands for; ezxml_error gives its message and
 * ezxml_error_name its short name (EZXML_E_UNCLOSED_TAG: "unclosed_tag"). */
#define EZXML_E_NONE 0
/* What a parse reports with any options: */
#define EZXML_E_ROOT_MISSING 1          /* no start tag, or an empty text */
#define EZXML_E_OUTSIDE_ROOT 2          /* a start tag after the root closed */
#define EZXML_E_MISSING_QUOTE 3         /* an attribute value without its closing quote */
#define EZXML_E_MISSING_GT 4            /* a start or end tag without its '>' */
#define EZXML_E_CLOSING_TAG 5           /* an end tag not naming the open element */
#define EZXML_E_UNCLOSED_COMMENT 6      /* a comment without its end */
#define EZXML_E_UNCLOSED_CDATA 7        /* a CDATA section without its end */
#define EZXML_E_UNCLOSED_DOCTYPE 8      /* a DOCTYPE without its '>' */
#define EZXML_E_UNCLOSED_PI 9           /* an instruction without its end */
#define EZXML_E_UNEXPECTED_LT 10        /* '<' before nothing that markup begins with */
#define EZXML_E_UNCLOSED_TAG 11         /* an element still open at the end */
#define EZXML_E_UNCLOSED_ATTLIST 12     /* an ATTLIST with nothing after its keyword */
#define EZXML_E_MALFORMED_ATTLIST 13    /* an ATTLIST definition the reader cannot take */
#define EZXML_E_CIRCULAR_ENTITY 14      /* an entity whose replacement leads back to its name */
#define EZXML_E_OUT_OF_MEMORY 15        /* an allocation failed */
#define EZXML_E_EXPANSION_LIMIT 16      /* references would insert more than the budget */
#define EZXML_E_USER 17                 /* recorded by a caller with ezxml_err */
#define EZXML_E_SERIALIZE_LIMIT 18      /* the serialiser's defaults beyond the expansion limit */
#define EZXML_E_UNSUPPORTED_OPTION 19   /* an option bit left out of this build, or reserved */
/* Faults found by EZXML_STRICT and EZXML_WARN (see below): */
#define EZXML_E_BAD_NAME 20             /* a character a name may not hold */
#define EZXML_E_ATTRIBUTE_WITHOUT_EQUALS 21 /* an attribute name without its '=' */
#define EZXML_E_UNQUOTED_VALUE 22       /* an attribute value without quotes */
#define EZXML_E_LT_IN_VALUE 23          /* '<' in an attribute value */
#define EZXML_E_ATTRIBUTES_NOT_APART 24 /* two attributes without white space between */
#define EZXML_E_DUPLICATE_ATTRIBUTE 25  /* an attribute named twice in one tag */
#define EZXML_E_BAD_END_TAG 26          /* an end tag outside its grammar */
#define EZXML_E_TEXT_OUTSIDE_ROOT 27    /* text outside the root element */
#define EZXML_E_MISPLACED_DOCTYPE 28    /* a second DOCTYPE, or one inside the root */
#define EZXML_E_MISPLACED_XML_DECL 29   /* an XML declaration not at the start */
#define EZXML_E_BAD_XML_DECL 30         /* an XML declaration outside its grammar */
#define EZXML_E_RESERVED_TARGET 31      /* an instruction target xml in any case */
#define EZXML_E_BAD_CHAR 32             /* a control character, U+FFFE or U+FFFF */
#define EZXML_E_BAD_UTF8 33             /* bytes that are no UTF-8 character */
#define EZXML_E_CDATA_END_IN_TEXT 34    /* ]]> in text */
#define EZXML_E_DASHES_IN_COMMENT 35    /* -- inside a comment */
#define EZXML_E_BAD_CHAR_REF 36         /* a character reference to no legal character */
#define EZXML_E_BAD_REFERENCE 37        /* '&' or '%' without a name and ';' */
#define EZXML_E_UNDECLARED_ENTITY 38    /* a reference to an entity not declared */
#define EZXML_E_LT_THROUGH_ENTITY 39    /* '<' put into an attribute value by an entity */
#define EZXML_E_EXTERNAL_IN_VALUE 40    /* an external entity in an attribute value */
#define EZXML_E_UNPARSED_ENTITY 41      /* a reference to an unparsed entity */
#define EZXML_E_BAD_REPLACEMENT 42      /* a referenced entity's text is not well-formed */
#define EZXML_E_MALFORMED_DECLARATION 43 /* an ELEMENT, ENTITY, NOTATION or DOCTYPE outside its grammar */
#define EZXML_E_BAD_SUBSET 44           /* malformed text between the subset's declarations */
#define EZXML_E_PE_IN_DECLARATION 45    /* a parameter entity reference inside a declaration */
#define EZXML_E_UNKNOWN_ENCODING 46     /* a declared encoding the library does not know */
#define EZXML_E_NOT_ASCII 47            /* a byte above 0x7F in US-ASCII */
#define EZXML_E_ENCODING_MISMATCH 48    /* a declared encoding the byte-order mark contradicts */
#define EZXML_E_UNPAIRED_SURROGATE 49   /* a UTF-16 surrogate that is no half of a pair */
#define EZXML_E_ODD_UTF16_LENGTH 50     /* an odd byte at the end of UTF-16 */
#define EZXML_E_ENCODING_CONTRADICTS_INPUT 51 /* a declared encoding the input's form contradicts
                                               * (no byte-order mark: UTF-16 by its first units, or not) */
#define EZXML_E_CP1252_UNDEFINED 52     /* a byte windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) */
#define EZXML_E_LAST 52                 /* the highest code in use */

/* Records "[error near line N]: <message>" (cut to 127 characters) in the
 * document with the code EZXML_E_USER; pos (a pointer into the work area, or
 * NULL) gives the line, column and offset (NULL, or a pointer outside the
 * work area: line 1, column 0, unknown, and offset 0). Arguments are inserted as
 * arguments, never as format text. Returns doc. */
EZXML_API ezxml_node *ezxml_err(ezxml_document *doc, const char *pos, const char *fmt, ...);

/* The error text of the element's document: borrowed, valid until the document
 * is released; "" for NULL or when no error was recorded. */
EZXML_API const char *ezxml_error(const ezxml_node *node);

/* The code of the element's document's error (EZXML_E_NONE for NULL or when
 * there is none); when info is not NULL it is filled too: the line (the one
 * ezxml_error names), the 1-based column in characters and the byte offset
 * in the input as it was handed in, all three at the place the message
 * names (all zero with EZXML_E_NONE). Worked out when the error was
 * recorded; a parse without error pays nothing for them. A library built
 * without exact columns (-DEZXML_EXACT_COLUMNS=OFF, for size) gives column
 * 0, unknown, where text the parse rewrote (decoded references, normalised
 * line ends) stands on the line before the place; every other column, and
 * every line and offset, is the same in every build. */
EZXML_API int ezxml_error_get(const ezxml_node *node, ezxml_error_info *info);

/* The first fault of a parse with EZXML_WARN, as ezxml_error_get gives an
 * error: its code (EZXML_E_NONE when the document is well-formed as far as
 * the checks see, or was not parsed with EZXML_WARN) and place. */
EZXML_API int ezxml_warning_get(const ezxml_node *node, ezxml_error_info *info);

/* Its text, "[warning near line N]: <message>": borrowed like ezxml_error's;
 * "" for NULL or when there is none. */
EZXML_API const char *ezxml_warning(const ezxml_node *node);

/* The short constant name of a code ("unclosed_tag" for EZXML_E_UNCLOSED_TAG,
 * "none" for EZXML_E_NONE); "unknown" for a number that is no code. Static. */
EZXML_API const char *ezxml_error_name(int code);

/* Which optional parts this build of the library carries: the OR of its
 * EZXML_FEATURE_ bits (bits this header does not define are 0). The same
 * value for the library's whole life; takes no argument and cannot fail. */
EZXML_API unsigned ezxml_features(void);

/* Releases an attribute list and the strings its marks say it owns. NULL and
 * EZXML_NIL are ignored, and so is a list a parse kept in its document's
 * blocks (it goes with the document). */
EZXML_API void ezxml_free_attr(char **attributes);

/* Releases the element, its subtree and every later sibling along
 * next_in_order; for a document's root also the document's tables and
 * buffers. Each record is freed once, whatever its kept parent says. Needs no
 * stack in proportion to depth or width. NULL is ignored. A detached element
 * may be released before or after its document (after, it is all it may do).
 * An inner element still linked leaves its parent's chains pointing at what
 * is freed: detach it first. */
EZXML_API void ezxml_free(ezxml_node *node);

/* ---- Linking ------------------------------------------------------------ */

/* Links a detached element (with its subtree) under parent at offset,
 * keeping all three chains in offset order (equal offsets in insertion
 * order). Neither may be NULL. When parent belongs to another document,
 * every name, text and attribute string of the subtree that still points
 * into the text of node's document is copied first and marked owned, so
 * that document may be released at once; within one document nothing is
 * copied or allocated. An offset no smaller than the last child's appends
 * in amortised constant time (moving an element that has children also
 * walks up from parent, to keep it out of its own subtree). Returns node;
 * NULL, with nothing changed, when node is a document's root, is still
 * linked, would become its own ancestor, or could not be copied for want of
 * memory (it then stays detached and its document's). */
EZXML_API ezxml_node *ezxml_insert(ezxml_node *node, ezxml_node *parent, size_t offset);

/* Links a detached element (with its subtree) just before sibling under
 * sibling's parent, in every chain: at sibling's offset, after the siblings
 * of equal offset that came before sibling, so it is written right before
 * it. Copies and refuses as ezxml_insert does; NULL too for a NULL argument
 * and for a sibling that is a root or not linked. Walks the siblings before
 * sibling. Returns node. (Left out of a library configured with
 * -DEZXML_TREE_TOOLS=OFF: NULL, errno ENOTSUP.) */
EZXML_API ezxml_node *ezxml_insert_before(ezxml_node *node, ezxml_node *sibling);

/* New element named name (stored, not copied, not owned) under parent at
 * offset. NULL for a NULL parent or when memory runs out (tree unchanged).
 * Appending in document order costs amortised constant time. */
EZXML_API ezxml_node *ezxml_add_child(ezxml_node *parent, const char *name, size_t offset);

/* Takes the element out of its parent's chains; it keeps its parent pointer,
 * subtree, attributes and text, and is released with ezxml_free (what it may
 * do after its document is released: see the top of this header). An
 * element that is not linked under its parent is returned unchanged. NULL
 * for NULL. */
EZXML_API ezxml_node *ezxml_detach(ezxml_node *node);

/* Adds flag bits (never clears). Returns node; NULL for NULL. */
EZXML_API ezxml_node *ezxml_set_flag(ezxml_node *node, uint16_t flags);

/* ---- Parsing ------------------------------------------------------------ */

/* Parses len bytes of writable text in place (no terminator needed; bytes
 * beyond len are never touched). The text is changed and must stay valid and
 * unused by the caller until ezxml_free of the result; it stays the caller's.
 * Returns the document, possibly with an error (ezxml_error; a NULL text or
 * a length of 0 gives "root tag missing"); NULL when no document could be
 * made or a UTF-16 input converted to nothing. UTF-16 is recognised by its
 * byte-order mark, or without one by "<?" as its first two units (not in a
 * library built with -DEZXML_UTF16_UNMARKED=OFF, for size: there only the
 * mark tells, and unmarked UTF-16 reads as 8-bit text, as an error). */
EZXML_API ezxml_node *ezxml_parse_str(char *text, size_t len);

/* Options of the _opts loaders, or-ed together; 0 is the parse above.
 * EZXML_STRICT and EZXML_WARN check what the lenient parse passes over:
 * names, attribute syntax, end tags, what stands outside the root, the XML
 * declaration, characters and UTF-8 (a zero byte anywhere is a fault, never
 * the input's end), "]]>" in text, "--" in comments, character and entity
 * references (an undeclared entity counts unless the document has an
 * external subset or parameter-entity references and is not standalone),
 * the internal subset's grammar, replacement texts where they are used (in
 * content as content: tags closed in them, comments, sections and
 * instructions whole), and the declared encoding (under EZXML_RECODE too;
 * the five bytes windows-1252 leaves undefined are faults, read as they
 * stand or recoded); in UTF-16 input, a surrogate that is no half of a
 * well-formed pair and an odd last byte (a strict parse stops at the
 * surrogate; a warning or lenient parse reads the lenient conversion's text,
 * see ezxml_str2utf8). Faults that lie only in external entities are out of
 * reach: nothing external is read. */
#define EZXML_STRICT 0x1u      /* a fault is a parse error: the tree built before it is kept */
#define EZXML_WARN 0x2u        /* the first fault is a warning; the tree is the lenient tree
                                * (where a DOCTYPE's literal, comment or instruction holds "]>"
                                * the lenient reading ends the subset there, and where a literal
                                * before the subset holds '[' starts it there; a strict parse
                                * reads on to the subset's own end, a warning one checks that
                                * subset and nothing after it) */
#define EZXML_RECODE 0x4u      /* ISO-8859-1 (latin1 ...) or windows-1252 input to UTF-8 first
                                * (windows-1252's undefined 0x81, 0x8D, 0x8F, 0x90 and 0x9D become
                                * U+0081 ... as in ISO-8859-1; faults under the checks) */
#define EZXML_SKIP_BLANKS 0x8u /* text of only space, tab, CR and LF right before a child's
                                * start tag or after a child's end tag is not kept, nor counted
                                * in offsets; an element without children keeps its text, and
                                * CDATA sections are kept */

/* ezxml_parse_str with options. A bit this build does not carry (EZXML_STRICT,
 * EZXML_WARN, EZXML_RECODE and EZXML_SKIP_BLANKS in a build configured without
 * the checks, and every unknown bit) gives a document with EZXML_E_UNSUPPORTED_OPTION and an
 * untouched text, never a parse without them. EZXML_RECODE converts into a
 * heap copy as UTF-16 input is; without it 8-bit text is read as it stands. */
EZXML_API ezxml_node *ezxml_parse_str_opts(char *text, size_t len, unsigned options);

/* Tree-building steps of the parser; usable on a document built by hand too.
 * ezxml_close_tag returns NULL when the tag closed the current element, else
 * the document after recording "unexpected closing tag </name>". */
EZXML_API void ezxml_open_tag(ezxml_document *doc, char *name, char **attributes);
EZXML_API ezxml_node *ezxml_close_tag(ezxml_document *doc, char *name, char *pos);
EZXML_API void ezxml_char_content(ezxml_document *doc, char *text, size_t len, char mode);

/* Reads an internal DTD subset of len bytes in place (writes a terminator at
 * len, and ';' after entity names). The tables then point into the subset,
 * which must stay valid until the document is released; it may be the
 * document's own text or any buffer of the caller's, and a document may read
 * any number of subsets. Outside a parse, lines of messages count from the
 * subset's start. Returns 1 when the document has no error afterwards, else
 * 0. */
EZXML_API int ezxml_internal_dtd(ezxml_document *doc, char *subset, size_t len);

/* Records one processing instruction of len bytes (the text after "<?", up to
 * the closing '?'); writes a terminator at len. */
EZXML_API void ezxml_proc_inst(ezxml_document *doc, char *text, size_t len);

/* ---- Decoding ----------------------------------------------------------- */

/* Decodes a writable terminated string against an entity table (name;,
 * replacement pairs, NULL-terminated; never NULL) in a mode:
 *   '&' element text, 'c' CDATA (line ends only), ' ' CDATA and undeclared
 *   attribute values, '*' other declared attribute values (spaces also
 *   collapsed and trimmed), '%' DTD replacement texts.
 * A replacement that is exactly one character reference (as the predefined
 * entities' are) goes in as the character it stands for, so "&lt;" decodes
 * in place. Returns text itself when every change fitted in place, else a
 * new heap string the caller frees. text may be rewritten either way. Expansion is
 * bounded (at least 8 MiB, or 100 times the text's length): beyond it the
 * rest of the text is left as it stands. */
EZXML_API char *ezxml_decode(char *text, char **entities, char mode);

/* 1 when the replacement text of the entity being declared (name includes its
 * ';') leads through '&' references of the table to no reference to that name;
 * 0 when it does (or when the check itself cannot get memory). */
EZXML_API int ezxml_ent_ok(const char *name, const char *text, char **entities);

/* ---- UTF-16 ------------------------------------------------------------- */

/* When *text starts with a UTF-16 byte-order mark (first byte 0xFE: big
 * endian, 0xFF: little endian), converts *len bytes to UTF-8 in a new heap
 * block (no terminator), replaces *text and *len by it and returns it. NULL
 * and nothing changed for other input or when memory runs out; NULL with
 * *text NULL and *len 0 when nothing was left to convert. *len must be >= 1. */
EZXML_API char *ezxml_str2utf8(char **text, size_t *len);

/* ---- Loading ------------------------------------------------------------ */

/* A regular file is parsed where it lies, in a private writable mapping of
 * its pages, and the document points into that mapping until ezxml_free.
 * What the mapping cannot survive: another process truncating the file while
 * the document lives. Reading a page that is no longer backed by the file
 * then raises SIGBUS in the caller (during the parse, or later in any query,
 * edit or serialisation). A caller that cannot rule this out (a file others
 * may rewrite in place, a shared or network folder) avoids it by reading
 * rather than mapping: ezxml_parse_stream on a FILE it opened, ezxml_parse_fd
 * on a pipe or other descriptor that is not a regular file, or ezxml_parse_str
 * on a copy it made. Files replaced by rename() are safe: the mapping keeps
 * the old file's pages. (Writes into the file that do not shorten it cannot
 * crash the caller, but may show through in text the parser left as it
 * stood.) */

/* Parses the file at path (mapped privately where possible, see above). NULL
 * with errno EINVAL for a NULL path; NULL when the file cannot be opened
 * (errno from open()), is a directory (EISDIR) or cannot be read. Release
 * with ezxml_free. */
EZXML_API ezxml_node *ezxml_parse_file(const char *path);

/* Parses what the descriptor holds: a regular file is mapped from its start
 * (or, when mapping fails, read into the heap from where the descriptor
 * stands to its end); anything else (pipe, FIFO, terminal, socket), and a
 * regular file whose size reads as 0 (/proc's), is read from where it stands
 * to its end. The
 * descriptor stays open and the caller's. NULL for a negative or unreadable
 * descriptor, a directory (errno EISDIR), or when memory runs out. */
EZXML_API ezxml_node *ezxml_parse_fd(int fd);

/* Parses the rest of a buffered stream, read in 1024-byte steps into the
 * heap (never mapped, so later changes to the file cannot reach the
 * document). The stream stays open and the caller's. NULL for a NULL stream
 * or when memory runs out. */
EZXML_API ezxml_node *ezxml_parse_stream(FILE *stream);

/* The three loaders with the options of ezxml_parse_str_opts. */
EZXML_API ezxml_node *ezxml_parse_file_opts(const char *path, unsigned options);
EZXML_API ezxml_node *ezxml_parse_fd_opts(int fd, unsigned options);
EZXML_API ezxml_node *ezxml_parse_stream_opts(FILE *stream, unsigned options);

/* ---- Queries (borrowed results, nothing allocated) ---------------------- */
/* Queries take a read-only element and, like strchr, give the elements they
 * find as writable ones: the tree is the caller's to change. */

/* First child named name, or NULL. */
EZXML_API ezxml_node *ezxml_child(const ezxml_node *node, const char *name);

/* The element index steps along node's same-name chain; NULL past the end or
 * for a negative index. */
EZXML_API ezxml_node *ezxml_idx(const ezxml_node *node, int index);

/* The element's own attribute value, else the default declared for its tag
 * (the very pointer stored in the default list; NULL when declared without
 * a default), else NULL. */
EZXML_API const char *ezxml_attr(const ezxml_node *node, const char *name);

/* Follows (name, index) pairs from node, ended by NULL or "" (a negative
 * index ends the path at the first child of that name). */
EZXML_API ezxml_node *ezxml_vget(const ezxml_node *node, va_list ap);
EZXML_API ezxml_node *ezxml_get_path(const ezxml_node *node, ...);

/* Path queries. A path is steps apart by '/': a step is a name (matched as
 * written, prefix and all: "p:b") or '*', each followed by any of [@name],
 * [@name='value'] (or "value") and [n] (1-based, counted among the elements
 * under one parent that pass the step's earlier conditions); ".." is the
 * parent and "." the element itself. A leading '/' starts above the top of
 * node's tree (its document's root, or a detached element), so the first
 * step names the top itself ("/Device/WiFi"); "//" before a step searches
 * every descendant. Attributes include the declared defaults, as ezxml_attr
 * sees them. A query walks what its steps reach and no more: a named step
 * only its name's group, a "//" step the subtree below its context (and,
 * with an [n], the siblings before each candidate); nothing recurses. A
 * short path (three steps or fewer, a few hundred bytes) is read on the
 * stack; a longer one takes one heap block while the query runs. Malformed
 * paths (an empty step, a bad condition, more than eight conditions on a
 * step, a NULL path) give NULL (0) with errno EINVAL, and no memory
 * ENOMEM. (Left out of a library configured with -DEZXML_TREE_TOOLS=OFF:
 * errno ENOTSUP.) */

/* The first element the path reaches from node, or NULL (node NULL, no
 * match, or an error in errno). Borrowed. */
EZXML_API ezxml_node *ezxml_find(const ezxml_node *node, const char *path);

/* Calls visit on every element the path reaches, until visit returns
 * non-zero (visit may be NULL: the matches are only counted); returns the
 * number visited. Matches come in document order, each once, when the path
 * goes down by '/' and ends in at most one "//" step; after a "//" step
 * elements inside one another each bring their own matches in turn, and
 * ".." may give an element again. visit must not change the tree. */
EZXML_API size_t ezxml_select(const ezxml_node *node, const char *path,
                              int (*visit)(ezxml_node *match, void *context), void *context);

/* The instruction bodies recorded for target, NULL-terminated; EZXML_NIL when
 * there are none. Never NULL. */
EZXML_API const char **ezxml_instructions(const ezxml_node *node, const char *target);

/* The innermost element still open when the parse of the element's document
 * stopped at an error (it and its ancestors were cut short); NULL when the
 * root had closed, after a parse without error, and for NULL. For a document
 * from ezxml_new, its root until parse steps close it. Borrowed. */
EZXML_API ezxml_node *ezxml_open_element(const ezxml_node *node);

/* ---- Editing ------------------------------------------------------------ */

/* Replaces the element's text with text (stored, not copied; not NULL, ""
 * for none). An owned old text is freed; the new one is not owned until the
 * caller sets EZXML_TEXT_OWNED. The element's current text passed again
 * changes nothing (an owned one stays owned). Never allocates. Returns node;
 * NULL for NULL. */
EZXML_API ezxml_node *ezxml_set_text(ezxml_node *node, const char *text);

/* Adds (last), replaces (in place) or removes (value NULL) the first
 * attribute named name; the strings are stored, not copied. Without
 * EZXML_TAKE_STRINGS they stay the caller's and must outlive their use by the
 * element. With EZXML_TAKE_STRINGS set just before the call, name and value
 * are heap strings handed to the tree: what is stored is owned by the list,
 * a name that is not stored (the attribute existed, or there was nothing to
 * remove) is freed at once; the flag is cleared in every case. An owned old
 * value is freed when replaced or removed, an owned name when removed; the
 * element's current value (or, handed over, its own name) passed again is
 * never freed and stays owned. When the list cannot grow the element keeps
 * its old list and handed-over strings are freed. Returns node; NULL for
 * NULL. */
EZXML_API ezxml_node *ezxml_set_attribute(ezxml_node *node, const char *name, const char *value);

/* The copying setters: as ezxml_set_text, ezxml_set_attribute and
 * ezxml_add_child, but every string given is copied, and the tree owns and
 * releases the copies, so the caller's strings may go at once (a short-lived
 * buffer is the usual case; the storing calls would keep pointing into it).
 * EZXML_TAKE_STRINGS is cleared and plays no part. Removing an attribute
 * (value NULL) copies nothing. Each returns NULL, with nothing changed, for
 * NULL or when memory runs out; otherwise the element (the new child). */
EZXML_API ezxml_node *ezxml_set_text_copy(ezxml_node *node, const char *text);
EZXML_API ezxml_node *ezxml_set_attribute_copy(ezxml_node *node, const char *name, const char *value);
EZXML_API ezxml_node *ezxml_add_child_copy(ezxml_node *parent, const char *name, size_t offset);

/* Renames the element with a copy of name, which the tree owns; a linked
 * element moves from its old name group to its new one, keeping its place
 * in order (walks its siblings). The old name is freed when it was owned.
 * NULL, with nothing changed, for NULL arguments or when memory runs out
 * (errno ENOTSUP where left out, as ezxml_insert_before). */
EZXML_API ezxml_node *ezxml_set_name_copy(ezxml_node *node, const char *name);

/* A deep copy of the element: name, own attributes, text and every
 * descendant, all strings copied and owned, in records of its own. It is
 * detached and at home in no document (its parent is a placeholder, not an
 * element), so it outlives the original; link it with ezxml_insert or
 * ezxml_insert_before under any document's element, or release it with
 * ezxml_free. Declared defaults of the original's document are not carried
 * over: under a document the copy sees that one's. NULL for NULL or a
 * nameless element (errno EINVAL), or when memory runs out (ENOMEM,
 * nothing left behind); ENOTSUP where left out, as ezxml_insert_before. */
EZXML_API ezxml_node *ezxml_copy(const ezxml_node *node);

/* ---- Serialisation ------------------------------------------------------ */

/* The element and its subtree as XML text, with the declared defaults it
 * lacks; a document's root with its instructions before and after it. A new
 * heap string the caller releases (free(), or the allocator's release); ""
 * (also a new heap string) for
 * NULL or a nameless element. NULL when memory runs out (errno ENOMEM), and
 * NULL when the defaults it would write come to more than the document's
 * expansion budget (100 times its text, at least 8 MiB): errno E2BIG, and the
 * document's error reads "defaults on output beyond the expansion limit".
 * Needs no stack in proportion to depth. Never writes into the tree but for
 * recording that error. */
EZXML_API char *ezxml_serialize(const ezxml_node *node);

/* How ezxml_serialize_opts writes. All zero (or a NULL format) writes exactly
 * what ezxml_serialize writes. */
typedef struct ezxml_format {
    const char *indent; /* indentation of one level, e.g. "  "; NULL: none. The
                         * children of an element whose text is only white
                         * space go on lines of their own and that text is left
                         * out; an element whose text holds more (mixed
                         * content) is written as it stands, with all it holds,
                         * so no text that says something ever changes.
                         * Indentation stops growing at 60 levels: deeper
                         * lines are indented as the 60th, so the output grows
                         * with the depth, not with its square. */
    int declaration;    /* non-zero: <?xml version="1.0" encoding="UTF-8"?> and
                         * a line break first. A tree read as it stands from
                         * text whose declaration names an encoding that is
                         * not UTF-8 (ISO-8859-1 without EZXML_RECODE, or a
                         * name the library does not know) holds that text's
                         * bytes: its declaration names that encoding instead,
                         * as the input spelled it. (Characters that references
                         * and edits brought in are UTF-8 all the same: parse
                         * with EZXML_RECODE for a tree in one encoding.) */
    int skip_defaults;  /* non-zero: the declared defaults an element lacks are
                         * not written */
} ezxml_format;

/* ezxml_serialize with a format (NULL: none). An element with a parent is
 * written alone, as by ezxml_serialize. The same results otherwise: a new
 * heap string the caller releases (free(), or the allocator's release); ""
 * for NULL or a nameless element; NULL when memory runs out or the defaults come to more than the
 * budget (errno as ezxml_serialize sets it). */
EZXML_API char *ezxml_serialize_opts(const ezxml_node *node, const ezxml_format *format);

/* Writes ezxml_serialize_opts(node, format) to the file at path, atomically:
 * into a new file in the target's directory, flushed to the disk, renamed
 * over the target, and the directory flushed after the rename, so that a
 * reader sees the old file or the new one, never a part, and a save that
 * returned 0 survives a power cut. A symbolic link is followed: the file it
 * leads to is replaced in its own directory and the link stays. A target
 * that is not a regular file (a device node, a FIFO) is written where it is,
 * never replaced (a FIFO without a reader: ENXIO). A file that is replaced
 * keeps its owner, group and permission bits; where the process may not
 * give the new file that owner or group the save fails with EPERM. A new
 * file gets 0666 less the umask. The new file has no name until it is
 * whole, where the file system allows (O_TMPFILE); otherwise, and in the
 * moment between naming and renaming, it is "<target>.<8 hex digits>.tmp",
 * and a save killed then leaves that behind: the next save of the same
 * target removes every such file that no running save holds locked.
 * 0 on success; -1 with errno set on failure (EINVAL for a NULL or nameless
 * node or a NULL path, ENOMEM, E2BIG, ELOOP, EISDIR for a directory, or what
 * open, write, fsync or rename said), and the old file is then as it was,
 * but for a failed flush of the directory after the rename (EIO): the new
 * file is then in place, not yet safe from a power cut. Saves to different
 * paths may run in threads at once. */
EZXML_API int ezxml_save(const ezxml_node *node, const char *path, const ezxml_format *format);

/* Writes a run of siblings starting at node, with their parent's text from
 * position start (cut to its end), into *buf: a heap block (of the allocator in effect) of
 * capacity *cap holding *len bytes of output. The capacity grows in whole
 * 1024-byte steps and *buf may move. Returns *buf; NULL for a NULL *buf, and
 * NULL after releasing the block (with *buf NULL, *len and *cap 0) when
 * growing fails or the defaults exceed node's document's expansion budget
 * (as for ezxml_serialize). node NULL writes nothing. attribute_defaults may
 * be NULL. */
EZXML_API char *ezxml_toxml_r(ezxml_node *node, char **buf, size_t *len, size_t *cap,
                              size_t start, char ***attribute_defaults);

/* Appends count bytes of text (negative: up to the terminator; a zero byte
 * always ends it) escaped for text (mode 0: & < > and CR) or attribute values
 * (mode != 0: also ", LF and tab), into the buffer as for ezxml_toxml_r, and
 * terminates what it wrote. Returns *buf; NULL for a NULL *buf, and NULL after
 * releasing the block (with *buf NULL, *len and *cap 0) when growing fails. */
EZXML_API char *ezxml_ampencode(const char *text, ptrdiff_t count, char **buf, size_t *len,
                                size_t *cap, uint16_t mode);

#ifdef __cplusplus
}
#endif

#endif /* EZXML_H */
