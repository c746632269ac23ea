// The testing library checks the place of every error and warning a parse
// records against the input's own bytes; the kit's main fails a test that
// left a disagreement.
#ifndef TESTS_PLACES_H
#define TESTS_PLACES_H

#include <string>

// The disagreements since the last call: "" when none, else their number
// and the first one described. Each call starts the count anew.
std::string places_taken();

#endif
