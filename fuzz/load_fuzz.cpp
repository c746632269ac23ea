// libFuzzer target: the three loaders. The same bytes through a file path, a
// descriptor of a regular file, a pipe, a memory stream and a temporary-file
// stream give the very tree, error and serialised text that ezxml_parse_str
// gives for them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "check.h"

namespace {

// Holds copies only, so two results can be compared after both trees are freed; without a document
// the three strings stay empty.
struct outcome {
    bool document;
    std::string tree, error, text;
};

// Takes ownership of root: everything is copied out before the free, so the caller must not use or
// free the tree afterwards.
outcome describe(ezxml_node *root) {
    if (root == nullptr) return {false, "", "", ""};
    require_consistent(root);
    outcome o{true, dump_tree(root), ezxml_error(root), serialized(root)};
    ezxml_free(root);
    return o;
}

void require_same(const outcome &want, const outcome &got, const char *loader) {
    if (want.document == got.document && want.tree == got.tree && want.error == got.error && want.text == got.text)
        return;
    std::fprintf(stderr, "%s differs from ezxml_parse_str: document %d/%d error \"%s\"/\"%s\"\n", loader,
                 want.document, got.document, want.error.c_str(), got.error.c_str());
    std::abort();
}

// One scratch file for the whole run, rewritten for each input and removed
// at exit.
char scratch[] = "/tmp/ezxml-load-fuzz-XXXXXX";

// The static's initialiser runs on the first call only. mkstemp fills in the X's of scratch in
// place, so the array must be writable and names a file only after this call.
const char *scratch_path() {
    static bool made = [] {
        int fd = mkstemp(scratch);
        if (fd < 0) std::abort();
        close(fd);
        std::atexit([] { unlink(scratch); });
        return true;
    }();
    (void)made;
    return scratch;
}

// A write may take fewer bytes than asked, as a pipe can, so the loop goes on from where the last
// one ended; size 0 writes nothing.
void write_all(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) std::abort();
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    outcome want;
    {
        fuzz_parse p(data, size);
        want = describe(p.root);
        // describe has freed the tree; without this the destructor of p would free it again.
        p.root = nullptr;
    }

    // O_TRUNC matters when inputs shrink: 3 bytes after 10 would otherwise leave 7 old ones
    // behind.
    int fd = open(scratch_path(), O_WRONLY | O_TRUNC);
    if (fd < 0) std::abort();
    write_all(fd, data, size);
    close(fd);
    require_same(want, describe(ezxml_parse_file(scratch_path())), "ezxml_parse_file");
    fd = open(scratch_path(), O_RDONLY);
    require_same(want, describe(ezxml_parse_fd(fd)), "ezxml_parse_fd on a file");
    close(fd);

    int ends[2];
    if (pipe(ends) != 0) std::abort();
    // A pipe holds a limited amount, so writing a large input before reading would block for good.
    // Closing the write end gives the reader its end of file.
    std::thread writer([&] {
        write_all(ends[1], data, size);
        close(ends[1]);
    });
    outcome piped = describe(ezxml_parse_fd(ends[0]));
    writer.join();
    close(ends[0]);
    require_same(want, piped, "ezxml_parse_fd on a pipe");

    // Some C libraries refuse a zero-length fmemopen, so empty input skips this stream.
    if (size > 0) {
        FILE *memory = fmemopen(const_cast<uint8_t *>(data), size, "r");
        if (memory == nullptr) std::abort();
        require_same(want, describe(ezxml_parse_stream(memory)), "ezxml_parse_stream on fmemopen");
        std::fclose(memory);
    }
    FILE *temporary = std::tmpfile();
    if (temporary == nullptr) std::abort();
    if (std::fwrite(data, 1, size, temporary) != size) std::abort();
    // The position stands at the end after writing; reading must start from the first byte.
    std::rewind(temporary);
    require_same(want, describe(ezxml_parse_stream(temporary)), "ezxml_parse_stream on tmpfile");
    std::fclose(temporary);
    return 0;
}
