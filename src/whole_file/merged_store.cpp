#include "whole_file/merged_store.h"

#include <cstring>
#include <sys/stat.h>

#include "blocks/digest_table.h"
#include "blocks/file_pass.h"
#include "home/home.h"
#include "blocks/parity.h"
#include "whole_file/reconcile.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

bool stored_slot_is(stored_meta &disk, int64_t block, const unsigned char *digest) {
    unsigned char slot[digest_size];
    disk.read_slots(block, 1, slot);
    return memcmp(slot, digest, digest_size) == 0;
}

// Whether a block whose current digest differs from its slot was changed by
// another process. Named by another's entries: that process's write. When
// another process stored the meta file since this one last saw it: the
// digest it stored, or, for a block this process named too, a mix of both
// processes' writes to the one block (the other's entries went with its store).
bool explained_elsewhere(const intent &current, bool changed, stored_meta &disk, int64_t block,
                         const unsigned char *digest) {
    if (current.names_for_others(block)) return true;
    if (!changed) return false;
    return current.names(block) || (disk.slots() > block && stored_slot_is(disk, block, digest));
}

// The length and allocation of the file as they are now, taken under the meta
// lock: another process, or a program the library does not see, may have
// changed them since the caller looked.
void take_length_now(open_file *record, block_io &io, const meta_lock &) {
    struct stat st;
    if (!io.file_stat(&st)) return;
    follow_length(record, io, st.st_size);
    record->take_allocation(st);
}

} // namespace

void store_record(open_file *record, block_io &io) {
    meta_lock lock(record->uid, record->inode, true);
    // Another user's process holds the lock: nothing is stored now. This
    // process's entries stay, as a process that ends without storing leaves
    // them, and its unnamed writes removed the meta file before they were made.
    if (lock.busy()) return;
    intent current;
    current.read(record);
    bool fast = !current.has_others() && !record->parity_stale() && !record->unseen &&
                !meta_changed(record);
    // Data that must be on disk before the meta file is written out first,
    // so the slot count follows the allocation that leaves.
    if (store_needs_data_first(record, fast ? store_kind::as_written : store_kind::taken) &&
        !(fast && record->data_synced()))
        (void)io.sync_data();
    take_length_now(record, io, lock);
    if (fast && !record->parity_stale()) {
        if (store_meta(record, lock, io, store_kind::as_written))
            forget_entries(record, current, lock);
        return;
    }
    stored_meta disk(record);
    block_buffer parity;
    reconcile_outcome outcome =
        reconcile_table(record, io, parity.bytes(), [&](int64_t b, const unsigned char *digest) {
            // A block that may hold the damage the check found: only another
            // process's write explains it.
            if (record->may_hold_found_damage(b))
                return current.names_for_others(b) ||
                       (disk.slots() > b && stored_slot_is(disk, b, digest));
            // Nothing stored to hold the file to, a length moved by another's
            // doing, or a block unseen writes may reach: it is taken as it is.
            if (disk.slots() < 0 || record->length_moved || record->unseen_covers(b)) return true;
            return current.names(b) || stored_slot_is(disk, b, digest);
        });
    if (!outcome.readable) {
        // The file cannot be reached to merge with: the meta file and this
        // process's entries are left as a process that ends without storing
        // leaves them, so the next check takes the named blocks as writes.
        return;
    }
    memcpy(record->parity, parity.bytes(), block_size);
    if (current.has_live_others())
        record->parity_went_stale();
    else
        record->parity_in_step();
    record->length_moved = 0;
    if (store_meta(record, lock, io, store_kind::taken)) forget_entries(record, current, lock);
}

bool changed_elsewhere(open_file *record, int64_t block, const unsigned char *digest) {
    if (record->length_moved && !record->may_hold_found_damage(block)) return true;
    meta_lock lock(record->uid, record->inode, false);
    intent current;
    current.read(record);
    if (current.names_for_others(block)) return true;
    if (!meta_changed(record)) return false;
    stored_meta disk(record);
    return explained_elsewhere(current, true, disk, block, digest);
}

reconcile_outcome absorb_range_elsewhere(open_file *record, block_io &io, int64_t first,
                                         int64_t last) {
    meta_lock lock(record->uid, record->inode, false);
    intent current;
    current.read(record);
    bool changed = meta_changed(record);
    stored_meta disk(record);
    reconcile_outcome outcome =
        reconcile_range(record, io, first, last, [&](int64_t b, const unsigned char *digest) {
            if (record->may_hold_found_damage(b))
                return explained_elsewhere(current, changed, disk, b, digest);
            return record->length_moved || record->unseen_covers(b) ||
                   explained_elsewhere(current, changed, disk, b, digest);
        });
    if (outcome.accepted > 0) record->parity_went_stale();
    return outcome;
}

bool others_at_work(open_file *record) {
    meta_lock lock(record->uid, record->inode, false);
    // Its holder is at work.
    if (lock.busy()) return true;
    intent current;
    current.read(record);
    return current.has_live_others() || meta_changed(record);
}

void follow_length(open_file *record, block_io &io, off_t size) {
    const off_t bs = static_cast<off_t>(block_size);
    for (int attempt = 0; size != record->size() && attempt < 4; ++attempt) {
        off_t old_size = record->size();
        record->set_size(size);
        // Damage never changes a length: a program changed the file, and
        // which blocks it rewrote nobody can tell. The blocks from the lower of
        // the two ends on are taken now; any other that differs is taken when
        // a call meets it, and at the store. The new state reaches the meta
        // file at the record's store.
        record->length_moved = 1;
        record->parity_went_stale();
        record->must_store();
        record->rewrote = 1;
        off_t low = size < old_size ? size : old_size;
        // Blocks that may hold damage the check found keep their slots.
        int64_t from = low / bs > record->damage_below ? low / bs : record->damage_below;
        bool ok = pass_over_range(io, from, size, [&](const block_run &run) {
            memcpy(record->slot(run.first), run.digests[0], run.count * digest_size);
        });
        if (ok) return;
        // The length moved again while the blocks were read: follow it on.
        struct stat st;
        if (!io.file_stat(&st)) return;
        size = st.st_size;
    }
}

} // namespace varnostil
