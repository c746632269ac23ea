// The C++ layer: owning documents, borrowed handles that are safe when
// empty, ranges over children and attributes, editing that copies, and the
// mix with the C calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ezxml/ezxml.hpp"
#include "support/kit.h"
#include "support/tree_check.h"

namespace {

// Two Radio elements stand on either side of an SSID, so a walk over all children and a walk over
// one name give different answers. The first Radio has its own Band and no Enable, the second has
// neither, so the two declared defaults can be told from own attributes. Most tests below parse
// this text and rely on its exact values.
const char *const model =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE Device [<!ATTLIST Radio Enable CDATA \"1\" Band CDATA \"2.4GHz\">]>\n"
    "<Device><WiFi>\n"
    "  <Radio Instance=\"1\" Band=\"5GHz\"><Channel>36</Channel></Radio>\n"
    "  <SSID Instance=\"1\">home</SSID>\n"
    "  <Radio Instance=\"2\"><Channel>6</Channel></Radio>\n"
    "</WiFi></Device>";

// Copies each name into a string, in the order the range yields them, so the result can be
// compared with a plain list and does not depend on the tree afterwards.
std::vector<std::string> names_of(ezxml::range<ezxml::child_iterator> r) {
    std::vector<std::string> out;
    for (ezxml::node n : r) out.emplace_back(n.name());
    return out;
}

TEST(cxx, parse_walk_and_read) {
    ezxml::document doc = ezxml::document::parse(model);
    ASSERT_TRUE(doc) << doc.error().message;
    ezxml::node wifi = doc.root().child("WiFi");
    EXPECT_EQ(doc.root().name(), "Device");
    EXPECT_EQ(names_of(wifi.children()), (std::vector<std::string>{"Radio", "SSID", "Radio"}));
    EXPECT_EQ(names_of(wifi.children("Radio")), (std::vector<std::string>{"Radio", "Radio"}));
    EXPECT_TRUE(wifi.children("Missing").empty());

    ezxml::node radio = wifi.child("Radio");
    EXPECT_EQ(radio.attribute("Instance").value_or(""), "1");
    EXPECT_EQ(radio.attribute("Enable").value_or(""), "1");  // declared default
    // A missing attribute comes back without a value, which value_or("") alone would not tell from
    // an empty one.
    EXPECT_FALSE(radio.attribute("Missing").has_value());
    EXPECT_EQ(radio.child("Channel").text(), "36");
    EXPECT_EQ(radio.next_same_name().attribute("Instance").value_or(""), "2");
    EXPECT_EQ(radio.parent(), wifi);
    EXPECT_EQ(wifi.child("SSID").text(), "home");

    // Own attributes first, then the defaults the element lacks, as ezxml_attr sees them.
    std::vector<std::pair<std::string, std::string>> seen;
    for (ezxml::attribute a : radio.attributes()) seen.emplace_back(a.name, a.value);
    // The declared Band of 2.4GHz is left out because the element has its own 5GHz. Only Enable is
    // added from the declaration.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"Instance", "1"}, {"Band", "5GHz"}, {"Enable", "1"}}));
    seen.clear();
    for (ezxml::attribute a : radio.next_same_name().attributes()) seen.emplace_back(a.name, a.value);
    // With no Band of its own this element takes both defaults, in the order of the ATTLIST:
    // Enable, then Band.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"Instance", "2"}, {"Enable", "1"}, {"Band", "2.4GHz"}}));
    EXPECT_TRUE(wifi.attributes().empty());

    // A name longer than the stack copy, or with a NUL byte (which no name
    // holds), finds nothing; editing refuses such a string rather than cut it.
    EXPECT_FALSE(radio.child(std::string(300, 'x')));
    // The view holds 8 letters, a NUL and an x, 10 bytes in all. Cut at the NUL it would read
    // "Instance", which this element has, so a cut would be found out here.
    EXPECT_FALSE(radio.attribute(std::string_view("Instance\0x", 10)).has_value());
    EXPECT_FALSE(radio.set_text(std::string_view("a\0b", 3)));
    // The refused set_text must leave the old text alone. A call that cut the string at the NUL
    // would have left "a" here.
    EXPECT_EQ(radio.text(), "");
}

TEST(cxx, empty_handles_are_safe_everywhere) {
    // A default-constructed handle stands for no element. Reading calls answer with an empty value
    // and editing calls answer false or with another empty handle, so a chain such as a missing
    // child's text needs no check at each step.
    ezxml::node none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.name(), "");
    EXPECT_EQ(none.text(), "");
    EXPECT_FALSE(none.attribute("a").has_value());
    EXPECT_FALSE(none.child("a"));
    EXPECT_FALSE(none.parent());
    EXPECT_FALSE(none.next_same_name());
    EXPECT_TRUE(none.children().empty());
    EXPECT_TRUE(none.children("a").empty());
    EXPECT_TRUE(none.attributes().empty());
    EXPECT_FALSE(none.append_child("a"));
    EXPECT_FALSE(none.set_text("t"));
    EXPECT_FALSE(none.set_attribute("a", "v"));
    EXPECT_FALSE(none.remove_attribute("a"));
    EXPECT_FALSE(none.detach());
    EXPECT_EQ(ezxml::to_string(none), "");

    ezxml::detached nothing;
    EXPECT_FALSE(nothing.insert(none, 0));

    ezxml::document empty;
    EXPECT_FALSE(empty);
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(empty.root());
    // The code -1 means there is no tree at all, not a parse error, and a failed load gives the
    // same code. The system_error field is what tells the reason there.
    EXPECT_EQ(empty.error().code, -1);
    EXPECT_EQ(empty.warning().code, 0);
}

TEST(cxx, errors_and_warnings_with_places) {
    ezxml::document bad = ezxml::document::parse("<a>\n  <b></c></a>");
    // The two questions differ: the bool conversion asks whether the parse went without error,
    // empty() whether there is a tree. After this parse the first is false and so is the second.
    EXPECT_FALSE(bad);
    EXPECT_FALSE(bad.empty());  // the tree built before the error is kept
    ezxml::error_info e = bad.error();
    EXPECT_EQ(e.code, EZXML_E_CLOSING_TAG);
    EXPECT_STREQ(e.name(), "closing_tag");
    EXPECT_EQ(e.line, 2u);
    EXPECT_EQ(e.column, 6u);
    EXPECT_EQ(e.offset, 9u);
    EXPECT_EQ(e.message, "[error near line 2]: unexpected closing tag </c>");

    if (carries(EZXML_FEATURE_CHECKS)) {
        // The same input goes through both modes. Under EZXML_WARN the document stays good and the
        // finding is read from warning(); under EZXML_STRICT the same code comes from error() and
        // the document is false.
        ezxml::document lenient = ezxml::document::parse("<Radio Instance=2/>", EZXML_WARN);
        EXPECT_TRUE(lenient);
        EXPECT_EQ(lenient.warning().code, EZXML_E_UNQUOTED_VALUE);
        // The value 2 stands at offset 16, so the place given is that of the unquoted value, not
        // of the attribute's name.
        EXPECT_EQ(lenient.warning().column, 17u);
        ezxml::document strict = ezxml::document::parse("<Radio Instance=2/>", EZXML_STRICT);
        EXPECT_FALSE(strict);
        EXPECT_EQ(strict.error().code, EZXML_E_UNQUOTED_VALUE);
    }

    ezxml::document missing = ezxml::document::load("/nonexistent/model.xml");
    EXPECT_TRUE(missing.empty());
    EXPECT_EQ(missing.error().code, -1);
    EXPECT_EQ(missing.error().system_error, ENOENT);
}

TEST(cxx, moved_from_documents_are_empty_and_release_once) {
    ezxml::document a = ezxml::document::parse("<a><b/></a>");
    // This handle is taken before the move and compared after it, which proves that the move hands
    // over the tree itself and does not rebuild it.
    ezxml::node b = a.root().child("b");
    ezxml::document moved = std::move(a);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_FALSE(a.root());
    EXPECT_EQ(moved.root().child("b"), b);  // handles stay valid across the move
    ezxml::document other = ezxml::document::parse("<x/>");
    other = std::move(moved);  // <x/> is released here, <a> now owned by other
    EXPECT_EQ(other.root().name(), "a");
    // The reference lets the document be assigned to itself. An assignment that released its old
    // tree before taking the new one would free the very tree it is to keep.
    ezxml::document &same = other;
    other = std::move(same);  // a self-move keeps the document
    EXPECT_EQ(other.root().name(), "a");
    // Handing the C pointer over ends the ownership.
    ezxml_node *raw = other.release();
    // After release() the document holds nothing, so its destructor frees nothing and raw is the
    // one claim on the tree. The adopt call below gives it an owner again; without that the tree
    // would leak.
    EXPECT_TRUE(other.empty());
    ezxml::document back = ezxml::document::adopt(raw);
    EXPECT_EQ(back.root().get(), raw);
}

// The trap of the C calls: a value stored, not copied, from a temporary.
// The C++ layer copies, so the temporary may go at once.
TEST(cxx, editing_copies_every_string) {
    ezxml::document doc = ezxml::document::create("Device");
    ASSERT_TRUE(doc);
    ezxml::node root = doc.root();
    {
        std::string name = "Radio", key = "Instance", value = "1", text = "uplink";
        ezxml::node radio = root.append_child(name);
        ASSERT_TRUE(radio);
        EXPECT_TRUE(radio.set_attribute(key, value));
        EXPECT_TRUE(radio.set_text(text));
        // Overwrite and release the caller's strings.
        name.assign(name.size(), '#');
        // Each string is overwritten at its full length, so a tree that still pointed into one of
        // them would print # signs in the comparison below.
        key.assign(key.size(), '#');
        value = "#";
        text.assign(text.size(), '#');
    }
    EXPECT_EQ(ezxml::to_string(root), "<Device><Radio Instance=\"1\">uplink</Radio></Device>");
    ezxml::node radio = root.child("Radio");
    EXPECT_TRUE(radio.set_attribute("Instance", std::string("2")));
    EXPECT_TRUE(radio.set_attribute("Band", "5GHz"));
    // Band was added after Instance, so removing Instance takes the first of two attributes and
    // the later one has to survive it.
    EXPECT_TRUE(radio.remove_attribute("Instance"));
    EXPECT_TRUE(radio.remove_attribute("Missing"));  // nothing to remove is no failure
    EXPECT_EQ(ezxml::to_string(root), "<Device><Radio Band=\"5GHz\">uplink</Radio></Device>");
    // A view that is not terminated is taken to its length only.
    std::string_view part = std::string_view("abcdef").substr(0, 3);
    EXPECT_TRUE(radio.set_text(part));
    EXPECT_EQ(radio.text(), "abc");
    // Appended children come after the parent's text.
    ezxml::node ssid = root.append_child("SSID");
    // Both children were appended while the root had no text, so text set now is written after
    // them. That is why x comes last in the output.
    EXPECT_TRUE(root.set_text("x"));
    EXPECT_EQ(ezxml::to_string(root), "<Device><Radio Band=\"5GHz\">abc</Radio><SSID></SSID>x</Device>");
    EXPECT_EQ(ssid.parent(), root);

    // The braces zero every field, so only the settings named below differ from the plain form.
    ezxml_format indented{};
    indented.indent = "  ";
    indented.declaration = 1;
    if (carries(EZXML_FEATURE_FORMAT)) {
        // The declaration is written although radio is no root, and the element's text gets no
        // indentation around it, since that would change its content.
        EXPECT_EQ(ezxml::to_string(radio, indented),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Radio Band=\"5GHz\">abc</Radio>");
    }
}

TEST(cxx, detached_element_outlives_its_detach_and_is_inserted_or_released) {
    ezxml::document doc = ezxml::document::parse(model);
    ezxml::node wifi = doc.root().child("WiFi");
    {
        // The owner lives in this inner block only. Its destructor frees the element at the
        // closing brace, while the document it came from is still there.
        ezxml::detached ssid = wifi.child("SSID").detach();
        ASSERT_TRUE(ssid);
        EXPECT_EQ(names_of(wifi.children()), (std::vector<std::string>{"Radio", "Radio"}));
        EXPECT_EQ((*ssid).text(), "home");
        // The owner lends a handle through get(), and the element can be edited while it is
        // detached.
        EXPECT_TRUE(ssid.get().set_attribute("Instance", "7"));
        // Dropped without an insert: released with its subtree.
    }
    ezxml::detached radio = wifi.child("Radio").detach();
    EXPECT_FALSE(doc.root().detach());  // a root stays its document's
    ezxml::node back = radio.append_to(doc.root());
    // A successful insert passes the element to the tree and empties the owner. What is left is
    // the returned handle, which borrows.
    EXPECT_FALSE(radio);
    EXPECT_EQ(back.parent(), doc.root());
    EXPECT_EQ(names_of(doc.root().children()), (std::vector<std::string>{"WiFi", "Radio"}));

    // Moved into a second document, which may then outlive the first.
    ezxml::document other = ezxml::document::create("Other");
    ezxml::detached moved = back.detach();
    ezxml::node there = moved.insert(other.root(), 0);
    // Assigning an empty document frees the first tree. The reads below then depend on nothing of
    // it: the moved element's name, attributes and children must hold up by themselves.
    doc = ezxml::document();  // the first document goes
    EXPECT_EQ(there.attribute("Band").value_or(""), "5GHz");
    EXPECT_EQ(there.child("Channel").text(), "36");
    EXPECT_EQ(ezxml::to_string(other.root()),
              "<Other><Radio Instance=\"1\" Band=\"5GHz\"><Channel>36</Channel></Radio></Other>");

    // A detached element whose document went may only be destroyed.
    ezxml::document third = ezxml::document::parse("<t><u>v</u></t>");
    ezxml::detached orphan = third.root().child("u").detach();
    third = ezxml::document();
    // Assigning an empty owner destroys the orphan here, after its document, so the release of a
    // detached element must not reach back into that document.
    orphan = ezxml::detached();
}

// Who owns an element after each call, and what a second call does: one
// owner at every step, so the sanitizers see neither a double free nor a leak.
TEST(cxx, ownership_holds_through_refusals_and_second_calls) {
    ezxml::document doc = ezxml::document::parse(model);
    ezxml::node wifi = doc.root().child("WiFi");

    ezxml::node ssid = wifi.child("SSID");
    ezxml::detached first = ssid.detach();
    ASSERT_TRUE(first);
    // The handle still points at the element after the detach. If this second call gave an owner
    // too, both owners would free the same element.
    EXPECT_FALSE(ssid.detach()) << "a stale handle: the element has its owner";
    EXPECT_FALSE(first.get().detach()) << "through the owner's own handle";
    EXPECT_EQ(first.get().text(), "home");

    ezxml::detached radio = wifi.child("Radio").detach();
    ASSERT_TRUE(radio);
    ezxml::node channel = radio.get().child("Channel");
    // Channel lies inside radio, so linking radio under it would make a loop cut off from any
    // root, which no walk and no release could end.
    EXPECT_FALSE(radio.insert(channel, 0)) << "under its own descendant";
    EXPECT_TRUE(radio) << "a refused insert keeps ownership";
    EXPECT_FALSE(radio.append_to(radio.get())) << "into itself";
    EXPECT_TRUE(radio);
    // Both refusals must come before any link is changed, otherwise the subtree would be damaged
    // although the call reported failure.
    EXPECT_EQ(channel.parent(), radio.get()) << "the refusals changed nothing";
    ezxml::node linked = radio.append_to(wifi);
    EXPECT_TRUE(linked);
    EXPECT_FALSE(radio);
    EXPECT_FALSE(radio.append_to(wifi)) << "a second insert has nothing to give";
    EXPECT_EQ(names_of(wifi.children()), (std::vector<std::string>{"Radio", "Radio"}));
    // SSID and the first Radio had been detached, so the second Radio was the one child left. The
    // appended one therefore follows it directly.
    EXPECT_EQ((*wifi.children().begin()).next_sibling(), linked);
    // Still linked, so a new detach owns it again.
    EXPECT_TRUE(linked.detach());

    // Only a document's root is taken over as a document: an inner element
    // stays its document's.
    ezxml::document inner = ezxml::document::adopt(wifi.get());
    EXPECT_TRUE(inner.empty());
    EXPECT_EQ(inner.error().system_error, EINVAL);
    // A refused adopt leaves the pointer with its first owner. Had inner taken it, both documents
    // would free WiFi.
    EXPECT_EQ(doc.root().child("WiFi"), wifi);
}

TEST(cxx, nothing_nameless_is_made) {
    errno = 0;
    ezxml::document none = ezxml::document::create("");
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.error().system_error, EINVAL);
    EXPECT_TRUE(ezxml::document::create(std::string_view("a\0b", 3)).empty());
    if (carries(EZXML_FEATURE_FORMAT)) {
        scratch_dir dir;
        std::string path = dir / "none.xml";
        // The document is empty, so its root is an empty handle. Saving has to refuse before it
        // creates the file, which the next check confirms.
        EXPECT_FALSE(ezxml::save(none.root(), path.c_str()));
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    ezxml::document doc = ezxml::document::create("r");
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc.root().append_child(""));
    EXPECT_FALSE(doc.root().set_attribute("", "v"));
    // The two refused calls must leave no half-made child or attribute behind.
    EXPECT_EQ(ezxml::to_string(doc.root()), "<r></r>");
}

