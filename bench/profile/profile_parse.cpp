// One parse and one release of a file under callgrind, for scripts/profile:
// a first parse and release warm the heap as a loop of parses leaves it,
// then the counters are zeroed, the file parsed ("parse" dump) and the tree
// released ("release" dump).
//
//   profile_parse ezxml|ezxml-skip|ezxml-strict|pugixml-ws|pugixml FILE
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "ezxml/ezxml.h"

namespace {

// Runs one chosen parser twice over the same file and has callgrind record the second pass, split
// into parse and release. Both libraries sit behind a small virtual interface, so main drives them
// with the same calls. Each parse is followed by a release, even when it reports failure, and the
// buffer has to last until then.
struct subject {
    virtual ~subject() = default;
    virtual bool parse(char *buf, size_t len) = 0;
    virtual void release() = 0;
};

struct ezxml_subject : subject {
    explicit ezxml_subject(unsigned o) : options(o) {}
    unsigned options;
    ezxml_node *doc = nullptr;
    bool parse(char *buf, size_t len) override {
        doc = ezxml_parse_str_opts(buf, len, options);
        // A rejected document can still yield a root that carries a message, so success needs both
        // a root and an empty message.
        return doc != nullptr && ezxml_error(doc)[0] == '\0';
    }
    void release() override { ezxml_free(doc); }
};

struct pugixml_subject : subject {
    explicit pugixml_subject(unsigned f) : flags(f) {}
    unsigned flags;
    pugi::xml_document doc;
    bool parse(char *buf, size_t len) override {
        return static_cast<bool>(doc.load_buffer_inplace(buf, len, flags, pugi::encoding_utf8));
    }
    void release() override { doc.reset(); }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: profile_parse ezxml|ezxml-skip|ezxml-strict|pugixml-ws|pugixml FILE\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    if (!in || bytes.empty()) {
        std::fprintf(stderr, "profile_parse: cannot read %s\n", argv[2]);
        return 1;
    }
    subject *p;
    ezxml_subject ez(0), skip(EZXML_SKIP_BLANKS), strict(EZXML_STRICT);
    pugixml_subject ws(pugi::parse_default | pugi::parse_ws_pcdata), plain(pugi::parse_default);
    if (std::strcmp(argv[1], "ezxml") == 0)
        p = &ez;
    else if (std::strcmp(argv[1], "ezxml-skip") == 0)
        p = &skip;
    else if (std::strcmp(argv[1], "ezxml-strict") == 0)
        p = &strict;
    else if (std::strcmp(argv[1], "pugixml-ws") == 0)
        p = &ws;
    else if (std::strcmp(argv[1], "pugixml") == 0)
        p = &plain;
    else
        return 2;
    std::vector<char> buf(bytes.size() + 1);
    for (int round = 0; round < 2; ++round) {
        // Restores the bytes, since the in-place parse of the round before may have overwritten
        // them.
        std::memcpy(buf.data(), bytes.data(), bytes.size());
        buf[bytes.size()] = '\0';
        // Drops the counts of start-up, file reading and the warming round.
        if (round == 1) CALLGRIND_ZERO_STATS;
        bool ok = p->parse(buf.data(), bytes.size());
        // A dump also resets the counters, so the next one holds the release without the parse.
        if (round == 1) CALLGRIND_DUMP_STATS_AT("parse");
        p->release();
        if (round == 1) CALLGRIND_DUMP_STATS_AT("release");
        // Tested after the release, so a rejected tree is freed too; a rejection in round 0 exits
        // before either named dump.
        if (!ok) {
            std::fprintf(stderr, "profile_parse: %s rejected %s\n", argv[1], argv[2]);
            return 3;
        }
    }
    return 0;
}
