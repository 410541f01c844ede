// The MD5 compression written once over a vector type, for the lane kernels.
// Each translation unit that includes this is compiled for its own instruction
// set, so everything here has internal linkage: no copy built for one set can
// stand in for another's at link time.
//
// A vector type V supplies: reg, width (32-bit lanes per register, at most 8),
// add, xor_, and_, or_, set1, rotl<S>, load_aligned, store, and load_quad(blocks, offset, quad)
// returning the four registers that hold message words 4*quad .. 4*quad+3 of width blocks, one
// block per lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace varnostil {
namespace {

constexpr uint32_t round_constants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The constants again, each repeated across eight lanes, so that a step adds
// its constant straight from memory instead of spreading it first.
struct spread_constants {
    alignas(32) uint32_t lanes[64][8];
};

constexpr spread_constants make_spread_constants() {
    spread_constants table{};
    for (int i = 0; i < 64; ++i)
        for (int l = 0; l < 8; ++l)
            table.lanes[i][l] = round_constants[i];
    return table;
}

constexpr spread_constants spread = make_spread_constants();

constexpr int round_shifts[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The message word each step takes.
constexpr int message_index(int step) {
    switch (step / 16) {
    case 0:
        return step;
    case 1:
        return (1 + 5 * step) % 16;
    case 2:
        return (5 + 3 * step) % 16;
    default:
        return (7 * step) % 16;
    }
}

// A pointer the compiler cannot follow. The message words and the spread
// constants are read through such pointers, a fresh one for each round, so
// that they are taken from memory as operands where they are used: seen
// through, they are loaded once and kept in registers that then spill, and
// the frame grows to several KiB.
template <typename T> [[gnu::always_inline]] inline T *opaque(T *p) {
    __asm__ volatile("" : "+r"(p));
    return p;
}

// A value the compiler must have computed, as it stands, in a register.
template <typename R> [[gnu::always_inline]] inline void settle(R &value) {
    __asm__("" : "+x"(value));
}

// Step I of the 64, on G independent groups of lanes: a = b + ((a + f(b, c, d)
// + x + t) <<< s), where a, b, c, d rotate through the four chaining values.
// m holds the message: word k of group g at m[k * G + g].
template <class V, int G, int I>
[[gnu::always_inline]] inline void md5_step(typename V::reg (&s)[4][G], const typename V::reg *m,
                                            const uint32_t (*constants)[8], typename V::reg ones) {
    constexpr int r = I % 4;
    constexpr int ai = (4 - r) % 4, bi = (5 - r) % 4, ci = (6 - r) % 4, di = (7 - r) % 4;
    constexpr int S = round_shifts[I / 16][r];
    for (int g = 0; g < G; ++g) {
        const typename V::reg b = s[bi][g], c = s[ci][g], d = s[di][g];
        typename V::reg a =
            V::add(s[ai][g], V::add(m[message_index(I) * G + g], V::load_aligned(constants[I])));
        // a + x + t does not wait for b; kept whole, so that the compiler
        // does not fold f in first and put both additions on the chain
        // from one step to the next.
        settle(a);
        typename V::reg f;
        if constexpr (I < 16)
            f = V::xor_(d, V::and_(b, V::xor_(c, d)));
        else if constexpr (I < 32)
            f = V::xor_(c, V::and_(d, V::xor_(b, c)));
        else if constexpr (I < 48)
            f = V::xor_(b, V::xor_(c, d));
        else
            f = V::xor_(c, V::or_(b, V::xor_(d, ones)));
        s[ai][g] = V::add(V::template rotl<S>(V::add(a, f)), b);
    }
}

template <class V, int G, size_t... I>
[[gnu::always_inline]] inline void
md5_compress(typename V::reg (&s)[4][G], const typename V::reg *m, std::index_sequence<I...>) {
    const typename V::reg ones = V::set1(0xffffffff);
    const uint32_t(*constants)[8] = opaque(spread.lanes);
    typename V::reg saved[4][G];
    for (int j = 0; j < 4; ++j)
        for (int g = 0; g < G; ++g)
            saved[j][g] = s[j][g];
    const typename V::reg *round_m[4] = {opaque(m), opaque(m), opaque(m), opaque(m)};
    (md5_step<V, G, static_cast<int>(I)>(s, round_m[I / 16], constants, ones), ...);
    for (int j = 0; j < 4; ++j)
        for (int g = 0; g < G; ++g)
            s[j][g] = V::add(s[j][g], saved[j][g]);
}

// Digests G * V::width whole 4096-byte blocks: 64 compressions of each block's
// data and one of the final block every 4096-byte message ends with (the
// marker, zeros and the bit length 32768), the same for every lane.
template <class V, int G>
void md5_pages(const unsigned char *const *blocks, unsigned char (*out)[16]) {
    using reg = typename V::reg;
    constexpr int lanes = V::width * G;
    reg s[4][G];
    for (int g = 0; g < G; ++g) {
        s[0][g] = V::set1(0x67452301);
        s[1][g] = V::set1(0xefcdab89);
        s[2][g] = V::set1(0x98badcfe);
        s[3][g] = V::set1(0x10325476);
    }
    reg message[16 * G];
    for (size_t offset = 0; offset < 4096; offset += 64) {
        for (int g = 0; g < G; ++g)
            for (int q = 0; q < 4; ++q) {
                reg quad[4];
                V::load_quad(blocks + g * V::width, offset, q, quad);
                for (int k = 0; k < 4; ++k)
                    message[(4 * q + k) * G + g] = quad[k];
            }
        md5_compress<V, G>(s, message, std::make_index_sequence<64>{});
    }
    for (int k = 0; k < 16; ++k)
        for (int g = 0; g < G; ++g)
            message[k * G + g] = V::set1(k == 0 ? 0x80 : k == 14 ? 4096 * 8 : 0);
    md5_compress<V, G>(s, message, std::make_index_sequence<64>{});

    // Lane l of s[j] holds word j of block l's digest, least significant byte
    // first (this code runs only on little-endian processors).
    uint32_t words[4][lanes];
    for (int j = 0; j < 4; ++j)
        for (int g = 0; g < G; ++g)
            V::store(words[j] + g * V::width, s[j][g]);
    for (int l = 0; l < lanes; ++l)
        for (int j = 0; j < 4; ++j)
            std::memcpy(out[l] + 4 * j, &words[j][l], 4);
}

} // namespace
} // namespace varnostil
