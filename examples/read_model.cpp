// Reads a data model and prints every object with its parameters, as
// dotted paths: Device.WiFi.Radio.1.Channel = 36. Instance attributes number
// repeated objects; elements with children are objects, the others are
// parameters.
//   read_model MODEL.xml
#include <cstdio>
#include <string>

#include <ezxml.hpp>

namespace {

void walk(ezxml::node object, const std::string &path) {
    for (ezxml::node child : object.children()) {
        std::string name = path + "." + std::string(child.name());
        if (auto instance = child.attribute("Instance")) name += "." + std::string(*instance);
        if (child.children().empty())
            std::printf("%s = %.*s\n", name.c_str(), static_cast<int>(child.text().size()), child.text().data());
        else
            walk(child, name);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: read_model MODEL.xml\n");
        return 2;
    }
    // EZXML_WARN: a model that is not well-formed is read as before, with a warning.
    ezxml::document doc = ezxml::document::load(argv[1], EZXML_WARN);
    if (!doc) {
        ezxml::error_info e = doc.error();
        if (e.code < 0)
            std::perror(argv[1]);
        else
            std::fprintf(stderr, "%s:%lu:%lu: %.*s\n", argv[1], e.line, e.column, static_cast<int>(e.message.size()),
                         e.message.data());
        return 1;
    }
    if (ezxml::error_info w = doc.warning())
        std::fprintf(stderr, "%s:%lu:%lu: %.*s\n", argv[1], w.line, w.column, static_cast<int>(w.message.size()),
                     w.message.data());
    walk(doc.root(), std::string(doc.root().name()));
    return 0;
}
