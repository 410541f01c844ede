// MD5 (RFC 1321): a streaming context, a one-shot digest, and a digest of many
// independent 4096-byte blocks in one call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/limits.h"

namespace varnostil {

struct md5_context {
    uint32_t total[2]; // bytes fed so far, low word first; the second counts wraps of the first
    uint32_t state[4]; // chaining values A, B, C, D
    unsigned char buffer[64];
};

void md5_starts(md5_context *ctx);
void md5_update(md5_context *ctx, const unsigned char *input, size_t length);
void md5_finish(md5_context *ctx, unsigned char out[digest_size]);
void md5_process(md5_context *ctx, const unsigned char block[64]);

// One-shot digest of length bytes.
void get_md5(unsigned char out[digest_size], const unsigned char *data, size_t length);

// Digests count independent 4096-byte blocks: out[i] is the MD5 of blocks[i].
// Callers hand over as many blocks as they have at once, so that a multi-lane
// implementation can work on several of them side by side.
void md5_blocks(const unsigned char *const *blocks, size_t count,
                unsigned char (*out)[digest_size]);

} // namespace varnostil
