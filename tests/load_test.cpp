// Path, descriptor and stream loading: the mapped length (page rounding), the
// heap fallback, pipes and FIFOs read to their end, streams in 1024-byte
// steps, missing paths and directories, UTF-16 files, and how each buffer is
// given back (source_release).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/fault.h"
#include "support/files.h"
#include "support/tree_check.h"
#include "support/kit.h"

namespace {


// Asked at run time because page sizes differ between machines; the expected mapped lengths are
// computed from it rather than written as 4096.
size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Returns the string by value, so a caller that passes .c_str() straight to a call relies on the
// temporary living until that full expression ends.
std::string fixture(const char *name) { return std::string(TEST_DATA_DIR) + "/parse/" + name; }


// "<r>xxxx...</r>" of exactly n bytes (n >= 7).
std::string document_of_size(size_t n) { return "<r>" + std::string(n - 7, 'x') + "</r>"; }

// The tree of the file at path as a mapping gives it: the reference for a
// load that reads instead; "" when the file was not mapped.
std::string mapped_tree(const std::string &path) {
    // "" stands both for a parse that gave no document and for one whose source_release is not
    // positive, that is, not a mapping. Callers assert that the result is not "" before comparing,
    // so a reference that was itself read into the heap cannot pass as one.
    ezxml_node *mapped = ezxml_parse_file(path.c_str());
    if (mapped == nullptr) return "";
    // The dump is taken before ezxml_free, since the names and texts it reads belong to the
    // document.
    std::string tree = as_document(mapped)->source_release > 0 ? dump_tree(mapped) : "";
    ezxml_free(mapped);
    return tree;
}

// A large document: many children, text and attributes.
std::string large_document(size_t children) {
    // The size follows from the count: an item with a one-digit number takes 40 bytes and each
    // further digit adds two, as the number is written twice. 50 children give 2095 bytes, 100
    // give 4195, 2000 give 89795 and 20000 give 937795, which is how callers choose between a few
    // read steps and more than a pipe holds.
    std::string s = "<list>\n";
    for (size_t i = 0; i < children; ++i)
        s += "  <item n=\"" + std::to_string(i) + "\">value " + std::to_string(i) + " &amp; more</item>\n";
    return s + "</list>\n";
}

// Follows next_in_order, the chain through the children whatever their names; next_group would
// count distinct names and next_same_name one name's elements.
size_t count_children(ezxml_node *n) {
    size_t k = 0;
    for (ezxml_node *c = n->first_child; c; c = c->next_in_order) ++k;
    return k;
}

// ---- Files and descriptors ------------------------------------------------------------

TEST(load, file_mapped_with_page_rounding) {
    scratch_dir dir{"ezxml_load"};
    const size_t page = page_size();
    // The last column is the length to be given back at release, the size rounded up to whole
    // pages. With 4096-byte pages the rows expect 4096, 4096, 8192 and 12288 for files of 100,
    // 4096, 4097 and 12288 bytes.
    struct row {
        const char *note;
        size_t size;
        intptr_t mapped;
    } rows[] = {
        {"small file: one page", 100, static_cast<intptr_t>(page)},
        {"exactly one page", page, static_cast<intptr_t>(page)},
        {"one page and one byte", page + 1, static_cast<intptr_t>(2 * page)},
        {"exactly three pages", 3 * page, static_cast<intptr_t>(3 * page)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.note);
        const std::string content = document_of_size(r.size);
        // The size is part of the file name, so the rows do not overwrite one another's file.
        const std::string path = dir.write("f" + std::to_string(r.size) + ".xml", content);
        ezxml_node *root = ezxml_parse_file(path.c_str());
        ASSERT_NE(root, nullptr);
        EXPECT_STREQ(ezxml_error(root), "");
        // A positive source_release is the length of a mapping; the heap loads further down expect
        // -1 in the same field.
        EXPECT_EQ(as_document(root)->source_release, r.mapped);
        // The parser was given the file size, not the mapped length.
        EXPECT_EQ(static_cast<size_t>(as_document(root)->work_end - as_document(root)->work_start), r.size);
        EXPECT_EQ(as_document(root)->utf8_copy, nullptr);
        // The tags "<r>" and "</r>" take seven bytes, so the text is the size less 7. At exactly
        // one or three pages the document fills its last page, leaving no spare mapped byte behind
        // it.
        EXPECT_EQ(std::strlen(root->text), r.size - 7);
        EXPECT_TRUE(tree_is_consistent(root));
        ezxml_free(root);
        // The mapping is private: the parser's writes never reach the file.
        EXPECT_EQ(read_file(path), content);
    }
}

// The descriptor is lent to the parse: it must neither be closed by it nor be needed once the tree
// exists.
TEST(load, fd_stays_open_and_the_caller_s) {
    scratch_dir dir{"ezxml_load"};
    const std::string path = dir.write("a.xml", "<a><b>t</b></a>\n");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ezxml_node *root = ezxml_parse_fd(fd);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(dump_tree(root), "a(b\"t\")");
    // The file has 16 bytes, so one page is mapped.
    EXPECT_EQ(as_document(root)->source_release, static_cast<intptr_t>(page_size()));
    // F_GETFD fails with -1 on a closed descriptor, which makes it a test of openness that does
    // not move the file position.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);
    // The mapping outlives the descriptor.
    EXPECT_STREQ(root->first_child->text, "t");
    ezxml_free(root);
}

// A source that cannot be read gives a null pointer, unlike an empty one, which gives a document
// carrying an error message. For paths the reason is left in errno.
TEST(load, files_and_descriptors_that_give_no_document) {
    scratch_dir dir{"ezxml_load"};
    const std::string missing = dir / "missing.xml";
    struct {
        const char *path;
        int error;
        const char *note;
    } paths[] = {
        {nullptr, EINVAL, "no path at all"},
        {missing.c_str(), ENOENT, "missing file"},
        {"", ENOENT, "empty path"},
        {dir.path().c_str(), EISDIR, "a directory can be opened but not read"},
    };
    for (const auto &row : paths) {
        // Cleared before each call, so the value compared below was set by this call and not left
        // over from the row before.
        errno = 0;
        EXPECT_EQ(ezxml_parse_file(row.path), nullptr) << row.note;
        EXPECT_EQ(errno, row.error) << row.note;
    }
    EXPECT_EQ(ezxml_parse_fd(-1), nullptr);
    EXPECT_EQ(ezxml_parse_fd(-42), nullptr);
    // Opening a directory for reading succeeds; it is the read that fails with EISDIR, so the
    // descriptor route has to report the same error as the path route.
    int fd = open(dir.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(ezxml_parse_fd(fd), nullptr);
    EXPECT_EQ(errno, EISDIR);
    close(fd);
    // A closed descriptor.
    int closed = open(dir.write("c.xml", "<c/>").c_str(), O_RDONLY);
    ASSERT_GE(closed, 0);
    // Nothing else is opened between this close and the parse; otherwise the number could be
    // handed out again and name a live file.
    close(closed);
    EXPECT_EQ(ezxml_parse_fd(closed), nullptr);
    // No stream at all.
    EXPECT_EQ(ezxml_parse_stream(nullptr), nullptr);
}

// A mapping of length zero is refused by mmap, so an empty file has to take the reading route. The
// result is still a document, with an unnamed root and an error message, and it must be freed like
// one.
TEST(load, empty_file_is_read_into_the_heap) {
    scratch_dir dir{"ezxml_load"};
    ezxml_node *root = ezxml_parse_file(dir.write("empty.xml", "").c_str());
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(ezxml_error(root), "[error near line 1]: root tag missing");
    EXPECT_EQ(as_document(root)->source_release, -1);
    EXPECT_EQ(root->name, nullptr);
    ezxml_free(root);
}

// A regular file whose size reads as 0 may hold bytes, as /proc's files do:
// it is read to its end like a pipe, by path and by descriptor. The thread's
// name is such a file whose bytes a test can choose.
TEST(load, zero_size_regular_file_read_to_its_end) {
    // The kernel's name field has 16 bytes with its terminator; the extra zeroed byte keeps saved
    // a terminated string in any case.
    char saved[17] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, saved), 0);
    // The document has 14 characters and so fits the 15 a thread name can hold; a longer one would
    // be cut and lose its end tag.
    ASSERT_EQ(prctl(PR_SET_NAME, "<a k='v'>t</a>"), 0);
    struct stat st;
    // /proc/self/comm shows the main thread's name while prctl sets the calling thread's, so this
    // works when the test runs on the main thread. The stat result decides whether the two loads
    // are tried at all.
    const bool zero_size = stat("/proc/self/comm", &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    ezxml_node *by_path = zero_size ? ezxml_parse_file("/proc/self/comm") : nullptr;
    int fd = zero_size ? open("/proc/self/comm", O_RDONLY) : -1;
    ezxml_node *by_fd = fd >= 0 ? ezxml_parse_fd(fd) : nullptr;
    if (fd >= 0) close(fd);
    // The old name is put back before the skip and the assertions, as either may leave the
    // function early.
    prctl(PR_SET_NAME, saved);
    if (!zero_size) GTEST_SKIP() << "/proc/self/comm has a size here";
    // The kernel adds a line end after the name; it comes after the root element and so does not
    // show in the tree.
    for (ezxml_node *root : {by_path, by_fd}) {
        ASSERT_NE(root, nullptr);
        EXPECT_STREQ(ezxml_error(root), "");
        EXPECT_EQ(dump_tree(root), "a[k=v]\"t\"");
        EXPECT_EQ(as_document(root)->source_release, -1);
        ezxml_free(root);
    }
}

// Where a file cannot be mapped it is read into the heap, with the same tree
// as when it is mapped; sizes around a page and several pages.
TEST(load, file_that_cannot_be_mapped_is_read_into_the_heap_on_every_target) {
    scratch_dir dir{"ezxml_load"};
    const size_t page = page_size();
    // The smallest document is "<r></r>" with 7 bytes. The next three lie just below, at and just
    // above one page, and the last, 89795 bytes, spans several.
    const std::string contents[] = {document_of_size(7), document_of_size(page - 1), document_of_size(page),
                                    document_of_size(page + 1), large_document(2000)};
    for (const std::string &content : contents) {
        SCOPED_TRACE("size " + std::to_string(content.size()));
        const std::string path = dir.write("nomap.xml", content);
        // Taken while mappings still work; once refused exists the reference could not be mapped.
        const std::string expected = mapped_tree(path);
        ASSERT_NE(expected, "");

        // Declared outside the block so that the tree outlives the refused object: just the load
        // runs under the refusal, and the comparison is made after it.
        ezxml_node *root;
        {
            file_mappings_refused refused;
            root = ezxml_parse_file(path.c_str());
        }
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(as_document(root)->source_release, -1);
        EXPECT_EQ(dump_tree(root), expected);
        EXPECT_STREQ(ezxml_error(root), "");
        EXPECT_TRUE(tree_is_consistent(root));
        ezxml_free(root);
    }
}

// Runs the reading route with allocations failing at successive points. A run may give no
// document, but a tree that is returned has to be consistent and has to be freed.
TEST(load, unmappable_file_under_allocation_failures) {
    scratch_dir dir{"ezxml_load"};
    const std::string path = dir.write("nomap.xml", large_document(50));
    // Lives until the end of the test, so all the runs below take the reading route; the file is
    // written before it.
    file_mappings_refused refused;
    long runs = for_each_failing_allocation([&] {
        ezxml_node *root = ezxml_parse_file(path.c_str());
        if (root != nullptr) {
            EXPECT_TRUE(tree_is_consistent(root));
            ezxml_free(root);
        }
    });
    EXPECT_GT(runs, 2);
}

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
// In a child process: every mapping of a file fails from now on (anonymous
// mappings, which the heap uses, still work).
bool forbid_file_mappings() {
#if defined(__x86_64__)
    const unsigned arch = AUDIT_ARCH_X86_64;
#else
    const unsigned arch = AUDIT_ARCH_AARCH64;
#endif
    // A small program over the system call's data. A call of another architecture is let through,
    // as its numbers differ. A call other than mmap jumps 3 ahead to the last line, which allows
    // it. For mmap the fd argument is loaded: -1, read as 0xFFFFFFFF, means an anonymous mapping
    // and is allowed, and another value gets ENODEV. The jump counts are relative, so adding or
    // removing a line means counting them again.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),  // fd, low half
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xFFFFFFFFu, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENODEV),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length is the number of instructions, not bytes.
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // The first call lets an unprivileged process install a filter, so it has to come before the
    // second. A filter cannot be taken off again, which is why this runs in a child process.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// The child does the load and reports through its exit status, since a failed expectation inside
// it would not reach the parent's test result. Each number names the first condition that did not
// hold.
TEST(load, file_that_cannot_be_mapped_is_read_into_the_heap) {
    scratch_dir dir{"ezxml_load"};
    const std::string content = large_document(2000);  // several pages
    const std::string path = dir.write("nomap.xml", content);
    // The same file, mapped, as the reference.
    const std::string expected = mapped_tree(path);
    ASSERT_NE(expected, "");

    // Empties the stdio buffers before the fork, so the child does not start with a copy of output
    // still waiting to be written.
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 77 is turned into a skip by the parent: a system that accepts no filter is no failure of
        // the loader.
        if (!forbid_file_mappings()) _exit(77);
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) _exit(2);
        // Proves that the filter works before the loader is tried; if this mapping succeeded, a
        // heap load below would say nothing about the fallback.
        if (mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0) != MAP_FAILED) _exit(78);
        ezxml_node *root = ezxml_parse_fd(fd);
        close(fd);
        if (root == nullptr) _exit(3);
        int status = 0;
        if (as_document(root)->source_release != -1) status = 4;
        else if (dump_tree(root) != expected) status = 5;
        else if (std::strcmp(ezxml_error(root), "") != 0) status = 6;
        else if (!tree_is_consistent(root)) status = 7;
        ezxml_free(root);
        // _exit leaves without running destructors, so the child does not remove the scratch
        // directory that the parent still uses.
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // False when the child was ended by a signal, so a crash in the load fails here rather than
    // being read as a status.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter available";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3 null, 4 source_release, 5 tree, 6 error, 7 links, 78 mapping not refused";
}
#endif

