// Time of each document shape at n and at 4n, and their ratio: about 4 when
// the work grows with n, about 16 when it grows with its square. Each shape
// is generated in memory; the parse, serialise or edit is timed (best of a
// few rounds while a round is short), and the converter shape runs the
// xml2db command on a file into a scratch database root.
//
//   scaling_driver [--scale F] [--xml2db PATH] [name-substring ...]
//
// --scale multiplies every shape's n (default 1); without --xml2db the
// converter shapes are left out.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ezxml/ezxml.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Generates documents and edit sequences whose size follows one number n, times each at two sizes
// and prints the quotient, which shows how the cost grows. main picks shapes from a table by name,
// best_time repeats run_once for each size, and run_once runs the edits, hands the text to the
// converter command, or parses and perhaps serialises it in process. A negative time means failure
// at each level and ends as a failed row. The converter path is shared through a variable that
// main sets while reading its arguments.
std::string num(size_t i) { return std::to_string(i); }

// What is timed for a shape.
enum class op { parse, strict_parse, serialise, parse_and_serialise, build, xml2db };

// run_once calls text or build without testing it, so op::build needs build and the other kinds
// need text; an empty std::function throws when called.
struct shape {
    const char *name;
    size_t n;                                   // n at scale 1
    op what;
    std::function<std::string(size_t)> text;    // the document (op::build: unused)
    std::function<void(size_t)> build = nullptr;  // op::build: the edits, timed whole
};

// ---- Document shapes ---------------------------------------------------------

std::string entity_declarations(size_t n, bool references) {
    std::string s = "<!DOCTYPE r [";
    // Names and values are numbered so that none repeats: n = 2 declares e0 as v0 and e1 as v1,
    // and the references follow in the same order.
    for (size_t i = 0; i < n; ++i) s += "<!ENTITY e" + num(i) + " 'v" + num(i) + "'>";
    s += "]><r>";
    if (references)
        for (size_t i = 0; i < n; ++i) s += "&e" + num(i) + ";";
    return s + "</r>";
}

std::string instructions(size_t n, bool distinct) {
    std::string s;
    // The instructions all stand before the root element. With distinct the targets are t0, t1 and
    // so on; without it, t is repeated n times.
    for (size_t i = 0; i < n; ++i) s += "<?t" + (distinct ? num(i) : std::string()) + " body?>";
    return s + "<r/>";
}

std::string attlists_for_distinct_elements(size_t n, bool elements) {
    std::string s = "<!DOCTYPE r [";
    // Each element name gets its own ATTLIST with a default for a. The tags added when elements is
    // set leave a out, so the default applies to them.
    for (size_t i = 0; i < n; ++i) s += "<!ATTLIST e" + num(i) + " a CDATA 'd'>";
    s += "]><r>";
    if (elements)
        for (size_t i = 0; i < n; ++i) s += "<e" + num(i) + "/>";
    return s + "</r>";
}

// One ATTLIST declares n attributes and the tag then sets all of them, so no default is filled in.
// Comparing each declared name with each one present would take 25,000,000 steps at n = 5000.
std::string declared_attributes_on_tag(size_t n) {
    std::string s = "<!DOCTYPE r [<!ATTLIST r";
    for (size_t i = 0; i < n; ++i) s += " a" + num(i) + " CDATA 'd'";
    s += ">]><r";
    for (size_t i = 0; i < n; ++i) s += " a" + num(i) + "='v'";
    return s + "/>";
}

std::string attributes_on_tag(size_t n) {
    std::string s = "<r";
    // The names must differ, since XML forbids repeating an attribute on a tag.
    for (size_t i = 0; i < n; ++i) s += " a" + num(i) + "='v'";
    return s + "/>";
}

std::string distinct_child_names(size_t n) {
    std::string s = "<r>";
    // Each child name occurs once here, while in siblings() n elements share a single name.
    for (size_t i = 0; i < n; ++i) s += "<c" + num(i) + ">t</c" + num(i) + ">";
    return s + "</r>";
}

std::string siblings(size_t n) {
    std::string s = "<r>";
    for (size_t i = 0; i < n; ++i) s += "<c>t</c>";
    return s + "</r>";
}

