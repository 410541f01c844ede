// Whether a damaged block may be rebuilt: decided here and nowhere else.
//
// A call rebuilds at most one block, and only one the parity proves right
// (its rebuilt digest is the block's slot; see reconstruct_file). Never while
// another process is at work on the file (a block that looks damaged may be
// its write, not yet heard of here), never from a parity that other processes'
// changes left stale (or that writes made in a signal handler have not yet
// reached), never for a record found corrupt.
#pragma once

#include <cstdint>

#include "blocks/block_io.h"
#include "blocks/parity.h"
#include "whole_file/block_rebuild.h"
#include "frame/event_log.h"
#include "frame/library_lock.h"
#include "frame/open_file.h"

namespace varnostil {

class repair_allowance {
  public:
    explicit repair_allowance(open_file *record) : record_(record) {}

    // Rebuilds block b when this call may: it has rebuilt nothing yet, the
    // record is neither corrupt nor its parity stale, and others_at_work()
    // (asked last, since it may take the meta lock) is false; and then only
    // when the rebuild proves itself. out, when given, receives the block.
    // True when the block was rewritten. The call's one rebuild is spent
    // either way.
    template <typename OthersAtWork>
    // parity_end, when given, is the length whose whole blocks the record's
    // parity covers (a file grown past it since the parity was taken).
    bool rebuild(block_io &io, int64_t b, OthersAtWork others_at_work,
                 unsigned char *out = nullptr, off_t parity_end = -1) {
        if (!spend(others_at_work)) return false;
        if (!reconstruct_file(record_, b, io, out, parity_end)) return false;
        note_event(record_, b, event_kind::repaired);
        return true;
    }

    // The same rebuild from what a pass over the whole file gathered (see
    // reconstruct_from_pass): no further pass over the file.
    template <typename OthersAtWork>
    bool rebuild(block_io &io, int64_t b, OthersAtWork others_at_work, const passed_parity &pass,
                 unsigned char *out = nullptr) {
        if (!spend(others_at_work)) return false;
        if (!reconstruct_from_pass(record_, b, io, pass, out)) return false;
        note_event(record_, b, event_kind::repaired);
        return true;
    }

    // Whether this call has spent its rebuild.
    bool used() const { return used_; }

  private:
    // Whether this call may rebuild now; if so, its one rebuild is spent.
    template <typename OthersAtWork> bool spend(OthersAtWork others_at_work) {
        // A signal handler of this process may have written blocks that are
        // not yet taken in: the parity cannot prove a rebuild until they are.
        if (used_ || record_->corrupt() || record_->parity_stale() || deferred_work_pending())
            return false;
        if (others_at_work()) return false;
        used_ = true;
        return true;
    }

    open_file *record_;
    bool used_ = false;
};

} // namespace varnostil
