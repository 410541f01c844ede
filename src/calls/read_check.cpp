#include "calls/read_check.h"

#include <cstring>

#include "whole_file/block_repair.h"
#include "blocks/block_window.h"
#include "blocks/file_pass.h"
#include "whole_file/merged_store.h"
#include "frame/event_log.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

// The bytes of block b that lie in [position, position + n) of buffer.
void copy_overlap(int64_t b, const unsigned char *content, size_t length, off_t position,
                  unsigned char *buffer, size_t n) {
    off_t start = b * static_cast<off_t>(block_size);
    off_t from = start > position ? start : position;
    off_t block_end = start + static_cast<off_t>(length);
    off_t read_end = position + static_cast<off_t>(n);
    off_t to = block_end < read_end ? block_end : read_end;
    if (to > from) memcpy(buffer + (from - position), content + (from - start), to - from);
}

} // namespace

bool check_read(open_file *record, block_io &io, off_t position, unsigned char *buffer, size_t n) {
    if (n == 0) return true;
    const off_t bs = static_cast<off_t>(block_size);
    int64_t first = position / bs;
    int64_t last = (position + static_cast<off_t>(n) - 1) / bs;
    // Bytes the metadata does not cover.
    if (last * bs >= record->size() || !record->holds(last + 1)) return false;
    off_t end = (last + 1) * bs < record->size() ? (last + 1) * bs : record->size();
    // Reads that go through the file in order are checked against the
    // record's window: the blocks were hashed when it was read, and the
    // bytes read now need only be compared with it.
    window_over(record, io, first, last);
    repair_allowance repair(record);
    bool refused = false;
    bool readable = pass_over_range(
        io, first, end,
        [&](const block_run &run) {
            for (size_t i = 0; i < run.count; ++i) {
                int64_t b = run.first + static_cast<int64_t>(i);
                if (memcmp(run.digests[i], record->slot(b), digest_size) == 0) continue;
                if (record->unseen_covers(b) || changed_elsewhere(record, b, run.digests[i])) {
                    // Another process wrote the block: its content stands, and
                    // this record's parity no longer knows the file.
                    memcpy(record->slot(b), run.digests[i], digest_size);
                    record->parity_went_stale();
                    continue;
                }
                block_buffer rebuilt;
                if (!repair.rebuild(
                        io, b, [&] { return others_at_work(record); }, rebuilt.bytes())) {
                    note_event(record, b, event_kind::refused);
                    refused = true;
                    return false;
                }
                copy_overlap(b, rebuilt.bytes(), block_size, position, buffer, n);
            }
            return true;
        },
        held_bytes{position, buffer, n});
    return readable && !refused;
}

} // namespace varnostil
