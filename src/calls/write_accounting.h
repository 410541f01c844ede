// Keeping the record in step with a write: every block the write touches gets
// the slot of its new content (the written bytes over the block's current
// bytes), and the parity folds each old whole block out and each new whole
// block in. Blocks in a hole that the write opens count as zero blocks; a
// partial block that becomes whole joins the parity.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "blocks/block_io.h"
#include "frame/open_file.h"
#include "frame/scratch.h"

namespace varnostil {

struct write_span {
    off_t position;            // where the data lands
    const unsigned char *data; // the bytes written
    size_t length;
    off_t old_size; // the file's size before the write
};

// The old content of a write's first blocks (at most 256), as the check
// before the write verified it, for the accounting to build on without reading
// the blocks a second time. A block the check did not see (a partial block the
// write covers to its end, or any block when the check found nothing to check)
// is read by the accounting as before.
class old_blocks {
  public:
    static constexpr int64_t max_blocks = 256;
    explicit old_blocks(const write_span &w);
    old_blocks(const old_blocks &) = delete;
    old_blocks &operator=(const old_blocks &) = delete;

    int64_t first() const { return first_; }
    int64_t count() const { return count_; }
    unsigned char *bytes() const { return space_.bytes(); }
    // Whether block first() + i holds what the check verified.
    bool has(int64_t i) const { return (seen_[i / 64] >> (i % 64)) & 1; }

    void forget() {
        for (uint64_t &word : seen_)
            word = 0;
    }
    // Keeps block b's verified bytes (length of them; the rest reads as zeros).
    void keep(int64_t b, const unsigned char *data, size_t length);

  private:
    int64_t first_;
    int64_t count_;
    uint64_t seen_[max_blocks / 64] = {};
    scratch space_;
};

// Before a write: the blocks whose current bytes the accounting uses (a whole
// block folded out of the parity, a block's bytes the write keeps) are checked
// against their slots, and one damaged block is rebuilt when the rebuild proves
// itself. False when damage remains: the write must not go ahead, since it
// would take the damage for the file's content.
// The verified old bytes are kept in old, where one is given.
[[nodiscard]] bool check_before_write(open_file *record, block_io &io, const write_span &w,
                                      old_blocks *old = nullptr);

// Accounts the write as if all of it lands; the table grows as needed and the
// record's size becomes the size after the write. Runs before the data is
// written, since it reads the blocks' old content. Returns 0, or the error
// that kept the blocks from being named in the intent log (nothing is
// accounted then, and the write must not go ahead). old: what the check just
// verified, used in place of reading those blocks again.
[[nodiscard]] int account_write(open_file *record, block_io &io, const write_span &w,
                                old_blocks *old = nullptr);

// After a real write that failed or came short, brings the accounting back to
// what the file holds: the blocks the write touched are read again, the content
// account_write assumed for them is folded out and what is really there folded
// in. actual_size: the file's size now.
void reaccount_write(open_file *record, block_io &io, const write_span &w, off_t actual_size);

} // namespace varnostil