TEST(cxx, loads_from_path_and_descriptor_and_in_place) {
    // The process id in the name keeps test runs going on at the same time from writing to each
    // other's file.
    auto path = std::filesystem::temp_directory_path() / ("ezxml_cxx_" + std::to_string(::getpid()) + ".xml");
    { std::ofstream(path) << model; }
    ezxml::document by_path = ezxml::document::load(path.c_str());
    ASSERT_TRUE(by_path);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The descriptor is opened by the test and closed by it straight after. The document is read
    // later, so it must have taken in the whole text during the load.
    ezxml::document by_fd = ezxml::document::load(fd);
    ::close(fd);
    ASSERT_TRUE(by_fd);
    EXPECT_EQ(ezxml::to_string(by_path.root()), ezxml::to_string(by_fd.root()));

    std::string text = model;
    // The document works in the caller's buffer, so the buffer has to outlive it. Declaring text
    // first ensures that, since locals are destroyed in reverse order.
    ezxml::document in_place = ezxml::document::parse_in_place(text.data(), text.size());
    ASSERT_TRUE(in_place);
    EXPECT_EQ(ezxml::to_string(in_place.root()), ezxml::to_string(by_path.root()));

    // Saving replaces the file whole.
    if (!carries(EZXML_FEATURE_FORMAT)) {
        // Without the format feature there is no saving to test, but the file written above must
        // still be removed.
        std::filesystem::remove(path);
        return;
    }
    EXPECT_TRUE(in_place.root().child("WiFi").child("SSID").set_text("office"));
    ASSERT_TRUE(ezxml::save(in_place.root(), path.c_str()));
    ezxml::document again = ezxml::document::load(path.c_str());
    EXPECT_EQ(again.root().child("WiFi").child("SSID").text(), "office");
    EXPECT_FALSE(ezxml::save(in_place.root(), "/nonexistent/dir/model.xml"));
    // The reason for a failed save is left in errno, so nothing on the way back may overwrite it.
    EXPECT_EQ(errno, ENOENT);
    std::filesystem::remove(path);
}

