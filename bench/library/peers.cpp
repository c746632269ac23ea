// ezxml and the peer libraries behind the benchmark's interfaces. ezxml is
// reached only through its public header, as any caller would.
#include "peers.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <pugixml.hpp>
#include <rapidxml.hpp>
#include <tinyxml2.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "ezxml/ezxml.h"

namespace {

// ---- Parsers -------------------------------------------------------------

// The floor: one memchr pass for '<' over the same bytes.
class memchr_floor : public parser {
public:
    const char *name() const override { return "floor"; }
    bool parse(char *buf, size_t len) override {
        // The ++p in the loop header steps past each hit, so the next search starts one byte
        // further on. A '<' in the last byte leaves p equal to end, and the zero-length memchr
        // then returns null and ends the loop. "<a><b/></a>" gives 3.
        size_t n = 0;
        for (const char *p = buf, *end = buf + len;
             (p = static_cast<const char *>(std::memchr(p, '<', static_cast<size_t>(end - p)))) != nullptr; ++p)
            ++n;
        markup_ = n;
        return true;
    }
    void release() override {}
    tree_counts count() const override { return {}; }
    std::string error() const override { return {}; }

private:
    // Volatile so that the store in parse() has to happen, which keeps the compiler from dropping
    // the scan as unused work.
    volatile size_t markup_ = 0;
};

// ezxml with no options, or with the parse options the library has
// (strict, warning, blank text skipped) where its header declares them.
class ezxml_parser : public parser {
public:
    // The label pointer is stored, not its text, so it must outlive the parser; make_parsers()
    // passes literals. The options take effect only in builds where EZXML_STRICT is defined.
    ezxml_parser(const char *label, unsigned options) : label_(label), options_(options) {}
    const char *name() const override { return label_; }
    bool parse(char *buf, size_t len) override {
#ifdef EZXML_STRICT
        doc_ = options_ != 0 ? ezxml_parse_str_opts(buf, len, options_) : ezxml_parse_str(buf, len);
#else
        doc_ = ezxml_parse_str(buf, len);
#endif
        // A null document and a document carrying an error are separate failures. In the second
        // case doc_ is still set although parse() returns false, so release() is due after a
        // failed parse too.
        if (doc_ == nullptr) {
            error_ = "no document";
            return false;
        }
        // Copied into a std::string, so error() can still answer after release() has freed the
        // document.
        error_ = ezxml_error(doc_);
        return error_.empty();
    }
    void release() override {
        ezxml_free(doc_);
        // The next parse() overwrites doc_ without freeing it, so release() has to come between
        // two parses. With the pointer null, count() returns no elements.
        doc_ = nullptr;
    }
    tree_counts count() const override {
        tree_counts c;
        // Iterative: the deep shape would overflow a recursive walk.
        for (ezxml_node *n = doc_; n != nullptr;) {
            ++c.elements;
            // Down first, then sideways, then up. For a root holding a and c, with b inside a, the
            // visits run root, a, b; b has no successor, so the climb stops at a and moves on to
            // c; from c it reaches doc_ and ends.
            if (n->first_child != nullptr) {
                n = n->first_child;
                continue;
            }
            while (n != nullptr && n != doc_ && n->next_in_order == nullptr) n = n->parent;
            n = (n == nullptr || n == doc_) ? nullptr : n->next_in_order;
        }
        return c;
    }
    std::string error() const override { return error_; }

private:
    const char *label_;
    unsigned options_;
    ezxml_node *doc_ = nullptr;
    std::string error_;
};

#ifdef EZXML_SKIP_BLANKS
// Whether this build of the library skips blank text between elements yet:
// the name may be declared before the option is honoured.
bool skip_blanks_honoured() {
    // A writable array, because the parser takes a non-const buffer. The length passed below
    // leaves out the terminating zero.
    char text[] = "<a> <b/> </a>";
    ezxml_node *doc = ezxml_parse_str_opts(text, sizeof text - 1, EZXML_SKIP_BLANKS);
    // The two blanks around <b/> are the only character data in <a>, so an empty text means they
    // were skipped. The null test must come first, and the result is taken before the document is
    // freed.
    bool honoured = doc != nullptr && ezxml_error(doc)[0] == '\0' && doc->text[0] == '\0';
    ezxml_free(doc);
    return honoured;
}
#endif

class pugixml_parser : public parser {
public:
    pugixml_parser(const char *label, unsigned flags) : label_(label), flags_(flags) {}
    const char *name() const override { return label_; }
    bool parse(char *buf, size_t len) override {
        // Parsing in place rewrites buf and leaves the tree pointing into it, so the caller must
        // keep the buffer alive and unchanged until release(). Naming UTF-8 skips encoding
        // detection.
        pugi::xml_parse_result r = doc_.load_buffer_inplace(buf, len, flags_, pugi::encoding_utf8);
        error_ = r ? "" : r.description();
        return static_cast<bool>(r);
    }
    void release() override { doc_.reset(); }
    tree_counts count() const override {
        tree_counts c;
        // The walk starts below the document node. After the last node the climb passes through
        // the document node, whose parent is empty, and that ends both loops.
        pugi::xml_node n = doc_.first_child();
        while (n) {
            if (n.type() == pugi::node_element) ++c.elements;
            if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) ++c.texts;
            if (n.first_child()) {
                n = n.first_child();
                continue;
            }
            while (n && !n.next_sibling()) n = n.parent();
            if (n) n = n.next_sibling();
        }
        return c;
    }
    std::string error() const override { return error_; }

private:
    const char *label_;
    unsigned flags_;
    pugi::xml_document doc_;
    std::string error_;
};

