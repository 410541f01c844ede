// Writes the library never sees (a stream's buffer flushed inside the C
// library, stores through a shared writable map) reach a known range of the
// file. The range is named in the intent log before any such write can
// land, and the record takes a block there that differs from its slot for the
// file's content: reads serve it, and the store takes it in with a parity
// taken from the file (see merged_store.h). Damage is still found and
// repaired everywhere else in the file.
//
// Damage the check found stays damage: on a record found damaged beyond
// repair the range never reaches below the file's end (its last partial block
// only while that block is intact), so a damaged block keeps its slot whatever
// is written unseen. Bytes written there stay as they were written; the
// library cannot tell them from the damage and vouches for neither.
#pragma once

#include <cstdint>

#include "frame/open_file.h"

namespace varnostil {

// The blocks from first to the end of any file: what a stream may reach.
constexpr int64_t to_any_end = (int64_t{1} << 50) - 1;

// The first block that writes through descriptor fd of the record's file can
// reach: an appending descriptor writes from the file's end on (its last
// partial block among them), any other anywhere.
int64_t first_reachable(const open_file *record, int fd);

// Blocks [first, last] of the record's file may change unseen from now until
// the record is finished. Named in the intent log are the blocks up to
// 256 MiB past the file's end, however far the range runs: a process killed
// after growing its file further leaves a meta file of the wrong length,
// which the next open generates afresh from the content.
void expect_unseen_writes(open_file *record, int64_t first, int64_t last);

// After a store (or the removal of the meta file) while the record lives on:
// the range it expects to change unseen is named again, since the store let
// its earlier entries go. Nothing for a record that expects none.
void renew_unseen_writes(open_file *record);

} // namespace varnostil
