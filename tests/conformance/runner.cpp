// Runs the XML 1.0 cases of the W3C XML conformance suite through the parser:
// every case in a lenient parse, and, where the library has them, in a parse
// that warns and in a strict one; the valid cases that come with a canonical
// form are written in that form from the lenient tree and compared.
//
//   conformance_runner SUITE_DIR [--list | --show ID]
//
// SUITE_DIR holds the suite's folders (xmltest, sun, oasis, ibm, eduni,
// japanese) and its flattened index at ../cleaned/xmlconf-flattened.xml or
// SUITE_DIR/xmlconf-flattened.xml. Prints one line per case with --list, then
// the totals. The index itself is read with the library.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ezxml/ezxml.h"

namespace {

struct test_case {
    std::string id, type, entities, recommendation, version, edition, uri, output;
    std::string base;  // the folder its URI and OUTPUT are relative to
};

std::string attr(ezxml_node *e, const char *name) {
    const char *v = ezxml_attr(e, name);
    return v != nullptr ? v : "";
}

std::string join(const std::string &dir, const std::string &rest) {
    if (dir.empty()) return rest;
    return dir.back() == '/' ? dir + rest : dir + "/" + rest;
}

// Every TEST of the index in document order, with the xml:base of the
// TESTCASES elements around it.
void collect(ezxml_node *e, const std::string &base, std::vector<test_case> &out) {
    for (ezxml_node *c = e->first_child; c != nullptr; c = c->next_in_order) {
        std::string b = base;
        if (const char *xb = ezxml_attr(c, "xml:base")) b = join(base, xb);
        if (std::strcmp(c->name, "TEST") == 0) {
            test_case t;
            t.id = attr(c, "ID");
            t.type = attr(c, "TYPE");
            t.entities = attr(c, "ENTITIES");
            t.recommendation = attr(c, "RECOMMENDATION");
            t.version = attr(c, "VERSION");
            t.edition = attr(c, "EDITION");
            t.uri = attr(c, "URI");
            t.output = attr(c, "OUTPUT");
            t.base = b;
            out.push_back(t);
        } else {
            collect(c, b, out);
        }
    }
}

// XML 1.0, fifth edition: no XML 1.1 cases, none for other editions only.
bool selected(const test_case &t) {
    if (t.recommendation == "XML1.1" || t.recommendation == "NS1.1" || t.version == "1.1") return false;
    if (!t.edition.empty()) {
        std::istringstream words(t.edition);
        std::string w;
        bool five = false;
        while (words >> w) five = five || w == "5";
        if (!five) return false;
    }
    return t.type == "valid" || t.type == "invalid" || t.type == "not-wf";
}

bool read_file(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The canonical form of the suite's outputs: no declarations or comments,
// attributes sorted by name, and & < > " TAB LF CR written as references.
void canonical_text(std::string &out, const char *s, size_t n) {
    for (size_t i = 0; i < n && s[i] != '\0'; ++i) {
        switch (s[i]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out += s[i];
        }
    }
}

// The element's attributes as a reader sees them: its own (the first of
// each name), then the declared defaults it lacks.
std::vector<std::pair<std::string, std::string>> visible_attributes(ezxml_node *e) {
    std::vector<std::pair<std::string, std::string>> list;
    auto has = [&](const char *name) {
        for (auto &a : list)
            if (a.first == name) return true;
        return false;
    };
    for (char **a = e->attributes; a != nullptr && a[0] != nullptr; a += 2)
        if (!has(a[0])) list.emplace_back(a[0], a[1]);
    ezxml_node *root = e;
    while (root->parent != nullptr) root = root->parent;
    char ***defaults = reinterpret_cast<ezxml_document *>(root)->attribute_defaults;
    for (size_t i = 0; defaults != nullptr && defaults[i] != nullptr; ++i) {
        char **l = defaults[i];
        if (std::strcmp(l[0], e->name) != 0) continue;
        for (size_t j = 1; l[j] != nullptr; j += 3) {
            if (has(l[j])) continue;
            if (const char *v = ezxml_attr(e, l[j])) list.emplace_back(l[j], v);
        }
        break;  // the first list of the tag is the one that counts
    }
    std::sort(list.begin(), list.end());
    return list;
}

void canonical_element(std::string &out, ezxml_node *e) {
    out += '<';
    out += e->name;
    for (auto &a : visible_attributes(e)) {
        out += ' ';
        out += a.first;
        out += "=\"";
        canonical_text(out, a.second.data(), a.second.size());
        out += '"';
    }
    out += '>';
    const char *text = e->text;
    size_t len = std::strlen(text), pos = 0;
    for (ezxml_node *c = e->first_child; c != nullptr; c = c->next_in_order) {
        size_t at = std::min(c->offset, len);
        if (at > pos) canonical_text(out, text + pos, at - pos);
        pos = std::max(pos, at);
        canonical_element(out, c);
    }
    canonical_text(out, text + pos, len - pos);
    out += "</";
    out += e->name;
    out += '>';
}

// Instructions go around the root (the tree keeps no place for those inside
// it); with_instructions false leaves them out.
std::string canonical(ezxml_node *root, bool with_instructions) {
    std::string out;
    char ***pis = reinterpret_cast<ezxml_document *>(root)->instructions;
    auto write_pis = [&](char where) {
        for (size_t i = 0; with_instructions && pis != nullptr && pis[i] != nullptr; ++i) {
            char **l = pis[i];
            size_t n = 1;
            while (l[n] != nullptr) ++n;
            const char *positions = l[n + 1];
            for (size_t j = 1; j < n; ++j) {
                if (positions[j - 1] != where) continue;
                out += "<?";
                out += l[0];
                out += ' ';
                out += l[j];
                out += "?>";
            }
        }
    };
    write_pis('<');
    canonical_element(out, root);
    write_pis('>');
    return out;
}

// The expected output with its instructions taken out (a '<' in the
// canonical form always starts markup).
std::string without_instructions(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, 2, "<?") == 0) {
            size_t end = s.find("?>", i + 2);
            if (end == std::string::npos) break;
            i = end + 2;
            continue;
        }
        out += s[i++];
    }
    return out;
}

