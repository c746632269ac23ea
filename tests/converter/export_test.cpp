// The export walk in-process against the object-list stand-in: allocations
// failing in the converter and the stand-in, once or from the k-th on, never
// lose a stored object, never report one stored that was not, and leave no
// temporary file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "alloc.h"
#include "export.h"
#include "support/files.h"
#include "support/kit.h"
#include "vask_internal.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Which parameter names are secrets (their values echoed as "********"), and
// the near misses that are not.
TEST(export_secrets, masked_names_and_near_misses) {
    // The rows expect two kinds of match. Words such as password, token or credential count
    // anywhere in the name once separators and case are dropped, so Tok-en matches and Comm does
    // not. The short words key and pin must fill a whole part of the name: WEPKey1 has the part
    // Key, while Keyword and Spinner only contain the letters.
    const struct {
        const char *name;
        bool secret;
        const char *note;
    } rows[] = {
        {"Password", true, "a word anywhere, any case"},
        {"adminpassword", true, ""},
        {"Pass.word", true, "characters that are no letter or digit left out"},
        {"Pass:word", true, ""},
        {"Pass_word", true, ""},
        {"Pre-Shared-Key", true, ""},
        {"AdminPasswd", true, ""},
        {"KeyPassphrase", true, ""},
        {"PSK", true, ""},
        {"wpa-psk", true, ""},
        {"X_Secret", true, ""},
        {"SecretS", true, ""},
        {"Token", true, ""},
        {"AccessTokenValue", true, ""},
        {"Community", true, "SNMP community strings"},
        {"ReadCommunity", true, ""},
        {"Credential", true, ""},
        {"X_Credentials", true, ""},
        {"PreSharedKey", true, "key as a camel-case part"},
        {"presharedkey", true, "kept from the earlier list"},
        {"PrivateKey", true, ""},
        {"WEPKey", true, "the part after a run of capitals"},
        {"WEPKey1", true, "digits end a part"},
        {"WEPKEY", true, "kept from the earlier list"},
        {"Key", true, "key as a whole word"},
        {"KEY", true, ""},
        {"api_key", true, ""},
        {"ssh.key", true, ""},
        {"PIN", true, "pin as a word or part"},
        {"pin", true, ""},
        {"WPSPin", true, ""},
        {"PinCode", true, ""},
        {"SIM-PIN2", true, ""},
        {"KeyboardLayout", false, "key only as the start of a longer part"},
        {"Keyword", false, ""},
        {"Monkey", false, "key inside a part"},
        {"HotKeys", false, "a plural is another part"},
        {"keY", false, "no part spells it: ke, Y"},
        {"Spinner", false, "pin inside a part"},
        {"Pinned", false, ""},
        {"Shipping", false, ""},
        {"SIMPIN", false, "one part of capitals"},
        {"Pass", false, "half a word"},
        {"Passage", false, ""},
        {"Tok-en", true, "separators left out of the words"},
        {"Comm", false, ""},
        {"Name", false, ""},
        {"", false, "empty"},
    };
    // A failing row does not stop the loop, so one run shows each name that is judged wrongly.
    for (const auto &row : rows)
        EXPECT_EQ(is_secret_name(row.name), row.secret) << row.name << ": " << row.note;
}

// One switch for both seams: the k-th allocation fails, or every one from
// the k-th on.
long fail_at = 0;
// True fails the k-th allocation alone, which shows how the export carries on afterwards; false
// keeps failing, as when memory has run out.
bool fail_only_once = false;
// Counted over both libraries together. The count outlives hooks_installed, because the test reads
// it after the export to learn whether the k-th allocation was reached.
long allocations = 0;

// Counting comes before the test, so k starts at 1, and a fail_at of 0 still counts while failing
// nothing. With fail_at 3, the first two calls pass and the third fails; the fourth passes only if
// fail_only_once is set.
bool should_fail() {
    ++allocations;
    if (fail_at == 0) return false;
    return fail_only_once ? allocations == fail_at : allocations >= fail_at;
}

// Arms both hooks for one scope and restarts the count. The destructor takes the hooks out again
// on leaving the scope, so no later allocation is failed or counted.
struct hooks_installed {
    hooks_installed(long k, bool once) {
        fail_at = k;
        fail_only_once = once;
        allocations = 0;
        xml2db::alloc_hook = should_fail;
        vask::detail::alloc_hook = should_fail;
    }
    ~hooks_installed() {
        xml2db::alloc_hook = nullptr;
        vask::detail::alloc_hook = nullptr;
        fail_at = 0;
    }
};

// What one export gave: its return value, its own summary and the text it wrote. The tests hold
// these against each other and against the files on disk.
struct outcome {
    long returned = 0;
    export_summary summary;
    std::string out, err;
};