// The tree points into the caller's buffer, which parsing modifies, so the buffer must stay in
// place until release().
class rapidxml_parser : public parser {
public:
    const char *name() const override { return "rapidxml"; }
    bool parse(char *buf, size_t) override {
        try {
            // rapidxml takes no length and reads up to a zero byte, so buf must be
            // zero-terminated. Flags of 0 select its default behaviour, and malformed input
            // arrives as an exception.
            doc_.parse<0>(buf);
        } catch (const rapidxml::parse_error &e) {
            error_ = e.what();
            return false;
        }
        error_.clear();
        return true;
    }
    void release() override { doc_.clear(); }
    tree_counts count() const override {
        tree_counts c;
        const rapidxml::xml_node<> *n = doc_.first_node();
        while (n != nullptr) {
            if (n->type() == rapidxml::node_element) ++c.elements;
            if (n->type() == rapidxml::node_data || n->type() == rapidxml::node_cdata) ++c.texts;
            if (n->first_node() != nullptr) {
                n = n->first_node();
                continue;
            }
            while (n != nullptr && n->next_sibling() == nullptr) n = n->parent();
            if (n != nullptr) n = n->next_sibling();
        }
        return c;
    }
    std::string error() const override { return error_; }

private:
    rapidxml::xml_document<> doc_;
    std::string error_;
};

// Unlike the in-place parsers, libxml2 leaves the input untouched and builds a tree that does not
// depend on it afterwards.
class libxml2_parser : public parser {
public:
    const char *name() const override { return "libxml2"; }
    bool parse(char *buf, size_t len) override {
        // XML_PARSE_HUGE lifts the built-in limits, including the one on nesting depth that very
        // deep input would hit. The NOERROR and NOWARNING options stop messages being printed; the
        // failure path fetches the last error itself.
        doc_ = xmlReadMemory(buf, static_cast<int>(len), "input.xml", nullptr,
                             XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (doc_ != nullptr) return true;
        const xmlError *e = xmlGetLastError();
        // libxml2 ends its messages with a newline, which is trimmed below so the text fits on one
        // line.
        error_ = e != nullptr && e->message != nullptr ? e->message : "no document";
        while (!error_.empty() && error_.back() == '\n') error_.pop_back();
        return false;
    }
    void release() override {
        xmlFreeDoc(doc_);
        doc_ = nullptr;
    }
    tree_counts count() const override {
        tree_counts c;
        const xmlNode *top = xmlDocGetRootElement(doc_);
        const xmlNode *n = top;
        while (n != nullptr) {
            if (n->type == XML_ELEMENT_NODE) ++c.elements;
            if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) ++c.texts;
            // Only elements are entered. An entity reference node also has children, but they
            // belong to the entity's declaration, and climbing from there would not lead back to
            // this tree.
            if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
                n = n->children;
                continue;
            }
            while (n != nullptr && n != top && n->next == nullptr) n = n->parent;
            // Stopping at top keeps comments and processing instructions beside the root element
            // out of the walk.
            n = (n == nullptr || n == top) ? nullptr : n->next;
        }
        return c;
    }
    std::string error() const override { return error_; }

