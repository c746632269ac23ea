// libFuzzer target: the converter's export, in-process, against the
// object-list stand-in writing into a temporary database root. Every element
// with children is either stored as one file named by its object name, which
// reads back as that one object, or counted as a failure; nothing else is
// written. Built on its own so that a change of the export's interface
// touches this file alone.
#include <dirent.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "export.h"
#include "vask_objlist.h"

#include <safe_str_lib.h>

namespace {

std::string root_dir, output_dir;

// The scratch root goes at exit; the files below it go after each input.
void remove_root() {
    rmdir(output_dir.c_str());
    rmdir(root_dir.c_str());
}

long objects_in(ezxml_node *root) {
    long count = 0;
    std::vector<ezxml_node *> todo{root};
    while (!todo.empty()) {
        ezxml_node *n = todo.back();
        todo.pop_back();
        for (ezxml_node *c = n->first_child; c != nullptr; c = c->next_in_order) todo.push_back(c);
        if (n->first_child != nullptr) ++count;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char root[] = "/tmp/xml2db-export-fuzz-XXXXXX";
    if (mkdtemp(root) == nullptr) std::abort();
    root_dir = root;
    output_dir = root_dir + "/output";
    if (mkdir(output_dir.c_str(), 0700) != 0) std::abort();
    std::atexit(remove_root);
    setenv("VASK_DB_ROOT", root, 1);
    setenv("VASK_DB_SYNC", "0", 1);
    // As the command does: a bounded append that does not fit is a result.
    set_str_constraint_handler_s(ignore_handler_s);
    // The echo of every object is of no interest here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_parse p(data, size);
    if (p.root == nullptr) return 0;
    const long objects = objects_in(p.root);
    const long failures = export_document(p.root);
    FUZZ_REQUIRE(failures >= 0 && failures <= objects, "more failures than objects");
    require_consistent(p.root);

    long stored = 0;
    DIR *dir = opendir(output_dir.c_str());
    if (dir == nullptr) std::abort();
    std::vector<std::string> names;
    while (struct dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(dir);
    for (const std::string &name : names) {
        FUZZ_REQUIRE(name.compare(0, 6, ".vask-") != 0, "a temporary file was left behind");
        ++stored;
        std::string relative = "//output//" + name;
        vask_objlist *list = vask_loadLocalDB(relative.c_str());
        FUZZ_REQUIRE(list != nullptr, "a stored file does not read back");
        FUZZ_REQUIRE(list->object_count == 1 && vask_findObj(list, name.c_str()) != nullptr,
                     "a stored file holds another object than its name says");
        vask_delObj(list, 4, 3);
        unlink((output_dir + "/" + name).c_str());
    }
    FUZZ_REQUIRE(stored == objects - failures, "stored files and failures do not add up to the objects");
    return 0;
}
