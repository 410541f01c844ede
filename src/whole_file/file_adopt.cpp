#include "whole_file/file_adopt.h"

#include <sys/stat.h>

#include "whole_file/file_check.h"
#include "home/home.h"

namespace varnostil {

adopt_outcome adopt_file(open_file *record, block_io &io, bool replace, const meta_lock &held) {
    if (held.busy()) return adopt_outcome::busy;
    // The length and allocation as they are now that the lock is held.
    struct stat st;
    if (record->fd < 0 || fstat(record->fd, &st) != 0 || !record->names(st))
        return adopt_outcome::unreadable;
    record->set_size(st.st_size);
    record->take_allocation(st);
    settle_meta_path(record);
    intent current;
    current.read(record);
    if (current.has_live_others()) return adopt_outcome::busy;
    // A meta file stored for another length is not kept: a program changed
    // the file since, and the file is taken as it is now.
    int64_t slots = record->blocks();
    off_t stored = -1;
    int loaded = replace ? -1 : load_meta(record, &stored);
    if (loaded == 0 && (stored < 0 || stored == record->size())) return adopt_outcome::kept;
    // A meta file that could not be looked at is never replaced on a guess.
    if (loaded == meta_unknown) return adopt_outcome::unreadable;
    record->set_slot_count(slots);
    if (!generate_metadata(record, io)) return adopt_outcome::unreadable;
    if (store_meta(record, held, io, store_kind::taken)) forget_entries(record, current, held);
    return adopt_outcome::stored;
}

} // namespace varnostil
