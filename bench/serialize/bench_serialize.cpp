// Serialisation throughput: MB of output per second for ezxml_serialize,
// pugixml's raw save and tinyxml2's compact printer, on the same generated
// documents, with a memchr scan of ezxml's output as the floor. Each figure is
// the best of several rounds; ratios are taken within one run.
#include <pugixml.hpp>
#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ezxml/ezxml.h"

namespace {

// A gateway data model: nested objects with Instance numbers and leaf
// parameters, indented.
std::string data_model(int objects) {
    std::string s = "<?xml version=\"1.0\"?>\n<InternetGatewayDevice>\n";
    for (int i = 0; i < objects; ++i) {
        s += "  <WANDevice Instance=\"" + std::to_string(i + 1) + "\">\n";
        s += "    <WANConnectionDevice Instance=\"1\">\n";
        for (int p = 0; p < 8; ++p)
            s += "      <Parameter" + std::to_string(p) + ">value " + std::to_string(i * 8 + p) + "</Parameter" +
                 std::to_string(p) + ">\n";
        s += "      <Enable>1</Enable>\n      <Name>wan&amp;lan</Name>\n";
        s += "    </WANConnectionDevice>\n  </WANDevice>\n";
    }
    return s + "</InternetGatewayDevice>\n";
}

// Running text with inline elements and characters that need escapes.
std::string mixed_text(int paragraphs) {
    std::string s = "<book>\n";
    for (int i = 0; i < paragraphs; ++i) {
        s += "<p id=\"p" + std::to_string(i) + "\">Paragraph " + std::to_string(i) +
             " compares a &lt; b &amp;&amp; c &gt; d, quotes \"this\" and 'that', <b>bold</b> and <i>italic "
             "<b>nested</b></i> words, then a long tail of ordinary prose that needs no escaping at all, "
             "which is what most text looks like in practice.</p>\n";
    }
    return s + "</book>\n";
}

// Many attributes per element, some with characters escaped in values.
std::string attribute_heavy(int elements) {
    std::string s = "<table>\n";
    for (int i = 0; i < elements; ++i) {
        s += "<row id=\"" + std::to_string(i) +
             "\" name=\"item &quot;" + std::to_string(i) +
             "&quot;\" a=\"1\" b=\"two\" c=\"x &lt; y &amp; z\" d=\"tab&#9;line&#10;\" e=\"plain value here\"/>\n";
    }
    return s + "</table>\n";
}

struct string_writer : pugi::xml_writer {
    std::string out;
    void write(const void *data, size_t size) override { out.append(static_cast<const char *>(data), size); }
};

// Best throughput of each contender, in MB (10^6 bytes) of output per
// second. The rounds take turns, so that a change in the machine's load
// falls on all contenders alike.
std::vector<double> measure(const std::vector<std::function<size_t()>> &contenders) {
    using clock = std::chrono::steady_clock;
    const double min_seconds = 0.2;
    std::vector<double> best(contenders.size(), 0.0);
    for (int round = 0; round < 7; ++round) {
        for (size_t c = 0; c < contenders.size(); ++c) {
            size_t bytes = 0;
            auto start = clock::now();
            double elapsed = 0;
            do {
                bytes += contenders[c]();
                elapsed = std::chrono::duration<double>(clock::now() - start).count();
            } while (elapsed < min_seconds);
            best[c] = std::max(best[c], static_cast<double>(bytes) / elapsed / 1e6);
        }
    }
    return best;
}

void run(const char *label, const std::string &text) {
    std::vector<char> buffer(text.begin(), text.end());
    ezxml_node *doc = ezxml_parse_str(buffer.data(), buffer.size());
    if (doc == nullptr || ezxml_error(doc)[0] != '\0') {
        std::printf("%s: ezxml could not parse the document\n", label);
        std::exit(1);
    }
    char *sample = ezxml_serialize(doc);
    size_t ezxml_bytes = std::strlen(sample);

    pugi::xml_document pdoc;
    pdoc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    const unsigned pugi_flags = pugi::format_raw | pugi::format_no_declaration;

    tinyxml2::XMLDocument tdoc(true, tinyxml2::PRESERVE_WHITESPACE);
    tdoc.Parse(text.data(), text.size());

    volatile size_t sink = 0;
    size_t pugi_bytes = 0, tiny_bytes = 0;
    std::vector<double> rates = measure({
        [&] {  // the floor: one memchr pass over ezxml's output
            sink = sink + (std::memchr(sample, 1, ezxml_bytes) != nullptr);
            return ezxml_bytes;
        },
        [&] {
            char *s = ezxml_serialize(doc);
            size_t n = std::strlen(s);
            std::free(s);
            return n;
        },
        [&] {
            string_writer w;
            pdoc.save(w, "", pugi_flags);
            return pugi_bytes = w.out.size();
        },
        [&] {
            tinyxml2::XMLPrinter printer(nullptr, true);
            tdoc.Print(&printer);
            return tiny_bytes = static_cast<size_t>(printer.CStrSize() - 1);
        },
    });
    double floor = rates[0], ez = rates[1], pu = rates[2], ti = rates[3];

    std::printf("%-16s input %6.2f MB | output MB: ezxml %.2f, pugixml %.2f, tinyxml2 %.2f\n", label,
                static_cast<double>(text.size()) / 1e6, static_cast<double>(ezxml_bytes) / 1e6,
                static_cast<double>(pugi_bytes) / 1e6, static_cast<double>(tiny_bytes) / 1e6);
    std::printf("%-16s MB/s: memchr floor %8.0f | ezxml %6.0f | pugixml %6.0f | tinyxml2 %6.0f"
                " | ezxml/pugixml %.2f, ezxml/tinyxml2 %.2f, ezxml/floor %.3f\n",
                "", floor, ez, pu, ti, ez / pu, ez / ti, ez / floor);
    std::free(sample);
    ezxml_free(doc);
}

}  // namespace

int main() {
    run("data model", data_model(40000));
    run("mixed text", mixed_text(30000));
    run("attributes", attribute_heavy(60000));
    return 0;
}