// ---- Pipes and FIFOs: read to the end -------------------------------------------------

TEST(load, pipe_small) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string text = "<a x='1'>pipe</a>\n";
    // 18 bytes fit into an empty pipe, so this write does not wait for a reader; longer texts need
    // a second thread or process, as in the tests below.
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // A reader sees the end of a pipe once its write ends are closed. Left open, the parse would
    // wait forever.
    close(fds[1]);
    ezxml_node *root = ezxml_parse_fd(fds[0]);
    close(fds[0]);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(ezxml_error(root), "");
    EXPECT_EQ(dump_tree(root), "a[x=1]\"pipe\"");
    EXPECT_EQ(as_document(root)->source_release, -1);
    ezxml_free(root);
}

TEST(load, pipe_written_by_another_thread) {
    const std::string text = large_document(20000);  // far more than a pipe holds
    ASSERT_GT(text.size(), size_t{64 * 1024});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        size_t done = 0;
        // A write may take fewer bytes than offered, so done advances by what it returned. The
        // piece sizes run 1000, 2000, 3000, 4000 when each write is taken whole.
        while (done < text.size()) {
            // Uneven pieces, so that reads see partial fills.
            size_t piece = std::min(text.size() - done, size_t{1000 + done % 7919});
            ssize_t n = write(fds[1], text.data() + done, piece);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // Gives the reader its end of input; without it the parse in the main thread would not
        // return.
        close(fds[1]);
    });
    ezxml_node *root = ezxml_parse_fd(fds[0]);
    // Joined before the read end is closed, so the writer does not write into a pipe without a
    // reader, and before the assertions, because leaving the function with a joinable thread ends
    // the program.
    writer.join();
    close(fds[0]);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(ezxml_error(root), "");
    EXPECT_EQ(count_children(root), 20000u);
    // The work length equals the whole text, so no piece was lost or read twice.
    EXPECT_EQ(static_cast<size_t>(as_document(root)->work_end - as_document(root)->work_start), text.size());
    EXPECT_STREQ(ezxml_attr(ezxml_idx(ezxml_child(root, "item"), 19999), "n"), "19999");
    EXPECT_EQ(as_document(root)->source_release, -1);
    EXPECT_TRUE(tree_is_consistent(root));
    ezxml_free(root);
}

