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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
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
enum class op { parse, serialise, parse_and_serialise, build, xml2db };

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
    // Has to come before the call to text, which is empty for these shapes.
    if (s.what == op::build) {
        auto start = clock_type::now();
        s.build(n);
        return seconds_since(start);
    }
    std::string doc = s.text(n);
    if (s.what == op::xml2db) return run_xml2db(doc);
    // A writable copy, made before the clock starts because the parser works inside the buffer;
    // the tree is freed before buf goes out of scope.
    std::vector<char> buf(doc.begin(), doc.end());
    auto start = clock_type::now();
    ezxml_node *root = ezxml_parse_str(buf.data(), buf.size());
    double parse_time = seconds_since(start);
    if (root == nullptr || ezxml_error(root)[0] != '\0') {
        std::fprintf(stderr, "scaling: %s at n=%zu does not parse: %s\n", s.name, n, ezxml_error(root));
        ezxml_free(root);
        return -1;
    }
    // With 0.2 s of parsing and 0.1 s of serialising, op::parse gives 0.2, op::serialise 0.1 and
    // op::parse_and_serialise 0.3.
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
        // A flag given last, without its value, falls through to the usage message.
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
        {"ezxml_add_child, one name", 10000, op::build, nullptr, [](size_t n) { add_children(n, false); }},
        {"ezxml_add_child, distinct names", 5000, op::build, nullptr, [](size_t n) { add_children(n, true); }},
        {"ezxml_set_attribute, distinct names", 10000, op::build, nullptr, set_attributes},
        {"xml2db: one object with distinct parameters", 10000, op::xml2db, object_with_parameters},
        {"xml2db: many objects", 5000, op::xml2db, many_objects},
    };

    std::printf("%-56s %9s %10s %10s %7s\n", "shape", "n", "t(n) s", "t(4n) s", "ratio");
    for (const shape &s : shapes) {
        if (!filters.empty()) {
            bool wanted = false;
            // One matching filter is enough, and strstr minds case.
            for (const std::string &f : filters) wanted = wanted || std::strstr(s.name, f.c_str()) != nullptr;
            if (!wanted) continue;
        }
        if (s.what == op::xml2db && xml2db_path.empty()) continue;
        // The product is truncated: 5000 at scale 0.0001 is 0.5, which becomes 0 and is raised to
        // 1, so the second size is 4.
        size_t n = static_cast<size_t>(static_cast<double>(s.n) * scale);
        if (n == 0) n = 1;
        double t1 = best_time(s, n), t4 = best_time(s, 4 * n);
        // A failure at either size gives up this row's figures, and the loop goes on with the next
        // shape.
        if (t1 < 0 || t4 < 0) {
            std::printf("%-56s %9zu %10s %10s %7s\n", s.name, n, "failed", "", "");
            continue;
        }
        // The mark starts above 8, which is twice the linear ratio of 4 and half the quadratic 16.
        // Times of 0.010 and 0.042 give 4.2 and no mark; 0.010 and 0.150 give 15.0 and the mark.
        std::printf("%-56s %9zu %10.4f %10.4f %7.1f%s\n", s.name, n, t1, t4, t4 / t1,
                    t4 / t1 > 8 ? "  superlinear" : "");
        std::fflush(stdout);
    }
    return 0;
}
