#include "calls/range_change.h"

#include <cerrno>
#include <cstring>

#include "whole_file/checked_scan.h"
#include "blocks/digest_table.h"
#include "blocks/file_pass.h"
#include "blocks/parity.h"
#include "home/home.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

constexpr off_t bs = static_cast<off_t>(block_size);

} // namespace

int begin_range_change(open_file *record, block_io &io, off_t from, off_t to, range_change *out) {
    if (from > record->size()) from = record->size();
    if (to <= from) to = from + 1;
    out->first = from / bs;
    out->last = (to - 1) / bs;
    int64_t old_last = block_count(record->size()) - 1;
    int64_t scan_last = out->last < old_last ? out->last : old_last;
    // The old whole blocks leave the parity: they must be the file's, not damage.
    block_buffer leaving;
    if (out->first <= scan_last &&
        !checked_scan(
            record, io, out->first, scan_last, [&] { memset(leaving.bytes(), 0, block_size); },
            [&](int64_t, const unsigned char *data, size_t length) {
                if (length == block_size) xor_block(leaving.bytes(), data);
            }))
        return EIO;
    // Named before the parity changes: where they cannot be, nothing has.
    if (int error = announce_blocks(record, out->first, out->last)) return error;
    if (out->first <= scan_last) xor_block(record->parity, leaving.bytes());
    record->must_store();
    return 0;
}

void end_range_change(open_file *record, block_io &io, const range_change &change, off_t size) {
    int64_t old_blocks = block_count(record->size());
    int64_t blocks = block_count(size);
    // Blocks outside the reach that changed length (another process's doing)
    // are not known to the parity: the next store takes it from the file.
    if (size != record->size() && (old_blocks - 1 > change.last || blocks - 1 > change.last))
        record->parity_went_stale();
    record->set_size(size);
    record->must_store();
    off_t end = (change.last + 1) * bs;
    if (end > size) end = size;
    off_t start = change.first * bs;
    if (start >= end) return;
    bool ok = pass_over_range(io, change.first, end, [&](const block_run &run) {
        for (size_t i = 0; i < run.count; ++i) {
            int64_t b = run.first + static_cast<int64_t>(i);
            memcpy(record->slot(b), run.digests[i], digest_size);
            if (run.lengths[i] == block_size) xor_block(record->parity, run.blocks[i]);
        }
    });
    // The blocks stay named: a store that finds them unread takes them as the
    // file holds them then, never back to what they were.
    if (!ok) record->parity_went_stale();
}

} // namespace varnostil
