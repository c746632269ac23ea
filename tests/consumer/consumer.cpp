// A C++ program that uses the installed library: the C header from C++, a
// malformed document's partial tree and its message.
#include <ezxml.h>

#include <cstdio>
#include <string>
#include <vector>

int main() {
    std::string source = "<Device><WiFi><Radio>";
    std::vector<char> text(source.begin(), source.end());
    ezxml_node *root = ezxml_parse_str(text.data(), text.size());
    const std::string error = ezxml_error(root);
    const bool ok = root != nullptr && ezxml_child(ezxml_child(root, "WiFi"), "Radio") != nullptr &&
                    error.find("unclosed tag <Radio>") != std::string::npos;
    std::printf("ezxml %d.%d.%d from C++: %s (%s)\n", EZXML_VERSION_MAJOR, EZXML_VERSION_MINOR,
                EZXML_VERSION_PATCH, ok ? "ok" : "FAILED", error.c_str());
    ezxml_free(root);
    return ok ? 0 : 1;
}
