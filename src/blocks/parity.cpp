#include "blocks/parity.h"

#include <cstring>

#include "blocks/digest_table.h"
#include "blocks/file_pass.h"
#include "frame/fatal.h"

namespace varnostil {

void xor_block(unsigned char *target, const unsigned char *source) {
    for (size_t i = 0; i < block_size; i += sizeof(uint64_t)) {
        uint64_t a, b;
        memcpy(&a, target + i, sizeof a);
        memcpy(&b, source + i, sizeof b);
        a ^= b;
        memcpy(target + i, &a, sizeof a);
    }
}

bool generate_parity_block(unsigned char *target, block_io &io, off_t size, int64_t skip) {
    // Only the bytes matter here: no digests.
    return pass_over_range<false>(
        io, 0, size,
        [&](int64_t first, size_t count, const unsigned char *data, auto, const size_t *lengths) {
            for (size_t i = 0; i < count; ++i)
                if (lengths[i] == block_size && first + static_cast<int64_t>(i) != skip)
                    xor_block(target, data + i * block_size);
        });
}

void update_parity(int64_t block, const unsigned char *new_data, open_file *record, block_io &io) {
    alignas(64) unsigned char scratch[block_size] = {};
    ssize_t n = io.read_at(scratch, block_size, block * static_cast<off_t>(block_size));
    if (n != static_cast<ssize_t>(block_size)) memset(scratch, 0, block_size);
    xor_block(scratch, new_data);
    xor_block(record->parity, scratch);
}

bool reconstruct_file(open_file *record, int64_t block, block_io &io, unsigned char *out) {
    // Another process changed blocks this parity does not know of.
    if (record->parity_stale) return false;
    if (block < 0 || block >= static_cast<int64_t>(record->size / block_size)) return false;
    if (!record->holds(block + 1)) return false;
    alignas(64) unsigned char scratch[block_size];
    memcpy(scratch, record->parity, block_size);
    if (!generate_parity_block(scratch, io, record->size, block)) return false;
    unsigned char digest[digest_size];
    get_md5(digest, scratch, block_size);
    if (memcmp(digest, record->slot(block), digest_size) != 0) return false;
    if (!io.writable()) error("rec:open");
    if (io.write_at(scratch, block_size, block * static_cast<off_t>(block_size)) < 0)
        error("rec:write");
    if (out != nullptr) memcpy(out, scratch, block_size);
    return true;
}

} // namespace varnostil
