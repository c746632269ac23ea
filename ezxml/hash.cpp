// The name hash of every index over names, keyed with random bits chosen
// once per process, so that a document cannot choose names that collide.
// Choosing the key never fails, never blocks and leaves errno as it was.
#include "tables.h"
#include "siphash.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

namespace ezxml::detail {

using keyed::word;

namespace {

// The library's own key (a program's key, keyed::process_key, would be a
// second one in a shared library anyway), read behind a flag so that a
// hash after the first costs no call (the size build asks pthread_once
// every time, which answers as quickly once the key is chosen).
word process_key[2];
std::atomic<bool> chosen{false};
pthread_once_t key_once = PTHREAD_ONCE_INIT;

void choose_key() {
    keyed::choose_key(process_key);
    if (EZXML_FAST_PATHS) chosen.store(true, std::memory_order_release);
}

inline const word *key() {
    if (!EZXML_FAST_PATHS || !chosen.load(std::memory_order_acquire)) pthread_once(&key_once, choose_key);
    return process_key;
}

}  // namespace

uint32_t name_hash(const char *s, size_t n) { return static_cast<uint32_t>(keyed::hash(key(), s, n)); }

#ifdef EZXML_FAULT_INJECTION
void hash_fix_key(uint64_t k0, uint64_t k1) {
    key();
    process_key[0] = static_cast<word>(k0);
    process_key[1] = static_cast<word>(k1);
}

uint64_t hash_sip24(const unsigned char key_bytes[16], const char *s, size_t n) {
    word k[2];
    std::memcpy(k, key_bytes, sizeof k);
    for (word &w : k) w = keyed::load_word<word>(reinterpret_cast<const char *>(&w));
    return keyed::sip(k, s, n, 2, 4);
}
#endif

}  // namespace ezxml::detail