TEST(load, pipe_by_its_dev_fd_path) {
    // What a shell's process substitution hands over: xml2db <(cat model.xml).
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string text = large_document(3000);
    std::thread writer([&] {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fds[1]);
    });
    // The path names a descriptor of this process, so fds[0] has to stay open until the parse
    // returns, and the caller still closes it.
    const std::string path = "/dev/fd/" + std::to_string(fds[0]);
    ezxml_node *root = ezxml_parse_file(path.c_str());
    writer.join();
    close(fds[0]);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(ezxml_error(root), "");
    EXPECT_EQ(count_children(root), 3000u);
    ezxml_free(root);
}

TEST(load, fifo_written_by_another_process) {
    scratch_dir dir{"ezxml_load"};
    const std::string path = dir.fifo("model.fifo");
    ASSERT_FALSE(path.empty());
    const std::string text = large_document(10000);
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Opening a FIFO blocks until its other end is opened too. The child opens it for writing
        // while the parent's parse opens it for reading; one thread doing both in turn would hang
        // on the first.
        int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) _exit(1);
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fd, text.data() + done, std::min(text.size() - done, size_t{4096}));
            if (n <= 0) _exit(2);
            done += static_cast<size_t>(n);
        }
        close(fd);
        _exit(0);
    }
    ezxml_node *root = ezxml_parse_file(path.c_str());
    int status = 0;
    // The child is collected before root is asserted, so a failed load does not leave it behind.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(ezxml_error(root), "");
    EXPECT_EQ(count_children(root), 10000u);
    EXPECT_EQ(as_document(root)->source_release, -1);
    ezxml_free(root);
}

