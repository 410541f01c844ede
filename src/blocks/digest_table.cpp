#include "blocks/digest_table.h"

#include <cstring>

#include "blocks/file_pass.h"
#include "frame/fatal.h"

namespace varnostil {

void digest_block(unsigned char out[digest_size], const unsigned char *data, size_t length) {
    if (length == 0) {
        memset(out, 0, digest_size);
        return;
    }
    get_md5(out, data, length);
}

const unsigned char *zero_block_digest() {
    // MD5 of 4096 zero bytes.
    static const unsigned char digest[digest_size] = {0x62, 0x0f, 0x0b, 0x67, 0xa9, 0x1f,
                                                      0x7f, 0x74, 0x15, 0x1b, 0xc5, 0xbe,
                                                      0x74, 0x5b, 0x71, 0x10};
    return digest;
}

void compare_slots(const unsigned char *stored, const unsigned char *fresh, int64_t first,
                   int64_t count, int *differ, int64_t *first_diff) {
    for (int64_t i = 0; i < count && *differ < 2; ++i) {
        if (memcmp(stored + i * digest_size, fresh + i * digest_size, digest_size) != 0) {
            if (*differ == 0) *first_diff = first + i;
            ++*differ;
        }
    }
}

int64_t find_corrupt_block(const open_file *record, const unsigned char *fresh) {
    int differ = 0;
    int64_t first = 0;
    compare_slots(record->slot(0), fresh, 0, record->blocks, &differ, &first);
    if (differ == 0) return table_clean;
    return differ == 1 ? first : several_differ;
}

void generate_md5_for_open_file(open_file *record, unsigned char *table, block_io &io) {
    int64_t slots = record->blocks;
    pass_over_file(
        io, record->size,
        [&](int64_t first, size_t count, const unsigned char *, auto digests, const size_t *) {
            for (size_t i = 0; i < count && first + static_cast<int64_t>(i) < slots; ++i)
                memcpy(table + (first + i) * digest_size, digests[i], digest_size);
        });
}

} // namespace varnostil
