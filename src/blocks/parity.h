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

// Rebuilds whole block number block from the parity and the file's other
// whole blocks. The rebuilt content is written only when its digest matches the
// block's slot, so nothing is written that cannot be shown right (a second
// damaged block, a parity out of step, a block that is not whole). Returns
// true when the block was proven (and rewritten, where this process can write
// the file: one that cannot is served the content in out and leaves the file
// for a process that can); out, when given, receives the content. The parity
// covers the whole blocks of the file's first parity_end bytes (-1: of its
// size). Whether a call may rebuild at all is decided by repair_allowance
// (block_repair.h), its only caller.
bool reconstruct_file(open_file *record, int64_t block, block_io &io, unsigned char *out = nullptr,
                      off_t parity_end = -1);

} // namespace varnostil
