/*
 * Turns the library's count of misplaced errors and its first description into one message.
 */
#include "places.h"

#include "ezxml/input.h"

std::string places_taken() {
    char first[256];
    long n = ezxml::detail::places_disagreements(first, sizeof first);
    if (n == 0) return "";
    return std::to_string(n) + " recorded place(s) the input contradicts; the first: " + first;
}