// Outputs of documents that declare notations hold a DOCTYPE listing them
// (after any instructions before it), which a tree does not keep: it is
// taken out before the comparison.
std::string without_notations(const std::string &s) {
    size_t start = s.find("<!DOCTYPE");
    if (start == std::string::npos) return s;
    size_t end = s.find("]>\n", start);
    return end == std::string::npos ? s : s.substr(0, start) + s.substr(end + 3);
}

struct outcome {
    std::string error;    // the error text; "(no document)" when none came back
    std::string warning;  // the warning text
    std::string canonical, canonical_no_pis;  // of a tree parsed without error, when asked for
};

outcome parse(const std::string &bytes, unsigned options, bool want_canonical) {
    outcome o;
    std::vector<char> buf(bytes.begin(), bytes.end());
    ezxml_node *root;
#if defined(EZXML_STRICT)
    root = ezxml_parse_str_opts(buf.data(), buf.size(), options);
#else
    (void)options;
    root = ezxml_parse_str(buf.data(), buf.size());
#endif
    if (root == nullptr) {
        o.error = "(no document)";
        return o;
    }
    o.error = ezxml_error(root);
#if defined(EZXML_WARN)
    o.warning = ezxml_warning(root);
#endif
    if (want_canonical && o.error.empty()) {
        o.canonical = canonical(root, true);
        o.canonical_no_pis = canonical(root, false);
    }
    ezxml_free(root);
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SUITE_DIR [--list | --show ID]\n", argv[0]);
        return 2;
    }
    std::string suite = argv[1];
    bool list = argc > 2 && std::strcmp(argv[2], "--list") == 0;
    // --show ID: the canonical form of one case beside the expected one.
    std::string show = argc > 3 && std::strcmp(argv[2], "--show") == 0 ? argv[3] : "";

    std::string index_path = join(suite, "../cleaned/xmlconf-flattened.xml");
    std::string index;
    if (!read_file(index_path, index)) {
        index_path = join(suite, "xmlconf-flattened.xml");
        if (!read_file(index_path, index)) {
            std::fprintf(stderr, "%s: no flattened index beside or in %s\n", argv[0], suite.c_str());
            return 2;
        }
    }
    std::vector<char> index_buf(index.begin(), index.end());
    ezxml_node *index_root = ezxml_parse_str(index_buf.data(), index_buf.size());
    if (index_root == nullptr || *ezxml_error(index_root) != '\0') {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", argv[0], index_path.c_str(),
                     index_root != nullptr ? ezxml_error(index_root) : "no document");
        return 2;
    }
    std::vector<test_case> all;
    collect(index_root, suite, all);
    ezxml_free(index_root);

    const bool have_options [[maybe_unused]] =
#if defined(EZXML_STRICT)
        true;
