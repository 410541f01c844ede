// Reading ahead of the workers: while they check files one at a time, each
// waiting for its own reads, one more process asks the kernel to read the
// next files (and their meta files) into the page cache, without waiting for
// them. A tree that is not in the page cache is then read with many requests
// in flight and in the order the workers take files, instead of one small
// read per worker at a time. It only gives hints: what it reads is never
// looked at, and a file it cannot open safely is simply not read ahead.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "command/file_walk.h"

namespace varnostil::command {

// Hints files[k] for k from 0 on, while no more than a bounded number of
// files and bytes lie ahead of taken (the index the workers take next).
// Returns when every file was hinted, or when stop says so.
void read_ahead(const std::vector<walked_file> &files, const std::atomic<uint64_t> &taken,
                const std::atomic<bool> &stop);

} // namespace varnostil::command