TEST(cxx, mixes_with_the_c_calls) {
    ezxml::document doc = ezxml::document::parse("<a><b>t</b></a>");
    ezxml_node *b = ezxml_child(doc.root().get(), "b");
    EXPECT_EQ(ezxml::node(b).text(), "t");
    // The C call returns a raw pointer, and wrapping it gives a handle that compares equal to one
    // from the C++ side. Wrapping takes no ownership; the child belongs to doc.
    EXPECT_EQ(ezxml::node(ezxml_add_child_copy(doc.get(), "c", 0)).parent(), doc.root());
    EXPECT_STREQ(ezxml_error(doc.get()), "");
}

// GTEST_SKIP returns from the function it stands in, so the macro belongs directly in a test's
// body. Checks placed above it run in every build, those below it only with the tree tools.
#define REQUIRE_TREE_TOOLS() \
    if (!carries(EZXML_FEATURE_TREE_TOOLS)) GTEST_SKIP() << "a build without the tree tools"

// Joins one mark per match, "-" where there is no Instance, so that a single string checks the
// number and the order of matches: "12" is Radio 1, then Radio 2.
std::string instances(const ezxml::selection &matches) {
    std::string out;
    for (ezxml::node n : matches) out += std::string(n.attribute("Instance").value_or("-"));
    return out;
}

