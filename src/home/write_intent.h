// Writes that the meta file does not describe yet are named first in the
// file's intent log, the meta path with ".intent" appended: a run of 32-byte
// entries, each naming blocks [first, last] that one process is about to
// change, with that process's id and start time. The blocks of every write and
// length change are named before the change reaches the file; a process's
// entries go once it has stored the meta file. A process that ends without
// storing (killed, _exit, abort) leaves its entries behind, and the next check
// of the file takes a named block that differs from its slot for a write, not
// for damage: no completed write is ever undone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "home/meta_lock.h"
#include "home/meta_trust.h"
#include "frame/open_file.h"

namespace varnostil {

struct intent_entry {
    uint32_t pid;
    uint32_t presence; // the writer's presence slot; 0: none (judged by pid here alone)
    uint64_t start; // the process's start time, in clock ticks since boot
    int64_t first;
    int64_t last;
};

// The largest intent log that is read: a log beyond it is not one the
// library wrote (a process names at most this many runs before its store; see
// announce_blocks) and counts as absent.
constexpr int64_t intent_bytes_max = int64_t{16} << 20;

// The largest intent log a file of this many slots can need: a thousand
// entries, and four for every window of 64 blocks, within intent_bytes_max. A
// writer whose entry would not fit removes the meta file instead (see
// announce_blocks), so a log beyond it was not written by the library
// for this file, and nobody reading the file pays for more.
constexpr int64_t intent_bytes_for(int64_t slots) {
    int64_t windows = (slots > 0 ? slots : 0) / 64 + 1;
    int64_t bytes = 32 * (1024 + 4 * windows);
    return bytes < intent_bytes_max ? bytes : intent_bytes_max;
}

// The highest process id the kernel hands out (PID_MAX_LIMIT).
constexpr uint32_t pid_limit = uint32_t{1} << 22;

// The entries of one file's intent log as read. Only a trusted log is
// read (see meta_trust.h), and of it only the entries that can stand for a
// write: a process id of 1 or more, within the kernel's limit, and a run of
// blocks that starts at 0 or later and does not end before it starts.
class intent {
  public:
    intent() = default;
    ~intent();
    intent(const intent &) = delete;
    intent &operator=(const intent &) = delete;

    // Reads the log of the meta file at meta_path, for a file of this
    // owner; an absent or untrusted one has no entries. One longer than bound
    // bytes is not read: it is taken to name every block (whatever it names,
    // no block that differs is then called damage), and it is no live writer's.
    void read(const char *meta_path, const file_owner &owner,
              int64_t bound = intent_bytes_max);
    // The log of the record's file, bounded by what the file can need (intent_bytes_for).
    void read(const open_file *record);
    // Whether the log was beyond the bound the read was given.
    bool overflowed() const { return overflowed_; }
    bool names(int64_t block) const;
    // Whether an entry of another process names block.
    bool names_for_others(int64_t block) const;
    // Entries of processes other than this one, and of those that were still
    // running when the log was read: the same process id, the same start
    // time, and run by the file's owner or by root; or, on any machine, the
    // holder of the entry's presence slot. Liveness is taken once, at read: a
    // pass over the file that follows may have raced with a process's last
    // writes, so a process that ends during the pass still counts as running
    // (its entries stay and are dropped by a later check).
    bool has_others() const;
    bool has_live_others() const;
    size_t count() const { return count_; }

  private:
    friend void forget_entries(open_file *record, const intent &current, const meta_lock &held);
    friend void remove_intent(const char *meta_path, const file_owner &owner);
    struct run {
        int64_t first, last;
    };
    // The named runs, sorted and merged, of all entries and of other processes'.
    static size_t merge(run *runs, size_t count);
    static bool within(const run *runs, size_t count, int64_t block);
    intent_entry *entries_ = nullptr;
    unsigned char *alive_ = nullptr; // per entry: another process, running at read
    size_t count_ = 0;
    run *all_ = nullptr, *others_ = nullptr;
    size_t all_count_ = 0, others_count_ = 0;
    bool overflowed_ = false;
};

// Runs of blocks are named whole windows of this many blocks at a time.
constexpr int64_t blocks_named_at_a_time = 64;

// Names blocks [first, last] of the record's file before they change. Blocks
// named since the last store are not named again; runs are named 64 blocks
// at a time (the windows that hold them), so a sequential writer adds an
// entry only every 256 KiB.
// Returns 0, or the error that kept the entry from being made (nothing is
// named then, and the change must not go ahead). Where no trusted log can
// take the entry (another user's entry stands at the name and cannot be
// replaced, or the log is at its bound), and in a process of another user
// than the file's owner (which writes no home files), the file's meta file goes
// instead where it may, and 0 is returned: no check can then take the write
// for damage, and the next store makes it anew.
// from: the byte offset where a change that only adds bytes past the file's
// end begins (an append, a length grown); -1 for any other change. See
// home/sync_order.h for which entries are made durable at once.
[[nodiscard]] int announce_blocks(open_file *record, int64_t first, int64_t last, off_t from = -1);

// After the record's meta file was stored (under the exclusive meta lock):
// rewrites the intent log without this process's entries and those of
// processes that are gone, removing it when nothing is left.
void forget_entries(open_file *record, const intent &current, const meta_lock &held);

// Drops this process's entries for a record that ends without a store (the
// changes it named never happened, or were stored): under the exclusive meta
// lock, as forget_entries. Nothing is done when the record named nothing.
void withdraw_entries(open_file *record);

// The meta file is gone: the intent log keeps only the entries of other
// processes that still run (their unstored writes must stay known as writes
// when a meta file is stored again), and goes when none are left.
void remove_intent(const char *meta_path, const file_owner &owner);

} // namespace varnostil
