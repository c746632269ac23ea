// xml2db: converts one configuration data-model XML file into the gateway's
// local object database, one stored file per object. Exit status: 0 when
// everything was stored, 1 when anything failed, 2 for a command line or
// setting it cannot use; without any argument, the usage line's length.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

const char options_text[] =
    "Stores every object of the data model in the local object database, one file per\n"
    "object under /output, and echoes each object and parameter. FILE '-' is standard input.\n"
    "\n"
    "  -n, --check    parse, name and echo as a real run does, store nothing, and warn of\n"
    "                 every leaf that no object takes\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "  --             end of options (for a FILE that begins with '-')\n"
    "\n"
    "Environment:\n"
    "  XML2DB_LOG        where critical reports go and from which level, e.g.\n"
    "                    'console', 'syslog,console', 'none', 'syslog,level=1'\n"
    "                    (default: syslog, level 5)\n"
    "  XML2DB_MAX_INPUT  the largest input read, in bytes or with K, M or G\n"
    "                    (default: what a quarter of the memory can convert, at most 256M)\n";

void short_usage(FILE *out, const char *program) {
    std::fprintf(out, "usage: %s [-n] [--] < XML file path | - > \n", program);
}

// "xml2db: <what>: <reason>" with what escaped.
void complain(const char *what, const char *detail, const char *reason) {
    std::fputs("xml2db: ", stderr);
    std::fputs(what, stderr);
    if (detail != nullptr) put_escaped(stderr, detail);
    std::fprintf(stderr, ": %s\n", reason);
}

}  // namespace

int main(int argc, char **argv) {
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "xml2db";
    if (argc < 2) {
        int written = std::fprintf(stderr, "usage: %s < XML file path > \n", program);
        // The status is the line's length; a length the shell would read as
        // success (a multiple of 256) becomes 1.
        return written % 256 == 0 ? 1 : written;
    }

    static const struct option long_options[] = {
        {"check", no_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    export_options options;
    for (int c; (c = getopt_long(argc, argv, "nhV", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'n': options.check_only = true; break;
        case 'h':
            short_usage(stdout, program);
            std::fputs(options_text, stdout);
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

    if (const char *setting = std::getenv("XML2DB_LOG"); setting != nullptr && !log_configure(setting)) {
        complain("XML2DB_LOG=", setting,
                 "not a comma-separated list of syslog, console, none and level=N");
        return usage_error;
    }
    size_t limit = 0;
    if (!input_limit_from_environment(&limit)) {
        complain("XML2DB_MAX_INPUT=", std::getenv("XML2DB_MAX_INPUT"),
                 "not a positive byte count (a number, optionally followed by K, M or G)");
        return usage_error;
    }
#ifdef XML2DB_TESTING
    log_capture_from_environment();
#endif
    // Every bounded append's result is checked; a failed one must not abort.
    set_str_constraint_handler_s(ignore_handler_s);

    bool failed = false, was_read = false;
    model input;
    export_summary summary;
    if (const char *reason = load_model(path, limit, &input)) {
        if (std::strcmp(path, "-") == 0)
            complain("cannot read standard input", nullptr, reason);
        else
            complain("cannot read ", path, reason);
        failed = true;
    } else {
        was_read = true;
        if (export_document(input.document, &options, &summary) != 0) failed = true;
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
    if (failed && was_read)
        std::fprintf(stderr, "xml2db: %ld exported, %ld stored, %ld refused, %ld left out, %ld failed%s\n",
                     summary.exported, summary.stored, summary.refused, summary.left_out, summary.failed,
                     options.check_only ? " (check only: nothing stored)" : "");
    return failed ? 1 : 0;
}
