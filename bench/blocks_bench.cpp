// Throughput of the parity XOR (one block, blocks in cache, blocks streamed
// from memory, and a whole file's parity through generate_parity_block), and
// the time to store and load the meta file of a 1 GiB file (262144 slots).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "blocks/block_io.h"
#include "home/meta_file.h"
#include "blocks/parity.h"
#include "frame/open_file.h"
#include "frame/real_calls_direct.h"

namespace {

using namespace varnostil;

void use_real_calls() {
    use_libc_calls_directly();
}

std::vector<unsigned char> filled(size_t length, uint32_t seed) {
    std::vector<unsigned char> data(length);
    uint32_t x = seed;
    for (auto &byte : data) {
        x = x * 1103515245 + 12345;
        byte = static_cast<unsigned char>(x >> 24);
    }
    return data;
}

// A scratch directory on a memory file system where there is one, so that
// the figures show the library's work rather than the disk's; on_disk takes
// TMPDIR or /tmp instead.
class scratch {
  public:
    explicit scratch(bool on_disk = false) {
        const char *bases[] = {on_disk ? nullptr : "/dev/shm", std::getenv("TMPDIR"), "/tmp"};
        for (const char *base : bases) {
            if (base == nullptr || *base == '\0') continue;
            std::string pattern = std::string(base) + "/varnostil_bench_XXXXXX";
            if (mkdtemp(pattern.data()) != nullptr) {
                dir_ = pattern;
                break;
            }
        }
        if (dir_.empty()) {
            perror("varnostil_bench: no scratch directory");
            exit(1);
        }
    }
    ~scratch() {
        nftw(
            dir_.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
};

// target ^= one 4096-byte block, both in L1.
void BM_xor_block(benchmark::State &state) {
    auto target = filled(block_size, 1);
    auto source = filled(block_size, 2);
    for (auto _ : state) {
        xor_block(target.data(), source.data());
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(target.data());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * block_size);
}
BENCHMARK(BM_xor_block);

// Many source blocks folded into one parity block: 64 blocks (256 KiB, in
// cache) and 16384 blocks (64 MiB, streamed from memory).
void BM_xor_many_blocks(benchmark::State &state) {
    const size_t count = static_cast<size_t>(state.range(0));
    auto target = filled(block_size, 3);
    auto sources = filled(count * block_size, 4);
    for (auto _ : state) {
        for (size_t i = 0; i < count; ++i)
            xor_block(target.data(), sources.data() + i * block_size);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(target.data());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * block_size));
}
BENCHMARK(BM_xor_many_blocks)->Arg(64)->Arg(16384);

// A whole file's parity from scratch, reading it through the library's block
// I/O (the file is in the page cache): 64 MiB.
void BM_generate_parity_block(benchmark::State &state) {
    use_real_calls();
    scratch dir;
    const size_t size = static_cast<size_t>(state.range(0)) << 20;
    std::string file = dir.path("data");
    {
        auto data = filled(size, 5);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::write(fd, data.data(), size) != static_cast<ssize_t>(size)) {
            state.SkipWithError("cannot write the data file");
            return;
        }
        ::close(fd);
    }
    home_dir = dir.dir().c_str();
    int fd = ::open(file.c_str(), O_RDONLY);
    open_file *record = new_open_file(file.c_str());
    update_open_file(record, fd);
    alignas(64) unsigned char parity[block_size];
    for (auto _ : state) {
        memset(parity, 0, sizeof parity);
        block_io io(record, fd);
        if (!generate_parity_block(parity, io, record->size(), -1)) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::DoNotOptimize(parity);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    del_open_file(record);
    ::close(fd);
}
BENCHMARK(BM_generate_parity_block)->Arg(64)->Unit(benchmark::kMillisecond);

// For comparison: reading the same file in the same runs of 64 blocks and
// XORing every block, with no digests taken.
void BM_read_and_xor_only(benchmark::State &state) {
    scratch dir;
    const size_t size = static_cast<size_t>(state.range(0)) << 20;
    std::string file = dir.path("data");
    auto data = filled(size, 5);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, data.data(), size) != static_cast<ssize_t>(size)) {
        state.SkipWithError("cannot write the data file");
        return;
    }
    const size_t run = 64 * block_size;
    std::vector<unsigned char> buffer(run);
    alignas(64) unsigned char parity[block_size];
    for (auto _ : state) {
        memset(parity, 0, sizeof parity);
        for (size_t at = 0; at < size; at += run) {
            if (::pread(fd, buffer.data(), run, static_cast<off_t>(at)) !=
                static_cast<ssize_t>(run))
                break;
            for (size_t i = 0; i < run; i += block_size)
                xor_block(parity, buffer.data() + i);
        }
        benchmark::DoNotOptimize(parity);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    ::close(fd);
}
BENCHMARK(BM_read_and_xor_only)->Arg(64)->Unit(benchmark::kMillisecond);

// The meta file of a 1 GiB file: 4096 + 262144 * 16 bytes.
constexpr int64_t gib_slots = (int64_t{1} << 30) / 4096;

struct meta_fixture {
    scratch dir;
    std::string home;
    int fd = -1;
    open_file *record = nullptr;

    explicit meta_fixture(bool on_disk) : dir(on_disk) {
        use_real_calls();
        home = dir.path("meta");
        mkdir(home.c_str(), 0700);
        home_dir = home.c_str();
        std::string file = dir.path("data");
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        record = new_open_file(file.c_str());
        update_open_file(record, fd);
        resize_open_file(record, gib_slots);
        auto table = filled(static_cast<size_t>(gib_slots) * 16, 6);
        memcpy(record->slot(0), table.data(), table.size());
        auto parity = filled(block_size, 7);
        memcpy(record->parity, parity.data(), block_size);
    }
    ~meta_fixture() {
        del_open_file(record);
        ::close(fd);
    }
};

void BM_store_meta_1GiB(benchmark::State &state) {
    meta_fixture f(state.range(0) != 0);
    for (auto _ : state) {
        meta_lock lock(f.record->uid, f.record->inode, true);
        block_io io(f.record, f.record->fd);
        (void)store_meta(f.record, lock, io, store_kind::as_written);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            (static_cast<int64_t>(block_size) + gib_slots * 16));
    state.SetLabel(f.dir.dir().substr(0, f.dir.dir().rfind('/')));
}
// Argument 0: a memory file system; 1: TMPDIR or /tmp.
BENCHMARK(BM_store_meta_1GiB)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_load_meta_1GiB(benchmark::State &state) {
    meta_fixture f(state.range(0) != 0);
    {
        meta_lock lock(f.record->uid, f.record->inode, true);
        block_io io(f.record, f.record->fd);
        (void)store_meta(f.record, lock, io, store_kind::as_written);
    }
    for (auto _ : state) {
        if (load_meta(f.record) != 0) {
            state.SkipWithError("the stored meta file was not accepted");
            break;
        }
        benchmark::DoNotOptimize(f.record->slot(0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            (static_cast<int64_t>(block_size) + gib_slots * 16));
    state.SetLabel(f.dir.dir().substr(0, f.dir.dir().rfind('/')));
}
BENCHMARK(BM_load_meta_1GiB)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