// The outermost d serves as the root, so n has to be at least 1 to give a document; main sees to
// that.
std::string deep(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "<d>";
    for (size_t i = 0; i < n; ++i) s += "</d>";
    return s;
}

std::string text_with_references(size_t n) {
    std::string s = "<!DOCTYPE r [<!ENTITY long 'a replacement longer than its reference'>]><r>";
    // Each piece is 20 characters of input and 44 bytes of UTF-8 once expanded: the first two
    // references shrink, to 1 and 3 bytes, while the last grows from 6 to 39.
    for (size_t i = 0; i < n; ++i) s += "x&amp;&#x20AC;&long;";
    return s + "</r>";
}

std::string attribute_values_with_references(size_t n) {
    std::string s = "<r>";
    // The value of a shrinks from 14 characters to 3 when expanded, while b has nothing to expand.
    for (size_t i = 0; i < n; ++i) s += "<c a='&lt;&#65;&amp;' b='x'/>";
    return s + "</r>";
}

std::string text_with_crlf(size_t n) {
    std::string s = "<r>";
    // XML has the parser turn CR LF into LF, so each 6-byte line ends up as 5 bytes.
    for (size_t i = 0; i < n; ++i) s += "line\r\n";
    return s + "</r>";
}

std::string text_between_children(size_t n) {
    // Text pieces after children: the parent's text grows piece by piece.
    std::string s = "<r>";
    for (size_t i = 0; i < n; ++i) s += "text &lt; <c/>";
    return s + "</r>";
}

std::string utf16_text(size_t n) {
    // Big-endian UTF-16 of "<r>" n x U+4E2D "</r>": each unit becomes 3 bytes.
    std::string s = "\xFE\xFF";
    // Appends one code unit, high byte first. For ASCII the high byte is zero, which std::string
    // holds like any other. U+4E2D goes in as 4E 2D and is E4 B8 AD in UTF-8, so n = 4 takes 24
    // bytes here and 19 after conversion.
    auto unit = [&](unsigned v) {
        s += static_cast<char>(v >> 8);
        s += static_cast<char>(v & 0xFF);
    };
    for (char c : std::string("<r>")) unit(static_cast<unsigned char>(c));
    for (size_t i = 0; i < n; ++i) unit(0x4E2D);
    for (char c : std::string("</r>")) unit(static_cast<unsigned char>(c));
    return s;
}

// All n parameters belong to one object; many_objects has n objects of one parameter each, told
// apart by Instance.
std::string object_with_parameters(size_t n) {
    std::string s = "<Device><Object>";
    for (size_t i = 0; i < n; ++i) s += "<P" + num(i) + ">v</P" + num(i) + ">";
    return s + "</Object></Device>";
}

std::string many_objects(size_t n) {
    std::string s = "<Device>";
    for (size_t i = 0; i < n; ++i) s += "<O Instance='" + num(i) + "'><P>v</P></O>";
    return s + "</Device>";
}

// ---- Names chosen to collide -------------------------------------------------
// The name hash the library had before it was keyed (64-bit targets): one
// multiply and shift per 8-byte word, the tail packed into one last word.
// Every step is a bijection of the state, so a wanted result can be run
// backwards to the first word of a name; the few such words that are name
// characters make names that all share one hash, whatever their number.

constexpr uint64_t old_k = 0x9E3779B97F4A7C15u;

uint32_t old_name_hash(const char *s, size_t n) {
    uint64_t h = (n + 1) * old_k;
    for (; n >= 8; s += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, s, sizeof w);
        h = (h ^ w) * old_k;
        h ^= h >> 29;
    }
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w = w << 8 | static_cast<unsigned char>(s[i]);
    h = (h ^ w) * old_k;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// Name characters that every reader of the shapes takes: letters, digits, '_'.
bool name_byte(unsigned char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
}

