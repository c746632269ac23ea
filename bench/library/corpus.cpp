// Writes the generated part of the benchmark corpus: six document shapes,
// each at full size and at a quarter of it (for the scaling check), from one
// fixed seed, so every run and every machine parses the same bytes.
//
//   make_corpus DIRECTORY [--scale F]     F = 1 gives the full sizes below
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// splitmix64: tiny, and the same sequence everywhere (the standard library's
// distributions are not), which keeps the corpus identical across builds.
struct random_bits {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
    bool one_in(unsigned n) { return below(n) == 0; }
};

constexpr uint64_t seed = 20261223;

const char *const words[] = {
    "gateway", "radio", "channel", "uplink", "bridge", "address", "lease", "host", "signal", "band",
    "route", "packet", "frame", "beacon", "station", "client", "server", "pool", "mask", "port",
    "the", "a", "of", "and", "to", "in", "is", "for", "on", "with", "as", "by", "at", "from",
    "configuration", "interface", "firmware", "diagnostic", "neighbour", "throughput", "latency",
};
constexpr unsigned word_count = sizeof words / sizeof words[0];

struct writer {
    FILE *out;
    size_t bytes = 0;
    void put(const char *s) { put(s, std::strlen(s)); }
    void put(const char *s, size_t n) {
        std::fwrite(s, 1, n, out);
        bytes += n;
    }
    void put(const std::string &s) { put(s.data(), s.size()); }
    void num(unsigned long long v) { put(std::to_string(v)); }
};

// A gateway configuration data model: nested objects numbered by Instance,
// leaf parameters with text, a few attributes, predefined, character and
// declared entity references.
void gateway(writer &w, size_t target, random_bits &rnd) {
    w.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<!DOCTYPE Device [\n"
          "  <!ENTITY vendor \"Northwind Networks &amp; Co.\">\n"
          "]>\n"
          "<Device>\n"
          "  <DeviceInfo>\n"
          "    <Manufacturer>&vendor;</Manufacturer>\n"
          "    <ModelName>NW-4200ac</ModelName>\n"
          "  </DeviceInfo>\n");
    for (unsigned i = 1; w.bytes < target; ++i) {
        switch (rnd.below(3)) {
        case 0:
            w.put("  <WANDevice Instance=\"");
            w.num(i);
            w.put("\">\n    <WANCommonInterfaceConfig>\n"
                  "      <EnabledForInternet>true</EnabledForInternet>\n"
                  "      <WANAccessType>Ethernet</WANAccessType>\n"
                  "      <Layer1UpstreamMaxBitRate>");
            w.num(1000000ull * (1 + rnd.below(1000)));
            w.put("</Layer1UpstreamMaxBitRate>\n"
                  "    </WANCommonInterfaceConfig>\n"
                  "    <WANConnectionDevice Instance=\"1\">\n"
                  "      <WANIPConnection Instance=\"");
            w.num(i);
            w.put("\" type=\"IP_Routed\">\n        <Enable>1</Enable>\n        <Name>wan-");
            w.num(i);
            w.put(" &lt;primary&gt;</Name>\n        <ExternalIPAddress>10.");
            w.num(rnd.below(256));
            w.put(".");
            w.num(rnd.below(256));
            w.put(".1</ExternalIPAddress>\n"
                  "        <SubnetMask>255.255.255.0</SubnetMask>\n"
                  "        <Description lang=\"en\">Uplink of &vendor; &#8212; port ");
            w.num(i);
            w.put("</Description>\n");
            for (unsigned m = 1, n = rnd.below(4); m <= n; ++m) {
                w.put("        <PortMapping Instance=\"");
                w.num(m);
                w.put(rnd.one_in(2) ? "\" protocol=\"TCP\" external=\"" : "\" protocol=\"UDP\" external=\"");
                w.num(1024 + rnd.below(60000));
                w.put("\" internal=\"");
                w.num(1 + rnd.below(1024));
                w.put("\"/>\n");
            }
            w.put("      </WANIPConnection>\n    </WANConnectionDevice>\n  </WANDevice>\n");
            break;
        case 1:
            w.put("  <WiFi>\n    <Radio Instance=\"");
            w.num(i);
            w.put("\">\n      <Enable>1</Enable>\n      <OperatingFrequencyBand>");
            w.put(rnd.one_in(2) ? "2.4GHz" : "5GHz");
            w.put("</OperatingFrequencyBand>\n      <Channel>");
            w.num(1 + rnd.below(13));
            w.put("</Channel>\n    </Radio>\n    <AccessPoint Instance=\"");
            w.num(i);
            w.put("\">\n      <SSID>guest-");
            w.num(rnd.below(100000));
            w.put("</SSID>\n      <Security>\n        <ModeEnabled>WPA2-Personal</ModeEnabled>\n"
                  "        <KeyPassphrase>correct horse &quot;battery&quot; staple</KeyPassphrase>\n"
                  "      </Security>\n    </AccessPoint>\n  </WiFi>\n");
            break;
        default:
            w.put("  <Hosts>\n");
            for (unsigned h = 1, n = 1 + rnd.below(4); h <= n; ++h) {
                char mac[32];
                std::snprintf(mac, sizeof mac, "02:00:%02x:%02x:%02x:%02x", rnd.below(256), rnd.below(256),
                              rnd.below(256), rnd.below(256));
                w.put("    <Host Instance=\"");
                w.num(h);
                w.put("\">\n      <PhysAddress>");
                w.put(mac);
                w.put("</PhysAddress>\n      <IPAddress>192.168.1.");
                w.num(2 + rnd.below(250));
                w.put("</IPAddress>\n      <HostName>");
                w.put(words[rnd.below(word_count)]);
                w.put("-");
                w.num(i);
                w.put("</HostName>\n      <Active>");
                w.put(rnd.one_in(3) ? "false" : "true");
                w.put("</Active>\n    </Host>\n");
            }
            w.put("  </Hosts>\n");
        }
    }
    w.put("</Device>\n");
}