// With the write end closed and nothing written, the first read reports the end. As with the empty
// file, that is a document with a message and not a null pointer.
TEST(load, empty_pipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    ezxml_node *root = ezxml_parse_fd(fds[0]);
    close(fds[0]);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(ezxml_error(root), "[error near line 1]: root tag missing");
    ezxml_free(root);
}

// ---- Streams ----------------------------------------------------------------------------

FILE *stream_of(const std::string &content) {
    // The temporary file is open for writing and reading and disappears when closed. The rewind is
    // needed between the two, and it puts the stream at the first byte for the parse.
    FILE *f = std::tmpfile();
    if (f == nullptr) return nullptr;
    std::fwrite(content.data(), 1, content.size(), f);
    std::rewind(f);
    return f;
}

TEST(load, stream_lengths_around_the_step) {
    // Sizes on both sides of one 1024-byte step, exactly one and two steps, where the end shows
    // only on a further read, and 5000, which ends within its fifth step.
    for (size_t size : {size_t{7}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{2048}, size_t{5000}}) {
        SCOPED_TRACE(size);
        FILE *f = stream_of(document_of_size(size));
        ASSERT_NE(f, nullptr);
        ezxml_node *root = ezxml_parse_stream(f);
        ASSERT_NE(root, nullptr);
        EXPECT_STREQ(ezxml_error(root), "");
        EXPECT_EQ(static_cast<size_t>(as_document(root)->work_end - as_document(root)->work_start), size);
        EXPECT_EQ(std::strlen(root->text), size - 7);
        EXPECT_EQ(as_document(root)->source_release, -1);
        // The stream stays open and the caller's.
        EXPECT_EQ(std::fgetc(f), EOF);
        // A seek that succeeds shows that the parse left the stream open; the test closes it
        // itself on the next line.
        EXPECT_EQ(std::fseek(f, 0, SEEK_SET), 0);
        std::fclose(f);
        ezxml_free(root);
    }
}

