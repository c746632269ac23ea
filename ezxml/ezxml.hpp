// ezxml.hpp: a thin C++17 layer over the C interface of ezxml.h. Header only;
// it adds no symbol to the library, needs neither exceptions nor RTTI, and
// mixes with the C calls through get().
//
//   ezxml::document doc = ezxml::document::load("model.xml");
//   if (!doc) { auto e = doc.error(); ... e.line, e.column, e.message ... }
//   for (ezxml::node radio : doc.root().child("WiFi").children("Radio"))
//       std::string_view id = radio.attribute("Instance").value_or("");
//
// Ownership: a document owns its tree and releases it; a node is a borrowed
// handle that is valid while its element is (until the document goes, or the
// element is freed). Every call on an empty node is safe and gives an empty
// result. Editing calls copy every string they are given, so the tree never
// points at a caller's temporary.
#ifndef EZXML_HPP
#define EZXML_HPP

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "ezxml.h"

namespace ezxml {

namespace detail {

// Blocks that cross over to the library, or come back from it, go through
// the allocator in effect (ezxml_set_allocator), whoever set it.
inline void *library_allocate(size_t size) {
    ezxml_allocator a;
    ezxml_get_allocator(&a);
    return a.allocate(a.context, size == 0 ? 1 : size);
}
inline void library_release(void *block) {
    if (block == nullptr) return;
    ezxml_allocator a;
    ezxml_get_allocator(&a);
    a.release(a.context, block);
}

// A terminated copy of a string_view for the C calls: on the stack when it
// is short, on the heap otherwise. c_str() is null when memory ran out, and
// for a string holding a NUL byte, which the C calls would cut short: no
// name holds one, and a text or value so cut would lose what follows.
class terminated {
public:
    explicit terminated(std::string_view s) {
        if (s.find('\0') != std::string_view::npos) return;
        char *p = s.size() < sizeof small_ ? small_ : static_cast<char *>(std::malloc(s.size() + 1));
        if (p == nullptr) return;
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
        str_ = p;
    }
    ~terminated() {
        if (str_ != small_) std::free(str_);
    }
    terminated(const terminated &) = delete;
    terminated &operator=(const terminated &) = delete;
    const char *c_str() const { return str_; }

private:
    char small_[128];
    char *str_ = nullptr;
};

inline std::string_view view(const char *s) { return s != nullptr ? std::string_view(s) : std::string_view(); }

// A whole text as a value: white space around it aside, nothing else may
// stand beside it; out of range, absent or anything else gives fallback.
inline bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline const char *trimmed_start(const char *s) {
    while (xml_space(*s)) ++s;
    return s;
}
inline bool only_space(const char *s) { return *trimmed_start(s) == '\0'; }
// The number's own first byte: strtol and strtod would skip more kinds of
// space than XML has (and take an empty text as 0).
inline bool number_start(const char *s) { return *s != '\0' && !xml_space(*s) && *s != '\v' && *s != '\f'; }
inline long to_long(const char *s, long fallback) {
    if (s == nullptr || !number_start(s = trimmed_start(s))) return fallback;
    char *end = nullptr;
    int saved = errno;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    bool ok = errno == 0 && end != s && only_space(end);
    errno = saved;
    return ok ? v : fallback;
}
inline double to_double(const char *s, double fallback) {
    if (s == nullptr || !number_start(s = trimmed_start(s))) return fallback;
    char *end = nullptr;
    int saved = errno;
    errno = 0;
    double v = std::strtod(s, &end);
    bool ok = errno == 0 && end != s && only_space(end);
    errno = saved;
    return ok ? v : fallback;
}
inline bool to_bool(const char *s, bool fallback) {
    if (s == nullptr) return fallback;
    s = trimmed_start(s);
    size_t n = 0;
    while (s[n] != '\0' && !xml_space(s[n])) ++n;
    if (!only_space(s + n)) return fallback;
    std::string_view word(s, n);
    if (word == "true" || word == "1") return true;
    if (word == "false" || word == "0") return false;
    return fallback;
}

}  // namespace detail

// What went wrong in a parse: the code (0 for none; -1 when no document came
// back at all, with the system's errno in system_error), the place, and the
// message as ezxml_error gives it.
struct error_info {
    int code = 0;
    unsigned long line = 0;
    unsigned long column = 0;
    size_t offset = 0;
    std::string_view message;  // borrowed from the document; "" when none
    int system_error = 0;

