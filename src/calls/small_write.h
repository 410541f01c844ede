// Small writes that go through a file in order are accounted through the
// record's window (blocks/block_window.h): the blocks they touch are read,
// compared with the window's bytes rather than hashed, changed there, and
// hashed later in batches.
#pragma once

#include "blocks/block_io.h"
#include "calls/write_accounting.h"
#include "frame/open_file.h"

namespace varnostil {

// Accounts the write w through the window, as check_before_write and
// account_write would: -1 when the window does not take it (nothing has
// changed then, and the write goes the general way); 0 when it is accounted;
// otherwise the error that kept its blocks from being named in the intent
// record (the write must not go ahead).
//
// The window takes a write that keeps the file's length and whose blocks it
// holds with the file's current bytes: known blocks whose digests are their
// slots, or pending blocks of this process's earlier writes.
int account_in_window(open_file *record, block_io &io, const write_span &w);

} // namespace varnostil
