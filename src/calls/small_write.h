// Small writes that go through a file in order are accounted through the
// record's window (blocks/block_window.h): the blocks they touch are read,
// compared with the window's bytes rather than hashed, changed there, and
// hashed later in batches.
#pragma once

#include "blocks/block_io.h"
#include "blocks/block_window.h"
#include "calls/write_accounting.h"
#include "frame/open_file.h"

namespace varnostil {

// A write the window takes: its blocks as the window holds them.
struct window_write {
    int64_t first = 0;
    int64_t last = -1;
    window_block held[window_call_blocks];
};

// Whether the window takes the write w, and if so, prepares it as
// check_before_write and the naming of account_write would: -1 when the
// window does not take it (nothing has changed then, and the write goes the
// general way); 0 when it is taken (plan holds its blocks); otherwise the error
// that kept its blocks from being named in the intent log (the write must
// not go ahead).
//
// The window takes a write that keeps the file's length and whose blocks it
// holds with the file's current bytes: known blocks whose digests are their
// slots, or pending blocks of this process's earlier writes. The host's bytes
// are not looked at yet.
[[nodiscard]] int prepare_window_write(open_file *record, block_io &io, const write_span &w,
                                       window_write *plan);

// Once the real write put landed bytes of w in the file (the kernel has read
// them from the host's buffer, so they can be read here too): the parity
// takes their change and the window their bytes, and the blocks they reached
// become pending. Nothing else may touch the record between the two calls.
void finish_window_write(open_file *record, const window_write &plan, const write_span &w,
                         size_t landed);

} // namespace varnostil
