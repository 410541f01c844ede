#include "calls/reach_check.h"

#include "blocks/block_io.h"
#include "whole_file/checked_scan.h"
#include "whole_file/merged_store.h"

namespace varnostil {

bool reach_holds_damage(open_file *record, int fd, off_t from, off_t length) {
    if (record == nullptr || !record->corrupt() || from < 0 || length <= 0) return false;
    if (from >= record->size()) return false;
    off_t to = length > record->size() - from ? record->size() : from + length;
    block_io io(record, fd);
    int64_t first = from / static_cast<off_t>(block_size);
    int64_t last = (to - 1) / static_cast<off_t>(block_size);
    return !checked_scan(record, io, first, last);
}

bool check_reach(open_file *record, int fd, const struct stat &st, off_t position, size_t length) {
    if (record == nullptr) return true;
    block_io io(record, fd);
    if (st.st_size != record->size()) follow_length(record, io, st.st_size);
    if (position < 0 || position >= record->size() || length == 0) return true;
    off_t left = record->size() - position;
    off_t n = static_cast<off_t>(length) < left ? static_cast<off_t>(length) : left;
    int64_t first = position / static_cast<off_t>(block_size);
    int64_t last = (position + n - 1) / static_cast<off_t>(block_size);
    return checked_scan(record, io, first, last);
}

} // namespace varnostil
