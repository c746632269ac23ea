// The object-list stand-in: lists in memory, the file format, where files go,
// whole-file replacement and the fault-injection hooks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "vask_internal.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

// Declared by hand, so the signature has to be kept equal to the definition in c_use.c; C linkage
// lets the linker find the unmangled name.
extern "C" int vask_round_trip_from_c(const char *path);

namespace {

// Sets an environment variable for one scope.
struct scoped_env {
    // A copy of the name, so the destructor does not depend on the caller's pointer.
    std::string name;
    scoped_env(const char *n, const char *value) : name(n) { setenv(n, value, 1); }
    // The variable is removed, not set back: a value it had before the scope is gone afterwards.
    ~scoped_env() { unsetenv(name.c_str()); }
};


// Allocates the record and then prepares it; the list calls refuse a record that has had the first
// step alone. Returns null when the allocation fails. The caller releases the list with
// vask_delObj.
vask_objlist *new_list() {
    auto *list = static_cast<vask_objlist *>(VASK_OBJLIST_CALLOC(1));
    if (list != nullptr) VASK_CREATE_OBJ(list);
    return list;
}

// The list as one line: [obj]k=v,k=v [obj2]...
std::string dump(vask_objlist *list) {
    // Names and values are written unescaped, in list order, so two dumps can be compared for
    // order as well as content. An object without parameters shows as [A], one with an empty name
    // and an empty value as [A]=.
    std::string s;
    for (vask_object *obj = VASK_FIRST_OBJ(list); obj != nullptr; obj = VASK_NEXT_OBJ(list, obj)) {
        if (!s.empty()) s += ' ';
        s += '[' + std::string(obj->name) + ']';
        for (size_t i = 0; i < obj->param_count; ++i)
            s += (i ? "," : "") + std::string(obj->params[i].name) + '=' + obj->params[i].value;
    }
    return s;
}

// Stores the list at path and loads it back: the same objects and values.
void expect_stored_and_loaded_back(vask_objlist *list, const std::string &path) {
    // A failed ASSERT leaves this helper but not the test that called it, so the caller still goes
    // on to release its own list.
    ASSERT_EQ(vask_storeLocalDB(list, path.c_str()), 0);
    vask_objlist *back = vask_loadLocalDB(path.c_str());
    ASSERT_NE(back, nullptr) << strerror(errno);
    EXPECT_EQ(dump(back), dump(list));
    // The loaded list belongs to this helper; the one passed in stays the caller's.
    vask_delObj(back, 4, 3);
}

// Covers the rule that a name keeps the place of its first insertion: adding an object again or
// setting a parameter again neither moves it nor makes a second entry.
TEST(vasker, objlist_order_and_replacement) {
    vask_objlist *list = new_list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(dump(list), "");
    EXPECT_EQ(vask_addObjList(list, "B", 0, 0, 0, 0), 0);
    EXPECT_EQ(vask_addObjList(list, "A", 0, 0, 0, 0), 0);
    EXPECT_EQ(vask_addObjList(list, "B", 0, 0, 0, 0), 0);  // kept once, in its first place
    EXPECT_EQ(list->object_count, 2u);
    EXPECT_EQ(vask_editNode(list, "B", "y", "1", 0, 0), 0);
    EXPECT_EQ(vask_editNode(list, "B", "x", "2", 0, 0), 0);
    EXPECT_EQ(vask_editNode(list, "B", "y", "3", 0, 0), 0);  // replaced in place
    // An empty name with an empty value is a real parameter, so the dump below shows the lone
    // equals sign after [A].
    EXPECT_EQ(vask_editNode(list, "A", "", "", 0, 0), 0);
    EXPECT_EQ(dump(list), "[B]y=3,x=2 [A]=");
    EXPECT_STREQ(vask_getParam(vask_findObj(list, "B"), "x"), "2");
    EXPECT_EQ(vask_getParam(vask_findObj(list, "B"), "z"), nullptr);

    errno = 0;
    // Editing does not create the object: an unknown name fails with ENOENT and leaves the list
    // alone.
    EXPECT_EQ(vask_editNode(list, "C", "x", "1", 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(dump(list), "[B]y=3,x=2 [A]=");
    EXPECT_EQ(vask_delObj(list, 4, 3), 0);
}

// Passes writable arrays and then changes their first letters. A list that kept the pointers would
// dump as [Xbj]X=X.
TEST(vasker, objlist_copies_strings) {
    vask_objlist *list = new_list();
    char name[] = "Obj", param[] = "p", value[] = "v";
    ASSERT_EQ(vask_addObjList(list, name, 0, 0, 0, 0), 0);
    ASSERT_EQ(vask_editNode(list, name, param, value, 0, 0), 0);
    name[0] = param[0] = value[0] = 'X';
    EXPECT_EQ(dump(list), "[Obj]p=v");
    vask_delObj(list, 4, 3);
}

TEST(vasker, objlist_null_and_unready_lists) {
    // A record that VASK_CREATE_OBJ never reached is refused like a null one
    // and can still be released.
    auto *unready = static_cast<vask_objlist *>(VASK_OBJLIST_CALLOC(1));
    ASSERT_NE(unready, nullptr);
    scratch_dir dir{"vasker"};
    const std::string file = dir / "f";
    for (vask_objlist *list : {static_cast<vask_objlist *>(nullptr), unready}) {
        const char *which = list == nullptr ? "null list" : "unready list";
        // The lambdas capture nothing, so they convert to one function pointer type, and calls
        // with different parameters fit in one table. The path matters to the store row alone.
        struct {
            const char *call;
            int (*run)(vask_objlist *, const char *);
        } rows[] = {
            {"vask_addObjList", [](vask_objlist *l, const char *) { return vask_addObjList(l, "A", 0, 0, 0, 0); }},
            {"vask_editNode", [](vask_objlist *l, const char *) { return vask_editNode(l, "A", "p", "v", 0, 0); }},
            {"vask_storeLocalDB", [](vask_objlist *l, const char *f) { return vask_storeLocalDB(l, f); }},
        };
        for (const auto &row : rows) {
            // Cleared before the call, so that EINVAL from the row before cannot satisfy the
            // check.
            errno = 0;
            EXPECT_EQ(row.run(list, file.c_str()), -1) << row.call << ", " << which;
            EXPECT_EQ(errno, EINVAL) << row.call << ", " << which;
        }
        // A look-up reports a list it cannot use in the same way as a name that is not there: with
        // null.
        EXPECT_EQ(vask_findObj(list, "A"), nullptr) << which;
    }
    EXPECT_FALSE(fs::exists(file));
    // Besides the target, this would also catch a temporary file left by a refused store.
    EXPECT_TRUE(entries(dir.path()).empty());
    errno = 0;
    EXPECT_EQ(vask_delObj(nullptr, 4, 3), -1);
    EXPECT_EQ(errno, EINVAL);
    // Releasing differs from the other calls: null is an error, but the unready record is
    // accepted, so a caller can release it after a half-finished set-up.
    EXPECT_EQ(vask_delObj(unready, 4, 3), 0);
}

TEST(vasker, calloc_zeroed_overflow_and_site) {
    // 16 items of 4 bytes make the 64 bytes checked below. The file and line passed here are what
    // vask_lastAllocSite has to return.
    auto *block = static_cast<unsigned char *>(vask_calloc(16, 4, "here.c", 7));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0) << "byte " << i;
    std::free(block);
    const char *file = nullptr;
    int line = 0;
    vask_lastAllocSite(&file, &line);
    EXPECT_STREQ(file, "here.c");
    EXPECT_EQ(line, 7);

    errno = 0;
    // Four times SIZE_MAX / 2 does not fit in size_t, so the call must fail with ENOMEM and not
    // hand out a block for a wrapped product.
    EXPECT_EQ(vask_calloc(SIZE_MAX / 2, 4, "here.c", 8), nullptr);
    EXPECT_EQ(errno, ENOMEM);

    // Object lists are allocated with this header and line 99 as their site,
    // and line 99 of the header is the definition that says so.
    vask_delObj(new_list(), 4, 3);
    vask_lastAllocSite(&file, &line);
    // The header's path as the compiler spells it: a build may map the source
    // folder to another prefix (Debian's reproducible builds map it to ".").
    const std::string site = file, tail = "/platform/vasker/vask_objlist.h";
    // Accepts the exact path or another prefix with the same tail. The size is compared first, so
    // the start position passed to compare cannot wrap below zero.
    EXPECT_TRUE(site == VASK_HEADER_PATH ||
                (site.size() > tail.size() && site.compare(site.size() - tail.size(), tail.size(), tail) == 0))
        << site;
    EXPECT_EQ(line, 99);
    std::ifstream header(VASK_HEADER_PATH);
    std::string text;
    for (int i = 0; i < 99; ++i) std::getline(header, text);
    // rfind with position 0 can match at the start of the line alone, so this is a test for a
    // prefix.
    EXPECT_EQ(text.rfind("#define VASK_OBJLIST_CALLOC(", 0), 0u) << "line 99: " << text;
    EXPECT_NE(text.find(", 99)"), std::string::npos) << "line 99: " << text;
}

TEST(vasker, calloc_fault_hook) {
    // The value is the number of the call that fails. When the tests share one process, blocks
    // have been allocated before this point, so the third call here fails only if counting starts
    // with the setting.
    scoped_env fail("VASK_FAIL_CALLOC", "3");
    std::vector<bool> got;
    for (int i = 0; i < 5; ++i) {
        errno = 0;
        void *block = vask_calloc(1, 8, "t", i);
        got.push_back(block != nullptr);
        if (block == nullptr) {
            EXPECT_EQ(errno, ENOMEM);
        }
        // Also reached with the null of the failed call, which free ignores.
        std::free(block);
    }
    EXPECT_EQ(got, (std::vector<bool>{true, true, false, true, true}));
}

// Fixes the file's exact bytes. Names escape the equals sign and square brackets, which would
// otherwise be read as structure; values keep them raw. Backslash and control characters are
// escaped in both, while bytes above 7F stay as they are.
TEST(vasker, store_format) {
    scratch_dir dir{"vasker"};
    vask_objlist *list = new_list();
    vask_addObjList(list, "Device.WiFi.SSID.1", 0, 0, 0, 0);
    vask_editNode(list, "Device.WiFi.SSID.1", "SSID", "Home [5G] a=b", 0, 0);
    vask_editNode(list, "Device.WiFi.SSID.1", "Note", "back\\slash\nline\r\ttab\x01\x1f\x7f \xc3\xa9", 0, 0);
    vask_addObjList(list, "odd=[name]\\", 0, 0, 0, 0);
    vask_editNode(list, "odd=[name]\\", "k=[]", "", 0, 0);
    ASSERT_EQ(vask_storeLocalDB(list, (dir / "db").c_str()), 0);
    // The backslashes are doubled once more by the C++ literal: the file itself has two between
    // back and slash, and a single one before n, r, t and x.
    EXPECT_EQ(read_file(dir / "db"),
              "VASKDB 1\n"
              "[Device.WiFi.SSID.1]\n"
              "SSID=Home [5G] a=b\n"
              "Note=back\\\\slash\\nline\\r\\ttab\\x01\\x1f\\x7f \xc3\xa9\n"
              "[odd\\x3d\\x5bname\\x5d\\\\]\n"
              "k\\x3d\\x5b\\x5d=\n");
    struct stat st;
    ASSERT_EQ(stat((dir / "db").c_str(), &st), 0);
    // Owner read and write, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    vask_delObj(list, 4, 3);

    // An empty list is the header line alone.
    list = new_list();
    ASSERT_EQ(vask_storeLocalDB(list, (dir / "empty").c_str()), 0);
    EXPECT_EQ(read_file(dir / "empty"), "VASKDB 1\n");
    vask_delObj(list, 4, 3);
}

TEST(vasker, store_load_round_trip_every_byte) {
    scratch_dir dir{"vasker"};
    std::string all;
    // Starts at 1, because zero would end the C string. The 255 bytes then serve as object name,
    // parameter name and value, which sends each byte through both the name and the value
    // escaping.
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    vask_objlist *list = new_list();
    ASSERT_EQ(vask_addObjList(list, all.c_str(), 0, 0, 0, 0), 0);
    ASSERT_EQ(vask_editNode(list, all.c_str(), all.c_str(), all.c_str(), 0, 0), 0);
    // A plain second object after the difficult one shows that the loader finds the next object
    // line again; the empty value of b must survive as well.
    ASSERT_EQ(vask_addObjList(list, "second", 0, 0, 0, 0), 0);
    ASSERT_EQ(vask_editNode(list, "second", "a", "1", 0, 0), 0);
    ASSERT_EQ(vask_editNode(list, "second", "b", "", 0, 0), 0);
    expect_stored_and_loaded_back(list, dir / "db");
    vask_delObj(list, 4, 3);
}

// Each row breaks a single rule of the format, and loading must refuse the whole file with EINVAL,
// not return the part before the error. The accepted form is therefore narrow: it is the one the
// store writes, with hex escapes in lower case.
TEST(vasker, load_rejects_malformed) {
    scratch_dir dir{"vasker"};
    struct {
        const char *bytes;
        const char *note;
    } rows[] = {
        {"", "empty file"},
        {"VASKDB 2\n", "other version"},
        {"VASKDB 1", "header without line feed"},
        {"VASKDB 1\n[A]\nk=v", "last line without line feed"},
        {"VASKDB 1\nk=v\n", "parameter before any object"},
        {"VASKDB 1\n[A\n", "object line without ]"},
        {"VASKDB 1\n[\n", "object line of one byte"},
        {"VASKDB 1\n[A]]\n", "raw ] in an object name"},
        {"VASKDB 1\n[A]\nkv\n", "parameter line without ="},
        {"VASKDB 1\n[A]\nk[=v\n", "raw [ in a parameter name"},
        {"VASKDB 1\n[A]\nk=a\tb\n", "raw tab in a value"},
        {"VASKDB 1\n[A]\nk=a\rb\n", "raw carriage return in a value"},
        {"VASKDB 1\n[A]\nk=a\x7f\n", "raw DEL in a value"},
        {"VASKDB 1\n[A]\nk=a\\q\n", "unknown escape"},
        {"VASKDB 1\n[A]\nk=a\\\n", "backslash at the end of a line"},
        {"VASKDB 1\n[A]\nk=\\x4\n", "short hex escape"},
        {"VASKDB 1\n[A]\nk=\\x4G\n", "hex escape with a non-hex digit"},
        {"VASKDB 1\n[A]\nk=\\x4A\n", "hex escape in upper case"},
        {"VASKDB 1\n[A]\nk=\\x00\n", "escaped zero byte"},
        {"VASKDB 1\n[A]\n[A]\n", "object twice"},
        {"VASKDB 1\n[A]\nk=1\nk=2\n", "parameter twice"},
    };
    for (const auto &row : rows) {
        // Each row overwrites the same file, so its content comes from that row alone.
        write_file(dir / "bad", row.bytes);
        errno = 0;
        vask_objlist *list = vask_loadLocalDB((dir / "bad").c_str());
        EXPECT_EQ(list, nullptr) << row.note;
        EXPECT_EQ(errno, EINVAL) << row.note;
        if (list != nullptr) vask_delObj(list, 4, 3);
    }
    // A zero byte inside a line is malformed too.
    write_file(dir / "bad", std::string("VASKDB 1\n[A]\nk=a\0b\n", 18));
    errno = 0;
    EXPECT_EQ(vask_loadLocalDB((dir / "bad").c_str()), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // A file that is not there is told apart from a malformed one by its errno value.
    errno = 0;
    EXPECT_EQ(vask_loadLocalDB((dir / "missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// With VASK_DB_ROOT set, an absolute path is taken below that folder: //output//Device. becomes
// output/Device. inside the scratch directory, doubled slashes included.
TEST(vasker, store_under_root) {
    scratch_dir root{"vasker"};
    // Made here because a store creates no directories, as the end of the test shows.
    fs::create_directory(root.path() / "output");
    scoped_env env("VASK_DB_ROOT", root.path().c_str());
    vask_objlist *list = new_list();
    vask_addObjList(list, "Device.", 0, 0, 0, 0);
    ASSERT_EQ(vask_storeLocalDB(list, "//output//Device."), 0) << strerror(errno);
    EXPECT_EQ(read_file(root / "output/Device."), "VASKDB 1\n[Device.]\n");
    // The target is the folder's one entry, so no temporary file stayed behind.
    EXPECT_EQ(entries(root.path() / "output"), std::vector<std::string>{"Device."});

    // Loading maps the path the same way.
    vask_objlist *back = vask_loadLocalDB("//output//Device.");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(dump(back), "[Device.]");
    vask_delObj(back, 4, 3);

    // No directory is created.
    errno = 0;
    EXPECT_EQ(vask_storeLocalDB(list, "/missing/Device."), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::exists(root.path() / "missing"));
    vask_delObj(list, 4, 3);
}

TEST(vasker, store_replaces_whole_file) {
    scratch_dir dir{"vasker"};
    // A temporary name made by adding to the target's name would exceed the limit on file names
    // here, and the store would fail.
    const std::string target = dir / std::string(255, 'n');  // the longest file name
    vask_objlist *list = new_list();
    vask_addObjList(list, "A", 0, 0, 0, 0);
    vask_editNode(list, "A", "v", "1", 0, 0);
    ASSERT_EQ(vask_storeLocalDB(list, target.c_str()), 0) << strerror(errno);
    vask_editNode(list, "A", "v", "2", 0, 0);
    {
        // Without syncing, the file must be replaced just the same. The inner scope ends the
        // setting before the next stores.
        scoped_env nosync("VASK_DB_SYNC", "0");
        ASSERT_EQ(vask_storeLocalDB(list, target.c_str()), 0);
    }
    EXPECT_EQ(read_file(target), "VASKDB 1\n[A]\nv=2\n");

    // A failed store keeps the previous file and leaves no temporary file.
    vask_editNode(list, "A", "v", "3", 0, 0);
    {
        // Counting covers stores to different paths: the one to other is the first, the one to
        // target the second and failing, and the repeat the third.
        scoped_env fail("VASK_FAIL_STORE", "2");
        EXPECT_EQ(vask_storeLocalDB(list, (dir / "other").c_str()), 0);
        errno = 0;
        EXPECT_EQ(vask_storeLocalDB(list, target.c_str()), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(vask_storeLocalDB(list, target.c_str()), 0);  // only the second failed
        // Changes the list in memory alone. The file still has 3, so the failing store further
        // down would be noticed if it wrote the 4.
        vask_editNode(list, "A", "v", "4", 0, 0);
    }
    EXPECT_EQ(read_file(target), "VASKDB 1\n[A]\nv=3\n");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{std::string(255, 'n'), "other"}));
    {
        // The count starts anew with this setting, so the very first store fails.
        scoped_env fail("VASK_FAIL_STORE", "1");
        EXPECT_EQ(vask_storeLocalDB(list, target.c_str()), -1);
    }
    EXPECT_EQ(read_file(target), "VASKDB 1\n[A]\nv=3\n");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{std::string(255, 'n'), "other"}));

    // A target that is a directory fails at the rename; nothing is left behind.
    fs::create_directory(dir.path() / "sub");
    errno = 0;
    EXPECT_EQ(vask_storeLocalDB(list, (dir / "sub").c_str()), -1);
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(entries(dir.path() / "sub").empty());
    // The long name, other and sub: a leftover temporary file would be a fourth entry.
    EXPECT_EQ(entries(dir.path()).size(), 3u);
    vask_delObj(list, 4, 3);
}

TEST(vasker, header_from_c) {
    scratch_dir dir{"vasker"};
    // The C side stores a list, loads it back and returns 1 if the parameter came through. The
    // file remains, so its bytes can be checked from here.
    EXPECT_EQ(vask_round_trip_from_c((dir / "c").c_str()), 1);
    EXPECT_EQ(read_file(dir / "c"), "VASKDB 1\n[C.]\nk=v\n");
}

// Many parameters on one object and many objects in one list go through the
// name index: order, replacement and look-ups stay as with a few.
TEST(vasker, objlist_many_names) {
    vask_objlist *list = new_list();
    const int n = 20000;
    ASSERT_EQ(vask_addObjList(list, "O", 0, 0, 0, 0), 0);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(vask_editNode(list, "O", ("p" + std::to_string(i)).c_str(), "a", 0, 0), 0) << i;
    // Goes backwards over the odd numbers, from 19999 down to 1, so replacement does not follow
    // insertion order. Even parameters keep the value a, odd ones get their own number.
    for (int i = n - 1; i >= 0; i -= 2)
        ASSERT_EQ(vask_editNode(list, "O", ("p" + std::to_string(i)).c_str(), std::to_string(i).c_str(), 0, 0), 0);
    vask_object *obj = vask_findObj(list, "O");
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(obj->param_count, static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // The index must not disturb the array: position i still holds the parameter that was
        // added as number i.
        ASSERT_STREQ(obj->params[i].name, ("p" + std::to_string(i)).c_str()) << "order at " << i;
        ASSERT_STREQ(vask_getParam(obj, obj->params[i].name), i % 2 ? std::to_string(i).c_str() : "a") << i;
    }
    EXPECT_EQ(vask_getParam(obj, "p-1"), nullptr);
    for (int i = 0; i < n; ++i) ASSERT_EQ(vask_addObjList(list, ("o" + std::to_string(i)).c_str(), 0, 0, 0, 0), 0);
    ASSERT_EQ(vask_addObjList(list, "o7", 0, 0, 0, 0), 0);  // kept once
    // The n new objects and the first one, O. Names are case-sensitive, so o0 and O are different
    // objects, and the second o7 adds nothing.
    EXPECT_EQ(list->object_count, static_cast<size_t>(n) + 1);
    EXPECT_STREQ(vask_findObj(list, "o12345")->name, "o12345");
    // One past the last number added, so a look-up that settled for a near match would show.
    EXPECT_EQ(vask_findObj(list, "o20000"), nullptr);

    // A stored list of many objects loads back whole.
    scratch_dir dir{"vasker"};
    expect_stored_and_loaded_back(list, dir / "db");
    vask_delObj(list, 4, 3);
}

// Allocations failing once or from the k-th on: every call either does its
// whole work or fails with ENOMEM and leaves the list as it was.
TEST(vasker, objlist_allocation_failures) {
    // State for the hook lambdas, which capture nothing and so can reach variables of this
    // function only if they are static.
    static long fail_at = 0, seen = 0;
    static bool once = false;
    // Runs 40 steps on one list with the k-th allocation failing, and returns how many allocations
    // the hook saw. A result below k means that the failure never took place.
    auto run = [](long k, bool only_once) {
        // Both records before the failures: the calls under test come after.
        vask_objlist *list = new_list();
        vask_objlist *shadow = new_list();
        fail_at = k;
        once = only_once;
        seen = 0;
        // Returning true makes the allocation fail. With once set, the count must equal fail_at;
        // without it, allocations from that number on fail.
        vask::detail::alloc_hook = [] { return fail_at != 0 && (once ? ++seen == fail_at : ++seen >= fail_at); };
        // shadow: the list as the calls that succeeded should have left it.
        for (int step = 0; step < 40; ++step) {
            // Steps divisible by 5 add an object, the others edit one. The remainders by 3 and 13
            // make names come back, so additions, repeats and replacements all occur.
            std::string object = "O" + std::to_string(step % 3), param = "p" + std::to_string(step % 13);
            std::string before = dump(list);
            int r = step % 5 == 0 ? vask_addObjList(list, object.c_str(), 0, 0, 0, 0)
                                  : vask_editNode(list, object.c_str(), param.c_str(), "v", 0, 0);
            // Off while the shadow list is changed: its allocations must neither fail nor be
            // counted.
            vask::detail::alloc_hook = nullptr;
            if (r == 0) {
                if (step % 5 == 0)
                    vask_addObjList(shadow, object.c_str(), 0, 0, 0, 0);
                else
                    vask_editNode(shadow, object.c_str(), param.c_str(), "v", 0, 0);
            } else {
                // ENOENT is expected even without a failure: step 1 edits O1, which is first added
                // at step 10. After a failed addition, later edits of that object end the same
                // way.
                EXPECT_TRUE(errno == ENOMEM || errno == ENOENT) << "step " << step;
                EXPECT_EQ(dump(list), before) << "step " << step;
            }
            EXPECT_EQ(dump(list), dump(shadow)) << "step " << step;
            // Set again for the next step. seen is not reset, so the count runs on through all 40
            // steps.
            vask::detail::alloc_hook = [] { return fail_at != 0 && (once ? ++seen == fail_at : ++seen >= fail_at); };
        }
        vask::detail::alloc_hook = nullptr;
        vask_delObj(shadow, 4, 3);
        vask_delObj(list, 4, 3);
        return seen;
    };
    for (bool only_once : {true, false}) {
        // Moves the failure one allocation further per run, until a run ends before reaching it.
        // By then each allocation of the sequence has failed once in this mode.
        long k = 1;
        while (run(k, only_once) >= k) ++k;
        // Guards against an empty loop: were the hook not consulted, the first run would return 0
        // and k would stay 1.
        EXPECT_GT(k, 40) << (only_once ? "once" : "from k on");
    }
}

// Sets a file's modification time that many seconds back (a symlink's own).
void age(const fs::path &path, int seconds) {
    struct timespec times[2];
    // The real-time clock, as file times are counted on it.
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    // This sets access and modification time, while the system sets the change time to now. A
    // store that judged age by the change time would take these files for new ones.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A store removes what killed stores left, and only that: a file of the
// exact name pattern, regular, the user's, with one link, held by no lock,
// beginning with the database header, unchanged for a minute. Every other
// file stays, whatever its name.
TEST(vasker, store_removes_only_stale_temporaries_of_its_own) {
    scratch_dir dir{"vasker"};
    const std::string ours = "VASKDB 1\n[A.b]\nk=v\n";
    struct {
        const char *name;
        std::string content;
        int age;  // seconds since the last change
        bool removed;
        const char *note;
    } rows[] = {
        {".vask-AbC123", ours, 120, true, "a killed store's, two minutes old"},
        {".vask-zzzzzz", "VASKDB 1\n", 61, true, "the header alone, a minute old"},
        {".vask-recent", ours, 0, false, "changed within the minute"},
        {".vask-50secs", ours, 50, false, ""},
        {".vask-backup", "notes of a person's\n", 3600, false, "the pattern, but not the database's content"},
        {".vask-VASKDB", "VASKDB 2\n", 3600, false, "another header"},
        {".vask-empty0", "", 3600, false, "nothing written yet"},
        {".vask-abc", ours, 3600, false, "five letters short"},
        {".vask-abcdefg", ours, 3600, false, "one letter too many"},
        {".vask-ab-def", ours, 3600, false, "a character that is no letter or digit"},
        {".vask-ab\xc3\xa9" "de", ours, 3600, false, "a letter outside ASCII"},
        {"x.vask-abcdef", ours, 3600, false, "not at the start"},
        {".VASK-abcdef", ours, 3600, false, "another case"},
    };
    // The age is set after writing, since writing moves the modification time to now. The row of
    // 50 seconds leaves ten for the stores to run before it counts as stale.
    for (const auto &row : rows) {
        write_file(dir / row.name, row.content);
        age(dir / row.name, row.age);
    }
    // Held by a live store's lock.
    write_file(dir / ".vask-held00", ours);
    age(dir / ".vask-held00", 3600);
    int held = open((dir / ".vask-held00").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // flock ties the lock to this open file, not to the process, so the store meets it although it
    // runs in the same process. The descriptor stays open until the checks are done.
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // A second name for the same file.
    write_file(dir / ".vask-linked", ours);
    // The second name raises the link count to two, the one thing that sets this file apart from a
    // removable one.
    ASSERT_EQ(link((dir / ".vask-linked").c_str(), (dir / "kept-link").c_str()), 0);
    age(dir / ".vask-linked", 3600);
    // A symbolic link, a FIFO (opening it would block) and a directory.
    write_file(dir / "target", ours);
    age(dir / "target", 3600);
    // The link leads to a file with matching content and age, so following it would make it look
    // removable. It is aged itself, leaving its being a link as the reason to keep it.
    fs::create_symlink(dir / "target", dir / ".vask-symlnk");
    age(dir / ".vask-symlnk", 3600);
    ASSERT_EQ(mkfifo((dir / ".vask-fifo00").c_str(), 0600), 0);
    age(dir / ".vask-fifo00", 3600);
    fs::create_directory(dir / ".vask-dir000");
    age(dir / ".vask-dir000", 3600);
    // Another user's, where the test may give a file away.
    write_file(dir / ".vask-others", ours);
    // Giving a file away usually needs privileges. Where it fails, the file is still the user's
    // own stale temporary, so the check below is skipped.
    const bool given_away = chown((dir / ".vask-others").c_str(), 65534, 65534) == 0;
    age(dir / ".vask-others", 3600);

    vask_objlist *list = new_list();
    vask_addObjList(list, "A", 0, 0, 0, 0);
    // Two stores, one for each way of writing the temporary file. What the first one rightly left
    // must also outlast the second.
    for (const char *named : {"0", "1"}) {
        scoped_env mode("VASK_NO_TMPFILE", named);
        ASSERT_EQ(vask_storeLocalDB(list, (dir / "A").c_str()), 0) << strerror(errno);
    }
    // symlink_status looks at the entry itself and does not follow a link, so a removed link
    // cannot be hidden by its target.
    for (const auto &row : rows)
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / row.name)), !row.removed) << row.name << ": " << row.note;
    for (const char *kept : {".vask-held00", ".vask-linked", "kept-link", ".vask-symlnk", ".vask-fifo00", ".vask-dir000"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / kept))) << kept;
    if (given_away) {
        EXPECT_TRUE(fs::exists(dir / ".vask-others")) << "another user's";
    }
    // The link's target must be untouched too, not just the link.
    EXPECT_EQ(read_file(dir / "target"), ours);
    EXPECT_EQ(read_file(dir / "A"), "VASKDB 1\n[A]\n");
    close(held);
    vask_delObj(list, 4, 3);
}

// Both ways of writing the temporary file replace the target whole, with
// mode 0600, and leave nothing beside it.
TEST(vasker, store_unnamed_and_named_temporaries) {
    for (const char *named : {"0", "1"}) {
        scratch_dir dir{"vasker"};
        scoped_env mode("VASK_NO_TMPFILE", named);
        scoped_env sync("VASK_DB_SYNC", "1");
        // With no mask in force, the mode checked below has to come from the store itself and not
        // from the user's settings.
        mode_t old_mask = umask(0);
        vask_objlist *list = new_list();
        vask_addObjList(list, "A", 0, 0, 0, 0);
        vask_editNode(list, "A", "k", "1", 0, 0);
        ASSERT_EQ(vask_storeLocalDB(list, (dir / "A").c_str()), 0) << named;
        // The second store meets an existing target, so both creating and replacing are covered in
        // each mode.
        vask_editNode(list, "A", "k", "2", 0, 0);
        ASSERT_EQ(vask_storeLocalDB(list, (dir / "A").c_str()), 0) << named;
        umask(old_mask);
        EXPECT_EQ(read_file(dir / "A"), "VASKDB 1\n[A]\nk=2\n") << named;
        // A single entry shows that neither mode leaves a temporary name next to the target.
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"A"}) << named;
        struct stat st;
        ASSERT_EQ(stat((dir / "A").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << named;
        vask_delObj(list, 4, 3);
    }
}

}  // namespace
