#include "calls/small_write.h"

#include <cstring>

#include "blocks/block_window.h"
#include "blocks/parity.h"
#include "home/home.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

constexpr off_t bs = static_cast<off_t>(block_size);

} // namespace

int prepare_window_write(open_file *record, block_io &io, const write_span &w, window_write *plan) {
    if (w.length == 0 || w.position < 0 || w.old_size != record->size()) return -1;
    off_t end = w.position + static_cast<off_t>(w.length);
    if (end > w.old_size) return -1;
    int64_t first = w.position / bs;
    int64_t last = (end - 1) / bs;
    if (!record->holds(last + 1) || !window_over(record, io, first, last)) return -1;

    // The file's current bytes of the blocks, which the write builds on: each
    // must be what the window holds for it.
    off_t start = first * bs;
    off_t old_end = (last + 1) * bs < w.old_size ? (last + 1) * bs : w.old_size;
    scratch current(static_cast<size_t>(old_end - start));
    if (io.read_to_compare(current.bytes(), static_cast<size_t>(old_end - start), start) !=
        old_end - start)
        return -1;
    for (int64_t b = first; b <= last; ++b) {
        window_block &h = plan->held[b - first];
        off_t length = old_end - b * bs < bs ? old_end - b * bs : bs;
        if (!window_block_of(record, b, &h) || h.length != static_cast<size_t>(length) ||
            memcmp(h.bytes, current.bytes() + (b - first) * bs, h.length) != 0)
            return -1;
        if (!h.pending && memcmp(h.digest, record->slot_as_is(b), digest_size) != 0) return -1;
    }
    // Named before the data lands, as every write is.
    if (int error = announce_blocks(record, first, last)) return error;
    plan->first = first;
    plan->last = last;
    return 0;
}

void finish_window_write(open_file *record, const window_write &plan, const write_span &w,
                         size_t landed) {
    off_t end = w.position + static_cast<off_t>(landed < w.length ? landed : w.length);
    for (int64_t b = plan.first; b <= plan.last; ++b) {
        const window_block &h = plan.held[b - plan.first];
        off_t bstart = b * bs;
        off_t from = w.position > bstart ? w.position : bstart;
        off_t to = end < bstart + static_cast<off_t>(h.length)
                       ? end
                       : bstart + static_cast<off_t>(h.length);
        if (to <= from) break;
        unsigned char *old_bytes = h.bytes + (from - bstart);
        const unsigned char *new_bytes = w.data + (from - w.position);
        size_t count = static_cast<size_t>(to - from);
        // A whole block's old bytes leave the parity and its new ones join
        // it; only the bytes the write covers change.
        if (h.length == block_size)
            xor_change(record->parity + (from - bstart), old_bytes, new_bytes, count);
        memcpy(old_bytes, new_bytes, count);
        hold_pending(record, b);
    }
}

} // namespace varnostil
