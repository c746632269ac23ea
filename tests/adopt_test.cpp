// Elements moving between documents, and what a detached element may do:
// an element moved under another document takes copies of what pointed into
// its first document's text (names, texts, attribute strings, of the whole
// subtree), so that document may be released at once, in every order of
// release and from every kind of input; within one document nothing is
// copied. The testing build spoils whatever a document gives back, so a
// string still pointing there shows as garbage here (and as an error under
// the sanitizers).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ezxml/ezxml.h"
#include "support/fault.h"
#include "support/kit.h"
#include "support/tree_check.h"

namespace {

const std::string model =
    "<?app before?><doc><first/>"
    "<e a='1' b='x&amp;y' c='plain'>text &amp; more<k n='v'>kid</k>tail<k/></e>"
    "<last>z</last></doc>";
const std::string e_tree = "e[a=1,b=x&y,c=plain]\"text & moretail\"(k[n=v]\"kid\",k)";
const std::string e_xml = "<e a=\"1\" b=\"x&amp;y\" c=\"plain\">text &amp; more<k n=\"v\">kid</k>tail<k></k></e>";

// The ways a document gets its text: the caller's buffer, a mapped file, a
// pipe read into the heap, UTF-16 converted into a copy.
enum class source { caller_buffer, mapped_file, pipe, utf16_file };
const source sources[] = {source::caller_buffer, source::mapped_file, source::pipe, source::utf16_file};

const char *name_of(source s) {
    switch (s) {
    case source::caller_buffer: return "caller's buffer";
    case source::mapped_file: return "mapped file";
    case source::pipe: return "pipe";
    case source::utf16_file: return "UTF-16 file";
    }
    return "?";
}

// A parsed document of text from s. The caller's buffer lives in *buffer,
// which the test overwrites once the document is released.
ezxml_node *parse_from(source s, const std::string &text, const scratch_dir &dir, std::vector<char> *buffer) {
    switch (s) {
    case source::caller_buffer:
        buffer->assign(text.begin(), text.end());
        return ezxml_parse_str(buffer->data(), buffer->size());
    case source::mapped_file: return ezxml_parse_file(dir.write("model.xml", text).c_str());
    case source::pipe: {
        int fds[2];
        if (pipe(fds) != 0) return nullptr;
        if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nullptr;
        close(fds[1]);
        ezxml_node *root = ezxml_parse_fd(fds[0]);
        close(fds[0]);
        return root;
    }
    case source::utf16_file: {
        std::string wide = "\xFF\xFE";
        for (char c : text) wide += std::string{c, '\0'};
        return ezxml_parse_file(dir.write("model16.xml", wide).c_str());
    }
    }
    return nullptr;
}

// The document that receives the element: made by hand, or parsed, with a
// default of its own for e and its own error text.
ezxml_node *target(bool parsed, std::vector<char> *buffer) {
    if (!parsed) return ezxml_new("t");
    const std::string text = "<!DOCTYPE t [<!ATTLIST e d CDATA 'target default'>]><t><x/></t>";
    buffer->assign(text.begin(), text.end());
    return ezxml_parse_str(buffer->data(), buffer->size());
}

// An element moved under another document, then the documents (and the
// element itself, detached again) released in every order. Whatever is
// still alive reads as it should after each release.
TEST(adopt, moved_element_outlives_its_first_document_in_every_order) {
    scratch_dir dir{"ezxml_adopt"};
    // The releases: the first document, the second, and the element (which
    // is detached from the second before any release when it is released on
    // its own).
    enum thing { first, second, element };
    std::vector<std::vector<thing>> orders = {{first, second}, {second, first}};
    std::vector<thing> all = {first, second, element};
    do orders.push_back(all);
    while (std::next_permutation(all.begin(), all.end()));

    for (source s : sources) {
        for (bool parsed_target : {false, true}) {
            for (const std::vector<thing> &order : orders) {
                std::string note = std::string(name_of(s)) + (parsed_target ? ", parsed" : ", new") + " target, order";
                for (thing t : order) note += t == first ? " first" : t == second ? " second" : " element";
                SCOPED_TRACE(note);
                std::vector<char> first_text, second_text;
                ezxml_node *one = parse_from(s, model, dir, &first_text);
                ASSERT_NE(one, nullptr);
                ASSERT_STREQ(ezxml_error(one), "");
                ezxml_node *two = target(parsed_target, &second_text);
                ASSERT_NE(two, nullptr);
                ezxml_node *e = ezxml_detach(ezxml_child(one, "e"));
                ASSERT_NE(e, nullptr);
                ASSERT_EQ(ezxml_insert(e, two, 0), e);
                EXPECT_TRUE(tree_is_consistent(one));
                EXPECT_TRUE(tree_is_consistent(two, false));
                const bool element_alone = order.size() == 3;
                if (element_alone) {
                    ASSERT_EQ(ezxml_detach(e), e);
                }

                bool one_alive = true, two_alive = true;
                for (thing t : order) {
                    if (t == first) {
                        ezxml_free(one);
                        one_alive = false;
                        // The caller may reuse its buffer once the document is gone.
                        std::fill(first_text.begin(), first_text.end(), '#');
                    } else if (t == second) {
                        ezxml_free(two);
                        two_alive = false;
                    } else {
                        ezxml_free(e);
                        e = nullptr;
                    }
                    // Readable while the document it belongs to lives: its
                    // strings, its document's defaults and error text.
                    if (e == nullptr || !two_alive) continue;
                    EXPECT_EQ(dump_tree(e), e_tree);
                    EXPECT_STREQ(ezxml_attr(e, "b"), "x&y");
                    EXPECT_STREQ(ezxml_attr(e->first_child, "n"), "v");
                    EXPECT_EQ(ezxml_attr(e, "missing"), nullptr);
                    if (parsed_target) {
                        EXPECT_STREQ(ezxml_attr(e, "d"), "target default");
                    }
                    EXPECT_EQ(ezxml_error(e), ezxml_error(two));
                    EXPECT_EQ(ezxml_instructions(e, "app")[0], nullptr) << "the first document's instructions";
                    const std::string default_xml = parsed_target ? " d=\"target default\"" : "";
                    std::string expected = e_xml;
                    expected.insert(expected.find('>'), default_xml);
                    EXPECT_EQ(serialized(e), expected);
                    if (one_alive) {
                        EXPECT_EQ(dump_tree(one), "doc(first,last\"z\")");
                    }
                }
                if (one_alive) ezxml_free(one);
            }
        }
    }
}

// A subtree that once moved keeps no pointer into the document it came
// from; moving it on to a third document and back to its first one copies
// nothing more, and any of the three may go first.
TEST(adopt, element_moves_through_three_documents) {
    scratch_dir dir{"ezxml_adopt"};
    for (int gone_first = 0; gone_first < 3; ++gone_first) {
        SCOPED_TRACE("released first: document " + std::to_string(gone_first + 1));
        std::vector<char> text;
        ezxml_node *docs[3] = {parse_from(source::pipe, model, dir, &text), ezxml_new("two"), ezxml_new("three")};
        ezxml_node *e = ezxml_detach(ezxml_child(docs[0], "e"));
        ASSERT_EQ(ezxml_insert(e, docs[1], 0), e);
        ezxml_node *kid = e->first_child;
        char *kid_name = kid->name, *kid_value = kid->attributes[1];
        ASSERT_EQ(ezxml_insert(ezxml_detach(e), docs[2], 0), e);
        ASSERT_EQ(ezxml_insert(ezxml_detach(e), ezxml_child(docs[0], "last"), 1), e);
        EXPECT_EQ(kid->name, kid_name) << "copied once, the first time";
        EXPECT_EQ(kid->attributes[1], kid_value);
        EXPECT_TRUE(tree_is_consistent(docs[0], false));
        ezxml_node *last = ezxml_child(docs[0], "last");
        ASSERT_EQ(ezxml_insert(ezxml_detach(last), docs[gone_first == 0 ? 1 : 0], 0), last);
        ezxml_free(docs[gone_first]);
        ezxml_node *holder = gone_first == 0 ? docs[1] : docs[0];
        EXPECT_EQ(dump_tree(ezxml_child(holder, "last")), "last\"z\"(" + e_tree + ")");
        for (int i = 0; i < 3; ++i)
            if (i != gone_first) ezxml_free(docs[i]);
    }
}

// Within one document nothing is copied and nothing allocated: the strings
// stay where the parser left them.
TEST(adopt, moving_within_one_document_copies_nothing) {
    scratch_dir dir{"ezxml_adopt"};
    std::vector<char> text;
    ezxml_node *doc = parse_from(source::caller_buffer, model, dir, &text);
    ezxml_node *e = ezxml_child(doc, "e");
    char *name = e->name, *a = e->attributes[1], *kid = e->first_child->text;
    const uint16_t flags = e->flags;
    ezxml_node *last = ezxml_child(doc, "last");
    fail_none();
    ASSERT_EQ(ezxml_insert(ezxml_detach(e), last, 1), e);
    ASSERT_EQ(ezxml_insert(ezxml_detach(e), doc, 99), e);
    EXPECT_EQ(allocations_seen(), 0);
    EXPECT_EQ(e->name, name);
    EXPECT_EQ(e->attributes[1], a);
    EXPECT_EQ(e->first_child->text, kid);
    EXPECT_EQ(e->flags, flags);
    EXPECT_EQ(dump_tree(doc), "doc(first,last\"z\"," + e_tree + ")");
    EXPECT_TRUE(tree_is_consistent(doc, false));
    ezxml_free(doc);
}

// Only a detached element moves: a document's root, an element still linked
// and an element under itself or its own subtree are refused (NULL, nothing
// changed).
TEST(adopt, insert_refuses_what_cannot_move) {
    ezxml_node *one = ezxml_new("one"), *two = ezxml_new("two");
    ezxml_node *a = ezxml_add_child(one, "a", 0);
    ezxml_node *b = ezxml_add_child(a, "b", 0);
    ezxml_node *c = ezxml_add_child(b, "c", 0);
    const std::string before = dump_tree(one);
    EXPECT_EQ(ezxml_insert(two, one, 0), nullptr) << "a root";
    EXPECT_EQ(ezxml_insert(b, two, 0), nullptr) << "still linked";
    ASSERT_EQ(ezxml_detach(a), a);
    EXPECT_EQ(ezxml_insert(a, a, 0), nullptr) << "under itself";
    EXPECT_EQ(ezxml_insert(a, c, 0), nullptr) << "under its own subtree";
    EXPECT_EQ(dump_tree(a), "a(b(c))");
    EXPECT_EQ(ezxml_insert(a, one, 0), a);
    EXPECT_EQ(dump_tree(one), before);
    EXPECT_EQ(dump_tree(two), "two");
    EXPECT_TRUE(tree_is_consistent(one));
    ezxml_free(one);
    ezxml_free(two);
}

// Memory running out while an element is adopted: the move is refused, the
// element stays detached and its first document's, readable and whole, and
// nothing leaks whichever document goes first.
TEST(adopt, adoption_under_allocation_failures) {
    scratch_dir dir{"ezxml_adopt"};
    for (bool only_one : {false, true}) {
        SCOPED_TRACE(only_one ? "one failing allocation" : "every allocation from the k-th on failing");
        long k = 1;
        for (;; ++k) {
            std::vector<char> text;
            ezxml_node *one = parse_from(source::pipe, model, dir, &text);
            ezxml_node *two = ezxml_new("two");
            ezxml_node *e = ezxml_detach(ezxml_child(one, "e"));
            if (only_one)
                fail_once(k);
            else
                fail_from(k);
            ezxml_node *got = ezxml_insert(e, two, 0);
            const long seen = allocations_seen();
            fail_none();
            if (got == nullptr) {
                EXPECT_GE(seen, k) << "refused with no allocation failing";
                EXPECT_EQ(e->next_in_order, nullptr);
                EXPECT_EQ(two->first_child, nullptr);
                EXPECT_EQ(dump_tree(e), e_tree);
                EXPECT_STREQ(ezxml_attr(e, "a"), "1");
                ezxml_free(two);
                ezxml_free(e);
                ezxml_free(one);
            } else {
                EXPECT_LT(seen, k) << "moved although allocation " << k << " failed";
                ezxml_free(one);
                EXPECT_EQ(dump_tree(e), e_tree);
                ezxml_free(two);
            }
            if (seen < k) break;
        }
        EXPECT_GT(k, 10) << "copies and homes to make";
    }
}

// A detached element that is not linked again may still be read, edited and
// serialised while its document lives; once the document is released it may
// only be freed, which reads nothing of the document (the testing build has
// spoilt the document's records and text by then).
TEST(adopt, detached_element_after_its_document_may_only_be_freed) {
    scratch_dir dir{"ezxml_adopt"};
    for (source s : sources) {
        SCOPED_TRACE(name_of(s));
        std::vector<char> text;
        ezxml_node *doc = parse_from(s, "<!DOCTYPE doc [<!ATTLIST e d CDATA 'dflt'>]>" + model, dir, &text);
        ezxml_node *e = ezxml_detach(ezxml_child(doc, "e"));
        EXPECT_STREQ(ezxml_attr(e, "d"), "dflt") << "its document's defaults, through its kept parent";
        EXPECT_EQ(ezxml_detach(e), e) << "detached again: nothing changes";
        ezxml_set_attribute(e, "added", "yes");
        ezxml_node *kid = ezxml_add_child(e, "new", 99);
        ASSERT_NE(kid, nullptr);
        EXPECT_EQ(serialized(e), "<e a=\"1\" b=\"x&amp;y\" c=\"plain\" added=\"yes\" d=\"dflt\">text &amp; more<k "
                                 "n=\"v\">kid</k>tail<k></k><new></new></e>");
        ezxml_free(doc);
        ezxml_free(e);
    }
}

}  // namespace