TEST(load, stream_is_read_from_where_it_stands) {
    FILE *f = stream_of("junk that is skipped <a>rest</a>\n");
    ASSERT_NE(f, nullptr);
    // The skipped words take 21 bytes and 12 remain, "<a>rest</a>" and its line end. A parse that
    // rewound the stream would see 33.
    ASSERT_EQ(std::fseek(f, 21, SEEK_SET), 0);
    ezxml_node *root = ezxml_parse_stream(f);
    // Closed before the tree is looked at: the text was copied from the stream into the document's
    // own buffer.
    std::fclose(f);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(dump_tree(root), "a\"rest\"");
    EXPECT_EQ(static_cast<size_t>(as_document(root)->work_end - as_document(root)->work_start), 12u);
    ezxml_free(root);
}

TEST(load, empty_stream) {
    FILE *f = stream_of("");
    ASSERT_NE(f, nullptr);
    ezxml_node *root = ezxml_parse_stream(f);
    std::fclose(f);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(ezxml_error(root), "[error near line 1]: root tag missing");
    EXPECT_EQ(as_document(root)->source_release, -1);
    ezxml_free(root);
}

TEST(load, stream_under_allocation_failures) {
    const std::string text = large_document(100);  // several 1024-byte steps
    FILE *f = stream_of(text);
    ASSERT_NE(f, nullptr);
    long documents = 0;
    for_each_failing_allocation([&] {
        // The run before left the stream at or on its way to the end, so each run starts again
        // from the first byte.
        std::rewind(f);
        ezxml_node *root = ezxml_parse_stream(f);
        if (root == nullptr) return;
        ++documents;
        EXPECT_TRUE(tree_is_consistent(root));
        // A tree short of children is accepted only with an out-of-memory message; a silent loss
        // fails.
        if (count_children(root) != 100) {
            EXPECT_NE(std::string(ezxml_error(root)).find("out of memory"), std::string::npos);
        }
        ezxml_free(root);
    });
    std::fclose(f);
    EXPECT_GT(documents, 0);
}

