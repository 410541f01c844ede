// Throughput of the block digest: one 4096-byte block at a time through
// get_md5, and 64 blocks per call through md5_blocks.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "blocks/md5.h"

namespace {

constexpr size_t page = 4096;

std::vector<unsigned char> filled(size_t length) {
    std::vector<unsigned char> data(length);
    uint32_t x = 12345;
    for (auto &byte : data) {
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
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * page);
}
BENCHMARK(BM_get_md5_4096);

void BM_md5_blocks_64(benchmark::State &state) {
    constexpr size_t count = 64;
    const auto data = filled(count * page);
    const unsigned char *blocks[count];
    for (size_t i = 0; i < count; ++i)
        blocks[i] = data.data() + i * page;
    unsigned char digests[count][varnostil::digest_size];
    for (auto _ : state) {
        varnostil::md5_blocks(blocks, count, digests);
        benchmark::DoNotOptimize(digests);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count * page);
}
BENCHMARK(BM_md5_blocks_64);

} // namespace