private:
    xmlDoc *doc_ = nullptr;
    std::string error_;
};

// ---- Serialisers ---------------------------------------------------------

class ezxml_serializer : public serializer {
public:
    const char *name() const override { return "ezxml"; }
    bool load(const std::string &text) override {
        // The parser needs a writable buffer and text is const, so it gets a private copy that is
        // kept for as long as the document.
        copy_.assign(text.begin(), text.end());
        doc_ = ezxml_parse_str(copy_.data(), copy_.size());
        error_ = doc_ == nullptr ? "no document" : ezxml_error(doc_);
        return error_.empty();
    }
    size_t write() override {
        // Each call replaces out_, so discard() must run between writes or the earlier string
        // leaks. The strlen is part of what write() costs.
        out_ = ezxml_serialize(doc_);
        return out_ == nullptr ? 0 : std::strlen(out_);
    }
    void discard() override {
        std::free(out_);
        out_ = nullptr;
    }
    void unload() override {
        // The document is freed before the buffer it was parsed from. Swapping with an empty
        // vector gives the memory back, where clear() would keep the capacity.
        ezxml_free(doc_);
        doc_ = nullptr;
        std::vector<char>().swap(copy_);
    }
    std::string error() const override { return error_; }

private:
    std::vector<char> copy_;
    ezxml_node *doc_ = nullptr;
    char *out_ = nullptr;
    std::string error_;
};

struct string_writer : pugi::xml_writer {
    std::string out;
    // pugixml may deliver one document in several chunks, hence the append.
    void write(const void *data, size_t size) override { out.append(static_cast<const char *>(data), size); }
};

class pugixml_serializer : public serializer {
public:
    const char *name() const override { return "pugixml"; }
    bool load(const std::string &text) override {
        // Whitespace-only text kept, so both write the same character data.
        pugi::xml_parse_result r =
            doc_.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata);
        error_ = r ? "" : r.description();
        return static_cast<bool>(r);
    }
    size_t write() override {
        // Raw format adds no indentation or line breaks. Output is appended to writer_.out, so
        // without discard() in between, two writes of 100 bytes would report 200 the second time.
        doc_.save(writer_, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
        return writer_.out.size();
    }
    void discard() override { std::string().swap(writer_.out); }
    void unload() override { doc_.reset(); }
    std::string error() const override { return error_; }

private:
    pugi::xml_document doc_;
    string_writer writer_;
    std::string error_;
};

class tinyxml2_serializer : public serializer {
public:
    const char *name() const override { return "tinyxml2"; }
    bool load(const std::string &text) override {
        doc_.Clear();
        doc_.Parse(text.data(), text.size());
        error_ = doc_.Error() ? doc_.ErrorStr() : "";
        return !doc_.Error();
    }
    size_t write() override {
        // A null file makes the printer write to memory, and true selects compact output. A
        // printer accumulates what it is given, so each write gets a new one.
        printer_ = std::make_unique<tinyxml2::XMLPrinter>(nullptr, true);
        doc_.Print(printer_.get());
        // CStrSize() counts the terminating zero: "<a/>" gives 5, reported as 4.
        return static_cast<size_t>(printer_->CStrSize() - 1);
    }
    void discard() override { printer_.reset(); }
    void unload() override { doc_.Clear(); }
    std::string error() const override { return error_; }

private:
    tinyxml2::XMLDocument doc_{true, tinyxml2::PRESERVE_WHITESPACE};
    std::unique_ptr<tinyxml2::XMLPrinter> printer_;
    std::string error_;
};

// ---- API building --------------------------------------------------------

using clock_type = std::chrono::steady_clock;

// Several names, so the appends go through name groups as well as order.
const char *const child_names[] = {"Host", "Radio", "Port", "Pool", "Route", "Lease", "Client", "Server"};
constexpr size_t child_name_count = sizeof child_names / sizeof child_names[0];

}  // namespace