// Empty elements side by side under one root, one a line: the root's text
// is a line end per child.
void siblings(writer &w, size_t count) {
    w.put("<siblings>\n");
    for (size_t i = 0; i < count; ++i) w.put("<e/>\n");
    w.put("</siblings>\n");
}

// One element inside the other, count levels, one tag a line: each element's
// text is the two line ends around its child.
void deep(writer &w, size_t count) {
    for (size_t i = 0; i < count; ++i) w.put("<d>\n");
    for (size_t i = 0; i < count; ++i) w.put("</d>\n");
}

// Rows of 6 to 15 attributes each; a few values hold references.
void attributes(writer &w, size_t target, random_bits &rnd) {
    static const char *const names[] = {"id", "name", "type", "vendor", "model", "serial", "mac", "ip",
                                        "mask", "gateway", "dns", "mtu", "vlan", "state", "comment"};
    w.put("<table>\n");
    for (unsigned row = 0; w.bytes < target; ++row) {
        w.put("  <row");
        for (unsigned a = 0, n = 6 + rnd.below(10); a < n; ++a) {
            w.put(" ");
            w.put(names[a]);
            w.put("=\"");
            switch (rnd.below(8)) {
            case 0: w.put("x &lt; y &amp;&amp; z"); break;
            case 1: w.put("&quot;quoted&quot;"); break;
            case 2: w.put("caf&#233; &#x20AC;"); break;
            case 3:
            case 4: w.num(rnd.next() % 100000000); break;
            default:
                for (unsigned k = 0, words_in = 1 + rnd.below(3); k < words_in; ++k) {
                    if (k) w.put(" ");
                    w.put(words[rnd.below(word_count)]);
                }
            }
            w.put("\"");
        }
        w.put(rnd.one_in(16) ? "><note lang=\"en\"/></row>\n" : "/>\n");
    }
    w.put("</table>\n");
}

// Paragraphs of running prose, line-broken: word(choice) writes each word,
// given a choice below 40 to pick what stands there.
template <class Word>
void paragraphs(writer &w, size_t target, random_bits &rnd, Word word) {
    w.put("<document>\n");
    while (w.bytes < target) {
        w.put("<p>");
        for (unsigned k = 0, n = 40 + rnd.below(300); k < n; ++k) {
            if (k) w.put(rnd.one_in(12) ? "\n" : " ");
            word(rnd.below(40));
        }
        w.put("</p>\n");
    }
    w.put("</document>\n");
}

