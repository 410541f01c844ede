#include "calls/write_accounting.h"

#include <cstring>
#include <optional>

#include "whole_file/checked_scan.h"
#include "blocks/digest_table.h"
#include "whole_file/file_check.h"
#include "blocks/md5.h"
#include "blocks/parity.h"
#include "home/home.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

constexpr off_t bs = static_cast<off_t>(block_size);
// Blocks accounted at a time: enough for md5_blocks to fill its lanes on a
// large write.
constexpr int64_t run_blocks = 64;
static_assert(old_blocks::max_blocks % run_blocks == 0);

// A run's working arrays, in scratch memory rather than on the stack.
struct run_space {
    const unsigned char *whole[run_blocks];
    int64_t whole_block[run_blocks];
    unsigned char digests[run_blocks][digest_size];
};

off_t clamp_block(off_t bytes) {
    return bytes < 0 ? 0 : (bytes > bs ? bs : bytes);
}

off_t end_of(const write_span &w) {
    return w.position + static_cast<off_t>(w.length);
}
off_t size_after(const write_span &w) {
    return end_of(w) > w.old_size ? end_of(w) : w.old_size;
}

// The first block whose content the write changes: the block it starts in, or
// the block holding the old end of the file when the write opens a hole.
int64_t first_touched(const write_span &w) {
    off_t from = w.position < w.old_size ? w.position : w.old_size;
    return from / bs;
}
int64_t last_touched(const write_span &w) {
    return (end_of(w) - 1) / bs;
}

bool fully_written(const write_span &w, off_t start) {
    return w.position <= start && end_of(w) >= start + bs;
}

// Block b's content after the write, built from base, the block's bytes that
// the write leaves alone (its content before the write; valid below old_size).
size_t after_write(const write_span &w, int64_t b, const unsigned char *base, unsigned char *out) {
    off_t start = b * bs;
    size_t length = static_cast<size_t>(clamp_block(size_after(w) - start));
    size_t kept = static_cast<size_t>(clamp_block(w.old_size - start));
    if (kept > length) kept = length;
    memcpy(out, base, kept);
    memset(out + kept, 0, length - kept);
    off_t from = w.position > start ? w.position : start;
    off_t to = end_of(w) < start + static_cast<off_t>(length) ? end_of(w)
                                                              : start + static_cast<off_t>(length);
    if (to > from) memcpy(out + (from - start), w.data + (from - w.position), to - from);
    return length;
}

// A block wholly inside the hole before the written bytes: zero, and the
// parity does not change.
bool hole_block(const write_span &w, off_t start) {
    return start >= w.old_size && start + bs <= w.position;
}

// Whether the check kept every block of the run of count blocks from base
// whose old bytes the accounting uses; a partial block the write covers to its
// end uses none.
bool verified_run(const write_span &w, old_blocks &kept, int64_t base, int64_t count) {
    int64_t from = base - kept.first();
    if (from < 0 || from + count > kept.count()) return false;
    for (int64_t i = from; i < from + count; ++i) {
        off_t bstart = (kept.first() + i) * bs;
        if (bstart >= w.old_size || kept.has(i)) continue;
        bool unused = w.old_size - bstart < bs && w.position <= bstart && end_of(w) >= w.old_size;
        if (!unused) return false;
        memset(kept.bytes() + i * bs, 0, block_size);
    }
    return true;
}

} // namespace

old_blocks::old_blocks(const write_span &w)
    : first_(w.length == 0 ? 0 : first_touched(w)),
      count_(w.length == 0                               ? 0
             : last_touched(w) - first_ + 1 < max_blocks ? last_touched(w) - first_ + 1
                                                         : max_blocks),
      space_(static_cast<size_t>(count_ > 0 ? count_ : 1) * block_size) {}

void old_blocks::keep(int64_t b, const unsigned char *data, size_t length) {
    int64_t i = b - first_;
    if (i < 0 || i >= count_) return;
    unsigned char *to = space_.bytes() + i * bs;
    memcpy(to, data, length);
    memset(to + length, 0, block_size - length);
    seen_[i / 64] |= uint64_t{1} << (i % 64);
}

bool check_before_write(open_file *record, block_io &io, const write_span &w, old_blocks *old) {
    if (w.length == 0 || w.old_size <= 0) return true;
    int64_t first = first_touched(w);
    int64_t last = last_touched(w);
    int64_t old_last = block_count(w.old_size) - 1;
    if (last > old_last) last = old_last;
    // An old partial block that the write covers to its end keeps none of its
    // bytes and is not in the parity.
    if (last == old_last && w.old_size % bs != 0 && w.position <= last * bs &&
        end_of(w) >= w.old_size)
        --last;
    if (first > last) return true;
    if (old == nullptr) return checked_scan(record, io, first, last);
    // Only the verdict is asked for, so a range that differs only where other
    // processes write stands as it is (and nothing of it is kept).
    return checked_scan(
        record, io, first, last, [old] { old->forget(); },
        [old](int64_t b, const unsigned char *data, size_t length) { old->keep(b, data, length); },
        false);
}

