// The name hash: the published SipHash vectors for its rounds, and the
// process's key reaching every hash. That indexes answer as walks do, under
// any key, is what the parse, check, table and serialiser tests show.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "ezxml/tables.h"

namespace {

using ezxml::detail::hash_fix_key;
using ezxml::detail::hash_sip24;
using ezxml::detail::name_hash;

std::string bytes_upto(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(i);
    return s;
}

TEST(hash, sip24_published_vectors) {
    // Key 00 01 .. 0f, message 00 01 .. (n - 1): the reference vectors, and
    // the worked example of the SipHash paper (15 bytes).
    struct row {
        size_t n;
        uint64_t expected;
        unsigned word_bits;  // the form a target runs: SipHash on 64 bits, HalfSipHash on 32
    };
    const row rows[] = {
        {0, 0x726fdb47dd0e0e31u, 64},
        {15, 0xa129ca6149be45e5u, 64},
        {0, 0x5b9f35a9u, 32},
    };
    unsigned char key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
    for (const row &r : rows) {
        if (r.word_bits != 8 * sizeof(uintptr_t)) continue;
        const std::string m = bytes_upto(r.n);
        EXPECT_EQ(hash_sip24(key, m.data(), m.size()), r.expected) << r.n << " bytes, " << r.word_bits << "-bit form";
    }
}

// Names as documents have them, and the lengths around a word's edge.
const char *const names[] = {"a", "id", "name", "value", "Object", "Instance", "Parameter", "DeviceInfo.Manu",
                             "X_VENDOR_ConfigFileVersion"};

TEST(hash, process_key_is_chosen) {
    // The key the first call chose against the all-zero key (a process that
    // never chose one): all nine alike only once in 2^288 runs.
    uint32_t chosen[std::size(names)];
    for (size_t i = 0; i < std::size(names); ++i) chosen[i] = name_hash(names[i], std::strlen(names[i]));
    hash_fix_key(0, 0);
    size_t same = 0;
    for (size_t i = 0; i < std::size(names); ++i) same += chosen[i] == name_hash(names[i], std::strlen(names[i]));
    EXPECT_LT(same, std::size(names));
}

TEST(hash, key_reaches_every_length) {
    // Each name, short or long, hashes differently under two keys (a tail
    // or a word step that left the key out would show here).
    for (const char *name : names) {
        const size_t n = std::strlen(name);
        hash_fix_key(1, 2);
        const uint32_t first = name_hash(name, n);
        EXPECT_EQ(first, name_hash(name, n)) << name;
        hash_fix_key(1, 3);
        const uint32_t second = name_hash(name, n);
        hash_fix_key(0x100000000u, 2);
        const uint32_t third = name_hash(name, n);
        EXPECT_NE(first, second) << name;
        EXPECT_NE(first, third) << name;
    }
}

}  // namespace
