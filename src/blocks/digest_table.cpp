/*
 * Turns a block's bytes into its table digest, and hands out an all-zero block and its digest from
 * static storage, so callers never free them.
 */
#include "blocks/digest_table.h"

#include <cstring>

namespace varnostil {

void digest_block(unsigned char out[digest_size], const unsigned char *data, size_t length) {
    // MD5 of no bytes is not zero, so length 0 is handled apart, to match the zero slots
    // check_file expects past the last block.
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

const unsigned char *zero_block() {
    alignas(64) static const unsigned char zeros[4096] = {};
    return zeros;
}

} // namespace varnostil
