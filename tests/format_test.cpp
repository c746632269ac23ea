// The writer's options: indentation (only where an element's text is blank),
// the XML declaration, declared defaults left out, and saving to a file
// atomically. Inputs are parsed, since the point is what comes back out.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

std::string formatted(const ezxml_node *node, const ezxml_format *format) {
    char *s = ezxml_serialize_opts(node, format);
    if (s == nullptr) return "(null)";
    std::string out = s;
    std::free(s);
    return out;
}

struct format_case {
    const char *input;
    ezxml_format format;
    const char *expected;
    const char *note;
};

TEST(format, cases) {
    if (!carries(EZXML_FEATURE_FORMAT)) GTEST_SKIP() << "a build without the writer's options";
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
    };
    for (const format_case &c : cases) {
        parsed p(c.input);
        ASSERT_STREQ(ezxml_error(p.root()), "") << c.note;
        EXPECT_EQ(formatted(p.root(), &c.format), c.expected) << c.note;
    }
}

TEST(format, zero_format_is_the_plain_serialisation) {
    const char *inputs[] = {"<a x='1'>hi<b/>there</a>", "<?p q?><a>\n <b>\n</b></a>",
                            "<!DOCTYPE a [<!ATTLIST b d CDATA 'x'>]><a><b/></a>"};
    ezxml_format zero{};
    for (const char *input : inputs) {
        parsed p(input);
        EXPECT_EQ(formatted(p.root(), &zero), serialized(p.root())) << input;
        EXPECT_EQ(formatted(p.root(), nullptr), serialized(p.root())) << input;
    }
    EXPECT_EQ(formatted(nullptr, &zero), "");
    ezxml_format declared{nullptr, 1, 0};
    if (carries(EZXML_FEATURE_FORMAT)) {
        EXPECT_EQ(formatted(nullptr, &declared), "") << "nothing to declare";
    }
}

// A build without the writer's options refuses any format that asks for one,
// and saving, rather than write something else.
TEST(format, left_out_of_the_build_refuses) {
    if (carries(EZXML_FEATURE_FORMAT)) GTEST_SKIP() << "a build with the writer's options";
    parsed p("<a><b/></a>");
    const ezxml_format asks[] = {{"  ", 0, 0}, {nullptr, 1, 0}, {nullptr, 0, 1}};
    for (const ezxml_format &f : asks) {
        errno = 0;
        EXPECT_EQ(ezxml_serialize_opts(p.root(), &f), nullptr);
        EXPECT_EQ(errno, ENOTSUP);
    }
    errno = 0;
    EXPECT_EQ(ezxml_save(p.root(), "never-written.xml", nullptr), -1);
    EXPECT_EQ(errno, ENOTSUP);
}

TEST(format, inner_element_is_written_alone_and_the_tree_untouched) {
    if (!carries(EZXML_FEATURE_FORMAT)) GTEST_SKIP() << "a build without the writer's options";
    parsed p("<r>before<a><b/></a>after<c/></r>");
    ezxml_node *a = ezxml_child(p.root(), "a");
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
    const std::string want = formatted(p.root(), &f);
    const std::string tree = dump_tree(p.root());
    long runs = for_each_failing_allocation([&] {
        char *s = ezxml_serialize_opts(p.root(), &f);
        if (s != nullptr) {
            EXPECT_EQ(s, want);
            std::free(s);
        }
    });
    EXPECT_GT(runs, 1);
    EXPECT_EQ(dump_tree(p.root()), tree);
}

// ---- Saving ------------------------------------------------------------------

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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
    EXPECT_EQ(files_in(dir), 1u) << "no temporary file is left";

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

}  // namespace
