// libFuzzer target: any bytes read as an internal subset alone, into a fresh
// document made by ezxml_new. The tables it leaves are well formed (entity
// pairs with ';'-ended names, no entity that reaches itself, default lists of
// whole triples, instruction lists with one position per body), the result
// says whether an error was recorded, and a tree using the tables serialises
// to text that parses again.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"

namespace {

void check_entities(char **entities) {
    size_t n = 0;
    while (entities[n] != nullptr) {
        FUZZ_REQUIRE(entities[n + 1] != nullptr, "entity without a replacement");
        size_t len = std::strlen(entities[n]);
        FUZZ_REQUIRE(len > 0 && entities[n][len - 1] == ';', "entity name not ended by ';'");
        n += 2;
    }
    // The marks after the terminator: none, or one per pair; the predefined
    // replacements are never the table's own.
    const char *marks = entities[n + 1];
    FUZZ_REQUIRE(marks == nullptr || std::strlen(marks) == n / 2, "one mark per entity");
    for (size_t k = 0; marks != nullptr && k < 5; ++k) FUZZ_REQUIRE(marks[k] == ' ', "a predefined entity owned");
    // The first declaration of a name is the one references find.
    for (size_t i = 0; i < n; i += 2) {
        bool first = true;
        for (size_t j = 0; j < i && first; j += 2) first = std::strcmp(entities[i], entities[j]) != 0;
        if (first) FUZZ_REQUIRE(ezxml_ent_ok(entities[i], entities[i + 1], entities) == 1, "an entity reaches itself");
    }
}

void check_defaults(char ***lists) {
    for (size_t i = 0; lists[i] != nullptr; ++i) {
        char **l = lists[i];
        FUZZ_REQUIRE(l[0] != nullptr, "default list without an element name");
        for (size_t j = i + 1; lists[j] != nullptr; ++j)
            FUZZ_REQUIRE(std::strcmp(lists[j][0], l[0]) != 0, "two default lists for one element");
        size_t j = 1;
        for (; l[j] != nullptr; j += 3)
            FUZZ_REQUIRE(l[j + 2] != nullptr && (l[j + 2][0] == ' ' || l[j + 2][0] == '*') && l[j + 2][1] == '\0',
                         "default triple without a marker");
        const char *marks = l[j + 1];
        FUZZ_REQUIRE(marks == nullptr || std::strlen(marks) == j / 3, "one mark per default");
    }
}

void check_instructions(char ***lists) {
    for (size_t i = 0; lists[i] != nullptr; ++i) {
        char **l = lists[i];
        FUZZ_REQUIRE(l[0] != nullptr && std::strcmp(l[0], "xml") != 0, "instruction list target");
        size_t bodies = 0;
        while (l[1 + bodies] != nullptr) ++bodies;
        const char *positions = l[bodies + 2];
        FUZZ_REQUIRE(positions != nullptr && std::strlen(positions) == bodies, "one position per instruction body");
        for (size_t j = i + 1; lists[j] != nullptr; ++j)
            FUZZ_REQUIRE(std::strcmp(lists[j][0], l[0]) != 0, "two instruction lists for one target");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ezxml_node *root = ezxml_new(nullptr);
    if (root == nullptr) return 0;
    auto *doc = reinterpret_cast<ezxml_document *>(root);
    // One byte more for the terminator the reader writes at len.
    std::vector<char> subset(data, data + size);
    subset.push_back('\x7f');
    int ok = ezxml_internal_dtd(doc, subset.data(), size);
    FUZZ_REQUIRE(ok == (ezxml_error(root)[0] == '\0'), "result and recorded error disagree");
    check_entities(doc->entities);
    check_defaults(doc->attribute_defaults);
    check_instructions(doc->instructions);

    // Every element named by a default list, with the defaults written out.
    // The names came from arbitrary bytes, so only the tree's shape is
    // checked after the text is parsed again.
    root->name = const_cast<char *>("r");
    std::vector<std::string> names;
    for (size_t i = 0; doc->attribute_defaults[i] != nullptr; ++i) names.push_back(doc->attribute_defaults[i][0]);
    for (const std::string &name : names) ezxml_add_child(root, name.c_str(), 0);
    require_consistent(root);
    // The first declared entity referenced (after the five predefined ones);
    // only one, as each call has its own expansion budget.
    const size_t first_declared = 10;
    if (doc->entities[first_declared] != nullptr) {
        std::string text = std::string("&") + doc->entities[first_declared];
        char *decoded = ezxml_decode(&text[0], doc->entities, '&');
        if (decoded != &text[0]) std::free(decoded);
    }
    {
        std::string out = serialized(root);
        fuzz_parse again(out.data(), out.size());
        FUZZ_REQUIRE(again.root != nullptr, "serialised text gives no document");
        require_consistent(again.root);
    }
    ezxml_free(root);
    return 0;
}