constexpr char tail_bytes[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
constexpr uint32_t collision = 0x5eed;  // the one hash every colliding name has

// The names of one class: an 8-byte first word and a tail of zero bytes
// (class 0) or one (class c: tail_bytes[c - 1]), whose hash is collision.
// Runs every state with that hash backwards, a quarter of them per thread.
std::vector<std::string> colliding_class(unsigned c) {
    uint64_t inv = old_k;
    for (int i = 0; i < 6; ++i) inv *= 2 - old_k * inv;
    const size_t len = c == 0 ? 8 : 9;
    const uint64_t tail = c == 0 ? 0 : static_cast<unsigned char>(tail_bytes[c - 1]);
    const uint64_t start = (len + 1) * old_k;
    constexpr unsigned threads = 4;
    std::vector<std::string> found[threads];
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (uint64_t hi = t; hi < (uint64_t{1} << 32); hi += threads) {
                const uint64_t x = hi << 32 | (hi ^ collision);
                uint64_t s = (x * inv) ^ tail;
                s ^= (s >> 29) ^ (s >> 58);
                const uint64_t w = (s * inv) ^ start;
                unsigned char b[8];
                std::memcpy(b, &w, 8);
                bool ok = name_byte(b[0], true);
                for (int i = 1; ok && i < 8; ++i) ok = name_byte(b[i], false);
                if (!ok) continue;
                std::string name(reinterpret_cast<const char *>(b), 8);
                if (c != 0) name += static_cast<char>(tail);
                found[t].push_back(name);
            }
        });
    }
    for (std::thread &t : pool) t.join();
    std::vector<std::string> all;
    for (auto &f : found) all.insert(all.end(), f.begin(), f.end());
    return all;
}

// At least n names sharing one old hash, kept in a file beside the driver
// (finding them takes seconds of four threads per 48,000).
const std::vector<std::string> &colliding_names(size_t n) {
    static std::vector<std::string> names;
    static unsigned classes = 0;
    if (names.size() >= n) return names;
    const std::string cache = "/tmp/ezxml-scaling-colliding-names";
    if (classes == 0) {
        if (FILE *f = std::fopen(cache.c_str(), "r")) {
            char line[64];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                std::string s(line, std::strcspn(line, "\n"));
                if (s.empty() || old_name_hash(s.data(), s.size()) != collision) break;
                names.push_back(s);
            }
            std::fclose(f);
            // Classes come in order: the next one follows the last name's.
            if (!names.empty() && names.back().size() == 8) classes = 1;
            if (!names.empty() && names.back().size() == 9)
                classes = 2 + static_cast<unsigned>(std::strchr(tail_bytes, names.back()[8]) - tail_bytes);
        }
    }
    while (names.size() < n && classes <= sizeof tail_bytes - 1) {
        std::vector<std::string> more = colliding_class(classes++);
        names.insert(names.end(), more.begin(), more.end());
        if (FILE *f = std::fopen(cache.c_str(), "w")) {
            for (const std::string &s : names) std::fprintf(f, "%s\n", s.c_str());
            std::fclose(f);
        }
    }
    return names;
}

// Names of the same lengths as the colliding ones, their characters drawn at
// random (from a fixed seed, so that every run sees the same document).
std::vector<std::string> random_names(size_t n) {
    const std::vector<std::string> &like = colliding_names(n);
    std::mt19937 g(7);
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) {
        std::string s(like[i].size(), 'x');
        for (size_t j = 0; j < s.size(); ++j) s[j] = tail_bytes[g() % (j == 0 ? 52 : sizeof tail_bytes - 1)];
        names.push_back(s);
    }
    return names;
}

std::vector<std::string> names_of_kind(size_t n, bool colliding) {
    if (!colliding) return random_names(n);
    const std::vector<std::string> &all = colliding_names(n);
    return std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(n));
}

std::string attributes_named(size_t n, bool colliding, const char *element) {
    std::string s = std::string("<") + element;
    for (const std::string &name : names_of_kind(n, colliding)) s += " " + name + "=\"v\"";
    return s + "/>";
}

std::string children_named(size_t n, bool colliding) {
    std::string s = "<r>";
    for (const std::string &name : names_of_kind(n, colliding)) s += "<" + name + "/>";
    return s + "</r>";
}

std::string attlists_named(size_t n, bool colliding) {
    std::string s = "<!DOCTYPE r [";
    for (const std::string &name : names_of_kind(n, colliding)) s += "<!ATTLIST " + name + " a CDATA 'd'>";
    return s + "]><r/>";
}

std::string object_with_attributes(size_t n, bool colliding) {
    return "<Device>" + attributes_named(n, colliding, "Object") + "</Device>";
}