TEST(cxx, find_select_and_by_attribute) {
    ezxml::document doc = ezxml::document::parse(model);
    ezxml::node wifi = doc.root().child("WiFi");
    // By attribute needs no tree tools: it walks the children of one name.
    EXPECT_EQ(wifi.find_child_by_attribute("Radio", "Instance", "2").child("Channel").text(), "6");
    // Radio 1 has its own Band of 5GHz, which hides the default. Radio 2 has none, so the declared
    // 2.4GHz applies and it is the match.
    EXPECT_EQ(wifi.find_child_by_attribute("Radio", "Band", "2.4GHz").attribute("Instance"), "2")
        << "a declared default counts";
    EXPECT_FALSE(wifi.find_child_by_attribute("Radio", "Instance", "3"));
    EXPECT_FALSE(wifi.find_child_by_attribute("SSID", "Band", "5GHz"));
    EXPECT_FALSE(ezxml::node().find_child_by_attribute("a", "b", "c"));

    REQUIRE_TREE_TOOLS();
    EXPECT_EQ(doc.root().find("WiFi/Radio[@Instance='2']/Channel").text(), "6");
    // A path that starts with a slash begins at the root, whose own name is its first step,
    // whichever element the call is made on.
    EXPECT_EQ(wifi.find("/Device/WiFi/SSID").text(), "home");
    // Positions count from 1 among the elements that match the step, so this is the second Radio
    // although it is the third child.
    EXPECT_EQ(wifi.find(std::string("Radio[2]")).attribute("Instance"), "2");
    EXPECT_FALSE(wifi.find("Radio[3]"));
    errno = 0;
    // A broken path and a path without a match both give an empty handle. Only errno tells them
    // apart, so it is cleared first.
    EXPECT_FALSE(wifi.find("Radio["));
    EXPECT_EQ(errno, EINVAL);
    // The 7 bytes are "Radio", a NUL and an x. Cut short, the path would be "Radio" and would find
    // an element.
    EXPECT_FALSE(wifi.find(std::string_view("Radio\0x", 7))) << "a NUL byte would cut the path short";
    EXPECT_FALSE(ezxml::node().find("a"));

    EXPECT_EQ(instances(doc.root().select("//Radio")), "12");
    // The star takes children of any name in document order: Radio 1, SSID 1, Radio 2, hence
    // "112".
    EXPECT_EQ(instances(doc.root().select("WiFi/*")), "112");
    ezxml::selection bands = doc.root().select("//Radio[@Band='2.4GHz']");
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_EQ(bands[0].attribute("Instance"), "2");
    // An index past the last match gives an empty handle, so here index 1 of a selection of one
    // can be asked for.
    EXPECT_FALSE(bands[1]);
    EXPECT_TRUE(doc.root().select("//Missing").empty());
    errno = 0;
    EXPECT_TRUE(doc.root().select("a//").empty());
    EXPECT_EQ(errno, EINVAL);
    // A selection moves; its matches stay.
    ezxml::selection moved = std::move(bands);
    EXPECT_EQ(moved.size(), 1u);
    EXPECT_TRUE(bands.empty());
    // Many matches grow the block.
    std::string wide = "<r>";
    for (int i = 0; i < 1000; ++i) wide += "<x/>";
    ezxml::document w = ezxml::document::parse(wide + "</r>");
    size_t n = 0;
    // Adds 1 only for a match with the right name, so the total of 1000 checks both the count and
    // that the grown block kept its entries.
    for (ezxml::node x : w.root().select("x")) n += x.name() == "x";
    EXPECT_EQ(n, 1000u);
}

