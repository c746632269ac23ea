// SipHash in the target's own word, and a key chosen at random: the one
// keyed hash of the project, for every table indexed by names from input
// (the library's, the converter's, the object-list stand-in's). Header only,
// so that each of them keeps a key of its own; never installed.
#ifndef EZXML_SIPHASH_H
#define EZXML_SIPHASH_H

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ezxml::keyed {

// SipHash on 64-bit targets, HalfSipHash (its 32-bit form, the same rounds
// on half words) on 32-bit ones: each target works in its own word.
template <class W>
struct sip_shape;
template <>
struct sip_shape<uint64_t> {
    static constexpr unsigned r[6] = {13, 32, 16, 21, 17, 32};  // the round's rotations
    static constexpr uint64_t init[4] = {0x736f6d6570736575u, 0x646f72616e646f6du, 0x6c7967656e657261u,
                                         0x7465646279746573u};
};
template <>
struct sip_shape<uint32_t> {
    static constexpr unsigned r[6] = {5, 16, 8, 7, 13, 16};
    static constexpr uint32_t init[4] = {0, 0, 0x6c796765u, 0x74656462u};
};

template <class W>
inline W rotl(W x, unsigned b) {
    return static_cast<W>(x << b | x >> (8 * sizeof(W) - b));
}

template <class W>
struct sip_state {
    W v0, v1, v2, v3;
    void rounds(int n) {
        constexpr const unsigned *r = sip_shape<W>::r;
        for (int i = 0; i < n; ++i) {
            v0 += v1, v1 = rotl(v1, r[0]), v1 ^= v0, v0 = rotl(v0, r[1]);
            v2 += v3, v3 = rotl(v3, r[2]), v3 ^= v2;
            v0 += v3, v3 = rotl(v3, r[3]), v3 ^= v0;
            v2 += v1, v1 = rotl(v1, r[4]), v1 ^= v2, v2 = rotl(v2, r[5]);
        }
    }
    void absorb(W m, int c) {
        v3 ^= m;
        rounds(c);
        v0 ^= m;
    }
};

// The message's words read little-endian on every target, as the
// algorithm defines them.
template <class W>
inline W load_word(const char *s) {
    W w;
    std::memcpy(&w, s, sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = sizeof(W) == 8 ? static_cast<W>(__builtin_bswap64(w)) : static_cast<W>(__builtin_bswap32(static_cast<uint32_t>(w)));
#endif
    return w;
}

// SipHash-c-d of n bytes under key; the 64-bit form's whole result, the
// 32-bit form's 32-bit one.
template <class W>
inline W sip(const W key[2], const char *s, size_t n, int c, int d) {
    constexpr const W *init = sip_shape<W>::init;
    sip_state<W> v{key[0] ^ init[0], key[1] ^ init[1], key[0] ^ init[2], key[1] ^ init[3]};
    const W length = static_cast<W>(static_cast<W>(n) << (8 * sizeof(W) - 8));
    // One absorb for every word: the last, short or empty, with the length
    // in its top byte.
    for (size_t left = n;; s += sizeof(W), left -= sizeof(W)) {
        W m = length;
        if (left >= sizeof(W))
            m = load_word<W>(s);
        else
            for (size_t i = left; i-- > 0;) m |= static_cast<W>(static_cast<W>(static_cast<unsigned char>(s[i])) << (8 * i));
        v.absorb(m, c);
        if (left < sizeof(W)) break;
    }
    v.v2 ^= 0xff;
    v.rounds(d);
    return sizeof(W) == 8 ? v.v0 ^ v.v1 ^ v.v2 ^ v.v3 : v.v1 ^ v.v3;
}

using word = uintptr_t;

// Fills key with random bits, never blocking and never failing, errno as it
// was: getrandom, else the random bytes the kernel gave the process at its
// start (AT_RANDOM), which every Linux since 2.6.29 hands to each program
// and which come from the same pool as /dev/urandom's (early in a boot that
// pool may not be ready, and getrandom then refuses; an old kernel lacks
// getrandom). The key never leaves the hash, so sharing those bytes with
// the C library's own guards gives nothing away. Reads this short are
// never cut short.
inline void choose_key(word key[2]) {
    const int saved = errno;
    if (getrandom(key, 2 * sizeof(word), GRND_NONBLOCK) != static_cast<ssize_t>(2 * sizeof(word))) {
        if (const auto *given = reinterpret_cast<const void *>(getauxval(AT_RANDOM))) std::memcpy(key, given, 2 * sizeof(word));
    }
    errno = saved;
}

// A program's key, chosen by the first call from any thread, without the
// C++ runtime's guards, which would pull its exception support into a
// static xml2db. (The library keeps a key of its own.)
inline word process_key_words[2];
inline std::atomic<bool> process_keyed{false};
inline pthread_once_t process_key_once = PTHREAD_ONCE_INIT;

inline void choose_process_key() {
    choose_key(process_key_words);
    process_keyed.store(true, std::memory_order_release);
}

inline const word *process_key() {
    if (!process_keyed.load(std::memory_order_acquire)) pthread_once(&process_key_once, choose_process_key);
    return process_key_words;
}

// SipHash-1-3 (HalfSipHash-1-3 on 32-bit targets) of n bytes: one round a
// word and three to finish, as names are short; the key, not the rounds,
// keeps collisions unchosen.
inline word hash(const word key[2], const char *s, size_t n) { return sip(key, s, n, 1, 3); }

}  // namespace ezxml::keyed

#endif
