// Throughput of the block digest: one 4096-byte block through get_md5, and
// md5_blocks at several batch sizes, through the kernels chosen for this
// processor and through each set of lane kernels on its own.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "blocks/md5.h"
#include "blocks/md5_lanes.h"

namespace {

// Every benchmark here fills its input with pseudo-random pages before the timed loop, hashes them
// inside it and reports bytes per second. The batch benchmarks differ only in the digest function
// they hand to run_batches, so their figures compare kernels over the same data and pointer
// layout. The lane benchmarks first pass through lanes_of, which skips a set that cannot run here.
constexpr size_t page = 4096;

std::vector<unsigned char> filled(size_t length) {
    std::vector<unsigned char> data(length);
    uint32_t x = 12345;
    for (auto &byte : data) {
        // Unsigned arithmetic wraps modulo 2^32, and the fixed seed gives the same bytes on every
        // run. The top byte is taken because the low bits of such a generator repeat after short
        // periods. The first step gives x = 3554416254, so the first byte is 211.
        x = x * 1103515245 + 12345;
        byte = static_cast<unsigned char>(x >> 24);
    }
    return data;
}

void BM_get_md5_4096(benchmark::State &state) {
    const auto data = filled(page);
    unsigned char digest[varnostil::digest_size];
    for (auto _ : state) {
        varnostil::get_md5(digest, data.data(), data.size());
        benchmark::DoNotOptimize(digest);
        // Makes the compiler treat the digest as read, so the stores into it cannot be dropped
        // between iterations.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * page);
}
BENCHMARK(BM_get_md5_4096);

// count blocks per call, from a buffer of that many blocks (in cache).
template <typename Digest> void run_batches(benchmark::State &state, Digest digest) {
    const size_t count = static_cast<size_t>(state.range(0));
    const auto data = filled(count * page);
    std::vector<const unsigned char *> blocks(count);
    // The digest functions take one pointer per block; here they point at consecutive pages, so
    // block 3 starts at byte 12288.
    for (size_t i = 0; i < count; ++i)
        blocks[i] = data.data() + i * page;
    std::vector<unsigned char[varnostil::digest_size]> digests(count);
    for (auto _ : state) {
        digest(blocks.data(), count, digests.data());
        benchmark::DoNotOptimize(digests.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * page));
}

void BM_md5_blocks(benchmark::State &state) {
    state.SetLabel(varnostil::chosen_lanes() != nullptr ? varnostil::chosen_lanes()->name
                                                        : "scalar");
    run_batches(state, varnostil::md5_blocks);
}
BENCHMARK(BM_md5_blocks)->Arg(1)->Arg(2)->Arg(4)->Arg(16)->Arg(64);

void BM_md5_blocks_scalar(benchmark::State &state) {
    run_batches(state, varnostil::md5_blocks_scalar);
}
BENCHMARK(BM_md5_blocks_scalar)->Arg(1)->Arg(16);

void lanes_of(benchmark::State &state, const varnostil::lane_set &set, bool supported) {
    // The check comes before any hashing because running instructions the processor lacks would
    // kill the whole process. SkipWithError does not leave the function, hence the return.
    if (!supported || set.kernel == nullptr) {
        state.SkipWithError("not available on this processor");
        return;
    }
    // Binds the set so that the call has the three-argument form run_batches expects. Capturing by
    // reference is enough, since run_batches is done with the lambda when it returns.
    run_batches(state, [&set](const unsigned char *const *blocks, size_t count,
                              unsigned char(*out)[varnostil::digest_size]) {
        varnostil::md5_blocks_with(&set, blocks, count, out);
    });
}

void BM_md5_blocks_sse2(benchmark::State &state) {
    lanes_of(state, varnostil::sse2_lane_set, varnostil::cpu_has_sse2());
}
BENCHMARK(BM_md5_blocks_sse2)->Arg(1)->Arg(2)->Arg(3)->Arg(8)->Arg(64);

void BM_md5_blocks_avx2(benchmark::State &state) {
    lanes_of(state, varnostil::avx2_lane_set, varnostil::cpu_has_avx2());
}
BENCHMARK(BM_md5_blocks_avx2)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(16)->Arg(64);

void BM_md5_blocks_avx512(benchmark::State &state) {
    lanes_of(state, varnostil::avx512_lane_set, varnostil::cpu_has_avx512());
}
BENCHMARK(BM_md5_blocks_avx512)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(16)->Arg(32)->Arg(64);

// 64 MiB of blocks, far more than the caches hold: the digest as a pass over
// a file in the page cache sees it.
void BM_md5_blocks_from_memory(benchmark::State &state) {
    constexpr size_t count = 16384;
    const auto data = filled(count * page);
    std::vector<const unsigned char *> blocks(count);
    for (size_t i = 0; i < count; ++i)
        blocks[i] = data.data() + i * page;
    unsigned char digests[64][varnostil::digest_size];
    for (auto _ : state) {
        // 16384 is a multiple of 64, so 256 full batches cover the buffer with no remainder. Each
        // batch overwrites the same 64 digests, which keeps the output small beside the input.
        for (size_t i = 0; i < count; i += 64)
            varnostil::md5_blocks(blocks.data() + i, 64, digests);
        benchmark::DoNotOptimize(digests);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * page));
}
BENCHMARK(BM_md5_blocks_from_memory)->Unit(benchmark::kMillisecond);

} // namespace
