/*
 * Finds or makes the record behind a descriptor, with fstat as the fallback for a status the
 * lookup did not supply.
 */
#include "calls/door_record.h"

#include "blocks/meta_file.h"
#include "calls/door_calls.h"
#include "calls/file_state.h"
#include "frame/fatal.h"

namespace varnostil {

bool door_bypass() {
    ensure_doors();
    return fatal_in_progress();
}

open_file *door_record(int fd, struct stat *st) {
    // Mode 0 marks a status not yet taken: still 0 after the lookup, it sends the descriptor to
    // fstat.
    st->st_mode = 0;
    open_file *record = get_open_file(fd) != nullptr ? record_for(fd, st) : nullptr;
    if (record != nullptr) return record;
    if (st->st_mode == 0 && fstat(fd, st) != 0) {
        st->st_mode = 0;
        return nullptr;
    }
    return join_record(fd, *st);
}

void forget_unaccounted(int fd, const struct stat &st) {
    if (S_ISREG(st.st_mode)) delete_meta_for({st.st_dev, st.st_ino, birth_of(fd)});
}

} // namespace varnostil
