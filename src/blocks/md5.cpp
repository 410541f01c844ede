// MD5 with the rounds fully unrolled. Every block digest the library keeps
// goes through here, so the compression is written for speed: message words
// are loaded once, each step adds the parts that do not depend on the newest
// chaining value first, and the round functions use their cheapest forms.

#include "blocks/md5.h"
#include "blocks/md5_lanes.h"

#include <bit>
#include <cstring>

namespace varnostil {

namespace {

constexpr size_t chunk_size = 64;
constexpr size_t page_size = 4096;

inline uint32_t load_le32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline void store_le32(unsigned char *p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

// One step: a = b + ((a + f(b, c, d) + x + t) <<< s). The message word and the
// constant are added before the round function, which is the only part that
// waits for b.
template <int S>
[[gnu::always_inline]] inline void step_f(uint32_t &a, uint32_t b, uint32_t c, uint32_t d,
                                          uint32_t x, uint32_t t) {
    a += x + t;
    a += d ^ (b & (c ^ d));
    a = std::rotl(a, S) + b;
}

// G = (b & d) | (c & ~d); the two halves never share a bit, so they are added
// one by one and c & ~d goes in before b is known.
template <int S>
[[gnu::always_inline]] inline void step_g(uint32_t &a, uint32_t b, uint32_t c, uint32_t d,
                                          uint32_t x, uint32_t t) {
    a += x + t;
    a += c & ~d;
    a += b & d;
    a = std::rotl(a, S) + b;
}

template <int S>
[[gnu::always_inline]] inline void step_h(uint32_t &a, uint32_t b, uint32_t c, uint32_t d,
                                          uint32_t x, uint32_t t) {
    a += x + t;
    a += b ^ (c ^ d);
    a = std::rotl(a, S) + b;
}

template <int S>
[[gnu::always_inline]] inline void step_i(uint32_t &a, uint32_t b, uint32_t c, uint32_t d,
                                          uint32_t x, uint32_t t) {
    a += x + t;
    a += c ^ (b | ~d);
    a = std::rotl(a, S) + b;
}

// Runs the compression over count consecutive 64-byte blocks, keeping the
// chaining values in registers between them.
void compress(uint32_t state[4], const unsigned char *data, size_t count) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; count != 0; --count, data += chunk_size) {
        const uint32_t x0 = load_le32(data + 0), x1 = load_le32(data + 4), x2 = load_le32(data + 8),
                       x3 = load_le32(data + 12), x4 = load_le32(data + 16),
                       x5 = load_le32(data + 20), x6 = load_le32(data + 24),
                       x7 = load_le32(data + 28), x8 = load_le32(data + 32),
                       x9 = load_le32(data + 36), x10 = load_le32(data + 40),
                       x11 = load_le32(data + 44), x12 = load_le32(data + 48),
                       x13 = load_le32(data + 52), x14 = load_le32(data + 56),
                       x15 = load_le32(data + 60);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        step_f<7>(a, b, c, d, x0, 0xd76aa478);
        step_f<12>(d, a, b, c, x1, 0xe8c7b756);
        step_f<17>(c, d, a, b, x2, 0x242070db);
        step_f<22>(b, c, d, a, x3, 0xc1bdceee);
        step_f<7>(a, b, c, d, x4, 0xf57c0faf);
        step_f<12>(d, a, b, c, x5, 0x4787c62a);
        step_f<17>(c, d, a, b, x6, 0xa8304613);
        step_f<22>(b, c, d, a, x7, 0xfd469501);
        step_f<7>(a, b, c, d, x8, 0x698098d8);
        step_f<12>(d, a, b, c, x9, 0x8b44f7af);
        step_f<17>(c, d, a, b, x10, 0xffff5bb1);
        step_f<22>(b, c, d, a, x11, 0x895cd7be);
        step_f<7>(a, b, c, d, x12, 0x6b901122);
        step_f<12>(d, a, b, c, x13, 0xfd987193);
        step_f<17>(c, d, a, b, x14, 0xa679438e);
        step_f<22>(b, c, d, a, x15, 0x49b40821);

        step_g<5>(a, b, c, d, x1, 0xf61e2562);
        step_g<9>(d, a, b, c, x6, 0xc040b340);
        step_g<14>(c, d, a, b, x11, 0x265e5a51);
        step_g<20>(b, c, d, a, x0, 0xe9b6c7aa);
        step_g<5>(a, b, c, d, x5, 0xd62f105d);
        step_g<9>(d, a, b, c, x10, 0x02441453);
        step_g<14>(c, d, a, b, x15, 0xd8a1e681);
        step_g<20>(b, c, d, a, x4, 0xe7d3fbc8);
        step_g<5>(a, b, c, d, x9, 0x21e1cde6);
        step_g<9>(d, a, b, c, x14, 0xc33707d6);
        step_g<14>(c, d, a, b, x3, 0xf4d50d87);
        step_g<20>(b, c, d, a, x8, 0x455a14ed);
        step_g<5>(a, b, c, d, x13, 0xa9e3e905);
        step_g<9>(d, a, b, c, x2, 0xfcefa3f8);
        step_g<14>(c, d, a, b, x7, 0x676f02d9);
        step_g<20>(b, c, d, a, x12, 0x8d2a4c8a);

        step_h<4>(a, b, c, d, x5, 0xfffa3942);
        step_h<11>(d, a, b, c, x8, 0x8771f681);
        step_h<16>(c, d, a, b, x11, 0x6d9d6122);
        step_h<23>(b, c, d, a, x14, 0xfde5380c);
        step_h<4>(a, b, c, d, x1, 0xa4beea44);
        step_h<11>(d, a, b, c, x4, 0x4bdecfa9);
        step_h<16>(c, d, a, b, x7, 0xf6bb4b60);
        step_h<23>(b, c, d, a, x10, 0xbebfbc70);
        step_h<4>(a, b, c, d, x13, 0x289b7ec6);
        step_h<11>(d, a, b, c, x0, 0xeaa127fa);
        step_h<16>(c, d, a, b, x3, 0xd4ef3085);
        step_h<23>(b, c, d, a, x6, 0x04881d05);
        step_h<4>(a, b, c, d, x9, 0xd9d4d039);
        step_h<11>(d, a, b, c, x12, 0xe6db99e5);
        step_h<16>(c, d, a, b, x15, 0x1fa27cf8);
        step_h<23>(b, c, d, a, x2, 0xc4ac5665);

        step_i<6>(a, b, c, d, x0, 0xf4292244);
        step_i<10>(d, a, b, c, x7, 0x432aff97);
        step_i<15>(c, d, a, b, x14, 0xab9423a7);
        step_i<21>(b, c, d, a, x5, 0xfc93a039);
        step_i<6>(a, b, c, d, x12, 0x655b59c3);
        step_i<10>(d, a, b, c, x3, 0x8f0ccc92);
        step_i<15>(c, d, a, b, x10, 0xffeff47d);
        step_i<21>(b, c, d, a, x1, 0x85845dd1);
        step_i<6>(a, b, c, d, x8, 0x6fa87e4f);
        step_i<10>(d, a, b, c, x15, 0xfe2ce6e0);
        step_i<15>(c, d, a, b, x6, 0xa3014314);
        step_i<21>(b, c, d, a, x13, 0x4e0811a1);
        step_i<6>(a, b, c, d, x4, 0xf7537e82);
        step_i<10>(d, a, b, c, x11, 0xbd3af235);
        step_i<15>(c, d, a, b, x2, 0x2ad7d2bb);
        step_i<21>(b, c, d, a, x9, 0xeb86d391);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

constexpr uint32_t initial_state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

constexpr unsigned char padding[chunk_size] = {0x80};

// The block that ends every 4096-byte message: the 0x80 marker, zeros, and
// the length in bits as a 64-bit little-endian number. Built at compile time.
struct final_block {
    unsigned char bytes[chunk_size];
};

constexpr final_block make_page_tail() {
    final_block tail{};
    tail.bytes[0] = 0x80;
    constexpr uint64_t bits = uint64_t{page_size} * 8;
    for (int i = 0; i < 8; ++i)
        tail.bytes[56 + i] = static_cast<unsigned char>(bits >> (8 * i));
    return tail;
}

constexpr final_block page_tail = make_page_tail();

void store_digest(unsigned char out[digest_size], const uint32_t state[4]) {
    for (int i = 0; i < 4; ++i)
        store_le32(out + 4 * i, state[i]);
}

// A whole 4096-byte message: 64 compressions of the data and one of the
// fixed final block, with no buffering.
void page_digest(unsigned char out[digest_size], const unsigned char *data) {
    uint32_t state[4] = {initial_state[0], initial_state[1], initial_state[2], initial_state[3]};
    compress(state, data, page_size / chunk_size);
    compress(state, page_tail.bytes, 1);
    store_digest(out, state);
}

} // namespace

void md5_starts(md5_context *ctx) {
    ctx->total[0] = 0;
    ctx->total[1] = 0;
    for (int i = 0; i < 4; ++i)
        ctx->state[i] = initial_state[i];
}

void md5_update(md5_context *ctx, const unsigned char *input, size_t length) {
    if (length == 0) return;
    size_t left = ctx->total[0] % chunk_size;

    // The byte count is 64 bits wide across the two words; length itself may
    // exceed 32 bits where size_t is wider.
    const uint32_t low = static_cast<uint32_t>(length);
    ctx->total[0] += low;
    ctx->total[1] += static_cast<uint32_t>(static_cast<uint64_t>(length) >> 32);
    if (ctx->total[0] < low) ++ctx->total[1];

    if (left != 0 && length >= chunk_size - left) {
        const size_t fill = chunk_size - left;
        std::memcpy(ctx->buffer + left, input, fill);
        compress(ctx->state, ctx->buffer, 1);
        input += fill;
        length -= fill;
        left = 0;
    }
    if (length >= chunk_size) {
        const size_t whole = length / chunk_size;
        compress(ctx->state, input, whole);
        input += whole * chunk_size;
        length -= whole * chunk_size;
    }
    if (length != 0) std::memcpy(ctx->buffer + left, input, length);
}

void md5_finish(md5_context *ctx, unsigned char out[digest_size]) {
    const uint32_t high = (ctx->total[1] << 3) | (ctx->total[0] >> 29);
    const uint32_t low = ctx->total[0] << 3;
    unsigned char bits[8];
    store_le32(bits, low);
    store_le32(bits + 4, high);

    const size_t last = ctx->total[0] % chunk_size;
    const size_t pad = last < 56 ? 56 - last : 120 - last;
    md5_update(ctx, padding, pad);
    md5_update(ctx, bits, sizeof bits);
    store_digest(out, ctx->state);
}

void md5_process(md5_context *ctx, const unsigned char block[64]) {
    compress(ctx->state, block, 1);
}

void get_md5(unsigned char out[digest_size], const unsigned char *data, size_t length) {
    if (length == page_size) {
        page_digest(out, data);
        return;
    }
    md5_context ctx;
    md5_starts(&ctx);
    md5_update(&ctx, data, length);
    md5_finish(&ctx, out);
}

void md5_blocks_scalar(const unsigned char *const *blocks, size_t count,
                       unsigned char (*out)[digest_size]) {
    for (size_t i = 0; i < count; ++i)
        page_digest(out[i], blocks[i]);
}

} // namespace varnostil
