// The AVX-512 lane kernels: 16 blocks per register, two registers' worth (32
// blocks) interleaved. The rotations are one instruction each and so are the
// round functions (ternary logic). Built with AVX-512 enabled for this file
// alone; nothing here runs unless the processor and the operating system have
// been found to support it.

#include "blocks/md5_lanes.h"

#if defined(__x86_64__)

// GCC 12's AVX-512 header fills the unused inputs of its intrinsics with a
// self-initialized "undefined" value, which -Wuninitialized reports in every
// caller; the warning is about the header, not this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "blocks/md5_lanes_body.h"

namespace varnostil {
namespace {

struct avx512 {
    using reg = __m512i;
    static constexpr int width = 16;
    // The second half of each chunk's message stays in registers (16 of the
    // 32): the buffer then takes 1 KiB of the frame instead of 2, and no
    // slower (measured against 4, 6 and all 16 words in memory).
    static constexpr int held_words = 8;
    static reg add(reg a, reg b) { return _mm512_add_epi32(a, b); }
    static reg xor_(reg a, reg b) { return _mm512_xor_si512(a, b); }
    static reg and_(reg a, reg b) { return _mm512_and_si512(a, b); }
    static reg or_(reg a, reg b) { return _mm512_or_si512(a, b); }
    static reg set1(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
    template <int S> static reg rotl(reg x) { return _mm512_rol_epi32(x, S); }
    template <int T> static reg ternary(reg x, reg y, reg z) {
        return _mm512_ternarylogic_epi32(x, y, z, T);
    }
    static reg load_aligned(const uint32_t *from) { return _mm512_load_si512(from); }
    static void store(uint32_t *to, reg v) { _mm512_storeu_si512(to, v); }

    // Row i holds words 4q..4q+3 of blocks i, i+4, i+8 and i+12, one in each
    // 128-bit quarter; a 4x4 transpose within each quarter then gives register
    // k word 4q+k of blocks 0..15 in order.
    static void load_quad(const unsigned char *const *blocks, size_t offset, int q, reg out[4]) {
        const size_t at = offset + 16 * static_cast<size_t>(q);
        reg row[4];
        for (int i = 0; i < 4; ++i) {
            const auto part = [&](int j) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks[i + 4 * j] + at));
            };
            reg r = _mm512_castsi128_si512(part(0));
            r = _mm512_inserti32x4(r, part(1), 1);
            r = _mm512_inserti32x4(r, part(2), 2);
            row[i] = _mm512_inserti32x4(r, part(3), 3);
        }
        const reg t0 = _mm512_unpacklo_epi32(row[0], row[1]);
        const reg t1 = _mm512_unpackhi_epi32(row[0], row[1]);
        const reg t2 = _mm512_unpacklo_epi32(row[2], row[3]);
        const reg t3 = _mm512_unpackhi_epi32(row[2], row[3]);
        out[0] = _mm512_unpacklo_epi64(t0, t2);
        out[1] = _mm512_unpackhi_epi64(t0, t2);
        out[2] = _mm512_unpacklo_epi64(t1, t3);
        out[3] = _mm512_unpackhi_epi64(t1, t3);
    }
};

void md5_x32_avx512(const unsigned char *const *blocks, unsigned char (*out)[digest_size]) {
    md5_pages<avx512, 2>(blocks, out);
}

} // namespace

extern const lane_set avx512_lane_set = {"avx512", md5_x32_avx512, 32, 2};

} // namespace varnostil

#else

namespace varnostil {
extern const lane_set avx512_lane_set = {"avx512", nullptr, 0, 0};
} // namespace varnostil

#endif