#else
        false;
#endif
    struct totals {
        long cases = 0, lenient_rejected = 0, warned = 0, strict_rejected = 0;
    };
    std::map<std::string, totals> by_kind;  // "not-wf", "not-wf (internal)", "valid+invalid"
    long canon_cases = 0, canon_match = 0, canon_match_no_pi = 0;
    long canon_sa_cases = 0, canon_sa_match = 0, canon_sa_match_no_pi = 0;
    long unreadable = 0;

    for (const test_case &t : all) {
        if (!selected(t)) continue;
        std::string path = join(t.base, t.uri), bytes;
        if (!read_file(path, bytes)) {
            ++unreadable;
            std::printf("%s\tunreadable\t%s\n", t.id.c_str(), path.c_str());
            continue;
        }
        const bool wf = t.type != "not-wf";
        // A not-well-formed case whose fault may lie in what the document
        // refers to outside itself, which the library never reads.
        const bool internal = t.entities.empty() || t.entities == "none";

        outcome lenient = parse(bytes, 0, wf && !t.output.empty());
        outcome warn, strict;
#if defined(EZXML_STRICT)
        warn = parse(bytes, EZXML_WARN, false);
        strict = parse(bytes, EZXML_STRICT, false);
#endif
        std::string canon_line = "-";
        if (wf && !t.output.empty()) {
            const std::string &mine = lenient.canonical, &mine_no_pi = lenient.canonical_no_pis;
            std::string expected;
            if (read_file(join(t.base, t.output), expected)) {
                expected = without_notations(expected);
                bool sa = internal;
                bool match = lenient.error.empty() && mine == expected;
                bool match_no_pi = lenient.error.empty() && mine_no_pi == without_instructions(expected);
                ++canon_cases;
                canon_match += match;
                canon_match_no_pi += match_no_pi;
                if (sa) {
                    ++canon_sa_cases;
                    canon_sa_match += match;
                    canon_sa_match_no_pi += match_no_pi;
                }
                canon_line = match ? "match" : match_no_pi ? "match-without-pis" : "miss";
                if (t.id == show)
                    std::printf("%s\n  expected: %s\n  written:  %s\n  error:    %s\n", t.id.c_str(), expected.c_str(),
                                mine.c_str(), lenient.error.c_str());
            }
        }

        std::string kind = wf ? "valid+invalid" : internal ? "not-wf (no entities)" : "not-wf (entities)";
        totals &sum = by_kind[kind];
        ++sum.cases;
        sum.lenient_rejected += !lenient.error.empty();
        sum.warned += !warn.warning.empty();
        sum.strict_rejected += !strict.error.empty();
        if (list) {
            auto field = [](const std::string &s) { return s.empty() ? std::string("ok") : s; };
            std::printf("%s\t%s\t%s\tlenient: %s\twarn: %s\tstrict: %s\tcanonical: %s\t%s\n", t.id.c_str(),
                        t.type.c_str(), t.entities.empty() ? "-" : t.entities.c_str(), field(lenient.error).c_str(),
                        field(warn.warning).c_str(), field(strict.error).c_str(), canon_line.c_str(), path.c_str());
        }
    }

    std::printf("\n%-24s %6s %9s %7s %9s\n", "cases", "count", "lenient", "warned", "strict");
    long nwf_cases = 0, nwf_len = 0, nwf_warn = 0, nwf_strict = 0;
    for (auto &[k, s] : by_kind) {
        std::printf("%-24s %6ld %9ld %7ld %9ld   (rejected / warned)\n", k.c_str(), s.cases, s.lenient_rejected,
                    s.warned, s.strict_rejected);
        if (k.rfind("not-wf", 0) == 0) {
            nwf_cases += s.cases;
            nwf_len += s.lenient_rejected;
            nwf_warn += s.warned;
            nwf_strict += s.strict_rejected;
        }
    }
    std::printf("%-24s %6ld %9ld %7ld %9ld\n", "not-wf (all)", nwf_cases, nwf_len, nwf_warn, nwf_strict);
    std::printf("canonical outputs: %ld of %ld match (%ld without instructions); of cases without entities: %ld of %ld (%ld)\n",
                canon_match, canon_cases, canon_match_no_pi, canon_sa_match, canon_sa_cases, canon_sa_match_no_pi);
    if (!have_options) std::printf("(this library has no parse options: lenient parse only)\n");
    if (unreadable != 0) std::printf("%ld case files could not be read\n", unreadable);
    return 0;
}
