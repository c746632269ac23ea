// xml2db: converts one configuration data-model XML file into the gateway's
// local object database, one stored file per object.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "export.h"
#include "ezxml/ezxml.h"
#include "log.h"

#include <safe_str_lib.h>

namespace {

// Why the file gave no document, when the loader left errno unset.
const char *unread_reason(const char *path, int error) {
    if (error != 0) return std::strerror(error);
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    return "no XML document in it";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        int written = std::fprintf(stderr, "usage: %s < XML file path > \n",
                                   argc > 0 && argv[0] != nullptr ? argv[0] : "xml2db");
        // The status is the line's length; a length the shell would read as
        // success (a multiple of 256) becomes 1.
        return written % 256 == 0 ? 1 : written;
    }
    log_capture_from_environment();
    // Every bounded append's result is checked; a failed one must not abort.
    set_str_constraint_handler_s(ignore_handler_s);

    const char *path = argv[1];
    bool failed = false;
    errno = 0;
    ezxml_node *document = ezxml_parse_file(path);
    if (document == nullptr) {
        std::fprintf(stderr, "xml2db: cannot read %s: %s\n", path, unread_reason(path, errno));
        failed = true;
    } else if (export_document(document) != 0) {
        failed = true;
    }

    if (std::fprintf(stderr, "%s", ezxml_error(document)) != 0) failed = true;
    ezxml_free(document);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "xml2db: cannot write standard output: %s\n", std::strerror(errno));
        failed = true;
    }
    return failed ? 1 : 0;
}