    explicit operator bool() const { return code != 0; }
    const char *name() const { return code < 0 ? "no_document" : ezxml_error_name(code); }
};

class node;

// One attribute as a reader sees it.
struct attribute {
    std::string_view name;
    std::string_view value;
};

// The children of an element in document order.
class child_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = node;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = node;

    child_iterator() = default;
    child_iterator(ezxml_node *n, bool same_name) : n_(n), same_name_(same_name) {}
    inline node operator*() const;
    child_iterator &operator++() {
        n_ = same_name_ ? n_->next_same_name : n_->next_in_order;
        return *this;
    }
    child_iterator operator++(int) {
        child_iterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const child_iterator &o) const { return n_ == o.n_; }
    bool operator!=(const child_iterator &o) const { return n_ != o.n_; }

private:
    ezxml_node *n_ = nullptr;
    bool same_name_ = false;
};

template <class Iterator>
class range {
public:
    range(Iterator b, Iterator e) : b_(b), e_(e) {}
    Iterator begin() const { return b_; }
    Iterator end() const { return e_; }
    bool empty() const { return b_ == e_; }

private:
    Iterator b_, e_;
};

// An element's own attributes (the first of each name), then the defaults
// its document declares for its tag that it lacks: what ezxml_attr sees.
class attribute_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = attribute;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = attribute;

    attribute_iterator() = default;
    explicit attribute_iterator(const ezxml_node *e) : e_(e) {
        if (e_ == nullptr || e_->attributes == nullptr) {
            e_ = nullptr;
            return;
        }
        own_ = e_->attributes;
        settle();
    }
    attribute operator*() const {
        if (own_ != nullptr) return {detail::view(own_[i_]), detail::view(own_[i_ + 1])};
        return {detail::view(defaults_[j_]), detail::view(defaults_[j_ + 1])};
    }
    attribute_iterator &operator++() {
        if (own_ != nullptr)
            i_ += 2;
        else
            j_ += 3;
        settle();
        return *this;
    }
    attribute_iterator operator++(int) {
        attribute_iterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const attribute_iterator &o) const {
        return e_ == o.e_ && (e_ == nullptr || (own_ == o.own_ && i_ == o.i_ && j_ == o.j_));
    }
    bool operator!=(const attribute_iterator &o) const { return !(*this == o); }

private:
    // Moves to the next attribute a reader sees, or to the end.
    void settle() {
        for (; own_ != nullptr; i_ += 2) {
            if (own_[i_] == nullptr) {
                own_ = nullptr;
                defaults_ = defaults_for(e_);
                j_ = 1;
                break;
            }
            if (first_of_name(own_, i_)) return;
        }
        for (; defaults_ != nullptr && defaults_[j_] != nullptr; j_ += 3) {
            const char *name = defaults_[j_];
            // Shown when the element lacks it and this triple is the one a
            // query finds (the first of the name, with a value).
            if (has_own(name)) continue;
            const char *value = ezxml_attr(e_, name);
            if (value != nullptr && value == defaults_[j_ + 1]) return;
        }
        e_ = nullptr;  // the end
        own_ = nullptr;
        defaults_ = nullptr;
        i_ = j_ = 0;
    }
    static bool first_of_name(char **list, size_t i) {
        for (size_t k = 0; k < i; k += 2)
            if (std::strcmp(list[k], list[i]) == 0) return false;
        return true;
    }
    bool has_own(const char *name) const {
        for (char **a = e_->attributes; a[0] != nullptr; a += 2)
            if (std::strcmp(a[0], name) == 0) return true;
        return false;
    }
    static char **defaults_for(const ezxml_node *e) {
        if (e->name == nullptr) return nullptr;
        // Up to the root, as the library walks: a detached element's kept
        // parent may lie below it, and a second pointer at half speed meets
        // the first in such a circle, which has no document to ask.
        const ezxml_node *root = e, *slow = e;
        for (bool step = false; root->parent != nullptr; step = !step) {
            root = root->parent;
            if (step) slow = slow->parent;
            if (root == slow) return nullptr;
        }
        char ***lists = reinterpret_cast<const ezxml_document *>(root)->attribute_defaults;
        for (size_t k = 0; lists != nullptr && lists[k] != nullptr; ++k)
            if (std::strcmp(lists[k][0], e->name) == 0) return lists[k];
        return nullptr;
    }

    const ezxml_node *e_ = nullptr;
    char **own_ = nullptr;
    char **defaults_ = nullptr;
    size_t i_ = 0, j_ = 0;
};

