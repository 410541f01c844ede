// The fixed sizes of the library's data: blocks, digests and paths.
#pragma once

#include <cstddef>

namespace varnostil {

// A block of a protected file: block b is the bytes from b * 4096 onward.
constexpr size_t block_size = 4096;

// One digest slot: the MD5 digest of one block.
constexpr size_t digest_size = 16;

// A meta path, its terminating NUL included.
constexpr size_t meta_path_size = 8192;

// The longest metadata directory that leaves room in a meta path for the "/",
// the 16 digits of the inode number and the terminating NUL.
constexpr size_t home_dir_max = meta_path_size - 1 - 16 - 1;

// A meta path with a suffix of the library's own (".intent", ".lock",
// ".PID.tmp" and their combinations).
constexpr size_t suffixed_path_size = meta_path_size + 64;

} // namespace varnostil