// The object-list stand-in's and xml2db's tables hashed names with FNV-1a
// before they were keyed. Its low k bits after a byte depend on the low k
// bits before it alone, so blocks of four characters that all lead from
// one such state to the same next one, chained, make names that share
// their low 21 bits: one slot of any table up to two million slots.
std::vector<std::string> fnv_colliding_names(size_t n) {
    constexpr uint64_t prime = 1099511628211ull, mask = (uint64_t{1} << 21) - 1;
    constexpr size_t chars = sizeof tail_bytes - 1;
    uint64_t state = (14695981039346656037ull ^ 'P') * prime;
    std::vector<std::vector<std::string>> levels;
    std::vector<uint16_t> hits(mask + 1);
    for (size_t total = 1; total < n; total *= levels.back().size()) {
        std::fill(hits.begin(), hits.end(), 0);
        auto run = [&](size_t b) {
            uint64_t h = state;
            for (int i = 0; i < 4; ++i, b /= chars) h = (h ^ static_cast<unsigned char>(tail_bytes[b % chars])) * prime;
            return h & mask;
        };
        const size_t blocks = chars * chars * chars * chars;
        for (size_t b = 0; b < blocks; ++b) ++hits[run(b)];
        const uint64_t best = static_cast<uint64_t>(std::max_element(hits.begin(), hits.end()) - hits.begin());
        std::vector<std::string> level;
        for (size_t b = 0; b < blocks; ++b) {
            if (run(b) != best) continue;
            std::string block;
            for (size_t c = b, i = 0; i < 4; ++i, c /= chars) block += tail_bytes[c % chars];
            level.push_back(block);
        }
        levels.push_back(level);
        state = best;
    }
    std::vector<std::string> names;
    std::vector<size_t> pick(levels.size(), 0);
    while (names.size() < n) {
        std::string name = "P";
        for (size_t l = 0; l < levels.size(); ++l) name += levels[l][pick[l]];
        names.push_back(name);
        for (size_t l = 0; l < levels.size() && ++pick[l] == levels[l].size(); ++l) pick[l] = 0;
    }
    return names;
}

std::string object_with_parameters_named(size_t n, bool colliding) {
    std::vector<std::string> names = fnv_colliding_names(n);
    if (!colliding) {
        std::mt19937 g(11);
        for (std::string &name : names)
            for (size_t i = 1; i < name.size(); ++i) name[i] = tail_bytes[g() % (sizeof tail_bytes - 1)];
    }
    std::string s = "<Device><Object>";
    for (const std::string &name : names) s += "<" + name + ">v</" + name + ">";
    return s + "</Object></Device>";
}

// ---- Edits through the API ---------------------------------------------------

std::vector<std::string> names_for(size_t n, const char *prefix) {
    std::vector<std::string> names;
    // Callers take c_str() pointers only once the vector is complete, because growing it can move
    // the strings.
    for (size_t i = 0; i < n; ++i) names.push_back(prefix + num(i));
    return names;
}

void add_children(size_t n, bool distinct) {
    // names outlives ezxml_free below, so the pointers passed stay valid for the tree's whole
    // life. Without distinct a single name is made and reused.
    std::vector<std::string> names = names_for(distinct ? n : 1, "c");
    ezxml_node *root = ezxml_new("r");
    for (size_t i = 0; i < n; ++i) ezxml_add_child(root, names[distinct ? i : 0].c_str(), 0);
    ezxml_free(root);
}

void set_attributes(size_t n) {
    // Making the names falls inside the measured time, as it does in add_children; that part grows
    // linearly with n.
    std::vector<std::string> names = names_for(n, "a");
    ezxml_node *root = ezxml_new("r");
    for (size_t i = 0; i < n; ++i) ezxml_set_attribute(root, names[i].c_str(), "v");
    ezxml_free(root);
}

// ---- Timing ------------------------------------------------------------------

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Empty until main reads --xml2db; while it is empty, main skips the converter shapes.
std::string xml2db_path;