class detached;
class selection;

// A borrowed handle on one element; empty when null.
class node {
public:
    node() = default;
    explicit node(ezxml_node *n) : n_(n) {}

    explicit operator bool() const { return n_ != nullptr; }
    ezxml_node *get() const { return n_; }
    bool operator==(const node &o) const { return n_ == o.n_; }
    bool operator!=(const node &o) const { return n_ != o.n_; }

    // Reading. Views are borrowed from the tree: valid until the element's
    // name, text or attribute is changed or the element goes.
    std::string_view name() const { return n_ != nullptr ? detail::view(n_->name) : std::string_view(); }
    std::string_view text() const { return n_ != nullptr ? detail::view(n_->text) : std::string_view(); }
    std::optional<std::string_view> attribute(std::string_view name) const {
        if (n_ == nullptr) return std::nullopt;
        detail::terminated key(name);
        const char *v = key.c_str() != nullptr ? ezxml_attr(n_, key.c_str()) : nullptr;
        if (v == nullptr) return std::nullopt;
        return std::string_view(v);
    }

    // Navigation.
    node child(std::string_view name) const {
        if (n_ == nullptr) return node();
        detail::terminated key(name);
        return node(key.c_str() != nullptr ? ezxml_child(n_, key.c_str()) : nullptr);
    }
    node first_child() const { return node(n_ != nullptr ? n_->first_child : nullptr); }
    node next_sibling() const { return node(n_ != nullptr ? n_->next_in_order : nullptr); }
    node next_same_name() const { return node(n_ != nullptr ? n_->next_same_name : nullptr); }
    node parent() const { return node(n_ != nullptr ? n_->parent : nullptr); }
    // The position in the parent's text where the element stands.
    size_t offset() const { return n_ != nullptr ? n_->offset : 0; }

    // Ranges: every child in document order; the children of one name.
    range<child_iterator> children() const {
        return {child_iterator(n_ != nullptr ? n_->first_child : nullptr, false), child_iterator()};
    }
    range<child_iterator> children(std::string_view name) const {
        return {child_iterator(child(name).get(), true), child_iterator()};
    }
    range<attribute_iterator> attributes() const { return {attribute_iterator(n_), attribute_iterator()}; }

    // Editing. Every string is copied; the tree owns and releases the
    // copies. An empty node, an empty name, or memory running out, changes
    // nothing and gives an empty node or false.
    node append_child(std::string_view name) {
        if (n_ == nullptr || name.empty()) return node();  // a nameless element would be written "<></>"
        detail::terminated copy(name);
        if (copy.c_str() == nullptr) return node();
        size_t at = n_->text != nullptr ? std::strlen(n_->text) : 0;
        return node(ezxml_add_child_copy(n_, copy.c_str(), at));
    }
    bool set_text(std::string_view text) {
        if (n_ == nullptr) return false;
        detail::terminated copy(text);
        return copy.c_str() != nullptr && ezxml_set_text_copy(n_, copy.c_str()) != nullptr;
    }
    bool set_attribute(std::string_view name, std::string_view value) {
        if (n_ == nullptr || name.empty()) return false;  // would be written as =""
        detail::terminated n(name), v(value);
        return n.c_str() != nullptr && v.c_str() != nullptr &&
               ezxml_set_attribute_copy(n_, n.c_str(), v.c_str()) != nullptr;
    }
    bool remove_attribute(std::string_view name) {
        if (n_ == nullptr) return false;
        detail::terminated n(name);
        return n.c_str() != nullptr && ezxml_set_attribute(n_, n.c_str(), nullptr) != nullptr;
    }

