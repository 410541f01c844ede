/*
 * Makes a file's present content its accepted state under the held meta lock: size and allocation
 * are refreshed first, so that loading or regenerating the metadata works from current values.
 */
#include "blocks/file_adopt.h"

#include <sys/stat.h>

#include "blocks/file_check.h"
#include "blocks/meta_file.h"
#include "blocks/write_intent.h"

namespace varnostil {

adopt_outcome adopt_file(open_file *record, block_io &io, bool replace, const meta_lock &held) {
    // The length and allocation as they are now that the lock is held.
    struct stat st;
    if (record->fd < 0 || fstat(record->fd, &st) != 0 || !record->names(st))
        return adopt_outcome::unreadable;
    record->set_size(st.st_size);
    record->take_allocation(st);
    intent current;
    current.read(record);
    if (current.has_live_others()) return adopt_outcome::busy;
    if (!replace && load_meta(record) == 0) return adopt_outcome::kept;
    if (!generate_metadata(record, io)) return adopt_outcome::unreadable;
    store_meta(record, held);
    // Reached only after the store, so a failed generation leaves the intent entries alone.
    forget_entries(record, current, held);
    return adopt_outcome::stored;
}

} // namespace varnostil