// Times the converter from fork to exit, its start-up included. Writing the input and removing the
// scratch directory stay outside the clock.
double run_xml2db(const std::string &doc) {
    // mkdtemp replaces the six X in place, so this has to be a writable array.
    char root[] = "/tmp/scaling-db-XXXXXX";
    if (mkdtemp(root) == nullptr) return -1;
    std::string dir = root, file = dir + "/in.xml", out = dir + "/output";
    mkdir(out.c_str(), 0700);
    FILE *f = std::fopen(file.c_str(), "wb");
    std::fwrite(doc.data(), 1, doc.size(), f);
    std::fclose(f);
    auto start = clock_type::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // Set in the child, so the driver's own environment stays as it was.
        setenv("VASK_DB_ROOT", root, 1);
        setenv("VASK_DB_SYNC", "0", 1);
        execl(xml2db_path.c_str(), xml2db_path.c_str(), file.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips flushing the stdio buffers inherited from the
        // parent, which could otherwise print table rows twice.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double t = seconds_since(start);
    std::string clean = "rm -rf '" + dir + "'";
    if (std::system(clean.c_str()) != 0) std::fprintf(stderr, "scaling: could not remove %s\n", root);
    // 127 is the child's sign that the command could not be started. Other exit codes still count
    // as a timed run; death by a signal does not.
    return WIFEXITED(status) && WEXITSTATUS(status) != 127 ? t : -1;
}

// One timed run of the shape at n.
double run_once(const shape &s, size_t n) {
    if (s.what == op::build) {
        auto start = clock_type::now();
        s.build(n);
        return seconds_since(start);
    }
    std::string doc = s.text(n);
    if (s.what == op::xml2db) return run_xml2db(doc);
    std::vector<char> buf(doc.begin(), doc.end());
    auto start = clock_type::now();
    ezxml_node *root = ezxml_parse_str_opts(buf.data(), buf.size(), s.what == op::strict_parse ? EZXML_STRICT : 0);
    double parse_time = seconds_since(start);
    if (root == nullptr || ezxml_error(root)[0] != '\0') {
        std::fprintf(stderr, "scaling: %s at n=%zu does not parse: %s\n", s.name, n, ezxml_error(root));
        ezxml_free(root);
        return -1;
    }
    double t = s.what == op::serialise ? 0 : parse_time;
    if (s.what != op::parse) {
        start = clock_type::now();
        char *out = ezxml_serialize(root);
        t += seconds_since(start);
        std::free(out);
    }
    ezxml_free(root);
    return t;
}

// Best of up to five rounds, stopping once a second has been spent.
double best_time(const shape &s, size_t n) {
    double best = -1, spent = 0;
    // spent adds up timed seconds, not the generating of text. Rounds of 0.4 s stop after the
    // third, at 1.2 s; a round of 3 s runs once.
    for (int round = 0; round < 5 && spent < 1.0; ++round) {
        double t = run_once(s, n);
        if (t < 0) return t;
        spent += t;
        if (best < 0 || t < best) best = t;
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    double scale = 1;
    std::vector<std::string> filters;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--scale" && i + 1 < argc) {
            scale = std::atof(argv[++i]);
        } else if (a == "--xml2db" && i + 1 < argc) {
            xml2db_path = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "usage: %s [--scale F] [--xml2db PATH] [name-substring ...]\n", argv[0]);
            return 2;
        } else {
            filters.push_back(a);
        }
    }

    const shape shapes[] = {
        {"entity declarations and references", 5000, op::parse, [](size_t n) { return entity_declarations(n, true); }},
        {"entity declarations alone", 10000, op::parse, [](size_t n) { return entity_declarations(n, false); }},
        {"instructions, distinct targets", 5000, op::parse, [](size_t n) { return instructions(n, true); }},
        {"instructions, one target", 20000, op::parse, [](size_t n) { return instructions(n, false); }},
        {"instructions, one target, serialised", 20000, op::serialise, [](size_t n) { return instructions(n, false); }},
        {"instructions, distinct targets, serialised", 5000, op::serialise, [](size_t n) { return instructions(n, true); }},
        {"ATTLIST for distinct elements", 5000, op::parse, [](size_t n) { return attlists_for_distinct_elements(n, false); }},
        {"ATTLIST for distinct elements, used, serialised", 5000, op::serialise,
         [](size_t n) { return attlists_for_distinct_elements(n, true); }},
        {"declared attributes x attributes on the tag, parse", 5000, op::parse, declared_attributes_on_tag},
        {"declared attributes x attributes on the tag, serialise", 5000, op::serialise, declared_attributes_on_tag},
        {"one element with distinct attributes, serialise", 10000, op::serialise, attributes_on_tag},
        {"one element with distinct attributes, parse", 200000, op::parse, attributes_on_tag},
        {"distinct child names, parse and serialise", 200000, op::parse_and_serialise, distinct_child_names},
        {"siblings of one name, parse and serialise", 400000, op::parse_and_serialise, siblings},
        {"deep nesting, parse and serialise", 400000, op::parse_and_serialise, deep},
        {"attribute values with references", 100000, op::parse, attribute_values_with_references},
        {"long text with many references", 400000, op::parse, text_with_references},
        {"many CR LF", 2000000, op::parse, text_with_crlf},
        {"text pieces between children", 400000, op::parse, text_between_children},
        {"UTF-16 text, 3-byte characters", 4000000, op::parse, utf16_text},
        {"colliding attribute names, strict parse", 10000, op::strict_parse,
         [](size_t n) { return attributes_named(n, true, "r"); }},
        {"random attribute names, strict parse", 10000, op::strict_parse,
         [](size_t n) { return attributes_named(n, false, "r"); }},
        {"colliding attribute names, serialise", 10000, op::serialise,
         [](size_t n) { return attributes_named(n, true, "r"); }},
        {"random attribute names, serialise", 10000, op::serialise,
         [](size_t n) { return attributes_named(n, false, "r"); }},
        {"colliding child names, parse", 20000, op::parse, [](size_t n) { return children_named(n, true); }},
        {"random child names, parse", 20000, op::parse, [](size_t n) { return children_named(n, false); }},
        {"colliding ATTLIST element names, parse", 5000, op::parse, [](size_t n) { return attlists_named(n, true); }},
        {"random ATTLIST element names, parse", 5000, op::parse, [](size_t n) { return attlists_named(n, false); }},
        {"ezxml_add_child, one name", 10000, op::build, nullptr, [](size_t n) { add_children(n, false); }},
        {"ezxml_add_child, distinct names", 5000, op::build, nullptr, [](size_t n) { add_children(n, true); }},
        {"ezxml_set_attribute, distinct names", 20000, op::build, nullptr, set_attributes},
        {"xml2db: one object with distinct parameters", 10000, op::xml2db, object_with_parameters},
        {"xml2db: many objects", 5000, op::xml2db, many_objects},
        {"xml2db: colliding attribute names", 10000, op::xml2db, [](size_t n) { return object_with_attributes(n, true); }},
        {"xml2db: random attribute names", 10000, op::xml2db, [](size_t n) { return object_with_attributes(n, false); }},
        {"xml2db: parameters colliding in the old FNV-1a", 10000, op::xml2db,
         [](size_t n) { return object_with_parameters_named(n, true); }},
        {"xml2db: random parameter names", 10000, op::xml2db, [](size_t n) { return object_with_parameters_named(n, false); }},
    };

    std::printf("%-56s %9s %10s %10s %7s\n", "shape", "n", "t(n) s", "t(4n) s", "ratio");
    for (const shape &s : shapes) {
        if (!filters.empty()) {
            bool wanted = false;
            for (const std::string &f : filters) wanted = wanted || std::strstr(s.name, f.c_str()) != nullptr;
            if (!wanted) continue;
        }
        if (s.what == op::xml2db && xml2db_path.empty()) continue;
        size_t n = static_cast<size_t>(static_cast<double>(s.n) * scale);
        if (n == 0) n = 1;
        double t1 = best_time(s, n), t4 = best_time(s, 4 * n);
        if (t1 < 0 || t4 < 0) {
            std::printf("%-56s %9zu %10s %10s %7s\n", s.name, n, "failed", "", "");
            continue;
        }
        std::printf("%-56s %9zu %10.4f %10.4f %7.1f%s\n", s.name, n, t1, t4, t4 / t1,
                    t4 / t1 > 8 ? "  superlinear" : "");
        std::fflush(stdout);
    }
    return 0;
}
