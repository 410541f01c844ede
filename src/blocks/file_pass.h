// One pass over a run of a file's blocks: read in large runs (or taken from
// bytes the caller already holds), hashed through md5_blocks, and handed to a
// visitor run by run. Every check and generation of a file's metadata (the
// open check, read checks, the checks before writes and length changes, the
// merges of a store) goes through it.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <type_traits>

#include "blocks/block_io.h"
#include "blocks/md5.h"
#include "blocks/pass_threads.h"
#include "frame/limits.h"
#include "frame/scratch.h"

namespace varnostil {

// Blocks read (and hashed) at a time.
constexpr size_t pass_blocks = 64;

// Bytes of the file that the caller holds already (the buffer a read just
// filled): a whole block inside them is taken from there, not read again.
struct held_bytes {
    off_t position = 0;
    const unsigned char *data = nullptr;
    size_t length = 0;
};

// One run of blocks as a pass hands it over: block first + i has lengths[i]
// bytes at blocks[i] (only the last block of the range may be partial) and,
// when the pass computes digests, the digest digests[i].
struct block_run {
    int64_t first;
    size_t count;
    const unsigned char *const *blocks;
    const size_t *lengths;
    const unsigned char (*digests)[digest_size];
};

// The pass's arrays and read buffer (in scratch memory, not on the stack).
struct pass_space;

// Fills the run of blocks [at, at + want) of the file: pointers into held
// where it holds a whole block, the rest read through io into the pass's
// buffer. False when a read failed or the file ended first.
bool fill_run(block_io &io, off_t at, size_t want, const held_bytes &held, pass_space &space,
              block_run *run);
// Computes the run's digests. remembered: the record whose window may hold
// some of the run's blocks with their digests (blocks/block_window.h); a block
// whose bytes it holds is not hashed again.
void hash_run(pass_space &space, block_run *run, const open_file *remembered = nullptr);

// The pass's space for a range of bytes, taken for the pass's duration.
class pass_buffers {
  public:
    explicit pass_buffers(off_t range_bytes) : area_(space_bytes(range_bytes)) {}
    pass_space &space() { return *area_.as<pass_space>(); }
    // The bytes of a pass's space for a range of range_bytes.
    static size_t space_bytes(off_t range_bytes);

  private:
    scratch area_;
};

// Hands the blocks from first_block up to byte end to visit(const block_run &)
// in runs of pass_blocks blocks. Returns false when a read failed or the file
// ended before end (the runs before that were visited). A visitor that returns
// bool stops the pass by returning false (the pass then returns true). Without
// with_digests the digests are not computed (and must not be looked at).
template <bool with_digests = true, typename Visit>
bool pass_over_range(block_io &io, int64_t first_block, off_t end, Visit visit,
                     const held_bytes &held = {}) {
    off_t start = first_block * static_cast<off_t>(block_size);
    if (start >= end) return true;
    pass_buffers buffers(end - start);
    const off_t run_bytes = static_cast<off_t>(pass_blocks * block_size);
    for (off_t at = start; at < end; at += run_bytes) {
        size_t want =
            end - at < run_bytes ? static_cast<size_t>(end - at) : static_cast<size_t>(run_bytes);
        block_run run;
        if (!fill_run(io, at, want, held, buffers.space(), &run)) return false;
        if constexpr (with_digests) hash_run(buffers.space(), &run, io.record());
        if constexpr (std::is_same_v<decltype(visit(static_cast<const block_run &>(run))), bool>) {
            if (!visit(static_cast<const block_run &>(run))) return true;
        } else {
            visit(static_cast<const block_run &>(run));
        }
    }
    return true;
}

// The whole file, [0, size).
template <typename Visit> bool pass_over_file(block_io &io, off_t size, Visit visit) {
    return pass_over_range(io, 0, size, visit);
}

// The whole file, [0, size), split into parts contiguous parts of whole runs
// that are passed over at the same time (see pass_threads.h):
// visit(part, const block_run &) sees the runs of each part in ascending
// order, different parts concurrently, so it must keep what it gathers apart
// per part and write only to places of the part's own blocks. Returns false
// when a read failed or the file ended early in any part.
template <bool with_digests = true, typename Visit>
bool pass_over_file_in_parts(block_io &io, off_t size, size_t parts, Visit visit) {
    if (parts > max_pass_parts) parts = max_pass_parts;
    if (parts <= 1)
        return pass_over_range<with_digests>(io, 0, size,
                                             [&](const block_run &run) { visit(size_t{0}, run); });
    // The descriptor the reads go through is settled here, before the parts
    // share io: after this, reading through it changes nothing in it. So are
    // the record's pending digests, before the parts look at its slots.
    if (!io.readable()) return false;
    if (io.record() != nullptr) io.record()->settle_pending();
    struct job {
        block_io *io;
        off_t size;
        off_t runs;
        size_t parts;
        Visit *visit;
        bool ok[max_pass_parts];
    };
    constexpr off_t run_bytes = static_cast<off_t>(pass_blocks * block_size);
    job work{&io, size, (size + run_bytes - 1) / run_bytes, parts, &visit, {}};
    auto part = [](void *context, size_t index, void *memory) {
        job &w = *static_cast<job *>(context);
        off_t from = w.runs * static_cast<off_t>(index) / static_cast<off_t>(w.parts) * run_bytes;
        off_t to = w.runs * static_cast<off_t>(index + 1) / static_cast<off_t>(w.parts) * run_bytes;
        if (to > w.size) to = w.size;
        auto over = [&](pass_space &space) {
            for (off_t at = from; at < to; at += run_bytes) {
                size_t want = to - at < run_bytes ? static_cast<size_t>(to - at)
                                                  : static_cast<size_t>(run_bytes);
                block_run run;
                if (!fill_run(*w.io, at, want, {}, space, &run)) return false;
                if constexpr (with_digests) hash_run(space, &run);
                (*w.visit)(index, static_cast<const block_run &>(run));
            }
            return true;
        };
        if (memory != nullptr) {
            w.ok[index] = over(*static_cast<pass_space *>(memory));
        } else {
            pass_buffers buffers(to - from);
            w.ok[index] = over(buffers.space());
        }
    };
    run_parts(parts, pass_buffers::space_bytes(run_bytes), part, &work);
    for (size_t i = 0; i < parts; ++i)
        if (!work.ok[i]) return false;
    return true;
}

} // namespace varnostil
