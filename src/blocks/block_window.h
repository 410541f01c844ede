// Windows of blocks whose bytes the library holds with their digests, so that
// small calls that go through a file in order hash each block once per purpose
// rather than once per call.
//
// A window is up to 64 consecutive blocks of one record, read from the file
// and hashed in one pass through the lanes. Each block it holds is either
// known (its digest is the MD5 of the bytes held) or pending (the bytes held
// are the block's content after this process's writes, and the record's slot
// of it is still to be computed from them).
//
// Known blocks prove nothing about the file by themselves: a check that meets
// bytes equal to a known block's takes that block's digest instead of hashing
// them again, and then compares it with the slot as always. So a block
// damaged, cut or rewritten by anyone since it was read simply no longer
// matches, and is hashed and judged as without the window.
//
// Pending blocks are the slots' truth until they are hashed: every look at a
// record's slots (open_file::slot) hashes its pending blocks first, in one
// call through the lanes, and so does a full batch. Only the write path
// (small_write.h) adds pending blocks, and only after comparing the file's
// current bytes with the window's.
//
// A few windows serve the whole process (all calls run under the library
// lock); the least recently used goes to the record that needs one, after its
// pending blocks are hashed. A record's windows go with the record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blocks/block_io.h"
#include "blocks/file_pass.h"
#include "blocks/md5_lanes.h"
#include "frame/limits.h"
#include "frame/open_file.h"

namespace varnostil {

// Blocks a window holds.
constexpr int64_t window_blocks = 64;
// The widest call (in blocks) that goes through a window; wider ones hash
// enough blocks at once to fill the lanes by themselves.
constexpr int64_t window_call_blocks = 16;
// Pending blocks that make a batch: hashed together, they fill the widest
// lanes.
constexpr int pending_batch = static_cast<int>(max_lanes);

// One block as the record's window holds it.
struct window_block {
    unsigned char *bytes;
    size_t length;
    bool pending;                // bytes are the content; the slot is to be computed
    const unsigned char *digest; // the digest of bytes, when not pending
};

// Makes the record's window hold blocks [first, last] when it can do so
// cheaply: it holds them already, or the calls on the record go through the
// file in order (first continues the previous call's blocks) and the window is
// moved to start at first (the file read and hashed from there). False when
// the window does not hold them (the span is wider than window_call_blocks, the
// calls jump about, or the file could not be read). Either way the record
// learns where this call ended, for the next call's question.
bool window_over(open_file *record, block_io &io, int64_t first, int64_t last);

// Whether the record has a window.
bool has_window(const open_file *record);

// A run of blocks that a pass over the whole file just read and hashed: a
// file that fits in one window keeps them there, so that the reads that
// follow the open check compare bytes instead of hashing them again. Runs
// must come in order from block 0.
void remember_run(open_file *record, const block_run &run);

// Block b as the record's window holds it; false when it holds no such block.
bool window_block_of(const open_file *record, int64_t b, window_block *out);

// The digest of length bytes at data as block b of the record, when the
// record's window holds block b with exactly these bytes and their digest.
bool remembered_digest(const open_file *record, int64_t b, const unsigned char *data, size_t length,
                       unsigned char out[digest_size]);

// Block b's bytes in the window are now its content after a write (the caller
// changed them in place): its slot is pending. A full batch is hashed.
void hold_pending(open_file *record, int64_t b);

// Hashes the record's pending blocks into their slots (they become known).
// Called through open_file::slot; the table is the record's, whatever the
// caller's view of it.
void settle_pending_digests(const open_file *record);

// The record's pending blocks are dropped unhashed (its table was cleared).
void forget_pending_digests(const open_file *record);

// The record's window goes (the record is released).
void release_window(const open_file *record);

} // namespace varnostil
