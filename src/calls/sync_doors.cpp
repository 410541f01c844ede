// The program's own syncs: fsync and fdatasync. Every entry a later check
// needs is durable before the data it names can reach the disk, so a sync
// needs nothing of the library to leave the data, its entries and its meta
// file durable together; it is passed through. What the library takes from it: once it has
// returned, every change this process made to the file before it started is
// on disk, so the record's next store of its own changes does not write the
// data out again (one fdatasync fewer for a journal a database syncs and
// closes). The other syncs (sync_file_range, msync, syncfs, sync, O_SYNC and
// O_DSYNC descriptors) are not interposed: the store writes the data out as
// for a program that never syncs, which costs little once it is on disk.
#include <sys/stat.h>
#include <unistd.h>

#include "calls/door_export.h"
#include "calls/door_support.h"
#include "frame/call_scope.h"
#include "frame/descriptor_table.h"
#include "frame/real_calls.h"

namespace {

using namespace varnostil;

template <typename Real> int follow_sync(int fd, Real real) {
    if (door_bypass()) return real();
    call_scope scope;
    // Only a descriptor the library already maps: a sync never takes a file
    // under protection (nor checks it).
    open_file *record = get_open_file(fd);
    const uint64_t through = changes_named();
    // A sync may take long, and touches nothing of the library's state.
    scope.release();
    int result = scope.pass(real);
    if (result != 0 || record == nullptr) return result;
    call_scope again;
    struct stat st;
    // The descriptor may have been closed meanwhile, and its record with it.
    if (get_open_file(fd) == record && record->still_names(fd, &st)) record->note_synced(through);
    return result;
}

} // namespace

DOOR(int, fsync, (int fd), (fd)) {
    return follow_sync(fd, [&] { return o_fsync(fd); });
}
DOOR(int, fdatasync, (int fd), (fd)) {
    return follow_sync(fd, [&] { return o_fdatasync(fd); });
}
