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
#include "blocks/pass_threads.h"
#include "frame/scratch.h"

namespace varnostil {

struct reconcile_outcome {
    bool readable = true;    // the file could be read to its size
    int64_t accepted = 0;    // differing blocks taken as they are now
    int64_t unexplained = 0; // differing blocks left as the table had them
    int64_t first_unexplained = -1;
};

// explained(block, digest) tells whether a block whose current digest differs
// from its slot changed for a known reason. fresh_parity receives the parity of
// the file as read. With parts above 1 the pass is split (see
// pass_over_file_in_parts) and explained is asked from several threads at
// once: it must then only look, never change anything.
template <typename Explained>
reconcile_outcome reconcile_table(open_file *record, block_io &io, unsigned char *fresh_parity,
                                  Explained explained, size_t parts = 1) {
    int64_t blocks = block_count(record->size());
    record->use_slots(blocks);
    if (parts > max_pass_parts) parts = max_pass_parts;
    if (parts < 1) parts = 1;
    reconcile_outcome found[max_pass_parts];
    auto differs = [&](reconcile_outcome &out, int64_t b, const unsigned char *digest) {
        unsigned char *slot = record->slot(b);
        if (memcmp(slot, digest, digest_size) == 0) return;
        if (explained(b, digest)) {
            memcpy(slot, digest, digest_size);
            ++out.accepted;
        } else if (out.unexplained++ == 0) {
            out.first_unexplained = b;
        }
    };
    // Each part XORs its blocks into a parity of its own.
    scratch parities(parts * block_size);
    memset(parities.bytes(), 0, parts * block_size);
    bool readable =
        pass_over_file_in_parts(io, record->size(), parts, [&](size_t part, const block_run &run) {
            unsigned char *parity = parities.bytes() + part * block_size;
            for (size_t i = 0; i < run.count; ++i) {
                if (run.lengths[i] == block_size) xor_block(parity, run.blocks[i]);
                differs(found[part], run.first + static_cast<int64_t>(i), run.digests[i]);
            }
        });
    reconcile_outcome out;
    out.readable = readable;
    memset(fresh_parity, 0, block_size);
    for (size_t i = 0; i < parts; ++i) {
        xor_block(fresh_parity, parities.bytes() + i * block_size);
        if (found[i].unexplained > 0 && out.unexplained == 0)
            out.first_unexplained = found[i].first_unexplained;
        out.accepted += found[i].accepted;
        out.unexplained += found[i].unexplained;
    }
    // Slots beyond the last block are zero, as generation leaves them.
    static const unsigned char zero[digest_size] = {};
    for (int64_t b = blocks; (b = record->first_nonzero_slot(b, record->blocks())) >= 0; ++b)
        differs(out, b, zero);
    return out;
}

// The same over blocks [first, last] only (those below the record's size),
// without a parity.
template <typename Explained>
reconcile_outcome reconcile_range(open_file *record, block_io &io, int64_t first, int64_t last,
                                  Explained explained) {
    reconcile_outcome out;
    off_t end = (last + 1) * static_cast<off_t>(block_size);
    if (end > record->size()) end = record->size();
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
