// Digest tables: slot i holds the MD5 digest of block i of a file (a trailing
// partial block hashed over its own bytes); slots beyond the last block are zero.
#pragma once

#include <cstddef>

#include "blocks/md5.h"

namespace varnostil {

// The digest that a block of length bytes gets in a table (0 bytes: a zero slot).
void digest_block(unsigned char out[digest_size], const unsigned char *data, size_t length);

// The digest of a whole block of zero bytes.
const unsigned char *zero_block_digest();

// A whole block of zero bytes: what a pass hands over for a block in a hole,
// which is neither read nor hashed (and XORs into a parity as nothing).
const unsigned char *zero_block();

} // namespace varnostil
