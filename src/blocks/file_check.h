// Whole-file work on a record: generating its metadata from the file's
// content, checking the file against it, and checking a run of blocks.
#pragma once

#include <cstdint>

#include "blocks/block_io.h"
#include "frame/open_file.h"

namespace varnostil {

// Fills the record's table and parity from the file's first size bytes in one
// pass (the table sized to the record's blocks slots, all else zero). False when
// the file could not be read to its size.
bool generate_metadata(open_file *record, block_io &io);

// Compares every block of the file, and the slots beyond its last block, with
// the record's table: table_clean, the one differing block, or several_differ.
int64_t check_file(open_file *record, block_io &io);

// The open-time check: with a usable meta file the file is compared with it,
// one damaged block is rebuilt when the rebuild proves itself, and anything
// else marks the record corrupt; without one the metadata is generated from the
// current content and stored, and the record is dirty.
void check_or_generate(open_file *record, block_io &io);

// The same for a record just made from a descriptor (record->fd): once the
// meta lock is held, the record takes the file's length and allocation afresh,
// since another process may have changed them while this one waited.
void check_at_open(open_file *record, block_io &io);

// An outcome of scan_blocks besides those of check_file: the file could not be
// read as far as the record's size says.
constexpr int64_t unreadable = -3;

// Hashes blocks [first, last] (a block being its bytes below the record's
// size) and compares them with their slots: table_clean, the one differing
// block, several_differ or unreadable. visit(block, data, length) sees every
// block's content as it is read, in ascending order, whatever the outcome.
template <typename Visit>
int64_t scan_blocks(open_file *record, block_io &io, int64_t first, int64_t last, Visit visit);

} // namespace varnostil

#include "blocks/file_check_impl.h"