// One input with the result expected from each typed reader. The test passes -1 as the numeric
// fallback, so -1 in as_int or as_double also means that the text was refused, and no row can have
// -1 as a real value.
struct typed_case {
    const char *text;
    long as_int;
    double as_double;
    int as_bool;  // -1: the fallback
    const char *note;
};

// The readers judge the whole text: white space around a value is allowed, anything else left over
// makes it fail. One row can pass for one type and fail for another: "2.5" is a double but no
// long, and the run of nines overflows a long yet rounds to the same double as 1e23.
const typed_case typed_cases[] = {
    {"42", 42, 42, -1, "a number"},
    {" \t\n-7\r\n", -7, -7, -1, "white space around it"},
    {"+3", 3, 3, -1, "a sign"},
    {"1", 1, 1, 1, "1 is true"},
    {"0", 0, 0, 0, "0 is false"},
    {"true", -1, -1, 1, "a word"},
    {" false ", -1, -1, 0, "with spaces"},
    {"True", -1, -1, -1, "words are matched as written"},
    {"2.5", -1, 2.5, -1, "not an integer"},
    {"1e3", -1, 1000, -1, "an exponent"},
    {"12abc", -1, -1, -1, "more after the number"},
    {"1 2", -1, -1, -1, "two numbers"},
    {"", -1, -1, -1, "empty"},
    {"   ", -1, -1, -1, "white space alone"},
    {"\v5", -1, -1, -1, "a space XML does not know"},
    {"99999999999999999999999", -1, 1e23, -1, "out of a long's range"},
    {"1e999", -1, -1, -1, "out of a double's range"},
    {"0x10", -1, 16, -1, "hexadecimal is no decimal long"},
};

