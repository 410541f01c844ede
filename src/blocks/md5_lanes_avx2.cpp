// The AVX2 lane kernels: 8 blocks per register, two registers' worth (16
// blocks) interleaved so that one group's steps fill the other's latency.
// Built with AVX2 enabled for this file alone; nothing here runs unless the
// processor has been found to support it.

#include "blocks/md5_lanes.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "blocks/md5_lanes_body.h"

namespace varnostil {
namespace {

struct avx2 {
    using reg = __m256i;
    static constexpr int width = 8;
    static reg add(reg a, reg b) { return _mm256_add_epi32(a, b); }
    static reg xor_(reg a, reg b) { return _mm256_xor_si256(a, b); }
    static reg and_(reg a, reg b) { return _mm256_and_si256(a, b); }
    static reg or_(reg a, reg b) { return _mm256_or_si256(a, b); }
    static reg set1(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
    template <int S> static reg rotl(reg x) {
        return _mm256_or_si256(_mm256_slli_epi32(x, S), _mm256_srli_epi32(x, 32 - S));
    }
    static reg load_aligned(const uint32_t *from) {
        return _mm256_load_si256(reinterpret_cast<const reg *>(from));
    }
    static void store(uint32_t *to, reg v) { _mm256_storeu_si256(reinterpret_cast<reg *>(to), v); }

    // Row i holds words 4q..4q+3 of block i in its low half and of block i+4
    // in its high half; a 4x4 transpose within each half then gives register
    // k word 4q+k of blocks 0..7 in order.
    static void load_quad(const unsigned char *const *blocks, size_t offset, int q, reg out[4]) {
        const size_t at = offset + 16 * static_cast<size_t>(q);
        reg row[4];
        for (int i = 0; i < 4; ++i)
            row[i] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(blocks[i + 4] + at),
                                         reinterpret_cast<const __m128i *>(blocks[i] + at));
        const reg t0 = _mm256_unpacklo_epi32(row[0], row[1]);
        const reg t1 = _mm256_unpackhi_epi32(row[0], row[1]);
        const reg t2 = _mm256_unpacklo_epi32(row[2], row[3]);
        const reg t3 = _mm256_unpackhi_epi32(row[2], row[3]);
        out[0] = _mm256_unpacklo_epi64(t0, t2);
        out[1] = _mm256_unpackhi_epi64(t0, t2);
        out[2] = _mm256_unpacklo_epi64(t1, t3);
        out[3] = _mm256_unpackhi_epi64(t1, t3);
    }
};

void md5_x16_avx2(const unsigned char *const *blocks, unsigned char (*out)[digest_size]) {
    md5_pages<avx2, 2>(blocks, out);
}

} // namespace

extern const lane_set avx2_lane_set = {"avx2", md5_x16_avx2, 16, 3};

} // namespace varnostil

#else

namespace varnostil {
extern const lane_set avx2_lane_set = {"avx2", nullptr, 0, 0};
} // namespace varnostil

#endif
