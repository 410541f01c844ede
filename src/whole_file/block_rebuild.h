// Rebuilding one whole block from the parity and the file's other blocks,
// written only where the result is proven by the block's own digest.
#pragma once

#include <cstdint>

#include "blocks/block_io.h"
#include "blocks/parity.h"
#include "frame/open_file.h"

namespace varnostil {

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

// What a pass over the whole file gathered for a rebuild without reading the
// file again: the XOR of every whole block as it read them, and the bytes it
// read of one whole block (block; -1: none).
struct passed_parity {
    unsigned char parity[block_size];
    unsigned char as_read[block_size];
    int64_t block = -1;
};

// The same rebuild from what a pass over the whole file gathered: the parity
// XOR the pass's XOR XOR the block as it read it is the XOR of the other
// blocks. Proven like reconstruct_file, and written only where the block
// still holds the bytes the pass read (bytes written since may be a change,
// and are kept).
bool reconstruct_from_pass(open_file *record, int64_t block, block_io &io,
                           const passed_parity &pass, unsigned char *out = nullptr);

} // namespace varnostil