// Runs the export with standard output and standard error sent to files.
outcome captured_export(ezxml_node *root, const fs::path &scratch, long k = 0, bool once = false) {
    // Text already buffered by the test must leave before the descriptors change, or it would end
    // up in the capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    int saved_out = dup(1), saved_err = dup(2);
    const std::string out_path = (scratch / "out").string(), err_path = (scratch / "err").string();
    // O_TRUNC matters because the same two files serve run after run in one scratch directory.
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    close(out_fd);
    close(err_fd);
    outcome o;
    {
        // The hooks live just for this call, so flushing and reading back the results are outside
        // the count.
        hooks_installed hooks(k, once);
        o.returned = export_document(root, nullptr, &o.summary);
    }
    // This flush has to come before the descriptors are restored: text still in the stdio buffers
    // would otherwise go to the real output and be absent from the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    o.out = read_file(out_path);
    o.err = read_file(err_path);
    return o;
}

// Gives each test an empty database root of its own through the environment. The captured streams
// go to base, outside output, so that files() sees nothing but what the export left in the
// database.
class export_fixture : public ::testing::Test {
  protected:
    scratch_dir scratch{"export"};
    fs::path base, output;
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty());
        base = scratch.path();
        output = base / "root" / "output";
        fs::create_directories(output);
        setenv("VASK_DB_ROOT", (base / "root").c_str(), 1);
        setenv("VASK_DB_SYNC", "0", 1);
    }
    // The environment belongs to the whole process, so the settings are removed before another
    // test can see them.
    void TearDown() override {
        unsetenv("VASK_DB_ROOT");
        unsetenv("VASK_DB_SYNC");
    }

    // Maps each file name in the output directory to its bytes, so a stray or missing file shows
    // up as well as a changed one.
    std::map<std::string, std::string> files() {
        std::map<std::string, std::string> m;
        for (const auto &name : entries(output)) m[name] = read_file(output / name);
        return m;
    }
};

// Stores nine objects: the root, Info, WiFi, two Radio, one SSID, Hosts and two Host. The first
// Radio gets its instance number 1 from the declared default.
const char model[] =
    "<!DOCTYPE Device [<!ATTLIST Radio Instance CDATA '1'>]>"
    "<Device><Info><Name>gw</Name><Pass_word>s</Pass_word></Info>"
    "<WiFi><Count>2</Count><Radio><Band>2.4</Band></Radio><Radio Instance='2'><Band>5</Band>"
    "<SSID Instance='1'><Name>home</Name></SSID></Radio></WiFi>"
    "<Hosts><Host Instance='1'><IP>10.0.0.1</IP></Host><Host Instance='2'><IP>10.0.0.2</IP></Host></Hosts>"
    "</Device>";

TEST_F(export_fixture, export_allocation_failures) {
    // The parser works in the buffer it is given, so it gets a writable copy, which stays in scope
    // until the tree is freed.
    std::string text = model;
    ezxml_node *doc = ezxml_parse_str(&text[0], text.size());
    ASSERT_NE(doc, nullptr);
    ASSERT_STREQ(ezxml_error(doc), "");

    // With k at 0 nothing fails; this run supplies the files and the echo that the runs below are
    // measured against.
    outcome complete = captured_export(doc, base);
    ASSERT_EQ(complete.returned, 0) << complete.err;
    const std::map<std::string, std::string> stored = files();
    ASSERT_EQ(stored.size(), 9u);
    ASSERT_EQ(complete.summary.stored, 9);

    for (bool once : {true, false}) {
        long k = 1;
        // No upper bound is needed: k grows until a run ends before its k-th allocation, which
        // means that nothing failed in it.
        for (;; ++k) {
            // Every file holds an older version first: a failed store keeps it.
            std::map<std::string, std::string> old;
            for (const auto &[name, bytes] : stored) {
                old[name] = "VASKDB 1\n[" + name + "]\nold=1\n";
                write_file(output / name, old[name]);
            }
            // The same tree goes into each run, so an export must leave it unchanged even when an
            // allocation fails.
            outcome o = captured_export(doc, base, k, once);
            const long seen = allocations;
            const std::string row = std::string(once ? "only allocation " : "allocations from ") + std::to_string(k);
            long renewed = 0;
            // The old and new bytes differ for each name, so a file is either renewed or
            // untouched; a half-written one matches neither and fails. A leftover temporary file
            // has a name that is not in stored.
            for (const auto &[name, bytes] : files()) {
                ASSERT_TRUE(stored.count(name)) << row << ": stray file " << name;
                if (bytes == stored.at(name))
                    ++renewed;
                else
                    EXPECT_EQ(bytes, old[name]) << row << ": " << name;
            }
            EXPECT_EQ(files().size(), stored.size()) << row;
            EXPECT_EQ(renewed, o.summary.stored) << row << " (reported stored)\n" << o.err;
            EXPECT_EQ(o.returned, o.summary.refused + o.summary.left_out + o.summary.failed) << row;
            EXPECT_EQ(o.returned == 0, o.summary.stored == 9) << row << "\n" << o.err;
            // Each failure names its object or the walk it stopped.
            if (o.summary.failed > 0) {
                EXPECT_NE(o.err.find("xml2db: cannot "), std::string::npos) << row;
            }
            // An export may get over a failed allocation and still return 0, but then its echo
            // must be complete too.
            if (o.returned == 0) {
                EXPECT_EQ(o.out, complete.out) << row;
            }
            // Placed after the checks, so the last run, in which nothing failed, is checked as
            // well.
            if (seen < k) break;
        }
        // Without this, hooks that were never called would end the loop at k = 1 with the other
        // checks passing.
        EXPECT_GT(k, 50) << "too few allocations seen to cover the export";
    }
    ezxml_free(doc);
}

