// Keeping the record in step with a change whose new bytes the library never
// holds (a copy made inside the kernel, a vectored write, space allocated or
// punched out): before the change, the blocks it may reach are checked and
// their old content folded out of the parity, and the blocks are named; after
// it, the same blocks are read as they now are, their slots set and their new
// content folded in. Whatever the change did (all of it, part, nothing), the
// record ends exact.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "blocks/block_io.h"
#include "frame/open_file.h"

namespace varnostil {

struct range_change {
    int64_t first; // the first and last block the change may reach
    int64_t last;
};

// The change may reach bytes [from, to) of the file (bytes between the old end
// and from become zero, and count as reached). Returns 0, or the error for
// which the change must not go ahead, with the record as it was: EIO where
// damage in the reach that cannot be repaired stands in the way (the parity
// would take the damage in), or the error that kept the blocks from being
// named (announce_blocks). The record is dirty afterwards.
[[nodiscard]] int begin_range_change(open_file *record, block_io &io, off_t from, off_t to,
                                     range_change *out);

// Takes the reached blocks in as the file now holds them; size is the file's
// length now.
void end_range_change(open_file *record, block_io &io, const range_change &change, off_t size);

} // namespace varnostil
