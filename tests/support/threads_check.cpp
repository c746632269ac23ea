// Queries and serialisation only read a tree: threads may share one
// document. Linked against the library as users get it (the test kit's
// allocation seam counts blocks without locks, so it stays out of this).
// Each thread queries every element's own and declared attributes, asks by
// paths, copies the whole tree and serialises it, and must see what one
// thread sees; then eight threads save it at once, each to a path of its own.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ezxml/ezxml.hpp"

// The first name hashed chooses the process's key: four threads parse
// documents of their own whose many child names are hashed into groups, all
// at once, and must each find a name's second member in its group.
bool first_hashes_from_threads() {
    std::string text = "<r>";
    for (int i = 0; i < 100; ++i) text += "<c" + std::to_string(i) + "/>";
    text += "<c7 x=\"again\"/></r>";
    std::vector<int> found(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::string copy = text;
            ezxml_node *doc = ezxml_parse_str(copy.data(), copy.size());
            ezxml_node *first = ezxml_child(doc, "c7");
            const char *x = first != nullptr && first->next_same_name != nullptr ? ezxml_attr(first->next_same_name, "x") : nullptr;
            found[t] = x != nullptr && std::string(x) == "again";
            ezxml_free(doc);
        });
    for (std::thread &t : threads) t.join();
    return found == std::vector<int>(4, 1);
}

int main() {
    if (!first_hashes_from_threads()) {
        std::fprintf(stderr, "threads_check: a name group came apart in a thread\n");
        return 1;
    }
    // A long default list, so that its index is used; many elements of one name.
    std::string text = "<!DOCTYPE r [<!ATTLIST e d CDATA \"x\"";
    for (int i = 0; i < 40; ++i) text += " d" + std::to_string(i) + " CDATA \"v\"";
    text += "><?app go?>]><r>";
    for (int i = 0; i < 200; ++i) text += "<e i=\"" + std::to_string(i) + "\"/>";
    text += "</r>";
    ezxml::document doc = ezxml::document::parse(text);
    if (!doc) {
        std::fprintf(stderr, "threads_check: %s\n", std::string(doc.error().message).c_str());
        return 1;
    }
    const std::string expected = ezxml::to_string(doc.root());
    // Paths and copies where the library carries them.
    const bool tools = static_cast<bool>(doc.root().find("e"));
    const std::string copied = tools ? ezxml::to_string(*doc.root().clone()) : std::string();
    std::vector<int> good(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                int found = 0;
                for (ezxml::node e : doc.root().children("e"))
                    found += e.attribute("d").value_or("") == "x" && e.attribute("d39").value_or("") == "v" &&
                             !e.attribute("missing");
                const char **go = ezxml_instructions(doc.get(), "app");
                bool paths = !tools || (doc.root().select("e[@d39='v']").size() == 200 &&
                                        doc.root().find("e[@i='199']") == doc.root().last_child() &&
                                        ezxml::to_string(*doc.root().clone()) == copied);
                good[t] += found == 200 && go[0] != nullptr && paths && ezxml::to_string(doc.root()) == expected;
            }
        });
    for (std::thread &t : threads) t.join();
    for (int t = 0; t < 4; ++t)
        if (good[t] != 50) {
            std::fprintf(stderr, "threads_check: thread %d saw %d of 50 rounds right\n", t, good[t]);
            return 1;
        }

    char dir[] = "/tmp/ezxml-threads-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("threads_check: mkdtemp");
        return 1;
    }
    const std::string probe = std::string(dir) + "/probe.xml";
    if (!ezxml::save(doc.root(), probe.c_str()) && errno == ENOTSUP) {
        rmdir(dir);
        return 0;  // a build without the writer's options saves nothing
    }
    std::remove(probe.c_str());
    std::vector<int> saved(8, 0);
    threads.clear();
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const std::string path = std::string(dir) + "/saved-" + std::to_string(t) + ".xml";
            for (int round = 0; round < 10; ++round) saved[t] += ezxml::save(doc.root(), path.c_str());
        });
    for (std::thread &t : threads) t.join();
    int failed = 0;
    for (int t = 0; t < 8; ++t) {
        const std::string path = std::string(dir) + "/saved-" + std::to_string(t) + ".xml";
        std::ifstream in(path, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (saved[t] != 10 || got != expected) {
            std::fprintf(stderr, "threads_check: thread %d saved %d of 10 times, the file %s\n", t, saved[t],
                         got == expected ? "right" : "wrong");
            failed = 1;
        }
        std::remove(path.c_str());
    }
    rmdir(dir);
    return failed;
}