    // Takes the element out of its parent's chains; the result owns it
    // until it is inserted again (dropping it frees the element: that is
    // remove_child). Empty for a document's root and for an element that is
    // not linked (detached already): that one has its owner. The kept parent
    // of such an element is read, so it must still be there.
    [[nodiscard]] inline detached detach();

    // Path queries (ezxml_find, ezxml_select: the grammar is in ezxml.h).
    // Each walks what its steps reach; select collects its matches into one
    // block first. Empty (no match, a malformed path, no memory, or a
    // library built without the tree tools) with errno saying which.
    node find(std::string_view path) const {
        if (n_ == nullptr) return node();
        detail::terminated p(path);
        if (p.c_str() == nullptr) {
            errno = EINVAL;
            return node();
        }
        return node(ezxml_find(n_, p.c_str()));
    }
    inline selection select(std::string_view path) const;
    // The first child named name whose attribute has that value (declared
    // defaults included); walks the children of that name.
    node find_child_by_attribute(std::string_view name, std::string_view attribute, std::string_view value) const {
        for (node c : children(name))
            if (c.attribute(attribute) == value) return c;
        return node();
    }

    // Typed text and attributes: the whole text (white space around it
    // aside) as a decimal long, a double (as strtod reads it, with the
    // current locale's decimal point) or true/false/1/0; fallback when it
    // is absent, out of range or anything more. They read the text where
    // it lies: no copy.
    long text_as_int(long fallback = 0) const { return detail::to_long(n_ != nullptr ? n_->text : nullptr, fallback); }
    double text_as_double(double fallback = 0) const {
        return detail::to_double(n_ != nullptr ? n_->text : nullptr, fallback);
    }
    bool text_as_bool(bool fallback = false) const {
        return detail::to_bool(n_ != nullptr ? n_->text : nullptr, fallback);
    }
    long attribute_as_int(std::string_view name, long fallback = 0) const {
        return detail::to_long(attribute_c(name), fallback);
    }
    double attribute_as_double(std::string_view name, double fallback = 0) const {
        return detail::to_double(attribute_c(name), fallback);
    }
    bool attribute_as_bool(std::string_view name, bool fallback = false) const {
        return detail::to_bool(attribute_c(name), fallback);
    }

    // More navigation. The chains run forward only: last_child walks the
    // children, previous_sibling the siblings before it.
    node last_child() const {
        ezxml_node *c = n_ != nullptr ? n_->first_child : nullptr;
        while (c != nullptr && c->next_in_order != nullptr) c = c->next_in_order;
        return node(c);
    }
    node previous_sibling() const {
        if (n_ == nullptr || n_->parent == nullptr) return node();
        ezxml_node *c = n_->parent->first_child;
        if (c == n_) return node();
        while (c != nullptr && c->next_in_order != n_) c = c->next_in_order;
        return node(c);
    }

