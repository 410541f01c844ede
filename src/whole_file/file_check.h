// Whole-file work on a record: generating its metadata from the file's
// content, checking the file against it, and the check at open.
#pragma once

#include "blocks/block_check.h"
#include "blocks/parity.h"
#include "whole_file/block_rebuild.h"
#include "blocks/block_io.h"
#include "frame/open_file.h"

namespace varnostil {

// Fills the record's table and parity from the file's first size bytes in one
// pass (the table sized to the record's blocks slots, all else zero). False when
// the file could not be read to its size.
bool generate_metadata(open_file *record, block_io &io);

// Compares every block of the file, and the slots beyond its last block, with
// the record's table. pass, when given, receives the XOR of the whole blocks
// as read and the bytes of the first differing one (when it is whole), so
// that a rebuild of it needs no further pass (reconstruct_from_pass).
check_result check_file(open_file *record, block_io &io, passed_parity *pass = nullptr);

// The open-time check of a record (its descriptor record->fd, when it has
// one). A file in step with its meta file is found so without the meta lock
// (nothing is changed on disk then); otherwise, once the exclusive meta lock
// is held, the record takes the file's length and allocation afresh, since
// another process may have changed them while this one waited. With a usable meta file the file is
// compared with it, one damaged block is rebuilt when the rebuild proves itself, and anything else
// marks the record corrupt; without one the metadata is generated from the current content and
// stored, and the record is dirty.
void check_at_open(open_file *record, block_io &io);

} // namespace varnostil
