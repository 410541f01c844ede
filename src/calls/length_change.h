// Keeping the record in step with a change of the file's length (truncate and
// ftruncate). Before the real call, the blocks whose content the change
// carries over or takes out of the parity are checked against the metadata as
// it is (and one damaged block repaired where that proves itself), so damage
// is never taken into the new metadata.
#pragma once

#include <sys/types.h>

#include "blocks/block_io.h"
#include "blocks/digest_table.h"
#include "frame/open_file.h"

namespace varnostil {

struct length_plan {
    off_t length;
    unsigned char parity[block_size];
    // The new content's slot of the block that holds the new end, when the
    // change leaves that block partial or makes it longer (boundary >= 0).
    int64_t boundary;
    unsigned char boundary_slot[digest_size];
    // A cut whose kept blocks were all proven against their slots, its
    // parity made from them alone: damage in what it cuts away goes with it.
    bool proven_from_kept;
};

// Works out the record's metadata for the file at length. False when damage
// that cannot be repaired stands in the way; nothing is changed then. A cut
// stands only on the blocks it keeps: damage in the blocks it takes away (the
// only damage of a file found corrupt, say) does not stand in its way.
[[nodiscard]] bool plan_length_change(open_file *record, block_io &io, off_t length,
                                      length_plan *plan);

// Applies the plan once the real call has changed the length. The record is
// dirty afterwards.
void apply_length_change(open_file *record, const length_plan &plan);

} // namespace varnostil