// The counterpart on the mapping route: an allocation that fails after the file was mapped must
// still give either no document or a consistent tree.
TEST(load, file_under_allocation_failures) {
    scratch_dir dir{"ezxml_load"};
    const std::string path = dir.write("oom.xml", large_document(50));
    for_each_failing_allocation([&] {
        ezxml_node *root = ezxml_parse_file(path.c_str());
        if (root == nullptr) return;
        EXPECT_TRUE(tree_is_consistent(root));
        ezxml_free(root);
    });
}

// ---- Fixtures: encodings and truncation -------------------------------------------------

TEST(load, fixtures) {
    // The characters are chosen for their UTF-8 lengths: two bytes, three bytes, and four bytes
    // for one that takes a surrogate pair in UTF-16. One reference tree serves three encodings of
    // the document.
    const std::string utf16_tree = "r[a=\xC3\xA9]\"text \xE2\x82\xAC\n\"(b\"\xF0\x9F\x98\x80\")";
    struct row {
        const char *file;
        std::string tree;
        std::string error;
        bool converted;
    } rows[] = {
        {"utf16le.xml", utf16_tree, "", true},
        {"utf16be.xml", utf16_tree, "", true},
        {"utf8_bom.xml", utf16_tree, "", false},
        {"truncated.xml", "config\"\n  \n  \"(item[id=1]\"one\",item[id=2])", "[error near line 3]: unclosed tag <item>",
         false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        ezxml_node *root = ezxml_parse_file(fixture(r.file).c_str());
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(dump_tree(root), r.tree);
        EXPECT_EQ(ezxml_error(root), r.error);
        EXPECT_TRUE(tree_is_consistent(root));
        ezxml_document *d = as_document(root);
        EXPECT_GT(d->source_release, 0);  // mapped
        // A converted file keeps two buffers: source still refers to the loaded bytes, which must
        // be given back, and the parser works in utf8_copy. Without conversion both are the same
        // memory and there is no copy, a UTF-8 byte-order mark included.
        if (r.converted) {
            ASSERT_NE(d->utf8_copy, nullptr);
            EXPECT_EQ(d->work_start, d->utf8_copy);
            EXPECT_NE(d->source, d->utf8_copy);
            EXPECT_EQ(root->first_child->offset, 8u);  // "text " and the three bytes of the euro sign
        } else {
            EXPECT_EQ(d->utf8_copy, nullptr);
            EXPECT_EQ(d->work_start, d->source);
        }
        ezxml_free(root);
    }
}

// A mark with no text behind it gives a null pointer, where an empty file gives a document with a
// message. That fopen succeeds on the same path shows the first null did not come from a missing
// file.
TEST(load, utf16_file_with_only_a_byte_order_mark) {
    EXPECT_EQ(ezxml_parse_file(fixture("utf16_bom_only.xml").c_str()), nullptr);
    FILE *f = std::fopen(fixture("utf16_bom_only.xml").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ezxml_parse_stream(f), nullptr);
    std::fclose(f);
}

TEST(load, utf16_stream) {
    FILE *f = std::fopen(fixture("utf16be.xml").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ezxml_node *root = ezxml_parse_stream(f);
    std::fclose(f);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(dump_tree(root), "r[a=\xC3\xA9]\"text \xE2\x82\xAC\n\"(b\"\xF0\x9F\x98\x80\")");
    // -1 speaks of the heap buffer the stream was read into; the converted text is a second
    // buffer, held in utf8_copy.
    EXPECT_EQ(as_document(root)->source_release, -1);
    EXPECT_NE(as_document(root)->utf8_copy, nullptr);
    ezxml_free(root);
}

}  // namespace
