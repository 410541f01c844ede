// The parity block: the byte-wise XOR of all of a file's whole 4096-byte
// blocks. The trailing partial block is not part of the parity. With it any one
// whole block can be rebuilt from the others.
#pragma once

#include <cstdint>

#include "blocks/block_io.h"
#include "frame/open_file.h"

namespace varnostil {

// target ^= source, 4096 bytes.
void xor_block(unsigned char *target, const unsigned char *source);

// target ^= before ^ after, count bytes: the parity's change when bytes of a
// whole block go from before to after.
void xor_change(unsigned char *target, const unsigned char *before, const unsigned char *after,
                size_t count);

// XORs into target every whole block of the first size bytes of the file,
// except block number skip (-1 leaves none out). Returns false when the file
// could not be read to size.
bool generate_parity_block(unsigned char *target, block_io &io, off_t size, int64_t skip);

} // namespace varnostil
