// Bringing a record's table in step with its file when some blocks may have
// changed for a known reason (a write that was named but never stored, or one
// another process stored): one pass over the file compares every block, and
// the slots beyond its last block, with the table; a differing block that the
// caller can explain takes its current digest, any other keeps its slot.
#pragma once

#include <cstdint>
#include <cstring>

#include "blocks/block_io.h"
#include "blocks/digest_table.h"
#include "blocks/file_pass.h"
#include "blocks/parity.h"

namespace varnostil {

struct reconcile_outcome {
    bool readable = true;    // the file could be read to its size
    int64_t accepted = 0;    // differing blocks taken as they are now
    int64_t unexplained = 0; // differing blocks left as the table had them
    int64_t first_unexplained = -1;
};

// explained(block, digest) tells whether a block whose current digest differs
// from its slot changed for a known reason. fresh_parity receives the parity of
// the file as read.
template <typename Explained>
reconcile_outcome reconcile_table(open_file *record, block_io &io, unsigned char *fresh_parity,
                                  Explained explained) {
    reconcile_outcome out;
    int64_t blocks = block_count(record->size);
    if (record->blocks < blocks) record->blocks = blocks;
    record->reserve(record->blocks);
    memset(fresh_parity, 0, block_size);
    auto differs = [&](int64_t b, const unsigned char *digest) {
        unsigned char *slot = record->slot(b);
        if (memcmp(slot, digest, digest_size) == 0) return;
        if (explained(b, digest)) {
            memcpy(slot, digest, digest_size);
            ++out.accepted;
        } else if (out.unexplained++ == 0) {
            out.first_unexplained = b;
        }
    };
    out.readable = pass_over_file(io, record->size, [&](const block_run &run) {
        for (size_t i = 0; i < run.count; ++i) {
            if (run.lengths[i] == block_size) xor_block(fresh_parity, run.blocks[i]);
            differs(run.first + static_cast<int64_t>(i), run.digests[i]);
        }
    });
    // Slots beyond the last block are zero, as generation leaves them.
    static const unsigned char zero[digest_size] = {};
    for (int64_t b = blocks; b < record->blocks; ++b)
        differs(b, zero);
    return out;
}

// The same over blocks [first, last] only (those below the record's size),
// without a parity.
template <typename Explained>
reconcile_outcome reconcile_range(open_file *record, block_io &io, int64_t first, int64_t last,
                                  Explained explained) {
    reconcile_outcome out;
    off_t end = (last + 1) * static_cast<off_t>(block_size);
    if (end > record->size) end = record->size;
    if (first * static_cast<off_t>(block_size) >= end) return out;
    record->reserve(block_count(end));
    out.readable = pass_over_range(io, first, end, [&](const block_run &run) {
        for (size_t i = 0; i < run.count; ++i) {
            int64_t b = run.first + static_cast<int64_t>(i);
            unsigned char *slot = record->slot(b);
            if (memcmp(slot, run.digests[i], digest_size) == 0) continue;
            if (explained(b, run.digests[i])) {
                memcpy(slot, run.digests[i], digest_size);
                ++out.accepted;
            } else if (out.unexplained++ == 0) {
                out.first_unexplained = b;
            }
        }
    });
    return out;
}

} // namespace varnostil