std::vector<std::unique_ptr<parser>> make_parsers() {
    std::vector<std::unique_ptr<parser>> all;
    all.push_back(std::make_unique<memchr_floor>());
    all.push_back(std::make_unique<ezxml_parser>("ezxml", 0u));
#if defined(EZXML_WARN) && defined(EZXML_STRICT)
    all.push_back(std::make_unique<ezxml_parser>("ezxml-warn", EZXML_WARN));
    all.push_back(std::make_unique<ezxml_parser>("ezxml-strict", EZXML_STRICT));
#endif
#ifdef EZXML_SKIP_BLANKS
    // Listed only when the probe shows the option working; otherwise this entry would carry a name
    // its behaviour does not match.
    if (skip_blanks_honoured()) all.push_back(std::make_unique<ezxml_parser>("ezxml-skip", EZXML_SKIP_BLANKS));
#endif
    // The two pugixml entries differ in whitespace-only text: for "<a> <b/> </a>" this one counts
    // two texts, the next one none.
    all.push_back(std::make_unique<pugixml_parser>("pugixml-ws", pugi::parse_default | pugi::parse_ws_pcdata));
    all.push_back(std::make_unique<pugixml_parser>("pugixml", pugi::parse_default));
    all.push_back(std::make_unique<rapidxml_parser>());
    all.push_back(std::make_unique<libxml2_parser>());
    return all;
}

// Builds the full list and moves the match out; the others are destroyed with the list. Unknown
// names, and variants this build does not include, give null.
std::unique_ptr<parser> make_parser(const std::string &name) {
    for (auto &p : make_parsers())
        if (name == p->name()) return std::move(p);
    return nullptr;
}

std::vector<std::unique_ptr<serializer>> make_serializers() {
    std::vector<std::unique_ptr<serializer>> all;
    all.push_back(std::make_unique<ezxml_serializer>());
    all.push_back(std::make_unique<pugixml_serializer>());
    all.push_back(std::make_unique<tinyxml2_serializer>());
    return all;
}

// Returns the seconds spent adding count nodes, or -1 on failure. With chain set each node goes
// inside the previous one; otherwise all become children of the root.
double build_ezxml(bool chain, size_t count) {
    ezxml_node *doc = ezxml_new("root");
    if (doc == nullptr) return -1;
    auto start = clock_type::now();
    ezxml_node *parent = doc;
    for (size_t i = 0; i < count; ++i) {
        // In the flat case names repeat every eight children, and i / 2 gives 0, 0, 1, 1, 2, so
        // the last argument never decreases and comes in equal pairs.
        ezxml_node *child =
            chain ? ezxml_add_child(parent, "d", 0) : ezxml_add_child(parent, child_names[i % child_name_count], i / 2);
        if (child == nullptr) break;
        if (chain) parent = child;
    }
    // The clock stops here, leaving the check and the free below untimed, as the root's creation
    // was.
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    // Counting through the links proves the nodes were really attached. An add that failed and
    // broke the loop leaves built below count, which turns the result into -1.
    size_t built = 0;
    if (chain) {
        for (ezxml_node *n = doc->first_child; n != nullptr; n = n->first_child) ++built;
    } else {
        for (ezxml_node *n = doc->first_child; n != nullptr; n = n->next_in_order) ++built;
    }
    ezxml_free(doc);
    return built == count ? seconds : -1;
}

double build_pugixml(bool chain, size_t count) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("root");
    auto start = clock_type::now();
    pugi::xml_node parent = root;
    for (size_t i = 0; i < count; ++i) {
        // The same name sequence as build_ezxml(), but with no position argument, since
        // append_child() puts the node last. A failed append yields an empty node, which the next
        // line tests.
        pugi::xml_node child = parent.append_child(chain ? "d" : child_names[i % child_name_count]);
        if (!child) break;
        if (chain) parent = child;
    }
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    size_t built = 0;
    if (chain) {
        for (pugi::xml_node n = root.first_child(); n; n = n.first_child()) ++built;
    } else {
        for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) ++built;
    }
    return built == count ? seconds : -1;
}
