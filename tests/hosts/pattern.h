// The bytes a test host writes: a function of a seed and the file offset, so
// a test can say what any byte of a file must hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pattern {

inline unsigned char byte_at(uint64_t seed, uint64_t offset) {
    uint64_t x = (seed + 1) * 0x9e3779b97f4a7c15ULL ^ (offset / 8) * 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 29;
    x *= 0x94d049bb133111ebULL;
    return static_cast<unsigned char>(x >> (8 * (offset % 8)));
}

inline std::string bytes(uint64_t seed, uint64_t offset, size_t length) {
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<char>(byte_at(seed, offset + i));
    return out;
}

} // namespace pattern