TEST(cxx, typed_text_and_attributes) {
    for (const typed_case &c : typed_cases) {
        std::string xml = std::string("<a v='") + c.text + "'>" + c.text + "</a>";
        // Attribute values have their white space normalised; the text keeps it.
        ezxml::document doc = ezxml::document::parse(xml);
        ezxml::node a = doc.root();
        // Setting the raw string again puts back bytes that the parser may have changed, such as
        // the carriage return in the second row, so text and attribute are tested with the same
        // input.
        a.set_text(c.text);
        a.set_attribute("v", c.text);
        EXPECT_EQ(a.text_as_int(-1), c.as_int) << c.note;
        EXPECT_EQ(a.attribute_as_int("v", -1), c.as_int) << c.note;
        EXPECT_EQ(a.text_as_double(-1), c.as_double) << c.note;
        EXPECT_EQ(a.attribute_as_double("v", -1), c.as_double) << c.note;
        // Both fallbacks are tried because one alone could pass by chance. "42" must follow the
        // fallback each time, while "1" must be true even when the fallback is false.
        for (bool fallback : {false, true}) {
            bool want = c.as_bool < 0 ? fallback : c.as_bool == 1;
            EXPECT_EQ(a.text_as_bool(fallback), want) << c.note;
            EXPECT_EQ(a.attribute_as_bool("v", fallback), want) << c.note;
        }
    }
    ezxml::document doc = ezxml::document::parse(model);
    ezxml::node radio = doc.root().child("WiFi").child("Radio");
    EXPECT_EQ(radio.child("Channel").text_as_int(), 36);
    // The fallback 9 differs from the declared 1, so a reader that looked at own attributes only
    // would be caught.
    EXPECT_EQ(radio.attribute_as_int("Enable", 9), 1) << "a declared default";
    EXPECT_EQ(radio.attribute_as_int("Missing", 9), 9);
    EXPECT_EQ(ezxml::node().text_as_int(5), 5);
    EXPECT_EQ(ezxml::node().attribute_as_bool("x", true), true);
}

TEST(cxx, navigation_backwards) {
    ezxml::document doc = ezxml::document::parse("<r><a/><b/><c/></r>");
    ezxml::node r = doc.root();
    EXPECT_EQ(r.last_child().name(), "c");
    EXPECT_EQ(r.last_child().previous_sibling().name(), "b");
    // The first child has nothing before it. The walk back must end there and not wrap round to
    // the last child.
    EXPECT_FALSE(r.first_child().previous_sibling());
    EXPECT_FALSE(r.previous_sibling()) << "a root has no siblings";
    EXPECT_FALSE(r.first_child().last_child());
    EXPECT_FALSE(ezxml::node().last_child());
    EXPECT_FALSE(ezxml::node().previous_sibling());
}

// The order of r's children, as names.
std::string order(ezxml::node r) {
    std::string out;
    // Writes the bare name, and "=" with the text only if there is some. Children b and d without
    // text give "bd".
    for (ezxml::node c : r.children()) out += std::string(c.name()) + (c.text().empty() ? "" : "=" + std::string(c.text()));
    return out;
}

