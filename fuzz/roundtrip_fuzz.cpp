// libFuzzer target: a document that parses without error and has no DOCTYPE
// serialises to text that parses without error and serialises to the same
// bytes again (for text made of XML characters).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ezxml/ezxml.h"

namespace {

// Serialised text of a fresh parse of text; empty when it does not parse
// cleanly.
std::string parse_and_serialize(std::vector<char> text, bool *ok) {
    *ok = false;
    ezxml_node *root = ezxml_parse_str(text.data(), text.size());
    if (root == nullptr) return {};
    std::string out;
    if (ezxml_error(root)[0] == '\0') {
        char *s = ezxml_serialize(root);
        if (s == nullptr) std::abort();  // no allocation fails here
        out = s;
        std::free(s);
        *ok = true;
    }
    ezxml_free(root);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || memmem(data, size, "<!DOCTYPE", 9) != nullptr) return 0;
    if (data[0] == 0xFE || data[0] == 0xFF) return 0;  // UTF-16 input comes back as UTF-8
    bool ok;
    std::string first = parse_and_serialize(std::vector<char>(data, data + size), &ok);
    if (!ok || first.empty()) return 0;
    // Vertical tab and form feed are no XML characters; written raw into an
    // attribute value they read back as spaces, so they have no round trip.
    if (first.find_first_of("\v\f") != std::string::npos) return 0;
    bool again;
    std::string second = parse_and_serialize(std::vector<char>(first.begin(), first.end()), &again);
    if (!again || second != first) std::abort();
    return 0;
}
