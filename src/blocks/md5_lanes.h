// Digests of several 4096-byte blocks side by side, one block per SIMD lane.
// md5_blocks (md5.h) picks among these once, from what the processor offers;
// they are declared here so that tests and benchmarks can reach each one.
#pragma once

#include <cstddef>

#include "blocks/md5.h"

namespace varnostil {

// The most blocks any kernel takes at once.
constexpr size_t max_lanes = 32;

// A kernel digests exactly `lanes` blocks: out[i] is the MD5 of blocks[i].
// Blocks may sit at any address and may repeat.
using lane_kernel = void (*)(const unsigned char *const *blocks, unsigned char (*out)[digest_size]);

struct lane_set {
    const char *name;
    lane_kernel kernel;
    size_t lanes;
    // The fewest blocks for which one kernel call, its unused lanes repeating
    // a block, beats digesting them one at a time (measured: a call costs
    // about as much however many lanes are in use; as much as three single
    // blocks for the SSE2 and AVX2 kernels, a little less than two for the
    // AVX-512 one).
    size_t pays_from;
};

// The kernels compiled in, whether or not this processor can run them (their
// pointers are null where the build has none); the one-block scalar path is
// not among them. Constant-initialized: usable before any constructor runs.
extern const lane_set avx512_lane_set;
extern const lane_set avx2_lane_set;
extern const lane_set sse2_lane_set;

bool cpu_has_avx512();
bool cpu_has_avx2();
bool cpu_has_sse2();

// The set md5_blocks uses, chosen on first use; nullptr where only the
// scalar path is available.
const lane_set *chosen_lanes();

// md5_blocks through a given set (nullptr: one block at a time).
void md5_blocks_with(const lane_set *set, const unsigned char *const *blocks, size_t count,
                     unsigned char (*out)[digest_size]);

// One block at a time through the scalar compression.
void md5_blocks_scalar(const unsigned char *const *blocks, size_t count,
                       unsigned char (*out)[digest_size]);

} // namespace varnostil
