#include "blocks/file_adopt.h"

#include "blocks/file_check.h"
#include "blocks/meta_file.h"
#include "blocks/write_intent.h"

namespace varnostil {

adopt_outcome adopt_file(open_file *record, block_io &io, bool replace, const meta_lock &held) {
    intent current;
    current.read(record->meta_path);
    if (current.has_live_others()) return adopt_outcome::busy;
    if (!replace && load_meta(record) == 0) return adopt_outcome::kept;
    if (!generate_metadata(record, io)) return adopt_outcome::unreadable;
    store_meta(record, held);
    forget_entries(record, current, held);
    return adopt_outcome::stored;
}

} // namespace varnostil
