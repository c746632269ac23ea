// Answers questions about a data model by paths, typed values and look-ups
// by attribute.
//   query_model MODEL.xml
#include <algorithm>
#include <cstdio>
#include <iostream>

#include <ezxml.hpp>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: query_model MODEL.xml\n");
        return 2;
    }
    ezxml::document doc = ezxml::document::load(argv[1]);
    if (!doc) {
        std::cerr << argv[1] << ": " << doc.error().message << '\n';
        return 1;
    }
    ezxml::node device = doc.root();
    std::cout << "model: " << device.find("DeviceInfo/ModelName").text() << '\n';
    ezxml::node radio = device.child("WiFi").find_child_by_attribute("Radio", "Instance", "2");
    std::cout << "radio 2 channel: " << radio.child("Channel").text_as_int(-1) << '\n';
    // A leading / names the root first; [2] counts among the namesakes.
    std::cout << "access point 2 uses: " << device.find("/Device/WiFi/AccessPoint[2]/SSIDReference").text() << '\n';
    // The first pool has no Instance of its own: the DTD's default counts.
    std::cout << "pool 1 starts at: " << device.find("DHCPv4/Server/Pool[@Instance='1']/MinAddress").text() << '\n';
    std::cout << "ethernet:";
    for (ezxml::node name : device.select("Ethernet/Interface/Name")) std::cout << ' ' << name.text();
    std::cout << "\nsecurity:";
    for (ezxml::node mode : device.select("//Security/ModeEnabled")) std::cout << ' ' << mode.text();
    long lease = 0;
    for (ezxml::node time : device.select("//Pool/LeaseTime")) lease = std::max(lease, time.text_as_int(0));
    std::cout << "\nlongest lease: " << lease << " s\n";
    std::cout << "radios: " << device.select("WiFi/Radio").size() << '\n';
    return 0;
}
