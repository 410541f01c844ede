#include "calls/unseen_writes.h"

#include "blocks/write_intent.h"

namespace varnostil {

void expect_unseen_writes(open_file *record, int64_t first, int64_t last) {
    if (record->unseen) {
        if (first > record->unseen_first) first = record->unseen_first;
        if (last < record->unseen_last) last = record->unseen_last;
    }
    record->unseen = 1;
    record->unseen_first = first;
    record->unseen_last = last;
    constexpr int64_t named_past_end = int64_t{1} << 16;
    int64_t end = block_count(record->size);
    int64_t horizon = (first > end ? first : end) + named_past_end;
    announce_blocks(record, first, last < horizon ? last : horizon);
    record->dirty = 1;
}

void renew_unseen_writes(open_file *record) {
    if (record->unseen) expect_unseen_writes(record, record->unseen_first, record->unseen_last);
}

} // namespace varnostil
