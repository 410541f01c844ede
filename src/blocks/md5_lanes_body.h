// The MD5 compression written once over a vector type, for the lane kernels.
// Each translation unit that includes this is compiled for its own instruction
// set, so everything here has internal linkage: no copy built for one set can
// stand in for another's at link time.
//
// A vector type V supplies: reg, width (32-bit lanes per register, at most 16),
// add, xor_, and_, or_, set1, rotl<S>, load_aligned, store, and load_quad(blocks, offset, quad)
// returning the four registers that hold message words 4*quad .. 4*quad+3 of width blocks, one
// block per lane. It may also supply ternary<T>(x, y, z), any function of three inputs applied
// bit by bit in one instruction (T its truth table, as round_function_table gives it), so that the
// round functions take one instruction each; and held_words, how many of the last message
// words stay in registers instead of the message buffer (wide registers with many of them:
// the buffer is the kernel's frame).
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

// The constants again, each repeated across W lanes (at least eight), so that
// a step adds its constant straight from memory instead of spreading it first.
template <int W> struct spread_constants { alignas(4 * W) uint32_t lanes[64][W]; };

template <int W> constexpr spread_constants<W> make_spread_constants() {
    spread_constants<W> table{};
    for (int i = 0; i < 64; ++i)
        for (int l = 0; l < W; ++l)
            table.lanes[i][l] = round_constants[i];
    return table;
}

template <int W> constexpr spread_constants<W> spread = make_spread_constants<W>();

template <class V> constexpr int spread_width = V::width < 8 ? 8 : V::width;

// The truth table of round r's function f(b, c, d) as a ternary-logic
// instruction takes it: bit 4b + 2c + d of the table is f of those three bits.
constexpr int round_function_table(int r) {
    constexpr unsigned b = 0xf0, c = 0xcc, d = 0xaa;
    switch (r) {
    case 0:
        return ((b & c) | (~b & d)) & 0xff;
    case 1:
        return ((b & d) | (c & ~d)) & 0xff;
    case 2:
        return (b ^ c ^ d) & 0xff;
    default:
        return (c ^ (b | ~d)) & 0xff;
    }
}

template <class V>
concept has_ternary = requires(typename V::reg r) {
    V::template ternary<0>(r, r, r);
};

template <class V>
constexpr int held_words = [] {
    if constexpr (requires { V::held_words; })
        return V::held_words;
    else
        return 0;
}();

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

// A value the compiler must have computed, as it stands, in a register (any
// of the 32 where AVX-512 is built in, else any of the 16).
template <typename R> [[gnu::always_inline]] inline void settle(R &value) {
#if defined(__AVX512F__)
    __asm__("" : "+v"(value));
#else
    __asm__("" : "+x"(value));
#endif
}

// Word k of group g of a chunk's message goes to memory[k * G + g] for the
// first 16 - H words, to held[(k - 16 + H) * G + g] for the rest. The two are
// separate arrays, never addressed through one pointer, so that the held
// words can live in registers while the buffer's address is hidden from the
// compiler.
template <class V, int G>
[[gnu::always_inline]] inline void put_word(typename V::reg *memory, typename V::reg *held, int k,
                                            int g, typename V::reg value) {
    constexpr int H = held_words<V>;
    if (k < 16 - H)
        memory[k * G + g] = value;
    else
        held[(k - 16 + H) * G + g] = value;
}

// Words 4q .. 4q+3 of group g's blocks at offset, to where put_word keeps them.
template <class V, int G>
[[gnu::always_inline]] inline void load_words(const unsigned char *const *blocks, size_t offset,
                                              int g, int q, typename V::reg *memory,
                                              typename V::reg *held) {
    typename V::reg quad[4];
    V::load_quad(blocks + g * V::width, offset, q, quad);
    for (int k = 0; k < 4; ++k)
        put_word<V, G>(memory, held, 4 * q + k, g, quad[k]);
}

// Step I of the 64, on G independent groups of lanes: a = b + ((a + f(b, c, d)
// + x + t) <<< s), where a, b, c, d rotate through the four chaining values.
// m is the message buffer (word k of group g at m[k * G + g]), held the words
// kept in registers, as put_word places them.
template <class V, int G, int I>
[[gnu::always_inline]] inline void
md5_step(typename V::reg (&s)[4][G], const typename V::reg *m, const typename V::reg *held,
         const uint32_t (*constants)[spread_width<V>], typename V::reg ones) {
    constexpr int H = held_words<V>, k = message_index(I);
    constexpr int r = I % 4;
    constexpr int ai = (4 - r) % 4, bi = (5 - r) % 4, ci = (6 - r) % 4, di = (7 - r) % 4;
    constexpr int S = round_shifts[I / 16][r];
    for (int g = 0; g < G; ++g) {
        const typename V::reg b = s[bi][g], c = s[ci][g], d = s[di][g];
        typename V::reg x;
        if constexpr (k < 16 - H)
            x = m[k * G + g];
        else
            x = held[(k - 16 + H) * G + g];
        typename V::reg a = V::add(s[ai][g], V::add(x, V::load_aligned(constants[I])));
        // a + x + t does not wait for b; kept whole, so that the compiler
        // does not fold f in first and put both additions on the chain
        // from one step to the next.
        settle(a);
        typename V::reg f;
        if constexpr (has_ternary<V>) {
            constexpr int table = round_function_table(I / 16);
            f = V::template ternary<table>(b, c, d);
        } else if constexpr (I < 16)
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
md5_compress(typename V::reg (&s)[4][G], const typename V::reg *m, const typename V::reg *held,
             std::index_sequence<I...>) {
    const typename V::reg ones = V::set1(0xffffffff);
    const uint32_t(*constants)[spread_width<V>] = opaque(spread<spread_width<V>>.lanes);
    typename V::reg saved[4][G];
    for (int j = 0; j < 4; ++j)
        for (int g = 0; g < G; ++g)
            saved[j][g] = s[j][g];
    const typename V::reg *round_m[4] = {opaque(m), opaque(m), opaque(m), opaque(m)};
    (md5_step<V, G, static_cast<int>(I)>(s, round_m[I / 16], held, constants, ones), ...);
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
    constexpr int H = held_words<V>;
    reg memory[(16 - H) * G];
    reg held[H > 0 ? H * G : 1];
    const auto load = [&](size_t offset, int g, int q) {
        load_words<V, G>(blocks, offset, g, q, memory, held);
    };
    for (size_t offset = 0; offset < 4096; offset += 64) {
        if constexpr (H > 0) {
            // Unrolled, so that every held word's register is known where it
            // is loaded; left to the compiler otherwise.
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g)
#pragma GCC unroll 4
                for (int q = 0; q < 4; ++q)
                    load(offset, g, q);
        } else {
            for (int g = 0; g < G; ++g)
                for (int q = 0; q < 4; ++q)
                    load(offset, g, q);
        }
        md5_compress<V, G>(s, memory, held, std::make_index_sequence<64>{});
    }
    for (int k = 0; k < 16; ++k)
        for (int g = 0; g < G; ++g)
            put_word<V, G>(memory, held, k, g, V::set1(k == 0 ? 0x80 : k == 14 ? 4096 * 8 : 0));
    md5_compress<V, G>(s, memory, held, std::make_index_sequence<64>{});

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
