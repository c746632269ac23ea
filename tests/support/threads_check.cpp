// Queries and serialisation only read a tree: threads may share one
// document. Linked against the library as users get it (the test kit's
// allocation seam counts blocks without locks, so it stays out of this).
// Each thread queries every element's own and declared attributes, asks by
// paths, copies the whole tree and serialises it, and must see what one
// thread sees.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ezxml/ezxml.hpp"

int main() {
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
    return 0;
}
