/*
 * Builds a record's digest table and parity from file content, and compares content with that
 * table. At open, loaded metadata leads to a check and perhaps a one-block rebuild; otherwise
 * metadata is generated and stored. Failures there show up in record->corrupt, not in a return
 * value.
 */
#include "blocks/file_check.h"

#include <cstring>

#include "blocks/digest_table.h"
#include "blocks/meta_file.h"
#include "blocks/parity.h"

namespace varnostil {

bool generate_metadata(open_file *record, block_io &io) {
    int64_t slots = record->blocks;
    // Going through zero slots discards old digests; the pass below writes only slots of blocks
    // the file has.
    resize_open_file(record, 0);
    resize_open_file(record, slots);
    memset(record->parity, 0, block_size);
    return pass_over_file(io, record->size,
                          [&](int64_t first, size_t count, const unsigned char *data, auto digests,
                              const size_t *lengths) {
                              memcpy(slot_of(record, first), digests[0], count * digest_size);
                              // A partial last block gets a digest but stays out of the parity.
                              for (size_t i = 0; i < count; ++i)
                                  if (lengths[i] == block_size)
                                      xor_block(record->parity, data + i * block_size);
                          });
}

int64_t check_file(open_file *record, block_io &io) {
    int64_t blocks = block_count(record->size);
    int64_t outcome =
        scan_blocks(record, io, 0, blocks - 1, [](int64_t, const unsigned char *, size_t) {});
    if (outcome == several_differ || outcome == unreadable) return outcome;
    // Slots beyond the last block must be zero, as generation leaves them.
    static const unsigned char zero[digest_size] = {};
    // With 3 blocks and 5 slots, slots 3 and 4 are checked: a nonzero slot 4 alone returns 4, but
    // after a differing block 1 it returns several_differ.
    for (int64_t b = blocks; b < record->blocks; ++b) {
        if (memcmp(slot_of(record, b), zero, digest_size) != 0) {
            if (outcome != table_clean) return several_differ;
            outcome = b;
        }
    }
    return outcome;
}

void check_or_generate(open_file *record, block_io &io) {
    if (load_meta(record) == 0) {
        int64_t outcome = check_file(record, io);
        if (outcome == table_clean) return;
        if (outcome >= 0 && reconstruct_file(record, outcome, io)) return;
        record->corrupt = 1;
        return;
    }
    // No usable meta file: the current content is taken as correct.
    if (!generate_metadata(record, io)) {
        // The file cannot be read to its end: nothing can be vouched for.
        record->corrupt = 1;
        return;
    }
    record->dirty = 1;
    store_meta(record);
}

} // namespace varnostil
