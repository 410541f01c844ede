// Helper threads for the passes over a whole large file: the file is split
// into a few contiguous parts, the calling thread takes the first and one
// thread each the others. The threads are made for the pass and joined before
// it returns, so none is ever left running in the host; they run with every
// signal blocked, never take the library lock and make no file call but the
// positioned reads of their part. Where a thread cannot be made, its part
// runs on the calling thread.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace varnostil {

// The most parts a pass is split into.
constexpr size_t max_pass_parts = 8;

// How many parts a pass over size bytes is split into: 1 (no threads) below
// the size where a thread pays for itself or where the process may run on
// one processor only, otherwise as many as the processors it may run on, the
// size and max_pass_parts allow.
size_t pass_parts(off_t size);

// Runs part(context, i, space, space_bytes) for i in [0, parts): i = 0 on the
// calling thread with space == nullptr (it uses its own), the others each on
// a thread of their own with space_bytes of fresh memory, given back after.
// Returns once every part is done.
void run_parts(size_t parts, size_t space_bytes,
               void (*part)(void *context, size_t index, void *space), void *context);

} // namespace varnostil