// A tree built by hand has no parse and nothing left open: every object is
// stored although the document's current element is its root.
TEST_F(export_fixture, export_hand_built_tree) {
    ezxml_node *root = ezxml_new("R");
    ezxml_node *a = ezxml_add_child(root, "A", 0);
    ezxml_node *x = ezxml_add_child(a, "x", 0);
    ASSERT_NE(x, nullptr);
    outcome o = captured_export(root, base);
    EXPECT_EQ(o.returned, 0) << o.err;
    // R and A have children and become objects; x has none, so it is a parameter of R.A with an
    // empty value.
    EXPECT_EQ(o.out, "OBJECT NAME: R. \nOBJECT NAME: R.A \nNAME: x VALUE: \n");
    EXPECT_EQ(entries(output), (std::vector<std::string>{"R.", "R.A"}));
    ezxml_free(root);
}

// A model shaped like a gateway's: indented objects with CR LF line ends,
// comments, parameters blank, empty, decoded and in CDATA, an object with
// text between its children, a parameter after a child object.
std::string gateway_like_model(unsigned objects) {
    std::string m = "<?xml version=\"1.0\"?>\r\n<!DOCTYPE Device [<!ENTITY v 'Vendor &amp; Co'>]>\r\n<Device>\r\n";
    for (unsigned i = 1; i <= objects; ++i) {
        const std::string n = std::to_string(i);
        m += "  <!-- object " + n + " -->\r\n  <Radio Instance='" + n + "'>\r\n";
        m += "    <Enable>1</Enable>\r\n    <Name>&v; " + n + "</Name>\r\n    <Blank>  </Blank>\r\n";
        m += "    <Empty/>\r\n    <Note><![CDATA[ <raw> ]]></Note>\r\n\t<Tab>\tx\t</Tab>\n";
        m += "    <SSID Instance='1'>\r\n      <Name>net" + n + "</Name>\r\n    </SSID>\r\n";
        // Late follows the SSID object, so no object takes it, and skipping blanks must not change
        // that.
        m += "    <Late>after the child</Late>\r\n  </Radio>\r\n";
        m += "  <Mixed Instance='" + n + "'>text <Leaf>v</Leaf> more\r\n    <Child><Leaf>w</Leaf></Child>\r\n  </Mixed>\r\n";
    }
    return m + "</Device>\r\n";
}

// The converter reads models with blank text between elements skipped: what
// it prints and stores is byte for byte what a parse keeping that text gives.
TEST_F(export_fixture, export_skipping_blank_text_changes_nothing) {
    if (!carries(EZXML_FEATURE_CHECKS)) GTEST_SKIP() << "a build without EZXML_SKIP_BLANKS";
    std::vector<std::pair<std::string, std::string>> models;
    for (const auto &entry : fs::directory_iterator(EXAMPLES_DIR))
        if (entry.path().extension() == ".xml") models.emplace_back(entry.path().filename(), read_file(entry.path()));
    // Checked before the generated model is added, which would otherwise hide an examples
    // directory without models.
    ASSERT_FALSE(models.empty());
    models.emplace_back("gateway-like", gateway_like_model(200));
    for (const auto &[name, bytes] : models) {
        SCOPED_TRACE(name);
        std::map<std::string, std::string> stored[2];
        outcome runs[2];
        for (int skip = 0; skip < 2; ++skip) {
            // Emptied before each parse, so files from the previous run cannot make this one look
            // complete.
            fs::remove_all(output);
            fs::create_directories(output);
            // A fresh copy each time, since the first parse may have rewritten its buffer.
            std::string text = bytes;
            const unsigned options = EZXML_WARN | EZXML_RECODE | (skip ? EZXML_SKIP_BLANKS : 0u);
            ezxml_node *doc = ezxml_parse_str_opts(&text[0], text.size(), options);
            ASSERT_NE(doc, nullptr);
            ASSERT_STREQ(ezxml_error(doc), "");
            runs[skip] = captured_export(doc, base);
            stored[skip] = files();
            ezxml_free(doc);
        }
        EXPECT_EQ(runs[0].returned, 0) << runs[0].err;
        // Two runs that stored next to nothing would also be equal, so the first must have stored
        // more than one object.
        EXPECT_GT(stored[0].size(), 1u);
        EXPECT_EQ(runs[1].returned, runs[0].returned);
        EXPECT_EQ(runs[1].out, runs[0].out);
        EXPECT_EQ(runs[1].err, runs[0].err);
        EXPECT_EQ(stored[1], stored[0]);
    }
}

}  // namespace
