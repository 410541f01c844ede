// Keeping the record in step with a write: every block the write touches gets
// the slot of its new content (the written bytes over the block's current
// bytes), and the parity folds each old whole block out and each new whole
// block in. Blocks in a hole that the write opens count as zero blocks; a
// partial block that becomes whole joins the parity.
#pragma once

#include <sys/types.h>

#include "blocks/block_io.h"
#include "frame/open_file.h"

namespace varnostil {

struct write_span {
    off_t position;            // where the data lands
    const unsigned char *data; // the bytes written
    size_t length;
    off_t old_size; // the file's size before the write
};

// Before a write: the blocks whose current bytes the accounting uses (a whole
// block folded out of the parity, a block's bytes the write keeps) are checked
// against their slots, and one damaged block is rebuilt when the rebuild proves
// itself. False when damage remains: the write must not go ahead, since it
// would take the damage for the file's content.
bool check_before_write(open_file *record, block_io &io, const write_span &w);

// Accounts the write as if all of it lands; the table grows as needed and the
// record's size becomes the size after the write. Runs before the data is
// written, since it reads the blocks' old content. Returns 0, or the error
// that kept the blocks from being named in the intent record (nothing is
// accounted then, and the write must not go ahead).
int account_write(open_file *record, block_io &io, const write_span &w);

// After a real write that failed or came short, brings the accounting back to
// what the file holds: the blocks the write touched are read again, the content
// account_write assumed for them is folded out and what is really there folded
// in. actual_size: the file's size now.
void reaccount_write(open_file *record, block_io &io, const write_span &w, off_t actual_size);

} // namespace varnostil
