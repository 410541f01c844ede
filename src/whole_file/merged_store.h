// Keeping a file's meta file right when writes were not stored: the open-time
// check that takes named blocks for writes, stores that merge with what other
// processes stored, and the test a read applies before it calls a differing
// block damage. See write_intent.h for the intent log.
#pragma once

#include <cstdint>

#include "blocks/block_io.h"
#include "whole_file/reconcile.h"
#include "frame/open_file.h"

namespace varnostil {

// Stores the record's metadata under the exclusive meta lock. When no other
// process has named blocks of the file or stored its meta file since this one
// last did, the record is stored as it is; otherwise the table is merged with
// the file in one pass (a differing block named by a write, or matching the
// stored slot, takes its current digest) and the parity is taken from the
// file. This process's entries in the intent log go afterwards. The length
// and allocation are taken afresh through io once the lock is held.
void store_record(open_file *record, block_io &io);

// Whether block, whose current digest differs from its slot, was changed by
// another process: named by that process's intent entries, or stored by it
// with exactly that digest.
bool changed_elsewhere(open_file *record, int64_t block, const unsigned char *digest);

// Takes every block of [first, last] that another process changed (as
// changed_elsewhere) into the record in one pass over the range; what the
// range holds that nobody explains is counted in unexplained. The parity
// cannot serve a rebuild afterwards until the record is stored.
reconcile_outcome absorb_range_elsewhere(open_file *record, block_io &io, int64_t first,
                                         int64_t last);

// Whether another process may be changing the file now: one that named blocks
// still runs, or one stored the meta file since this process last saw it. The
// parity cannot then be trusted to prove a rebuild (a block that looks damaged
// may be a write this process has not heard of yet). Takes the shared meta
// lock (within a held lock of the file, that lock serves).
bool others_at_work(open_file *record);

// The file's length is not the record's: another process, or a program the
// library does not see, changed it. Damage never changes a length, so the
// record takes the new length and the blocks from the lower of the two ends
// on as they are now (never rebuilt, never refused). After growth the parity
// still serves rebuilds; after a cut it cannot until the record is stored.
void follow_length(open_file *record, block_io &io, off_t size);

} // namespace varnostil
