// Comparing a file's blocks with the record's slots: the one check that the
// open check, the checks before writes and length changes, and the merges of
// a store make (reads use the same pass over the bytes they hold).
#pragma once

#include <cstdint>
#include <cstring>

#include "blocks/block_io.h"
#include "blocks/file_pass.h"
#include "frame/open_file.h"

namespace varnostil {

// What a comparison found.
struct check_result {
    bool readable = true;         // the blocks could be read as far as the size says
    int64_t differing = 0;        // blocks whose digest is not their slot (counted to two)
    int64_t first_differing = -1; // the first of them
    bool clean() const { return readable && differing == 0; }
    // Exactly one block differs: the one a rebuild may mend.
    bool one_block() const { return readable && differing == 1; }
    void differs(int64_t block) {
        if (differing == 0) first_differing = block;
        if (differing < 2) ++differing;
    }
};

// Hashes blocks [first, last] (a block being its bytes below the record's
// size) and compares them with their slots. visit(block, data, length) sees
// every block's content as it is read, in ascending order, whatever the
// outcome. held: bytes of the file the caller holds already.
template <typename Visit>
check_result scan_blocks(open_file *record, block_io &io, int64_t first, int64_t last, Visit visit,
                         const held_bytes &held = {}) {
    check_result out;
    off_t end = (last + 1) * static_cast<off_t>(block_size);
    if (end > record->size()) end = record->size();
    if (first > last || first * static_cast<off_t>(block_size) >= end) return out;
    if (!record->holds(block_count(end))) {
        out.readable = false;
        return out;
    }
    out.readable = pass_over_range(
        io, first, end,
        [&](const block_run &run) {
            for (size_t i = 0; i < run.count; ++i) {
                int64_t b = run.first + static_cast<int64_t>(i);
                if (memcmp(record->slot(b), run.digests[i], digest_size) != 0) out.differs(b);
                visit(b, run.blocks[i], run.lengths[i]);
            }
        },
        held);
    return out;
}

} // namespace varnostil
