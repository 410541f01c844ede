// The log that crash_writer keeps and the crash tests read: what each change
// is, derived from the seed alone, and the entries written before and after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace crash_log {

enum kind_t : uint32_t { write_op = 0, truncate_op = 1 };
enum phase_t : uint32_t { begun = 0, done = 1 };

struct entry {
    uint32_t op;
    uint32_t kind;
    uint32_t phase;
    uint32_t unused;
    int64_t offset; // writes: where the bytes land
    int64_t length; // writes: byte count; length changes: the new length
    int64_t result; // after the change: what the call returned
};

constexpr int64_t span = 48 * 4096; // changes stay within this many bytes

struct rng {
    explicit rng(uint64_t seed) : state(seed * 0x9e3779b97f4a7c15ULL + 1) {}
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    int64_t below(int64_t n) { return static_cast<int64_t>(next() % static_cast<uint64_t>(n)); }
    uint64_t state;
};

inline entry plan(rng &random, uint32_t op, bool writes_only) {
    entry e{};
    e.op = op;
    int64_t choice = random.below(20);
    if (writes_only && choice == 0) choice = 1;
    if (choice == 0) {
        e.kind = truncate_op;
        e.length = random.below(span);
    } else if (choice < 11) {
        e.kind = write_op;
        e.offset = random.below(span / 4096) * 4096;
        e.length = (1 + random.below(4)) * 4096;
    } else {
        e.kind = write_op;
        e.length = 1 + random.below(10000);
        e.offset = random.below(writes_only ? span - e.length : span);
    }
    return e;
}

// The bytes of change op.
inline void fill(std::vector<unsigned char> &data, uint64_t seed, uint32_t op, size_t length) {
    data.resize(length);
    uint64_t x =
        seed * 0x100000001b3ULL ^ (static_cast<uint64_t>(op) << 20) ^ 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < length; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        data[i] = static_cast<unsigned char>(x >> 56);
    }
}

} // namespace crash_log
