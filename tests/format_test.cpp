// The writer's options: indentation (only where an element's text is blank),
// the XML declaration, declared defaults left out, and saving to a file
// atomically. Inputs are parsed, since the point is what comes back out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ezxml/ezxml.h"
#include "support/fault.h"
#include "support/kit.h"
#include "support/parsed.h"
#include "support/tree_check.h"

namespace {

// A null result becomes the text "(null)", so a refused or failed write shows as an ordinary
// mismatch instead of building a string from a null pointer. The serialiser's block is copied and
// released here, so a caller has nothing to free.
std::string formatted(const ezxml_node *node, const ezxml_format *format) {
    char *s = ezxml_serialize_opts(node, format);
    if (s == nullptr) return "(null)";
    std::string out = s;
    std::free(s);
    return out;
}

// The format fields are, in order, the indent string, the switch for the XML declaration and the
// switch that leaves declared defaults out. A null indent adds no line breaks, while "" breaks
// lines without leading space.
struct format_case {
    const char *input;
    ezxml_format format;
    const char *expected;
    const char *note;
};

TEST(format, cases) {
    // Where the writer's options are left out, a format that asks for one gives null, and
    // formatted() would answer "(null)" for it.
    if (!carries(EZXML_FEATURE_FORMAT)) GTEST_SKIP() << "a build without the writer's options";
    // What decides is the text of the element around the children. In "<a>x<b><c/></b>y</a>" the x
    // and y make a mixed, so b and c stay on one line although b itself holds no text. In the row
    // with m and n, only m is mixed, so its sibling n is still broken into lines.
    const format_case cases[] = {
        {"<a><b/><c>t</c></a>", {"  ", 0, 0}, "<a>\n  <b></b>\n  <c>t</c>\n</a>", "element-only content on lines"},
        {"<a>\n\t<b><c/></b>\n</a>", {"\t", 0, 0}, "<a>\n\t<b>\n\t\t<c></c>\n\t</b>\n</a>",
         "blank text is replaced by the indentation, two levels"},
        {"<a>x<b><c/></b>y</a>", {"  ", 0, 0}, "<a>x<b><c></c></b>y</a>",
         "mixed content is written as it stands, and everything in it"},
        {"<a><b>  </b></a>", {"  ", 0, 0}, "<a>\n  <b>  </b>\n</a>", "a leaf keeps its blank text"},
        {"<a/>", {"  ", 0, 0}, "<a></a>", "a lone element"},
        {"<?p q?><a><b/></a><?r?>", {"  ", 0, 0}, "<?p q?>\n<a>\n  <b></b>\n</a>\n<?r?>",
         "instructions stay on their lines"},
        {"<a><b/></a>", {nullptr, 1, 0}, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a><b></b></a>",
         "the declaration, then a line break"},
        {"<a><b/></a>", {"", 0, 0}, "<a>\n<b></b>\n</a>", "an empty indent still puts children on lines"},
        {"<!DOCTYPE a [<!ATTLIST a d CDATA 'x'>]><a/>", {nullptr, 0, 1}, "<a></a>", "defaults left out"},
        {"<!DOCTYPE a [<!ATTLIST a d CDATA 'x'>]><a d='own'/>", {nullptr, 0, 1}, "<a d=\"own\"></a>",
         "an own attribute of a defaulted name stays"},
        {"<!DOCTYPE a [<!ATTLIST a d CDATA 'x'>]><a/>", {nullptr, 0, 0}, "<a d=\"x\"></a>",
         "defaults written as before"},
        {"<a>&amp;<b/></a>", {"  ", 0, 0}, "<a>&amp;<b></b></a>", "a reference is content: mixed"},
        {"<a><m>x<b><c/></b></m><n><o/></n></a>", {"  ", 0, 0},
         "<a>\n  <m>x<b><c></c></b></m>\n  <n>\n    <o></o>\n  </n>\n</a>",
         "lines resume after a mixed sibling"},
        {"<a>x<b><c/></b><d><e/></d></a>", {"  ", 0, 0}, "<a>x<b><c></c></b><d><e></e></d></a>",
         "mixed content stays as it stands after a child's children close"},
    };
    for (const format_case &c : cases) {
        parsed p(c.input);
        // A document that did not parse would make the comparison below meaningless, so its row
        // stops here.
        ASSERT_STREQ(ezxml_error(p.root()), "") << c.note;
        EXPECT_EQ(formatted(p.root(), &c.format), c.expected) << c.note;
    }
}

// An all-zero format, a null format and the plain serialiser must agree byte for byte. The inputs
// hold mixed text, an instruction, blank text and a declared default, so an option that is wrongly
// on would change at least one of them.
TEST(format, zero_format_is_the_plain_serialisation) {
    const char *inputs[] = {"<a x='1'>hi<b/>there</a>", "<?p q?><a>\n <b>\n</b></a>",
                            "<!DOCTYPE a [<!ATTLIST b d CDATA 'x'>]><a><b/></a>"};
    ezxml_format zero{};
    for (const char *input : inputs) {
        parsed p(input);
        EXPECT_EQ(formatted(p.root(), &zero), serialized(p.root())) << input;
        EXPECT_EQ(formatted(p.root(), nullptr), serialized(p.root())) << input;
    }
    // A null element gives an empty string, not a null pointer, which formatted() would have
    // turned into "(null)".
    EXPECT_EQ(formatted(nullptr, &zero), "");
    ezxml_format declared{nullptr, 1, 0};
    // Asking for the declaration is itself refused in a build without the writer's options, so the
    // empty answer can be expected only where they are present.
    if (carries(EZXML_FEATURE_FORMAT)) {
        EXPECT_EQ(formatted(nullptr, &declared), "") << "nothing to declare";
    }
}

// A build without the writer's options refuses any format that asks for one,
// and saving, rather than write something else.
TEST(format, left_out_of_the_build_refuses) {
    if (carries(EZXML_FEATURE_FORMAT)) GTEST_SKIP() << "a build with the writer's options";
    parsed p("<a><b/></a>");
    // Each format asks for exactly one option, so each refusal is shown on its own.
    const ezxml_format asks[] = {{"  ", 0, 0}, {nullptr, 1, 0}, {nullptr, 0, 1}};
    for (const ezxml_format &f : asks) {
        // Cleared on each pass, since the ENOTSUP left by the previous format would otherwise hide
        // a call that never set it.
        errno = 0;
        EXPECT_EQ(ezxml_serialize_opts(p.root(), &f), nullptr);
        EXPECT_EQ(errno, ENOTSUP);
    }
    errno = 0;
    // Saving is refused here even with a null format, although that same null format is accepted
    // by ezxml_serialize_opts in this build.
    EXPECT_EQ(ezxml_save(p.root(), "never-written.xml", nullptr), -1);
    EXPECT_EQ(errno, ENOTSUP);
}

// The parent's text "beforeafter" makes it mixed, yet a is written on lines: only the element
// being written and what lies under it count. The writer must also stop at the end of a, without
// going on to its sibling c.
TEST(format, inner_element_is_written_alone_and_the_tree_untouched) {
    if (!carries(EZXML_FEATURE_FORMAT)) GTEST_SKIP() << "a build without the writer's options";
    parsed p("<r>before<a><b/></a>after<c/></r>");
    ezxml_node *a = ezxml_child(p.root(), "a");
    // Read before the write, so that a writer which cut these links to isolate the element and did
    // not restore them would be noticed.
    ezxml_node *next = a->next_in_order, *parent = a->parent;
    ezxml_format f{"  ", 0, 0};
    EXPECT_EQ(formatted(a, &f), "<a>\n  <b></b>\n</a>");
    EXPECT_EQ(a->next_in_order, next);
    EXPECT_EQ(a->parent, parent);
    EXPECT_TRUE(tree_is_consistent(p.root()));
}

TEST(format, allocation_failures_give_null_and_leave_the_tree) {
    if (!carries(EZXML_FEATURE_FORMAT)) GTEST_SKIP() << "a build without the writer's options";
    parsed p("<!DOCTYPE a [<!ATTLIST b d CDATA 'x'>]><?p q?><a><b/><c>t<d/></c></a>");
    ezxml_format f{"    ", 1, 0};
    // The wanted text and the dump below are taken before any allocation is made to fail, so they
    // are sound references for the runs that follow.
    const std::string want = formatted(p.root(), &f);
    const std::string tree = dump_tree(p.root());
    long runs = for_each_failing_allocation([&] {
        // A run may end in null or in the whole text. Anything shorter than the whole text counts
        // as an error.
        char *s = ezxml_serialize_opts(p.root(), &f);
        if (s != nullptr) {
            EXPECT_EQ(s, want);
            std::free(s);
        }
    });
    EXPECT_GT(runs, 1);
    // Compared once after all runs, so damage done by any one of them would still show here.
    EXPECT_EQ(dump_tree(p.root()), tree);
}

// The declaration names what the bytes are: a tree read as it stands from
// 8-bit text holds that text's bytes, and its own strict parse takes the
// saved text back.
TEST(format, declaration_names_the_bytes_encoding) {
    if (!carries(EZXML_FEATURE_FORMAT) || !carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without the writer's options or checks";
    struct row {
        // The options are those of the parse, not of the writer, which gets the same format for
        // every row.
        const char *input;
        unsigned options;
        const char *expected;
    };
    // The byte E9 read without recoding stays E9 and the label stays ISO-8859-1. With EZXML_RECODE
    // it becomes C3 A9 and the label becomes UTF-8. The label keeps the document's own spelling,
    // as in "latin1", while its standalone part is not written. US-ASCII turns into UTF-8, which
    // changes nothing for the byte e.
    const row rows[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>\xE9</a>", 0,
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>\xE9</a>"},
        {"<?xml version='1.0' encoding='latin1' standalone='yes'?><a>\xE9</a>", EZXML_STRICT,
         "<?xml version=\"1.0\" encoding=\"latin1\"?>\n<a>\xE9</a>"},
        {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\x80</a>", EZXML_WARN,
         "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<a>\x80</a>"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", EZXML_RECODE | EZXML_STRICT,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>\xC3\xA9</a>"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\xA9</a>", EZXML_STRICT,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>\xC3\xA9</a>"},
        {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a>e</a>", 0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>e</a>"},
        {"<a>\xC3\xA9</a>", 0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>\xC3\xA9</a>"},
    };
    // Only the declaration is asked for. Indentation would add text that the second parse reads
    // back, and the two dumps could differ.
    ezxml_format f{nullptr, 1, 0};
    for (const row &r : rows) {
        parsed p(r.input, r.options);
        ASSERT_STREQ(ezxml_error(p.root()), "") << r.input;
        const std::string out = formatted(p.root(), &f);
        EXPECT_EQ(out, r.expected) << r.input;
        // Parsed without EZXML_RECODE, so the bytes of the saved text are compared as they stand
        // with those in the first tree.
        parsed again(out, EZXML_STRICT);
        EXPECT_STREQ(ezxml_error(again.root()), "") << out;
        EXPECT_EQ(dump_tree(again.root()), dump_tree(p.root())) << out;
    }
}

// Indentation stops growing at sixty levels: a million levels give lines no
// longer than the sixtieth's, one start and one end line per level, and the
// walk needs no stack in proportion to the depth.
TEST(format, deep_indentation_stops_growing) {
    if (!carries(EZXML_FEATURE_FORMAT)) GTEST_SKIP() << "a build without the writer's options";
    // The root stands at level 0 with no indent and level n has n spaces, up to 60.
    constexpr size_t depth = 1000000, limit = 60;
    std::string text;
    // Each level takes seven bytes, three for "<a>" and four for "</a>".
    text.reserve(depth * 7);
    for (size_t i = 0; i < depth; ++i) text += "<a>";
    for (size_t i = 0; i < depth; ++i) text += "</a>";
    parsed p(text);
    ASSERT_STREQ(ezxml_error(p.root()), "");
    ezxml_format f{" ", 0, 0};
    // Used directly instead of through formatted(), which would make a second copy of an output
    // with about 120 million bytes of indentation alone.
    char *out = ezxml_serialize_opts(p.root(), &f);
    ASSERT_NE(out, nullptr);
    size_t lines = 0, widest = 0, at_limit = 0, length = 0;
    // The last line has no line break and leaves the loop before the increment, so lines ends up
    // one less than the number of lines.
    for (const char *line = out;; ++lines) {
        const char *end = std::strchr(line, '\n');
        size_t n = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
        size_t indent = std::strspn(line, " ");
        widest = std::max(widest, indent);
        at_limit += indent == limit;
        length += n + (end != nullptr);
        if (end == nullptr) break;
        line = end + 1;
    }
    // Every level but the innermost has a start line and an end line: 2 * 999999 + 1 = 1999999,
    // which is 2 * depth - 1.
    EXPECT_EQ(lines + 1, 2 * depth - 1) << "the innermost element is one line";
    EXPECT_EQ(widest, limit);
    // Levels 60 to 999999 are 999940 levels with two lines each, less one for the innermost:
    // 1999879 lines of exactly sixty spaces.
    EXPECT_EQ(at_limit, 2 * (depth - limit) - 1) << "every level from the sixtieth on";
    EXPECT_EQ(length, std::strlen(out));
    // The first three lines take 4, 5 and 5 bytes, which makes 14 and shows the indent growing by
    // one space a level.
    EXPECT_EQ(std::string(out, 14), "<a>\n <a>\n  <a>");
    std::free(out);
}

// ---- Saving ------------------------------------------------------------------

std::string slurp(const std::string &path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
    // string, so a missing file fails a comparison with expected content.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts regular files only. Directories, FIFOs and links to devices do not add to it, while a
// temporary file left behind would.
size_t files_in(const scratch_dir &dir) {
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) n += entry.is_regular_file();
    return n;
}

TEST(format, save_writes_and_replaces_whole_files) {
    if (!carries(EZXML_FEATURE_FORMAT)) GTEST_SKIP() << "a build without the writer's options";
    scratch_dir dir;
    parsed p("<a><b>x</b></a>");
    ezxml_format f{" ", 0, 0};
    std::string path = dir / "out.xml";
    ASSERT_EQ(ezxml_save(p.root(), path.c_str(), &f), 0);
    EXPECT_EQ(slurp(path), "<a>\n <b>x</b>\n</a>");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    // The second text has 8 bytes where the first had 18, so writing over the old file without
    // shortening it would leave a tail.
    ASSERT_EQ(ezxml_save(ezxml_child(p.root(), "b"), path.c_str(), nullptr), 0);
    EXPECT_EQ(slurp(path), "<b>x</b>");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "a replaced file keeps its permission bits";
    EXPECT_EQ(files_in(dir), 1u) << "no temporary file is left";
}

TEST(format, failed_save_leaves_the_old_file) {
    if (!carries(EZXML_FEATURE_FORMAT)) GTEST_SKIP() << "a build without the writer's options";
    scratch_dir dir;
    parsed p("<a>new</a>");
    std::string path = dir.write("keep.xml", "old");

    struct failure {
        const char *what;
        std::string path;
        const ezxml_node *node;
        int error;
    };
    std::string subdir = dir / "sub";
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
    // Each row must fail for its own reason with its own errno. The null element comes with a path
    // that could be written, so it shows that the old file is not touched before the arguments are
    // checked.
    const failure failures[] = {
        {"a null element", path, nullptr, EINVAL},
        {"a directory in the way", subdir, p.root(), EISDIR},
        {"a missing directory", dir / "missing/x.xml", p.root(), ENOENT},
    };
    for (const failure &f : failures) {
        errno = 0;
        EXPECT_EQ(ezxml_save(f.node, f.path.c_str(), nullptr), -1) << f.what;
        EXPECT_EQ(errno, f.error) << f.what;
    }
    EXPECT_EQ(ezxml_save(p.root(), nullptr, nullptr), -1);
    EXPECT_EQ(slurp(path), "old");
    // The directory sub is not a regular file, so only keep.xml is counted.
    EXPECT_EQ(files_in(dir), 1u) << "no temporary file is left";

    // A successful save replaces the file for good, so the branch that expects "old" holds only
    // while the failing runs come before the first successful one.
    long runs = for_each_failing_allocation([&] {
        if (ezxml_save(p.root(), path.c_str(), nullptr) != 0) {
            EXPECT_EQ(errno, ENOMEM);
            EXPECT_EQ(slurp(path), "old");
        } else {
            EXPECT_EQ(slurp(path), "<a>new</a>");
        }
        EXPECT_EQ(files_in(dir), 1u);
    });
    EXPECT_GT(runs, 1);
}

// A link is followed: the file it leads to is replaced in its own
// directory, and the link stays a link.
TEST(format, save_follows_symbolic_links) {
    if (!carries(EZXML_FEATURE_FORMAT)) GTEST_SKIP() << "a build without the writer's options";
    scratch_dir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
    dir.write("real/model.xml", "old");
    ASSERT_EQ(chmod((dir / "real/model.xml").c_str(), 0640), 0);
    parsed p("<a>new</a>");
    struct link_case {
        const char *link, *to, *lands;
    };
    // The order matters: chain points at the link relative, which the first row creates. The
    // target of dangling does not exist yet, so the save has to create it inside real.
    const link_case cases[] = {
        {"relative", "real/model.xml", "real/model.xml"},
        {"chain", "relative", "real/model.xml"},  // a link to a link
        {"dangling", "real/fresh.xml", "real/fresh.xml"},
    };
    for (const link_case &c : cases) {
        std::string link = dir / c.link;
        ASSERT_EQ(symlink(c.to, link.c_str()), 0) << c.link;
        ASSERT_EQ(ezxml_save(p.root(), link.c_str(), nullptr), 0) << c.link;
        struct stat st;
        // lstat looks at the link itself; stat would follow it and could not tell whether it had
        // been replaced by a file.
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.link << ": the link stays";
        EXPECT_EQ(slurp(dir / c.lands), "<a>new</a>") << c.link;
    }
    struct stat st;
    ASSERT_EQ(stat((dir / "real/model.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the target keeps its bits";
    size_t entries = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir / "real")) entries += !entry.is_directory();
    // The two entries are model.xml and fresh.xml. Everything that is not a directory counts here.
    EXPECT_EQ(entries, 2u) << "no temporary beside the targets";
    std::string loop = dir / "loop";
    // The link names itself, so following it never arrives. The save has to give up with ELOOP
    // instead of going round.
    ASSERT_EQ(symlink("loop", loop.c_str()), 0);
    errno = 0;
    EXPECT_EQ(ezxml_save(p.root(), loop.c_str(), nullptr), -1);
    EXPECT_EQ(errno, ELOOP);
}

// A file that is not a regular one is written where it is, never replaced.
TEST(format, save_writes_devices_and_fifos_in_place) {
    if (!carries(EZXML_FEATURE_FORMAT)) GTEST_SKIP() << "a build without the writer's options";
    scratch_dir dir;
    parsed p("<a>new</a>");
    std::string null_link = dir / "null";
    ASSERT_EQ(symlink("/dev/null", null_link.c_str()), 0);
    ASSERT_EQ(ezxml_save(p.root(), null_link.c_str(), nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat(null_link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device is written, not replaced";

    std::string fifo = dir.fifo("pipe");
    ASSERT_NE(fifo, "");
    errno = 0;
    // A plain blocking open for writing would wait here until a reader came and the test would
    // hang. The save must return at once with ENXIO.
    EXPECT_EQ(ezxml_save(p.root(), fifo.c_str(), nullptr), -1) << "no reader: no waiting for one";
    EXPECT_EQ(errno, ENXIO);
    // The reader has to be open before the next save, and O_NONBLOCK lets it open while there is
    // no writer yet.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(ezxml_save(p.root(), fifo.c_str(), nullptr), 0);
    char got[64] = {};
    // "<a>new</a>" is 10 bytes. It fits in the pipe's buffer, so the save can finish before
    // anything is read. Reading one byte less than the array keeps the closing zero for the string
    // comparison.
    EXPECT_EQ(read(reader, got, sizeof got - 1), 10);
    EXPECT_STREQ(got, "<a>new</a>");
    close(reader);
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(files_in(dir), 0u) << "no regular file appeared";
}

// A replaced file keeps its owner and group; where the process may not
// give them, the save fails with EPERM and the old file stays.
TEST(format, save_keeps_the_owner_or_fails) {
    if (!carries(EZXML_FEATURE_FORMAT)) GTEST_SKIP() << "a build without the writer's options";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another owner";
    scratch_dir dir;
    // The child below drops root's rights and must still be able to create files here, otherwise
    // its save could fail for a reason other than the ownership.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    parsed p("<a>new</a>");
    const uid_t nobody = 65534;
    std::string theirs = dir.write("theirs.xml", "old");
    ASSERT_EQ(chown(theirs.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0600), 0);
    ASSERT_EQ(ezxml_save(p.root(), theirs.c_str(), nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, nobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(slurp(theirs), "<a>new</a>");

    // A process that is not root may not give root's file back to root.
    std::string roots = dir.write("roots.xml", "old");
    // Everyone may write the file, so the refusal can only come from the owner that could not be
    // kept.
    ASSERT_EQ(chmod(roots.c_str(), 0666), 0);
    // Giving up root cannot be undone, so it happens in a child process and the rest of the run
    // keeps its rights.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it. Exit
        // code 2 tells a failed change of identity from a failed expectation, which is 1.
        if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
        errno = 0;
        int r = ezxml_save(p.root(), roots.c_str(), nullptr);
        _exit(r == -1 && errno == EPERM ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save as nobody fails with EPERM";
    EXPECT_EQ(slurp(roots), "old");
    ASSERT_EQ(stat(roots.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(files_in(dir), 2u) << "no temporary is left";
}

// What a killed save left under its temporary name goes with the next save
// of that path: exactly the names of that pattern, and none that a running
// save holds locked.
TEST(format, save_removes_what_a_killed_save_left) {
    if (!carries(EZXML_FEATURE_FORMAT)) GTEST_SKIP() << "a build without the writer's options";
    scratch_dir dir;
    parsed p("<a>new</a>");
    std::string path = dir.write("model.xml", "old");
    // A leftover's name is the file's name, a dot, one to eight lower-case hexadecimal digits and
    // ".tmp". The kept names each miss this in one way: a g among the digits, a suffix after it,
    // capitals, no digits, another file's name, a longer prefix, and nine digits.
    const char *left[] = {"model.xml.0a1b2c3d.tmp", "model.xml.7f.tmp"};
    const char *kept[] = {"model.xml.0a1b2c3g.tmp", "model.xml.0a1b2c3d.tmp.keep", "model.xml.0A1B2C3D.tmp",
                          "model.xml..tmp",         "other.xml.0a1b2c3d.tmp",      "xmodel.xml.0a1b2c3d.tmp",
                          "model.xml.123456789.tmp"};
    for (const char *name : left) dir.write(name, "secret");
    for (const char *name : kept) dir.write(name, "mine");
    std::string running = dir.write("model.xml.00000001.tmp", "being written");
    int lock = open(running.c_str(), O_RDONLY);
    ASSERT_GE(lock, 0);
    // An flock lock belongs to the open file description, so a save in this same process that
    // opens the file anew finds it locked, as it would with another process.
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    ASSERT_EQ(ezxml_save(p.root(), path.c_str(), nullptr), 0);
    EXPECT_EQ(slurp(path), "<a>new</a>");
    for (const char *name : left) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const char *name : kept) EXPECT_EQ(slurp(dir / name), "mine") << name;
    EXPECT_EQ(slurp(running), "being written") << "a locked temporary is a running save's";
    close(lock);
    ASSERT_EQ(ezxml_save(p.root(), path.c_str(), nullptr), 0);
    EXPECT_FALSE(std::filesystem::exists(running)) << "once its lock is gone";
    // What remains is model.xml and the seven kept names.
    EXPECT_EQ(files_in(dir), 1u + std::size(kept));
}

}  // namespace
