#include "calls/reach_check.h"

#include "blocks/block_io.h"
#include "blocks/checked_scan.h"

namespace varnostil {

bool reach_holds_damage(open_file *record, int fd, off_t from, off_t length) {
    if (record == nullptr || !record->corrupt || from < 0 || length <= 0) return false;
    if (from >= record->size) return false;
    off_t to = length > record->size - from ? record->size : from + length;
    block_io io(record, fd);
    int64_t first = from / static_cast<off_t>(block_size);
    int64_t last = (to - 1) / static_cast<off_t>(block_size);
    return !checked_scan(record, io, first, last);
}

} // namespace varnostil