TEST(cxx, insertion_anywhere_and_removal) {
    ezxml::document doc = ezxml::document::create("r");
    ezxml::node r = doc.root();
    ezxml::node b = r.append_child("b");
    // After a sibling needs no tree tools: it goes at the sibling's place.
    ezxml::node d = r.insert_child_after("d", b);
    EXPECT_EQ(order(r), "bd");
    ezxml::document other = ezxml::document::create("o");
    // The sibling given must be a child of the very element the call is made on. Otherwise the
    // call has no place to insert at, and it refuses without adding anything.
    EXPECT_FALSE(r.insert_child_after("x", other.root())) << "not a child of r";
    EXPECT_FALSE(r.insert_child_after("x", r)) << "not its own child";
    EXPECT_FALSE(ezxml::node().insert_child_after("x", b));

    if (carries(EZXML_FEATURE_TREE_TOOLS)) {
        EXPECT_EQ(r.prepend_child("a").name(), "a");
        EXPECT_EQ(r.insert_child_before("c", d).name(), "c");
        // Two children are now called c, so the order string cannot tell which is new. The check
        // of same-name links further down covers their place.
        EXPECT_EQ(r.insert_child_after("c", b).name(), "c") << "after b, before the other c";
        EXPECT_EQ(order(r), "abccd");
        EXPECT_EQ(ezxml::to_string(r), "<r><a></a><b></b><c></c><c></c><d></d></r>");
        // Follows the chain of equal names from the first c to the second and steps back once.
        // Landing on a c means that the chain and the sibling order agree.
        EXPECT_EQ(r.child("c").next_same_name().previous_sibling().name(), "c");
        EXPECT_FALSE(r.insert_child_before("x", other.root()));
        EXPECT_TRUE(tree_is_consistent(r.get(), false));
    } else {
        // These calls need the tree tools, and here they must fail cleanly: an element made before
        // the failure was known may not stay in the tree.
        EXPECT_FALSE(r.prepend_child("a"));
        EXPECT_FALSE(r.insert_child_before("a", b));
        EXPECT_EQ(order(r), "bd") << "nothing left behind";
    }
    // A childless element's first child is its last too.
    ezxml::node e = r.append_child("e");
    EXPECT_EQ(e.prepend_child("f").name(), "f");

    // Removal, down to the root's last child.
    EXPECT_FALSE(r.remove_child(e.first_child())) << "a grandchild";
    EXPECT_FALSE(r.remove_child(r)) << "itself";
    EXPECT_FALSE(r.remove_child(ezxml::node()));
    ezxml::detached loose = r.child("e").detach();
    // Had this call freed the element, loose would free it a second time in its destructor.
    EXPECT_FALSE(r.remove_child(loose.get())) << "detached already: its owner frees it";
    while (r.first_child()) EXPECT_TRUE(r.remove_child(r.last_child()));
    EXPECT_FALSE(r.first_child());
    EXPECT_EQ(ezxml::to_string(r), "<r></r>");
    // With the last child gone the list is empty, and an append has to start it again without
    // following a link to a removed child.
    EXPECT_TRUE(r.append_child("z"));
}

// Text after the sibling stays after the new element.
TEST(cxx, insert_after_keeps_the_text_in_place) {
    ezxml::document doc = ezxml::document::parse("<r><a/>mid<b/>end</r>");
    ezxml::node r = doc.root();
    // The text is "midend", with a at offset 0 and b at offset 3. The new x takes a's offset and
    // stands after a, so "mid" still follows both; y does the same at offset 3.
    r.insert_child_after("x", r.child("a"));
    r.insert_child_after("y", r.child("b"));
    EXPECT_EQ(ezxml::to_string(r), "<r><a></a><x></x>mid<b></b><y></y>end</r>");
}

TEST(cxx, set_name_and_clone) {
    REQUIRE_TREE_TOOLS();
    // Declared outside the block so that it outlives the document it is cloned from.
    ezxml::detached copy;
    {
        ezxml::document doc = ezxml::document::parse(model);
        ezxml::node radio = doc.root().child("WiFi").child("Radio");
        std::string name = "Antenna";
        EXPECT_TRUE(radio.set_name(name));
        name = "#";
        EXPECT_EQ(radio.name(), "Antenna");
        // After the rename the lookup by name must pass over the first element and find the one
        // with Instance 2, so the rename has to relink the groups of equal names as well.
        EXPECT_EQ(doc.root().child("WiFi").child("Radio").attribute("Instance"), "2") << "left the Radio group";
        EXPECT_FALSE(ezxml::node().set_name("x"));
        copy = doc.root().child("WiFi").clone();
        ASSERT_TRUE(copy);
        EXPECT_EQ(names_of(copy.get().children()), names_of(doc.root().child("WiFi").children()));
        // The clone's remaining Radio had Enable only from the declaration, and the clone has no
        // document to supply it.
        EXPECT_EQ(copy.get().child("Radio").attribute("Enable"), std::nullopt)
            << "declared defaults stay with their document";
    }
    // The document has gone; the copy lives on and goes under another.
    EXPECT_EQ(copy.get().child("Antenna").child("Channel").text(), "36");
    ezxml::document to = ezxml::document::create("Backup");
    ezxml::node placed = copy.append_to(to.root());
    EXPECT_EQ(placed.find("SSID").text(), "home");
    EXPECT_FALSE(copy);
    // A second copy before the first.
    ezxml::detached again = placed.clone();
    // Each refusal leaves again as the owner, so the same object can be used for the insert that
    // succeeds below.
    EXPECT_FALSE(again.insert_before(ezxml::node()));
    EXPECT_FALSE(again.insert_before(to.root())) << "a root has no parent to go under";
    EXPECT_TRUE(again) << "still owned after a refusal";
    EXPECT_EQ(again.insert_before(placed).next_sibling(), placed);
    EXPECT_FALSE(again);
    EXPECT_EQ(to.root().select("WiFi").size(), 2u);
    EXPECT_FALSE(ezxml::node().clone());
}

