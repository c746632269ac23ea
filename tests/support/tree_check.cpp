/*
 * Renders an element tree as one line and verifies its sibling chains, both with an explicit
 * stack, so that deep trees cannot exhaust the call stack. The dump follows first_child and
 * next_in_order alone. The checker collects each parent's children from the in-order chain, then
 * uses that list as the reference for the chain of group heads and the same-name chains, and
 * returns at the first mismatch.
 */
#include "tree_check.h"

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace {
const char *name_of(const ezxml_node *n) { return n->name ? n->name : "?"; }
}  // namespace

std::string dump_tree(const ezxml_node *root) {
    // Iterative pre-order with explicit markers for closing parentheses.
    std::string out;
    // A null node is a closing marker when close is set; otherwise it is a null root, printed as
    // null.
    struct item {
        const ezxml_node *node;
        bool close;
    };
    std::vector<item> stack{{root, false}};
    // True only at the start and right after an opening parenthesis, where the next element takes
    // no comma.
    bool first_in_list = true;
    while (!stack.empty()) {
        item it = stack.back();
        stack.pop_back();
        if (it.close) {
            out += ')';
            first_in_list = false;
            continue;
        }
        const ezxml_node *n = it.node;
        if (n == nullptr) {
            out += "null";
            continue;
        }
        if (!first_in_list) out += ',';
        out += name_of(n);
        if (n->attributes && n->attributes[0]) {
            out += '[';
            // Names and values alternate, and a null name ends the list.
            for (size_t i = 0; n->attributes[i]; i += 2) {
                if (i) out += ',';
                out += n->attributes[i];
                out += '=';
                out += n->attributes[i + 1] ? n->attributes[i + 1] : "(null)";
            }
            out += ']';
        }
        if (n->text && n->text[0]) {
            out += '"';
            out += n->text;
            out += '"';
        }
        first_in_list = false;
        if (n->first_child) {
            out += '(';
            first_in_list = true;
            // The marker lies below the children, so it pops after the last child's whole subtree.
            stack.push_back({nullptr, true});
            std::vector<const ezxml_node *> kids;
            for (const ezxml_node *c = n->first_child; c; c = c->next_in_order) kids.push_back(c);
            // Pushed in reverse so that the first child pops first: for b and c the stack is
            // marker, c, b, which prints (b,c).
            for (auto k = kids.rbegin(); k != kids.rend(); ++k) stack.push_back({*k, false});
        }
    }
    return out;
}

::testing::AssertionResult tree_is_consistent(const ezxml_node *root, bool check_offsets) {
    // The root must not be null, since it is read at once.
    std::vector<const ezxml_node *> todo{root};
    while (!todo.empty()) {
        const ezxml_node *p = todo.back();
        todo.pop_back();
        std::vector<const ezxml_node *> in_order;
        std::set<const ezxml_node *> seen;
        size_t text_len = p->text ? std::strlen(p->text) : 0;
        for (const ezxml_node *c = p->first_child; c; c = c->next_in_order) {
            // A chain that loops back would otherwise never end this walk.
            if (!seen.insert(c).second)
                return ::testing::AssertionFailure() << "cycle in the in-order chain of " << name_of(p);
            if (c->parent != p)
                return ::testing::AssertionFailure() << name_of(c) << " has the wrong parent under " << name_of(p);
            if (!c->name) return ::testing::AssertionFailure() << "child without a name under " << name_of(p);
            // Equal offsets pass, as siblings with no text between them share one.
            if (!in_order.empty() && in_order.back()->offset > c->offset)
                return ::testing::AssertionFailure() << "offsets out of order under " << name_of(p);
            // An offset equal to the length is valid: the child follows all of the text.
            if (check_offsets && c->offset > text_len)
                return ::testing::AssertionFailure()
                       << name_of(c) << " offset " << c->offset << " beyond parent text length " << text_len;
            in_order.push_back(c);
            todo.push_back(c);
        }
        // Expected groups from the in-order chain.
        std::map<std::string, std::vector<const ezxml_node *>> groups;
        std::vector<std::string> names_in_order;
        for (const ezxml_node *c : in_order) {
            // Children x, y, x give group x the first and third child and group y the second.
            auto &g = groups[c->name];
            if (g.empty()) names_in_order.push_back(c->name);
            g.push_back(c);
        }
        std::set<std::string> head_names;
        size_t heads = 0;
        for (const ezxml_node *h = p->first_child; h; h = h->next_group) {
            // There is at most one head per child, so a higher count means a loop.
            if (++heads > in_order.size())
                return ::testing::AssertionFailure() << "chain of heads too long (cycle?) under " << name_of(p);
            if (!head_names.insert(h->name).second)
                return ::testing::AssertionFailure() << "name " << h->name << " twice in the chain of heads under "
                                                     << name_of(p);
            auto it = groups.find(h->name);
            // The head must be the very node that comes earliest, not just one of the same name.
            if (it == groups.end() || it->second.front() != h)
                return ::testing::AssertionFailure() << "head " << h->name << " is not its group's earliest member under "
                                                     << name_of(p);
            size_t k = 0;
            for (const ezxml_node *m = h; m; m = m->next_same_name, ++k) {
                // The bound keeps the index valid and also ends a same-name chain that loops.
                if (k >= it->second.size() || it->second[k] != m)
                    return ::testing::AssertionFailure() << "group " << h->name << " differs from document order under "
                                                         << name_of(p);
            }
            // A chain that stops early passes every step above, so its length is compared too.
            if (k != it->second.size())
                return ::testing::AssertionFailure() << "group " << h->name << " misses members under " << name_of(p);
        }
        // Each head name is distinct and was found in groups, so equal sizes prove that none is
        // missing.
        if (head_names.size() != groups.size())
            return ::testing::AssertionFailure() << "chain of heads misses names under " << name_of(p) << ": "
                                                 << head_names.size() << " of " << groups.size();
    }
    return ::testing::AssertionSuccess();
}