int account_write(open_file *record, block_io &io, const write_span &w, old_blocks *given) {
    if (w.length == 0) return 0;
    int64_t first = first_touched(w);
    int64_t last = last_touched(w);
    // Named before the data lands, so a process that ends before storing never
    // has its write taken for damage.
    if (int error = announce_blocks(record, first, last, w.position)) return error;
    // The record's size is the size after the write from here on (the
    // accounting below goes by the write's old size).
    record->set_size(size_after(w));

    // The run's old content, and the new content of the blocks the write
    // covers only in part.
    int64_t span_blocks = last - first + 1 < run_blocks ? last - first + 1 : run_blocks;
    std::optional<old_blocks> own;
    old_blocks *kept = given;
    if (kept == nullptr) kept = &own.emplace(w);
    scratch built_space(static_cast<size_t>(span_blocks) * block_size);
    scratch arrays(sizeof(run_space));
    auto *built = built_space.as<unsigned char[block_size]>();
    const unsigned char **whole = arrays.as<run_space>()->whole;
    int64_t *whole_block = arrays.as<run_space>()->whole_block;
    auto *digests = arrays.as<run_space>()->digests;
    for (int64_t base = first; base <= last; base += run_blocks) {
        int64_t count = last - base + 1 < run_blocks ? last - base + 1 : run_blocks;
        off_t start = base * bs;
        // The run's old content: what the check verified, or one read as far
        // as the file had any (into the kept space of a run past it, whose
        // runs are done with by then).
        off_t old_end = start + count * bs < w.old_size ? start + count * bs : w.old_size;
        int64_t at = base - kept->first();
        unsigned char *old = kept->bytes() + (at + count <= kept->count() ? at * bs : 0);
        if (old_end > start && !verified_run(w, *kept, base, count)) {
            ssize_t n = io.read_at(old, static_cast<size_t>(old_end - start), start);
            if (n < old_end - start)
                memset(old + (n > 0 ? n : 0), 0, old_end - start - (n > 0 ? n : 0));
        }
        size_t whole_count = 0;
        for (int64_t i = 0; i < count; ++i) {
            int64_t b = base + i;
            off_t bstart = b * bs;
            if (hole_block(w, bstart)) {
                memcpy(record->slot(b), zero_block_digest(), digest_size);
                continue;
            }
            const unsigned char *old_block = old + i * bs;
            if (clamp_block(w.old_size - bstart) == bs) xor_block(record->parity, old_block);
            const unsigned char *now;
            size_t length;
            if (fully_written(w, bstart)) {
                now = w.data + (bstart - w.position);
                length = block_size;
            } else {
                length = after_write(w, b, old_block, built[i]);
                now = built[i];
            }
            if (length == block_size) {
                xor_block(record->parity, now);
                whole[whole_count] = now;
                whole_block[whole_count++] = b;
            } else {
                digest_block(record->slot(b), now, length);
            }
        }
        md5_blocks(whole, whole_count, digests);
        for (size_t k = 0; k < whole_count; ++k)
            memcpy(record->slot(whole_block[k]), digests[k], digest_size);
    }
    return 0;
}

void reaccount_write(open_file *record, block_io &io, const write_span &w, off_t actual_size) {
    if (w.length == 0) return;
    int64_t first = first_touched(w);
    int64_t last = last_touched(w);
    block_buffer actual_block, assumed_block;
    unsigned char *actual = actual_block.bytes();
    unsigned char *assumed = assumed_block.bytes();
    for (int64_t b = first; b <= last; ++b) {
        off_t start = b * bs;
        size_t have = static_cast<size_t>(clamp_block(actual_size - start));
        if (have > 0 && io.read_at(actual, have, start) != static_cast<ssize_t>(have))
            memset(actual, 0, have);
        // Below the old size, the bytes the write did not reach are still the
        // old ones, so the content account_write assumed can be built again.
        size_t length = after_write(w, b, actual, assumed);
        if (length == block_size) xor_block(record->parity, assumed);
        if (have == block_size) xor_block(record->parity, actual);
        digest_block(record->slot(b), actual, have);
    }
    record->set_size(actual_size);
}

} // namespace varnostil
