// Builds a document from nothing and prints it indented, with the XML
// declaration. Every string handed to the editing calls is copied, so the
// temporaries built here may go at once.
#include <cstdio>
#include <string>

#include <ezxml.hpp>

int main() {
    ezxml::document doc = ezxml::document::create("Device");
    if (!doc) return 1;
    ezxml::node wifi = doc.root().append_child("WiFi");
    for (int i = 1; i <= 2; ++i) {
        ezxml::node radio = wifi.append_child("Radio");
        radio.set_attribute("Instance", std::to_string(i));
        radio.append_child("Channel").set_text(std::to_string(i == 1 ? 36 : 6));
    }
    ezxml_format format{};
    format.indent = "  ";
    format.declaration = 1;
    std::string xml = ezxml::to_string(doc.root(), format);
    if (xml.empty()) return 1;  // out of memory
    std::printf("%s\n", xml.c_str());
    return 0;
}
