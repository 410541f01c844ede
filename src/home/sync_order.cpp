#include "home/sync_order.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "frame/descriptor_room.h"
#include "frame/real_calls.h"

namespace varnostil {

bool sync_home() {
    int saved = errno;
    int fd = own_open(home_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && sync_descriptor(fd);
    if (fd >= 0) o_close(fd);
    errno = saved;
    return ok;
}

void note_durable_length(open_file *record, off_t length, bool growth_only) {
    // A partial last block is described by the meta file: only the blocks
    // past it are explained by a length change alone.
    int64_t floor = block_count(length);
    // After a store made without the data, the disk may hold the earlier meta
    // file or this one: blocks are explained past the longer of the two.
    // A disk that may hold a meta file of no recorded length explains nothing
    // by length.
    if (growth_only && record->durable_floor > floor) floor = record->durable_floor;
    record->durable_floor = floor;
    record->rewrote = 0;
    record->synced_runs = 0;
}

void note_no_meta(open_file *record) {
    record->durable_floor = 0;
    record->rewrote = 0;
    record->synced_runs = 0;
}

} // namespace varnostil
