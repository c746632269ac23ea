// Parse throughput: MB of input per second for ezxml_parse_str, pugixml's
// in-place load, RapidXML and libxml2's xmlReadMemory, on a large generated
// data model and on the XML files that Debian's packages install, with a
// memchr scan for '<' over the same bytes as the floor. Every parser gets a
// fresh copy of the input for each round (the in-place parsers write into
// it); only the parse is timed, and each figure is the best of the rounds.
//
//   bench_parse [megabytes of generated input, default 64] [rounds, default 5]
#include <libxml/parser.h>
#include <pugixml.hpp>
#include <rapidxml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ezxml/ezxml.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A gateway configuration data model: nested objects numbered by Instance,
// leaf parameters with text, a few attributes, references and an entity
// declared in the internal subset.
std::string data_model(size_t target_bytes) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE InternetGatewayDevice [\n"
        "  <!ENTITY vendor \"Example &amp; Sons\">\n"
        "]>\n"
        "<InternetGatewayDevice>\n";
    s.reserve(target_bytes + 4096);
    for (size_t i = 1; s.size() < target_bytes; ++i) {
        const std::string n = std::to_string(i);
        s += "  <WANDevice Instance=\"" + n + "\">\n";
        s += "    <WANCommonInterfaceConfig>\n";
        s += "      <EnabledForInternet>true</EnabledForInternet>\n";
        s += "      <WANAccessType>Ethernet</WANAccessType>\n";
        s += "      <Layer1UpstreamMaxBitRate>1000000000</Layer1UpstreamMaxBitRate>\n";
        s += "      <PhysicalLinkStatus>Up</PhysicalLinkStatus>\n";
        s += "    </WANCommonInterfaceConfig>\n";
        s += "    <WANConnectionDevice Instance=\"1\">\n";
        s += "      <WANIPConnection Instance=\"" + n + "\" type=\"IP_Routed\">\n";
        s += "        <Enable>1</Enable>\n";
        s += "        <Name>wan-" + n + " &lt;primary&gt;</Name>\n";
        s += "        <ExternalIPAddress>10." + std::to_string(i % 256) + ".0.1</ExternalIPAddress>\n";
        s += "        <SubnetMask>255.255.255.0</SubnetMask>\n";
        s += "        <DNSServers>8.8.8.8,8.8.4.4</DNSServers>\n";
        s += "        <Description lang=\"en\">Uplink of &vendor; &#8212; port " + n + "</Description>\n";
        s += "        <PortMapping Instance=\"1\" protocol=\"TCP\" external=\"8080\" internal=\"80\"/>\n";
        s += "        <PortMapping Instance=\"2\" protocol=\"UDP\" external=\"5060\" internal=\"5060\"/>\n";
        s += "      </WANIPConnection>\n";
        s += "    </WANConnectionDevice>\n";
        s += "  </WANDevice>\n";
    }
    return s + "</InternetGatewayDevice>\n";
}

std::string read_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One way of parsing: prepare runs untimed on the fresh copy, parse is timed
// and reports whether it succeeded, finish releases untimed.
struct contender {
    const char *name;
    std::function<bool(char *buf, size_t len)> parse;
    std::function<void()> finish;
};

// Seconds of the best round, or a negative value when the parser failed.
double best_time(const contender &c, const std::string &input, int rounds) {
    double best = -1;
    std::vector<char> buf(input.size() + 1);
    for (int r = 0; r < rounds; ++r) {
        std::memcpy(buf.data(), input.data(), input.size());
        buf[input.size()] = '\0';  // RapidXML wants a terminator; the others are given the length
        auto start = clock_type::now();
        bool ok = c.parse(buf.data(), input.size());
        double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        c.finish();
        if (!ok) return -1;
        if (best < 0 || seconds < best) best = seconds;
    }
    return best;
}

void run(const char *label, const std::string &input, int rounds) {
    ezxml_node *ez = nullptr;
    pugi::xml_document *pugi_doc = nullptr;
    rapidxml::xml_document<> *rapid_doc = nullptr;
    xmlDoc *lx = nullptr;
    volatile size_t markup = 0;

    const contender contenders[] = {
        {"memchr floor",
         [&](char *buf, size_t len) {
             size_t n = 0;
             for (const char *p = buf, *end = buf + len; (p = static_cast<const char *>(std::memchr(p, '<', end - p)));
                  ++p)
                 ++n;
             markup = n;
             return true;
         },
         [] {}},
        {"ezxml",
         [&](char *buf, size_t len) {
             ez = ezxml_parse_str(buf, len);
             return ez != nullptr && ezxml_error(ez)[0] == '\0';
         },
         [&] {
             ezxml_free(ez);
             ez = nullptr;
         }},
        {"pugixml",
         [&](char *buf, size_t len) {
             return static_cast<bool>(pugi_doc->load_buffer_inplace(buf, len, pugi::parse_default, pugi::encoding_utf8));
         },
         [&] { pugi_doc->reset(); }},
        {"RapidXML",
         [&](char *buf, size_t) {
             rapid_doc->clear();
             try {
                 rapid_doc->parse<0>(buf);
             } catch (const rapidxml::parse_error &) {
                 return false;
             }
             return true;
         },
         [&] { rapid_doc->clear(); }},
        {"libxml2",
         [&](char *buf, size_t len) {
             lx = xmlReadMemory(buf, static_cast<int>(len), "input.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
             return lx != nullptr;
         },
         [&] {
             xmlFreeDoc(lx);
             lx = nullptr;
         }},
    };
    pugi::xml_document pugi_storage;
    rapidxml::xml_document<> rapid_storage;
    pugi_doc = &pugi_storage;
    rapid_doc = &rapid_storage;

    const double mb = static_cast<double>(input.size()) / 1e6;
    std::printf("\n%s: %.2f MB, best of %d rounds\n", label, mb, rounds);
    std::printf("  %-14s %10s %12s\n", "parser", "MB/s", "of floor");
    double floor_rate = 0;
    for (const contender &c : contenders) {
        double t = best_time(c, input, rounds);
        if (t < 0) {
            std::printf("  %-14s %10s %12s\n", c.name, "rejected", "-");
            continue;
        }
        double rate = mb / t;
        if (floor_rate == 0) floor_rate = rate;
        std::printf("  %-14s %10.0f %11.3fx\n", c.name, rate, rate / floor_rate);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 64;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    xmlInitParser();

    run("generated data model", data_model(static_cast<size_t>(megabytes * 1e6)), rounds);
    const char *files[] = {
        "/usr/share/mime/packages/freedesktop.org.xml",
        "/usr/share/xml/iso-codes/iso_639-3.xml",
        "/usr/share/xml/iso-codes/iso_3166-2.xml",
    };
    for (const char *f : files) {
        std::string text = read_file(f);
        if (text.empty()) continue;
        // Small inputs: more rounds, so the best one is not a cold one.
        run(f, text, rounds * 4);
    }
    xmlCleanupParser();
    return 0;
}