    // Insertion anywhere, with a copy of name. Before a sibling (and first)
    // the element is made, detached and put there (ezxml_insert_before:
    // walks the siblings before it; empty in a library built without the
    // tree tools); after one it goes at that sibling's place in the text.
    // Empty when sibling is not a child of this element or memory runs out.
    node prepend_child(std::string_view name) {
        if (n_ == nullptr) return node();
        if (n_->first_child == nullptr) return append_child(name);
        return insert_child_before(name, first_child());
    }
    node insert_child_before(std::string_view name, node sibling) {
        if (n_ == nullptr || sibling.parent() != *this || !sibling.linked()) return node();
        node made = append_child(name);
        if (!made) return node();
        ezxml_node *e = ezxml_detach(made.get());
        if (ezxml_insert_before(e, sibling.get()) == nullptr) {
            ezxml_free(e);
            return node();
        }
        return made;
    }
    node insert_child_after(std::string_view name, node sibling) {
        if (n_ == nullptr || sibling.parent() != *this || !sibling.linked()) return node();
        ezxml_node *next = sibling.get()->next_in_order;
        // A next sibling at the same place in the text must come after it.
        if (next != nullptr && next->offset == sibling.get()->offset) return insert_child_before(name, node(next));
        detail::terminated copy(name);
        if (copy.c_str() == nullptr) return node();
        return node(ezxml_add_child_copy(n_, copy.c_str(), sibling.get()->offset));
    }
    // Detaches and frees a child of this element (with its subtree); false
    // when child is none of its children. Walks the children to find it.
    bool remove_child(node child) {
        if (n_ == nullptr || child.parent() != *this || !child.linked()) return false;
        ezxml_free(ezxml_detach(child.get()));
        return true;
    }
    // Renames the element with a copy of name (ezxml_set_name_copy); false
    // for an empty node, no memory, or a library without the tree tools.
    bool set_name(std::string_view name) {
        if (n_ == nullptr) return false;
        detail::terminated copy(name);
        return copy.c_str() != nullptr && ezxml_set_name_copy(n_, copy.c_str()) != nullptr;
    }
    // A deep copy (ezxml_copy), detached and at home in no document: it
    // outlives this one's document and goes under any other.
    inline detached clone() const;

private:
    const char *attribute_c(std::string_view name) const {
        if (n_ == nullptr) return nullptr;
        detail::terminated key(name);
        return key.c_str() != nullptr ? ezxml_attr(n_, key.c_str()) : nullptr;
    }
    // Whether the element stands in its parent's chains (walks them).
    bool linked() const {
        if (n_ == nullptr || n_->parent == nullptr) return false;
        for (ezxml_node *c = n_->parent->first_child; c != nullptr; c = c->next_in_order)
            if (c == n_) return true;
        return false;
    }

    ezxml_node *n_ = nullptr;
};

inline node child_iterator::operator*() const { return node(n_); }

