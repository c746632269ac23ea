// xml2db: converts one configuration data-model XML file into the gateway's
// local object database, one stored file per object. Exit status: 0 when
// everything was stored, 1 when anything failed, 2 for a command line or
// setting it cannot use; without any argument, the usage line's length.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "budget.h"
#include "escape.h"
#include "export.h"
#include "ezxml/ezxml.h"
#include "input.h"
#include "log.h"

#include <safe_str_lib.h>

#ifndef XML2DB_VERSION
#define XML2DB_VERSION "unknown"
#endif

namespace {

constexpr int usage_error = 2;

// The synopsis, as --help, the man page and the README give it; "%s" is the
// program's name.
const char *const synopsis[] = {
    "usage: %s [-n] [-q] [-s] [--] FILE\n",
    "       %s -h | -V\n",
};

// The rest of --help. The README shows --help as it is and the man page has
// the same entries (a test holds the three together): an option or a
// variable is one entry here, one .TP item in the man page, and the same
// lines in the README.
const char help_text[] =
    "Stores every object of the data model in FILE ('-': standard input) in the\n"
    "local object database, one file per object under /output, and echoes each\n"
    "object and parameter. A model declared ISO-8859-1 or windows-1252 is read\n"
    "as UTF-8. A model that is not well-formed XML (such as <Radio Instance=2>,\n"
    "without quotes) is read leniently, as it always was, and its first fault is\n"
    "one warning on standard error. So is every leaf, text and attribute that no\n"
    "object takes, with its line. A model that needs more memory than the\n"
    "budget is refused before anything is stored.\n"
    "\n"
    "Options:\n"
    "  -n, --check    parse, name, echo and warn as a real run does, and store\n"
    "                 nothing\n"
    "  -q, --quiet    echo no object and no parameter; warnings, errors and the\n"
    "                 summary as always\n"
    "  -s, --strict   a model that is not well-formed is a parse error: the\n"
    "                 objects complete before the fault are stored, status 1\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "  --             end of options (for a FILE that begins with '-')\n"
    "\n"
    "Environment (a variable set but empty counts as unset):\n"
    "  XML2DB_LOG        where critical reports go and from which level, e.g.\n"
    "                    'console', 'syslog,console', 'none', 'syslog,level=1'\n"
    "                    (default: syslog, level 5)\n"
    "  XML2DB_MAX_MEMORY\n"
    "                    the most memory the model, its tree and the walk may\n"
    "                    take, in bytes or with K, M or G (default: a quarter of\n"
    "                    the memory, or of the cgroup's memory limit if smaller)\n"
    "  XML2DB_MAX_INPUT  the largest input read, in bytes or with K, M or G\n"
    "                    (default: the memory budget)\n"
    "  VASK_DB_ROOT      the directory that stands for / when storing (the\n"
    "                    stand-in object-list library only; default: /)\n"
    "  VASK_DB_SYNC      0: stored files are not flushed to disk (the stand-in only)\n"
    "\n"
    "Exit status:\n"
    "  0  every object was stored\n"
    "  1  something failed: a parse error (with --strict, a fault too), an\n"
    "     unreadable or too large input, a model over the memory budget, an\n"
    "     object refused, left out or not stored\n"
    "  2  an unknown option or an unusable setting\n"
    "  without any argument, the usage line goes to standard error and the\n"
    "  status is its length\n";

// Writes a format holding "%s" once, with the program's name escaped;
// returns the number of bytes written.
size_t put_with_program(FILE *out, const char *format, const char *program) {
    const char *at = std::strstr(format, "%s");
    std::fprintf(out, "%.*s", static_cast<int>(at - format), format);
    put_escaped(out, program);
    std::fputs(at + 2, out);
    return std::strlen(format) - 2 + escaped_length(program);
}

void short_usage(FILE *out, const char *program) {
    for (const char *line : synopsis) put_with_program(out, line, program);
}

// The value of an environment variable; NULL when it is unset or empty.
const char *setting(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Whether the library carries the well-formedness checks (and with them the
// skipping of blank text): a build for size may leave them out, and then
// refuses the options rather than parse without them.
bool library_checks() { return (ezxml_features() & EZXML_FEATURE_CHECKS) != 0; }

// The document's warning, one line: "xml2db: warning: FILE, line L, column
// C: <what>; the model was read leniently" (without the column where the
// library does not know it).
void warn_of_fault(const char *path, const ezxml_node *doc) {
    ezxml_error_info where{};
    ezxml_warning_get(doc, &where);
    const char *text = ezxml_warning(doc), *what = std::strstr(text, "]: ");
    std::fputs("xml2db: warning: ", stderr);
    if (std::strcmp(path, "-") == 0)
        std::fputs("standard input", stderr);
    else
        put_escaped(stderr, path);
    std::fprintf(stderr, ", line %lu", where.line);
    if (where.column != 0) std::fprintf(stderr, ", column %lu", where.column);
    std::fputs(": ", stderr);
    put_escaped(stderr, what != nullptr ? what + 3 : text);
    std::fputs("; the model was read leniently\n", stderr);
}

// "xml2db: <what>: <reason>" with what escaped.
void complain(const char *what, const char *detail, const char *reason) {
    std::fputs("xml2db: ", stderr);
    std::fputs(what, stderr);
    if (detail != nullptr) put_escaped(stderr, detail);
    // Without a reason the caller writes the rest of the line.
    if (reason != nullptr)
        std::fprintf(stderr, ": %s\n", reason);
    else
        std::fputs(": ", stderr);
}

// "xml2db: cannot convert FILE: it needs more memory than the budget of N
// bytes (XML2DB_MAX_MEMORY)".
void over_budget(const char *path, size_t budget) {
    if (std::strcmp(path, "-") == 0)
        complain("cannot convert standard input", nullptr, nullptr);
    else
        complain("cannot convert ", path, nullptr);
    std::fprintf(stderr, "it needs more memory than the budget of %zu bytes (XML2DB_MAX_MEMORY)\n", budget);
}

}  // namespace

int main(int argc, char **argv) {
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "xml2db";
    if (argc < 2) {
        size_t written = put_with_program(stderr, "usage: %s < XML file path > \n", program);
        // The status is the line's length; a length the shell would read as
        // success (a multiple of 256) becomes 1.
        return written % 256 == 0 ? 1 : static_cast<int>(written % 256);
    }

    static const struct option long_options[] = {
        {"check", no_argument, nullptr, 'n'},
        {"quiet", no_argument, nullptr, 'q'},
        {"strict", no_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    export_options options;
    bool strict = false;
    for (int c; (c = getopt_long(argc, argv, "nqshV", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'n': options.check_only = true; break;
        case 'q': options.quiet = true; break;
        case 's': strict = true; break;
        case 'h':
            short_usage(stdout, program);
            std::fputs(help_text, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case 'V':
            std::printf("xml2db %s\n", XML2DB_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        default:  // getopt_long has said which option it did not know
            short_usage(stderr, program);
            return usage_error;
        }
    }
    if (optind >= argc) {
        short_usage(stderr, program);
        return usage_error;
    }
    const char *path = argv[optind];  // further arguments are ignored

    if (const char *log = setting("XML2DB_LOG"); log != nullptr && !log_configure(log)) {
        complain("XML2DB_LOG=", log, "not a comma-separated list of syslog, console, none and level=N");
        return usage_error;
    }
    size_t budget = 0;
    if (!budget_from_environment(&budget)) {
        complain("XML2DB_MAX_MEMORY=", std::getenv("XML2DB_MAX_MEMORY"),
                 "not a positive byte count (a number, optionally followed by K, M or G)");
        return usage_error;
    }
    // Before the library takes its first block: every block of the run
    // counts against the budget.
    xml2db::set_budget(budget);
    ezxml_set_allocator(&xml2db::library_allocator);
    size_t limit = 0;
    if (!input_limit_from_environment(&limit, budget)) {
        complain("XML2DB_MAX_INPUT=", std::getenv("XML2DB_MAX_INPUT"),
                 "not a positive byte count (a number, optionally followed by K, M or G)");
        return usage_error;
    }
#ifdef XML2DB_TESTING
    log_capture_from_environment();
#endif
    // Every bounded append's result is checked; a failed one must not abort.
    set_str_constraint_handler_s(ignore_handler_s);

    // A plain run reads a model that is not well-formed as it always has and
    // says so once; --strict makes the fault a parse error.
    // Only leaves' texts are stored, and those are kept whole: the layout
    // between elements need not be.
    unsigned parse_options = (strict ? EZXML_STRICT | EZXML_RECODE : EZXML_WARN | EZXML_RECODE) | EZXML_SKIP_BLANKS;
    if (!library_checks()) {
        if (strict) {
            complain("--strict", nullptr, "this build of the XML library carries no well-formedness checks");
            return usage_error;
        }
        parse_options = 0;
    }

    bool failed = false, was_read = false;
    model input;
    export_summary summary;
    const char *reason = load_model(path, limit, &input, parse_options);
    // Over the budget before anything is stored: the one line says so.
    if (xml2db::over_budget()) {
        release_model(&input);
        over_budget(path, budget);
        return 1;
    }
    options.lines = &input.lines;
    if (reason != nullptr) {
        if (std::strcmp(path, "-") == 0)
            complain("cannot read standard input", nullptr, reason);
        else
            complain("cannot read ", path, reason);
        failed = true;
    } else {
        was_read = true;
        if (export_document(input.document, &options, &summary) != 0) failed = true;
        if (xml2db::over_budget()) {
            release_model(&input);
            over_budget(path, budget);
            return 1;
        }
        if (*ezxml_warning(input.document) != '\0') warn_of_fault(path, input.document);
        const char *error = ezxml_error(input.document);
        if (*error != '\0') {
            // The message may quote an element name; the summary follows on
            // a line of its own.
            put_escaped(stderr, error);
            std::fputc('\n', stderr);
            failed = true;
        }
    }
    release_model(&input);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "xml2db: cannot write standard output: %s\n", std::strerror(errno));
        failed = true;
    }
    if (failed && was_read) {
        std::fprintf(stderr, "xml2db: %ld exported, %ld stored, %ld refused, %ld left out, %ld failed",
                     summary.exported, summary.stored, summary.refused, summary.left_out, summary.failed);
        if (summary.not_tried != 0) std::fprintf(stderr, ", %ld not tried", summary.not_tried);
        std::fputs(options.check_only ? " (check only: nothing stored)\n" : "\n", stderr);
    }
    return failed ? 1 : 0;
}