// Prose with a few inline elements and references; most bytes are
// character data.
void text(writer &w, size_t target, random_bits &rnd) {
    paragraphs(w, target, rnd, [&](unsigned choice) {
        switch (choice) {
        case 0: w.put("<b>"); w.put(words[rnd.below(word_count)]); w.put("</b>"); break;
        case 1: w.put("<i>"); w.put(words[rnd.below(word_count)]); w.put("</i>"); break;
        case 2: w.put("a &lt; b &amp; c"); break;
        case 3: w.put("&#8212;"); break;
        default: w.put(words[rnd.below(word_count)]);
        }
    });
}

// Words of place names and units in UTF-8: a quarter of them hold a letter
// beyond ASCII.
const char *const letters_words[] = {
    "Zürich", "ångström", "Ærøskøbing", "naïve", "façade", "Øresund", "Straße", "Kraków",
    "São", "Paulo", "Besançon", "Genève", "Málaga", "Tromsø", "Łódź", "Göteborg",
    "the", "a", "of", "and", "to", "in", "is", "for", "on", "with", "as", "by", "at", "from",
    "station", "signal", "bridge", "route", "link", "north", "south", "river", "harbour", "valley",
    "configuration", "interface", "measurement", "distance", "neighbour", "throughput", "latency",
    "temperature", "pressure", "gateway", "channel", "beacon", "client", "server", "host", "port",
};
constexpr unsigned letters_word_count = sizeof letters_words / sizeof letters_words[0];

// Prose as text() writes it, with non-ASCII letters (about 5% of the bytes)
// and character references, decimal and hexadecimal: the checks' UTF-8
// paths and the decoder at work on most of the file.
void letters(writer &w, size_t target, random_bits &rnd) {
    paragraphs(w, target, rnd, [&](unsigned choice) {
        switch (choice) {
        case 0: w.put("<b>"); w.put(letters_words[rnd.below(letters_word_count)]); w.put("</b>"); break;
        case 1: w.put("&#228;"); break;
        case 2: w.put("&#x00E9;t&#xE9;"); break;
        case 3: w.put("&#8212;"); break;
        case 4: w.put("a &lt; b &amp; c"); break;
        default: w.put(rnd.one_in(3) ? words[rnd.below(word_count)] : letters_words[rnd.below(letters_word_count)]);
        }
    });
}

enum shape { shape_gateway, shape_siblings, shape_deep, shape_attributes, shape_text, shape_letters };

struct corpus_file {
    const char *name;
    shape kind;
    double full;  // bytes, or elements for the counted shapes
};

const corpus_file corpus_files[] = {
    {"gateway", shape_gateway, 50e6},      {"siblings", shape_siblings, 1e6},
    {"deep", shape_deep, 1e5},             {"attributes", shape_attributes, 30e6},
    {"text", shape_text, 30e6},            {"letters", shape_letters, 30e6},
};

bool write_one(const std::string &path, const corpus_file &s, size_t amount) {
    FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "make_corpus: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    writer w{out};
    // Each file its own stream from the one seed: a file's bytes do not
    // depend on which other files were written before it.
    random_bits rnd{seed + static_cast<uint64_t>(s.kind) * 1000 + amount};
    switch (s.kind) {
    case shape_gateway: gateway(w, amount, rnd); break;
    case shape_siblings: siblings(w, amount); break;
    case shape_deep: deep(w, amount); break;
    case shape_attributes: attributes(w, amount, rnd); break;
    case shape_text: text(w, amount, rnd); break;
    case shape_letters: letters(w, amount, rnd); break;
    }
    bool ok = std::ferror(out) == 0;
    if (std::fclose(out) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "make_corpus: %s: write failed\n", path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--scale") == 0)) {
        std::fprintf(stderr, "usage: make_corpus DIRECTORY [--scale F]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const double scale = argc == 4 ? std::atof(argv[3]) : 1.0;
    if (!(scale > 0)) {
        std::fprintf(stderr, "make_corpus: the scale must be a positive number\n");
        return 2;
    }
    for (const corpus_file &s : corpus_files) {
        const size_t full = static_cast<size_t>(s.full * scale) + 1;
        if (!write_one(dir + "/" + s.name + ".xml", s, full)) return 1;
        if (!write_one(dir + "/" + s.name + "-quarter.xml", s, full / 4 + 1)) return 1;
    }
    return 0;
}
