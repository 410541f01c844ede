// One pass over a file's blocks in large reads, handing each run of blocks with
// its digests to a visitor. Shared by the passes that generate and check a
// whole file's metadata.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "blocks/block_io.h"
#include "blocks/digest_table.h"
#include "blocks/md5.h"
#include "frame/fatal.h"

namespace varnostil {

constexpr size_t pass_blocks = 64;

// Reads the blocks from first_block up to byte end through io, in runs of
// pass_blocks blocks. For each run calls visit(first, count, data, digests,
// lengths): data holds count blocks back to back (the last may be partial,
// lengths[i] its byte count) and digests[i] the digest of block first + i.
// Returns false when a read failed or the file ended before end. Without
// with_digests the digests are not computed (and must not be looked at).
// Short ranges (the few blocks a read or write touches) are read into a stack
// buffer; only longer passes take a heap buffer.
constexpr size_t stack_pass_blocks = 4;

template <bool with_digests = true, typename Visit>
bool pass_over_range(block_io &io, int64_t first_block, off_t end, Visit visit) {
    alignas(64) unsigned char small[stack_pass_blocks * block_size];
    off_t start = first_block * static_cast<off_t>(block_size);
    bool short_range = end - start <= static_cast<off_t>(sizeof small);
    unsigned char *data = small;
    if (!short_range) {
        data = static_cast<unsigned char *>(aligned_alloc(block_size, pass_blocks * block_size));
        if (data == nullptr) out_of_memory("pass_over_range");
    }
    unsigned char digests[pass_blocks][digest_size];
    size_t lengths[pass_blocks];
    const unsigned char *whole[pass_blocks];
    bool ok = true;
    const off_t run = static_cast<off_t>(pass_blocks * block_size);
    for (off_t at = start; at < end; at += run) {
        size_t want = end - at < run ? static_cast<size_t>(end - at) : static_cast<size_t>(run);
        ssize_t n = io.read_at(data, want, at);
        if (n != static_cast<ssize_t>(want)) {
            ok = false;
            break;
        }
        size_t count = (want + block_size - 1) / block_size;
        size_t full = want / block_size;
        for (size_t i = 0; i < count; ++i) {
            lengths[i] = i < full ? block_size : want - full * block_size;
            whole[i] = data + i * block_size;
        }
        if constexpr (with_digests) {
            md5_blocks(whole, full, digests);
            if (full < count) digest_block(digests[full], data + full * block_size, lengths[full]);
        }
        visit(static_cast<int64_t>(at / static_cast<off_t>(block_size)), count,
              static_cast<const unsigned char *>(data), digests,
              static_cast<const size_t *>(lengths));
    }
    if (!short_range) free(data);
    return ok;
}

// The whole file, [0, size).
template <typename Visit> bool pass_over_file(block_io &io, off_t size, Visit visit) {
    return pass_over_range(io, 0, size, visit);
}

} // namespace varnostil
