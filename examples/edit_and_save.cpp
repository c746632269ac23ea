// Changes one parameter of a model and saves it in place: the file is
// replaced whole (a temporary beside it, then a rename), so a reader never
// sees half a model.
//   edit_and_save MODEL.xml Radio-Instance Channel
// e.g. edit_and_save model.xml 2 11 sets Device/WiFi/Radio[Instance=2]/Channel.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <ezxml.hpp>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: edit_and_save MODEL.xml RADIO-INSTANCE CHANNEL\n");
        return 2;
    }
    ezxml::document doc = ezxml::document::load(argv[1]);
    if (!doc) {
        std::fprintf(stderr, "%s: %s\n", argv[1], doc.empty() ? std::strerror(doc.error().system_error)
                                                              : std::string(doc.error().message).c_str());
        return 1;
    }
    ezxml::node found;
    for (ezxml::node radio : doc.root().child("WiFi").children("Radio"))
        if (radio.attribute("Instance") == std::string_view(argv[2])) found = radio;
    ezxml::node channel = found.child("Channel");
    if (!channel) {
        std::fprintf(stderr, "%s: no Radio %s with a Channel\n", argv[1], argv[2]);
        return 1;
    }
    if (!channel.set_text(argv[3]) || !ezxml::save(doc.root(), argv[1])) {
        std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    return 0;
}
