#include "calls/unseen_writes.h"

#include <fcntl.h>

#include "blocks/block_check.h"
#include "blocks/block_io.h"
#include "home/home.h"
#include "frame/real_calls.h"

namespace varnostil {

namespace {

// On a record found damaged beyond repair: the first block an unseen write
// may be taken in at. Any block before the file's end may be one the check
// found damaged; the last partial block is known not to be when it matches
// its slot now.
int64_t first_past_damage(open_file *record) {
    const off_t bs = static_cast<off_t>(block_size);
    int64_t partial = record->size() / bs;
    if (record->size() % bs == 0) return partial;
    block_io io(record, record->fd);
    check_result last =
        scan_blocks(record, io, partial, partial, [](int64_t, const unsigned char *, size_t) {});
    return last.clean() ? partial : partial + 1;
}

} // namespace

int64_t first_reachable(const open_file *record, int fd) {
    int flags = o_fcntl(fd, F_GETFL);
    if (flags < 0 || !(flags & O_APPEND)) return 0;
    return record->size() / static_cast<off_t>(block_size);
}

void expect_unseen_writes(open_file *record, int64_t first, int64_t last) {
    if (record->unseen) {
        if (first > record->unseen_first) first = record->unseen_first;
        if (last < record->unseen_last) last = record->unseen_last;
    }
    int64_t named_from = first;
    if (record->corrupt()) {
        if (record->damage_below == 0) record->damage_below = first_past_damage(record);
        if (first < record->damage_below) first = record->damage_below;
        if (first > last) {
            record->unseen = 0;
            return;
        }
        // Blocks are named whole windows at a time: the range is named from
        // the first window wholly past the damage, so that a process that ends
        // before its store leaves no entry that would explain a damaged block
        // to the next check. A block changed before that window is, to that
        // check, one more differing block beside the damage, and a file with
        // more than one is never rebuilt.
        const int64_t window = blocks_named_at_a_time;
        named_from = (first + window - 1) / window * window;
    }
    record->unseen = 1;
    record->unseen_first = first;
    record->unseen_last = last;
    constexpr int64_t named_past_end = int64_t{1} << 16;
    int64_t end = block_count(record->size());
    int64_t horizon = (first > end ? first : end) + named_past_end;
    // Where they cannot be named, the meta file goes until the next store:
    // writes that then land unnamed are never taken for damage.
    if (announce_blocks(record, named_from, last < horizon ? last : horizon) != 0)
        delete_meta(record);
    record->must_store();
}

void renew_unseen_writes(open_file *record) {
    if (record->unseen) expect_unseen_writes(record, record->unseen_first, record->unseen_last);
}

} // namespace varnostil