// The matches of a path, in the order ezxml_select gives them, held in one
// block; a range-for walks them as nodes. Move-only. Empty when there is
// no match, the path is malformed (errno EINVAL) or memory ran out
// (ENOMEM: what was found before stays).
class selection {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = node;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = node;
        iterator() = default;
        explicit iterator(ezxml_node *const *at) : at_(at) {}
        node operator*() const { return node(*at_); }
        iterator &operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++at_;
            return old;
        }
        bool operator==(const iterator &o) const { return at_ == o.at_; }
        bool operator!=(const iterator &o) const { return at_ != o.at_; }

    private:
        ezxml_node *const *at_ = nullptr;
    };

    selection() = default;
    selection(ezxml_node *start, const char *path) { ezxml_select(start, path, add, this); }
    ~selection() { std::free(all_); }
    selection(selection &&o) noexcept
        : all_(std::exchange(o.all_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    selection &operator=(selection &&o) noexcept {
        if (this != &o) {
            std::free(all_);
            all_ = std::exchange(o.all_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    selection(const selection &) = delete;
    selection &operator=(const selection &) = delete;

    iterator begin() const { return iterator(all_); }
    iterator end() const { return iterator(all_ + size_); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    node operator[](size_t i) const { return i < size_ ? node(all_[i]) : node(); }

private:
    static int add(ezxml_node *match, void *context) {
        auto *self = static_cast<selection *>(context);
        if (self->size_ == self->cap_) {
            size_t cap = self->cap_ == 0 ? 8 : 2 * self->cap_;
            void *grown = cap <= SIZE_MAX / sizeof(ezxml_node *) ? std::realloc(self->all_, cap * sizeof(ezxml_node *))
                                                                 : nullptr;
            if (grown == nullptr) {
                errno = ENOMEM;
                return 1;
            }
            self->all_ = static_cast<ezxml_node **>(grown);
            self->cap_ = cap;
        }
        self->all_[self->size_++] = match;
        return 0;
    }

    ezxml_node **all_ = nullptr;
    size_t size_ = 0, cap_ = 0;
};

inline selection node::select(std::string_view path) const {
    if (n_ == nullptr) return selection();
    detail::terminated p(path);
    if (p.c_str() == nullptr) {
        errno = EINVAL;
        return selection();
    }
    return selection(n_, p.c_str());
}

// A detached element with its subtree, released when the owner goes unless
// it was inserted again. It may be read and changed while its document
// lives; after the document is released it may only be destroyed.
class detached {
public:
    detached() = default;
    explicit detached(ezxml_node *n) : n_(n) {}
    ~detached() { ezxml_free(n_); }
    detached(detached &&o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    detached &operator=(detached &&o) noexcept {
        if (this != &o) {
            ezxml_free(n_);
            n_ = std::exchange(o.n_, nullptr);
        }
        return *this;
    }
    detached(const detached &) = delete;
    detached &operator=(const detached &) = delete;

    explicit operator bool() const { return n_ != nullptr; }
    node get() const { return node(n_); }
    node operator*() const { return node(n_); }

    // Links the element just before sibling, under sibling's parent
    // (ezxml_insert_before: walks the siblings before it), and gives up
    // ownership; an empty or unlinked sibling, a refused move, or a library
    // without the tree tools changes nothing.
    node insert_before(node sibling) {
        if (n_ == nullptr || !sibling || ezxml_insert_before(n_, sibling.get()) == nullptr) return node();
        return node(std::exchange(n_, nullptr));
    }

    // Links the element under parent at offset (in the parent's text) and
    // gives up ownership. An empty parent, or one the library refuses (the
    // element itself or one of its descendants), changes nothing: the
    // element stays detached and this owner's, and the node is empty.
    node insert(node parent, size_t offset) {
        if (n_ == nullptr || !parent) return node();
        if (ezxml_insert(n_, parent.get(), offset) == nullptr) return node();
        return node(std::exchange(n_, nullptr));
    }
    // The same at the end of the parent's text.
    node append_to(node parent) {
        return insert(parent, parent ? std::strlen(parent.get()->text) : 0);
    }

private:
    ezxml_node *n_ = nullptr;
};

inline detached node::clone() const { return detached(n_ != nullptr ? ezxml_copy(n_) : nullptr); }

inline detached node::detach() {
    if (n_ == nullptr || n_->parent == nullptr) return detached();  // a document's root stays its document's
    // Only an element linked in its parent's chain changes hands: one that
    // is detached already (a second call through a stale handle, or through
    // a detached's own get()) has an owner, and a second would free it twice.
    const ezxml_node *at = n_->parent->first_child;
    while (at != nullptr && at != n_) at = at->next_in_order;
    if (at == nullptr) return detached();
    return detached(ezxml_detach(n_));
}

// One document: owns its tree and every buffer it points into. Move-only.
class document {
public:
    document() = default;
    ~document() { ezxml_free(root_); }
    document(document &&o) noexcept : root_(std::exchange(o.root_, nullptr)), errno_(o.errno_) {}
    document &operator=(document &&o) noexcept {
        if (this != &o) {
            ezxml_free(root_);
            root_ = std::exchange(o.root_, nullptr);
            errno_ = o.errno_;
        }
        return *this;
    }
    document(const document &) = delete;
    document &operator=(const document &) = delete;

    // A copy of text, which the tree then points into (the document
    // releases it). options: EZXML_STRICT, EZXML_WARN, EZXML_RECODE ...
    static document parse(std::string_view text, unsigned options = 0) {
        char *copy = static_cast<char *>(detail::library_allocate(text.size() + 1));
        if (copy == nullptr) return failed(ENOMEM);
        if (!text.empty()) std::memcpy(copy, text.data(), text.size());
        ezxml_node *root = ezxml_parse_str_opts(copy, text.size(), options);
        if (root == nullptr) {
            detail::library_release(copy);
            return failed(errno != 0 ? errno : ENOMEM);
        }
        // The library frees a heap buffer it was handed when its document goes.
        reinterpret_cast<ezxml_document *>(root)->source_release = -1;
        return document(root);
    }
    // Parses text where it lies, writing into it: the caller keeps it alive
    // and unused until the document goes.
    static document parse_in_place(char *text, size_t len, unsigned options = 0) {
        return from(ezxml_parse_str_opts(text, len, options));
    }
    static document load(const char *path, unsigned options = 0) { return from(ezxml_parse_file_opts(path, options)); }
    static document load(const std::string &path, unsigned options = 0) { return load(path.c_str(), options); }
    static document load(const std::filesystem::path &path, unsigned options = 0) {
        return load(path.c_str(), options);
    }
    static document load(int fd, unsigned options = 0) { return from(ezxml_parse_fd_opts(fd, options)); }
    // A new empty document whose root has a copy of name. No document, with
    // EINVAL, for an empty name or one holding a NUL byte: its root would
    // be written as "<></>" or cut short.
    static document create(std::string_view root_name) {
        if (root_name.empty() || root_name.find('\0') != std::string_view::npos) return failed(EINVAL);
        ezxml_node *root = ezxml_new(nullptr);
        if (root == nullptr) return failed(ENOMEM);
        detail::terminated copy(root_name);
        char *name = copy.c_str() != nullptr ? static_cast<char *>(detail::library_allocate(root_name.size() + 1)) : nullptr;
        if (name == nullptr) {
            ezxml_free(root);
            return failed(ENOMEM);
        }
        std::memcpy(name, copy.c_str(), root_name.size() + 1);
        root->name = name;
        ezxml_set_flag(root, EZXML_NAME_OWNED);
        return document(root);
    }
    // Takes over a document made through the C interface. An element with
    // a parent (linked, or detached: no document's root) is refused and
    // stays the caller's: no document, with EINVAL.
    static document adopt(ezxml_node *root) {
        if (root != nullptr && root->parent != nullptr) return failed(EINVAL);
        return from(root);
    }

    // True when there is a document and its parse recorded no error.
    explicit operator bool() const { return root_ != nullptr && ezxml_error_get(root_, nullptr) == 0; }
    bool empty() const { return root_ == nullptr; }
    error_info error() const {
        error_info e;
        if (root_ == nullptr) {
            e.code = -1;
            e.system_error = errno_;
            e.message = "no document";
            return e;
        }
        ezxml_error_info info;
        e.code = ezxml_error_get(root_, &info);
        if (e.code != 0) {
            e.line = info.line;
            e.column = info.column;
            e.offset = info.offset;
        }
        e.message = ezxml_error(root_);
        return e;
    }
    // The first well-formedness fault of a parse with EZXML_WARN.
    error_info warning() const {
        error_info e;
        if (root_ == nullptr) return e;
        ezxml_error_info info;
        e.code = ezxml_warning_get(root_, &info);
        if (e.code != 0) {
            e.line = info.line;
            e.column = info.column;
            e.offset = info.offset;
        }
        e.message = ezxml_warning(root_);
        return e;
    }

    node root() const { return node(root_); }
    ezxml_node *get() const { return root_; }
    // Saves the document atomically (ezxml_save); false with errno set.
    bool save(const std::filesystem::path &path, const ezxml_format &format = {}) const {
        return ezxml_save(root_, path.c_str(), &format) == 0;
    }
    // Gives the document up to the caller, who releases it with ezxml_free.
    ezxml_node *release() { return std::exchange(root_, nullptr); }

private:
    explicit document(ezxml_node *root) : root_(root) {}
    static document from(ezxml_node *root) {
        document d(root);
        if (root == nullptr) d.errno_ = errno;
        return d;
    }
    static document failed(int error) {
        document d;
        d.errno_ = error;
        return d;
    }

    ezxml_node *root_ = nullptr;
    int errno_ = 0;
};

// The element as XML text (ezxml_serialize_opts); "" for an empty node and
// when memory runs out.
inline std::string to_string(node n, const ezxml_format &format = {}) {
    char *s = ezxml_serialize_opts(n.get(), &format);
    if (s == nullptr) return std::string();
    std::string out(s);
    detail::library_release(s);
    return out;
}

// What to_string gives, written to a stream.
inline std::ostream &operator<<(std::ostream &out, node n) { return out << to_string(n); }

// Saves the element to path atomically (ezxml_save); false with errno set.
inline bool save(node n, const char *path, const ezxml_format &format = {}) {
    return ezxml_save(n.get(), path, &format) == 0;
}

}  // namespace ezxml

#endif  // EZXML_HPP
