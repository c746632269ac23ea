// A parse of a private, exactly sized copy of a text (the parser writes into
// it, and the sanitizer sees any access past its end), with the parse
// options given, released at scope end.
#ifndef TESTS_PARSED_H
#define TESTS_PARSED_H

#include <string>
#include <vector>

#include "ezxml/ezxml.h"

class parsed {
public:
    explicit parsed(const std::string &text, unsigned options = 0) : buf_(text.begin(), text.end()) {
        static char empty_input[1];
        char *at = buf_.empty() ? empty_input : buf_.data();
        root_ = options == 0 ? ezxml_parse_str(at, buf_.size()) : ezxml_parse_str_opts(at, buf_.size(), options);
    }
    ~parsed() { ezxml_free(root_); }
    parsed(const parsed &) = delete;
    parsed &operator=(const parsed &) = delete;

    ezxml_node *root() const { return root_; }
    ezxml_document *doc() const { return reinterpret_cast<ezxml_document *>(root_); }
    std::string error() const { return ezxml_error(root_); }

private:
    std::vector<char> buf_;
    ezxml_node *root_;
};

// The parser's message as ezxml_error shows it.
inline std::string err(int line, const std::string &message) {
    return "[error near line " + std::to_string(line) + "]: " + message;
}

#endif
