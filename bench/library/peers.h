// The parsers and serialisers the benchmark sets side by side, each behind
// one small interface, so the timing loops treat ezxml and its peers alike.
#ifndef BENCH_LIBRARY_PEERS_H
#define BENCH_LIBRARY_PEERS_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// What a parse built, counted untimed: elements, and text nodes for the
// peers that make them (ezxml keeps text inside its elements: 0).
struct tree_counts {
    size_t elements = 0;
    size_t texts = 0;
};

class parser {
public:
    virtual ~parser() = default;
    virtual const char *name() const = 0;
    // Parses len bytes of buf, which is writable and has a '\0' at buf[len];
    // buf stays untouched by the caller until release. False when the
    // parser rejects the input (error() says why).
    virtual bool parse(char *buf, size_t len) = 0;
    // Frees everything the last parse made; the next parse may follow.
    virtual void release() = 0;
    virtual tree_counts count() const = 0;
    virtual std::string error() const = 0;
};

// In table order: the memchr floor, ezxml (then, where the library has the
// options, ezxml-warn, ezxml-strict and ezxml-skip with blank text between
// elements skipped), pugixml with whitespace-only text kept, pugixml's
// default, RapidXML, libxml2. The fair peer is the faster of pugixml-ws and
// RapidXML; with blank text skipped it is pugixml's default.
std::vector<std::unique_ptr<parser>> make_parsers();
// One of the above by name; nullptr for an unknown name.
std::unique_ptr<parser> make_parser(const std::string &name);

class serializer {
public:
    virtual ~serializer() = default;
    virtual const char *name() const = 0;
    // Parses a private copy of text (untimed); false when rejected.
    virtual bool load(const std::string &text) = 0;
    // Writes the loaded document into memory and keeps the result until
    // discard(); returns its length in bytes.
    virtual size_t write() = 0;
    virtual void discard() = 0;
    virtual void unload() = 0;
    virtual std::string error() const = 0;
};

// ezxml_serialize, pugixml's format_raw save, tinyxml2's compact printer.
std::vector<std::unique_ptr<serializer>> make_serializers();

// Building a tree through the API: count children of one parent (offsets
// non-decreasing, names from a small set, as a caller writing a document in
// order), or a chain count deep. Returns the seconds the building took; the
// release afterwards is not timed. A negative value when the tree built is
// not the one asked for.
double build_ezxml(bool chain, size_t count);
double build_pugixml(bool chain, size_t count);

#endif
