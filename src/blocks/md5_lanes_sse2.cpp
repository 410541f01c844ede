// The SSE2 lane kernels, for x86-64 processors without AVX2: 4 blocks per
// register, two registers' worth (8 blocks) interleaved. SSE2 is part of
// every x86-64 processor.

#include "blocks/md5_lanes.h"

#if defined(__x86_64__)

#include <emmintrin.h>

#include "blocks/md5_lanes_body.h"

namespace varnostil {
namespace {

struct sse2 {
    using reg = __m128i;
    static constexpr int width = 4;
    static reg add(reg a, reg b) { return _mm_add_epi32(a, b); }
    static reg xor_(reg a, reg b) { return _mm_xor_si128(a, b); }
    static reg and_(reg a, reg b) { return _mm_and_si128(a, b); }
    static reg or_(reg a, reg b) { return _mm_or_si128(a, b); }
    static reg set1(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
    template <int S> static reg rotl(reg x) {
        return _mm_or_si128(_mm_slli_epi32(x, S), _mm_srli_epi32(x, 32 - S));
    }
    static reg load_aligned(const uint32_t *from) {
        return _mm_load_si128(reinterpret_cast<const reg *>(from));
    }
    static void store(uint32_t *to, reg v) { _mm_storeu_si128(reinterpret_cast<reg *>(to), v); }

    // Row i holds words 4q..4q+3 of block i; a 4x4 transpose gives register
    // k word 4q+k of blocks 0..3.
    static void load_quad(const unsigned char *const *blocks, size_t offset, int q, reg out[4]) {
        const size_t at = offset + 16 * static_cast<size_t>(q);
        reg row[4];
        for (int i = 0; i < 4; ++i)
            row[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks[i] + at));
        const reg t0 = _mm_unpacklo_epi32(row[0], row[1]);
        const reg t1 = _mm_unpackhi_epi32(row[0], row[1]);
        const reg t2 = _mm_unpacklo_epi32(row[2], row[3]);
        const reg t3 = _mm_unpackhi_epi32(row[2], row[3]);
        out[0] = _mm_unpacklo_epi64(t0, t2);
        out[1] = _mm_unpackhi_epi64(t0, t2);
        out[2] = _mm_unpacklo_epi64(t1, t3);
        out[3] = _mm_unpackhi_epi64(t1, t3);
    }
};

void md5_x8_sse2(const unsigned char *const *blocks, unsigned char (*out)[digest_size]) {
    md5_pages<sse2, 2>(blocks, out);
}

} // namespace

extern const lane_set sse2_lane_set = {"sse2", md5_x8_sse2, 8, 3};

} // namespace varnostil

#else

namespace varnostil {
extern const lane_set sse2_lane_set = {"sse2", nullptr, 0, 0};
} // namespace varnostil

#endif
