// Checking the blocks a call is about to build on: a run of blocks is hashed
// and compared with the record's table; blocks another process changed are
// taken in first, then one damaged block is rebuilt where that proves itself.
#pragma once

#include <cstdint>

#include "blocks/file_check.h"
#include "blocks/parity.h"
#include "blocks/record_store.h"

namespace varnostil {

// Runs scan_blocks over [first, last] until it finds the blocks clean; false
// when damage stands that cannot be repaired. visit sees each scan's blocks and
// must start afresh on each scan, so it is given a reset first.
template <typename Reset, typename Visit>
bool checked_scan(open_file *record, block_io &io, int64_t first, int64_t last, Reset reset,
                  Visit visit) {
    bool absorbed = false, rebuilt = false;
    for (;;) {
        reset();
        int64_t outcome = scan_blocks(record, io, first, last, visit);
        if (outcome == table_clean) return true;
        if (outcome == unreadable || record->corrupt) return false;
        // Blocks another process changed are its writes, not damage.
        if (!absorbed) {
            absorbed = true;
            if (absorb_changes_elsewhere(record, io)) continue;
        }
        if (outcome < 0 || rebuilt) return false;
        rebuilt = true;
        if (!reconstruct_file(record, outcome, io)) return false;
    }
}

// The same, for a caller that needs only the verdict.
inline bool checked_scan(open_file *record, block_io &io, int64_t first, int64_t last) {
    return checked_scan(
        record, io, first, last, [] {}, [](int64_t, const unsigned char *, size_t) {});
}

} // namespace varnostil
