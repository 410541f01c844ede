// Checking the blocks a call is about to build on: a run of blocks is hashed
// and compared with the record's table; blocks another process changed are
// taken in first, then one damaged block is rebuilt where that proves itself.
#pragma once

#include <cstdint>

#include "blocks/block_check.h"
#include "whole_file/block_repair.h"
#include "whole_file/merged_store.h"

namespace varnostil {

// Runs scan_blocks over [first, last] until it finds the blocks clean; false
// when damage stands that cannot be repaired. visit sees each scan's blocks and
// must start afresh on each scan, so it is given a reset first; a caller whose
// visit needs nothing (only the verdict) also takes a range that differs only
// where other processes are writing as it stands (reset is called once more
// then, so that what visit kept of a scan that was not clean goes).
//
// A block another process named or stored is its write, not damage, and is
// taken in; such a block may change again while it is read, so the scan is
// repeated a few times before anything is called damage.
template <typename Reset, typename Visit>
[[nodiscard]] bool checked_scan(open_file *record, block_io &io, int64_t first, int64_t last,
                                Reset reset, Visit visit, bool needs_visit = true) {
    repair_allowance repair(record);
    for (int attempt = 0; attempt < 8; ++attempt) {
        reset();
        check_result outcome = scan_blocks(record, io, first, last, visit);
        if (outcome.clean()) return true;
        if (!outcome.readable || record->corrupt()) return false;
        reconcile_outcome other = absorb_range_elsewhere(record, io, first, last);
        if (!other.readable) return false;
        if (other.unexplained == 0) {
            if (!needs_visit) {
                reset();
                return true;
            }
            continue;
        }
        if (other.accepted > 0) continue;
        if (other.unexplained > 1) return false;
        if (!repair.rebuild(io, other.first_unexplained, [&] { return others_at_work(record); }))
            return false;
    }
    return false;
}

// The same, for a caller that needs only the verdict.
inline bool checked_scan(open_file *record, block_io &io, int64_t first, int64_t last) {
    return checked_scan(
        record, io, first, last, [] {}, [](int64_t, const unsigned char *, size_t) {}, false);
}

} // namespace varnostil
