// Which lane kernels md5_blocks uses, and how a batch is spread over them.
// The choice is made from cpuid on first use and kept in one atomic word: no
// lock, no allocation, no constructor, so it is safe in any thread, in a
// signal handler and before the host's constructors have run.

#include "blocks/md5_lanes.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace varnostil {

namespace {

#if defined(__x86_64__)
// The register state the operating system saves on a context switch.
uint64_t enabled_state() {
    uint32_t low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<uint64_t>(high) << 32) | low;
}

// Whether the processor has the AVX encoding and the operating system saves
// every part of the register state named in mask (XCR0 bits).
bool saves_state(uint64_t mask) {
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
    return (enabled_state() & mask) == mask;
}

// The extended features of cpuid leaf 7 (EBX), zero where there is no leaf 7.
unsigned extended_features() {
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return 0;
    return ebx;
}
#endif

enum class choice : int { undecided, scalar, sse2, avx2, avx512 };

std::atomic<choice> chosen{choice::undecided};

choice decide() {
    if (cpu_has_avx512() && avx512_lane_set.kernel != nullptr) return choice::avx512;
    if (cpu_has_avx2() && avx2_lane_set.kernel != nullptr) return choice::avx2;
    if (cpu_has_sse2() && sse2_lane_set.kernel != nullptr) return choice::sse2;
    return choice::scalar;
}

} // namespace

bool cpu_has_avx2() {
#if defined(__x86_64__)
    // Both the SSE and the AVX halves of the registers must be saved.
    return saves_state(0x6) && (extended_features() & bit_AVX2) != 0;
#else
    return false;
#endif
}

bool cpu_has_avx512() {
#if defined(__x86_64__)
    // The SSE and AVX halves, the opmask registers, the upper halves of
    // zmm0-15 and the whole of zmm16-31 must all be saved. The foundation
    // subset has every operation the kernel uses.
    return saves_state(0xe6) && (extended_features() & bit_AVX512F) != 0;
#else
    return false;
#endif
}

bool cpu_has_sse2() {
#if defined(__x86_64__)
    return true; // part of the x86-64 base
#else
    return false;
#endif
}

const lane_set *chosen_lanes() {
    choice c = chosen.load(std::memory_order_relaxed);
    if (c == choice::undecided) {
        // Every thread that gets here decides alike; the first store wins.
        c = decide();
        chosen.store(c, std::memory_order_relaxed);
    }
    switch (c) {
    case choice::avx512:
        return &avx512_lane_set;
    case choice::avx2:
        return &avx2_lane_set;
    case choice::sse2:
        return &sse2_lane_set;
    default:
        return nullptr;
    }
}

namespace {

// A kernel call for fewer blocks than it has lanes: the unused lanes repeat
// the last block and their digests go to a scratch area.
void padded_call(lane_kernel kernel, size_t lanes, const unsigned char *const *blocks, size_t count,
                 unsigned char (*out)[digest_size]) {
    const unsigned char *in[max_lanes];
    unsigned char digests[max_lanes][digest_size];
    for (size_t i = 0; i < lanes; ++i)
        in[i] = blocks[i < count ? i : count - 1];
    kernel(in, digests);
    for (size_t i = 0; i < count; ++i)
        for (size_t j = 0; j < digest_size; ++j)
            out[i][j] = digests[i][j];
}

} // namespace

void md5_blocks_with(const lane_set *set, const unsigned char *const *blocks, size_t count,
                     unsigned char (*out)[digest_size]) {
    if (set != nullptr && set->kernel != nullptr) {
        for (; count >= set->lanes; count -= set->lanes) {
            set->kernel(blocks, out);
            blocks += set->lanes;
            out += set->lanes;
        }
        if (count >= set->pays_from) {
            padded_call(set->kernel, set->lanes, blocks, count, out);
            return;
        }
    }
    md5_blocks_scalar(blocks, count, out);
}

void md5_blocks(const unsigned char *const *blocks, size_t count,
                unsigned char (*out)[digest_size]) {
    md5_blocks_with(chosen_lanes(), blocks, count, out);
}

} // namespace varnostil