TEST(cxx, streams_and_saving_documents) {
    ezxml::document doc = ezxml::document::parse("<a x='1'>t<b/></a>");
    std::ostringstream out;
    // An empty handle writes nothing, which is why the expected string ends with the bar.
    out << doc.root() << '|' << doc.root().child("b") << '|' << ezxml::node();
    EXPECT_EQ(out.str(), "<a x=\"1\">t<b></b></a>|<b></b>|");

    auto path = std::filesystem::temp_directory_path() / ("ezxml_save_" + std::to_string(::getpid()) + ".xml");
    if (!carries(EZXML_FEATURE_FORMAT)) {
        EXPECT_FALSE(doc.save(path));
        return;
    }
    ezxml_format indented{};
    indented.indent = "  ";
    ASSERT_TRUE(doc.save(path));
    ezxml::document by_path = ezxml::document::load(path);
    EXPECT_EQ(ezxml::to_string(by_path.root()), "<a x=\"1\">t<b></b></a>");
    // The file exists from the save above, so this one also replaces it, this time from a string
    // path and with a format.
    ASSERT_TRUE(doc.save(path.string(), indented));
    ezxml::document by_string = ezxml::document::load(path.string());
    EXPECT_TRUE(by_string);
    EXPECT_FALSE(doc.save("/nonexistent/dir/model.xml"));
    EXPECT_EQ(errno, ENOENT);
    // An empty document has no root to write. The call fails with EINVAL and not with an error of
    // the file system.
    EXPECT_FALSE(ezxml::document().save(path));
    EXPECT_EQ(errno, EINVAL);
    std::filesystem::remove(path);
}

}  // namespace

// Every block the C++ layer hands to the library or takes back from it goes
// through the allocator in effect: under a caller's heap that marks its
// blocks, a block of anyone else's reaching release, or one left over, shows.
namespace marked_heap {
// The size of the prefix put before every block. Callers get the address after it, so release and
// reallocate must step back by the same amount.
constexpr size_t header = 16;  // keeps the caller's block aligned for any type
constexpr uint32_t mark = 0x6d6c7865u;  // "exml"
// live goes up with each block made and down with each one released, so it must end at 0. foreign
// counts pointers that came in without the mark.
long live = 0, foreign = 0;
void *allocate(void *, size_t size) {
    auto *b = static_cast<unsigned char *>(std::malloc(size + header));
    if (b == nullptr) return nullptr;
    std::memcpy(b, &mark, sizeof mark);
    ++live;
    return b + header;
}
void release(void *, void *block) {
    auto *b = static_cast<unsigned char *>(block) - header;
    uint32_t m;
    std::memcpy(&m, b, sizeof m);
    if (m != mark) {
        ++foreign;
        return;  // not ours: leaking it beats freeing a block we never made
    }
    // Wipes the mark before the block goes back, so that stale bytes do not pass for a block of
    // this heap later.
    std::memset(b, 0, sizeof m);
    --live;
    std::free(b);
}
// Follows the rules of realloc: a null block means a new one, and on failure the old block stays
// valid. The mark lies inside the block that realloc moves, so it is carried along, and live stays
// as it is because one block remains one block.
void *reallocate(void *context, void *block, size_t size) {
    if (block == nullptr) return allocate(context, size);
    auto *b = static_cast<unsigned char *>(block) - header;
    uint32_t m;
    std::memcpy(&m, b, sizeof m);
    if (m != mark) {
        ++foreign;
        return nullptr;
    }
    auto *grown = static_cast<unsigned char *>(std::realloc(b, size + header));
    // Null is tested before the header is added; otherwise a failure would come out as a small
    // non-null address.
    return grown == nullptr ? nullptr : grown + header;
}
}  // namespace marked_heap

TEST(cxx, blocks_cross_over_through_the_allocator_in_effect) {
    const ezxml_allocator heap{marked_heap::allocate, marked_heap::reallocate, marked_heap::release, nullptr};
    // Set before the first document is made, because a block must be released by the same
    // allocator that made it.
    ezxml_set_allocator(&heap);
    ezxml_allocator got{};
    ezxml_get_allocator(&got);
    EXPECT_EQ(got.allocate, heap.allocate);
    EXPECT_EQ(got.release, heap.release);
    std::string out, built;
    {
        ezxml::document doc = ezxml::document::parse(model);  // its copy is handed over
        ASSERT_TRUE(doc);
        doc.root().child("WiFi").append_child("Added").set_text("x");
        out = ezxml::to_string(doc.root().child("WiFi").child("SSID"));  // released by the layer
        ezxml::document made = ezxml::document::create("Device");  // its name is handed over
        ASSERT_TRUE(made);
        made.root().set_attribute("Instance", "1");
        built = ezxml::to_string(made.root());
    }
    // The default comes back only after the inner block has destroyed both documents, so their
    // blocks still went through the marked release. The two results are std::string objects
    // declared outside and can be checked afterwards.
    ezxml_set_allocator(nullptr);
    EXPECT_EQ(out, "<SSID Instance=\"1\">home</SSID>");
    EXPECT_EQ(built, "<Device Instance=\"1\"></Device>");
    EXPECT_EQ(marked_heap::foreign, 0) << "a block of another heap reached the caller's release";
    EXPECT_EQ(marked_heap::live, 0) << "blocks of the caller's heap left over";
    // With none set, the C library's functions in the allocator's shape.
    ezxml_get_allocator(&got);
    ASSERT_NE(got.allocate, nullptr);
    // A block from this pair of functions goes back through the same pair with the same context,
    // as the layer itself has to do with any allocator.
    void *b = got.allocate(got.context, 8);
    ASSERT_NE(b, nullptr);
    got.release(got.context, b);
}
