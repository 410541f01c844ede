/*
 * XOR undoes itself, so the same folding that builds a parity from whole blocks also takes one out
 * again. generate_parity_block feeds the blocks of a pass to xor_block, while xor_change updates a
 * parity from an edit's old and new bytes alone.
 */
#include "blocks/parity.h"

#include <cstring>

#include "blocks/digest_table.h"
#include "blocks/file_pass.h"
#include "frame/fatal.h"
#include "frame/scratch.h"

namespace varnostil {

void xor_block(unsigned char *target, const unsigned char *source) {
    if (source == zero_block()) return; // a block in a hole
    for (size_t i = 0; i < block_size; i += sizeof(uint64_t)) {
        uint64_t a, b;
        memcpy(&a, target + i, sizeof a);
        memcpy(&b, source + i, sizeof b);
        a ^= b;
        memcpy(target + i, &a, sizeof a);
    }
}

void xor_change(unsigned char *target, const unsigned char *before, const unsigned char *after,
                size_t count) {
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= count; i += sizeof(uint64_t)) {
        uint64_t t, a, b;
        memcpy(&t, target + i, sizeof t);
        memcpy(&a, before + i, sizeof a);
        memcpy(&b, after + i, sizeof b);
        t ^= a ^ b;
        memcpy(target + i, &t, sizeof t);
    }
    // The bytes short of a full word go singly: a count of 13 takes one 8-byte step, then 5 of
    // these.
    for (; i < count; ++i)
        target[i] ^= before[i] ^ after[i];
}

// Folds into what target already holds, so the caller clears it first to get a plain parity.
bool generate_parity_block(unsigned char *target, block_io &io, off_t size, int64_t skip) {
    // Only the bytes matter here: no digests.
    return pass_over_range<false>(io, 0, size, [&](const block_run &run) {
        for (size_t i = 0; i < run.count; ++i)
            if (run.lengths[i] == block_size && run.first + static_cast<int64_t>(i) != skip)
                xor_block(target, run.blocks[i]);
    });
}

} // namespace varnostil
