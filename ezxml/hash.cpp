// The name hash of every index over names, keyed with random bits chosen
// once per process, so that a document cannot choose names that collide.
// Choosing the key never fails, never blocks and leaves errno as it was.
#include "internal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace ezxml::detail {

namespace {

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
W sip(const W key[2], const char *s, size_t n, int c, int d) {
    constexpr const W *init = sip_shape<W>::init;
    sip_state<W> v{key[0] ^ init[0], key[1] ^ init[1], key[0] ^ init[2], key[1] ^ init[3]};
    W last = static_cast<W>(static_cast<W>(n) << (8 * sizeof(W) - 8));
    for (; n >= sizeof(W); s += sizeof(W), n -= sizeof(W)) v.absorb(load_word<W>(s), c);
    for (size_t i = n; i-- > 0;) last |= static_cast<W>(static_cast<W>(static_cast<unsigned char>(s[i])) << (8 * i));
    v.absorb(last, c);
    v.v2 ^= 0xff;
    v.rounds(d);
    return sizeof(W) == 8 ? v.v0 ^ v.v1 ^ v.v2 ^ v.v3 : v.v1 ^ v.v3;
}

using word = uintptr_t;

word process_key[2];
std::atomic<bool> keyed{false};
pthread_once_t key_once = PTHREAD_ONCE_INIT;

void choose_key() {
    const int saved = errno;
    // Never blocking: early in a boot the pool may not be ready, and then
    // /dev/urandom's bytes (or the mix below) do. Reads this short are
    // never cut short.
    bool got = getrandom(process_key, sizeof process_key, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof process_key);
    if (!got) {
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        got = fd >= 0 && read(fd, process_key, sizeof process_key) == static_cast<ssize_t>(sizeof process_key);
        if (fd >= 0) close(fd);
    }
    if (!got) {
        // No randomness at all: where this process was loaded, its stack and
        // the time still differ from one run to the next.
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        const word odd = static_cast<word>(0x9E3779B97F4A7C15u);
        process_key[0] ^= (reinterpret_cast<word>(&t) ^ static_cast<word>(t.tv_nsec)) * odd;
        process_key[1] ^= (reinterpret_cast<word>(&process_key) ^ static_cast<word>(t.tv_sec) ^ static_cast<word>(getpid())) * odd;
    }
    keyed.store(true, std::memory_order_release);
    errno = saved;
}

inline const word *key() {
    if (!keyed.load(std::memory_order_acquire)) pthread_once(&key_once, choose_key);
    return process_key;
}

}  // namespace

// One compression round a word and three to finish (SipHash-1-3): names are
// short, and the key, not the rounds, is what keeps collisions unchosen.
uint32_t name_hash(const char *s, size_t n) {
    return static_cast<uint32_t>(sip(key(), s, n, 1, 3));
}

#ifdef EZXML_FAULT_INJECTION
void hash_fix_key(uint64_t k0, uint64_t k1) {
    key();
    process_key[0] = static_cast<word>(k0);
    process_key[1] = static_cast<word>(k1);
}

uint64_t hash_sip24(const unsigned char key_bytes[16], const char *s, size_t n) {
    word k[2];
    std::memcpy(k, key_bytes, sizeof k);
    for (word &w : k) w = load_word<word>(reinterpret_cast<const char *>(&w));
    return sip(k, s, n, 2, 4);
}
#endif

}  // namespace ezxml::detail
