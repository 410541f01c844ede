// The template part of file_check.h.
#pragma once

#include "blocks/digest_table.h"
#include "blocks/file_pass.h"

namespace varnostil {

// Reads blocks first to last in one pass, compares their digests with the record's slots, and
// hands each block read to visit, matching or not.
template <typename Visit>
int64_t scan_blocks(open_file *record, block_io &io, int64_t first, int64_t last, Visit visit) {
    // last is inclusive: for blocks 2 to 3 the end is 4 * block_size, then cut to the file's size.
    off_t end = (last + 1) * static_cast<off_t>(block_size);
    if (end > record->size) end = record->size;
    if (first > last || first * static_cast<off_t>(block_size) >= end) return table_clean;
    // Checked before the pass, which looks up a slot for every block before end.
    if (!record->holds(block_count(end))) return unreadable;
    int differ = 0;
    int64_t bad = -1;
    bool ok = pass_over_range(io, first, end,
                              [&](int64_t at, size_t count, const unsigned char *data, auto digests,
                                  const size_t *lengths) {
                                  compare_slots(record->slot(at), digests[0], at,
                                                static_cast<int64_t>(count), &differ, &bad);
                                  for (size_t i = 0; i < count; ++i)
                                      visit(at + static_cast<int64_t>(i), data + i * block_size,
                                            lengths[i]);
                              });
    // A failed read outweighs differences already counted, though visit may have seen earlier
    // blocks.
    if (!ok) return unreadable;
    if (differ == 0) return table_clean;
    return differ == 1 ? bad : several_differ;
}

} // namespace varnostil
