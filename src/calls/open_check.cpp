#include "calls/open_check.h"

#include <cerrno>
#include <fcntl.h>

#include "blocks/block_io.h"
#include "whole_file/file_check.h"
#include "calls/file_state.h"
#include "home/home.h"
#include "frame/descriptor_room.h"
#include "frame/descriptor_table.h"
#include "frame/real_calls.h"

namespace varnostil {

namespace {

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether fd, the host's new descriptor (st its fstat), is the checked file as
// the check left it: the same identity a meta file is held to (device, inode,
// birth time), and the same size, modification and change times. An inode
// number handed to a new file in the meantime fails the test.
bool unchanged(const open_check &checked, int fd, const struct stat &st) {
    const struct stat &seen = checked.seen;
    if (!checked.record->names(st) || st.st_size != seen.st_size ||
        !same_time(st.st_mtim, seen.st_mtim) || !same_time(st.st_ctim, seen.st_ctim))
        return false;
    const birth_time &was = checked.record->birth;
    birth_time now = birth_of(fd);
    return was.known == now.known && (!was.known || (was.sec == now.sec && was.nsec == now.nsec));
}

// Gives up the check's reference; a record nobody else took is finished (it
// is stored only when a descriptor that took it in the meantime wrote).
void let_go(open_check &checked) {
    open_file *record = checked.record;
    checked.record = nullptr;
    if (record == nullptr || records_finished()) return;
    if (record->drop_reference()) finish_record(record, -1);
}

} // namespace

open_check check_before_open(const char *path, int flags) {
    open_check checked;
    struct stat st;
    if (records_finished() || (flags & O_TMPFILE) == O_TMPFILE) return checked;
    if (o_stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return checked;
    if (flags & O_TRUNC) {
        checked.emptying = true;
        checked.emptied_device = st.st_dev;
        checked.emptied_inode = st.st_ino;
        return checked;
    }
    if (find_open_file(st.st_dev, st.st_ino) != nullptr) return checked;
    // The check's open is, to the kernel, the open the host is about to make:
    // one for writing, so that a lease another process holds is broken as
    // the host's open breaks it (never first as for a reader, which would
    // let the holder keep a read lease the host's open then breaks again).
    // A lease that must be broken first fails it at once (O_NONBLOCK): the
    // host's own open waits for the holder, and its descriptor is checked.
    bool writes = (flags & O_ACCMODE) != O_RDONLY;
    int scan = own_open(path, (writes ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (writes && scan < 0 &&
        (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY))
        scan = own_open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (scan < 0) return checked;
    if (o_fstat(scan, &st) != 0 || !S_ISREG(st.st_mode) ||
        find_open_file(st.st_dev, st.st_ino) != nullptr || !protectable(scan, path, st) ||
        beyond_protection(slot_count(st.st_blocks, st.st_size))) {
        o_close(scan);
        return checked;
    }
    open_file *record = new_open_file(path);
    update_open_file(record, scan, st);
    record->start_table(record->blocks());
    {
        block_io io(record, scan);
        check_at_open(record, io);
    }
    if (o_fstat(scan, &checked.seen) != 0) checked.seen.st_ino = 0;
    // The check stored what it generated; the descriptor that takes the
    // record must store it again at its last close.
    checked.generated = record->dirty();
    record->stored();
    record->fd = -1;
    record->take_reference();
    checked.record = record;
    o_close(scan);
    return checked;
}

void adopt_after_check(int fd, const char *path, int flags, open_check &checked) {
    struct stat st;
    bool opened = fd >= 0 && o_fstat(fd, &st) == 0;
    if (checked.record != nullptr && !records_finished() && opened && unchanged(checked, fd, st)) {
        // The very file checked: fd takes the checked record, as a second
        // descriptor of an open file takes its record.
        if (get_open_file(fd) != nullptr) release_descriptor(fd, false);
        attach_descriptor(checked.record, fd);
        if (checked.generated) checked.record->must_store();
        let_go(checked);
        return;
    }
    let_go(checked); // fd's file is not the one checked: it is checked on its own
    if (fd < 0) return;
    bool emptied = checked.emptying && opened && st.st_dev == checked.emptied_device &&
                   st.st_ino == checked.emptied_inode;
    adopt_descriptor(fd, path, flags, emptied);
}

bool checked_after_open(int flags) {
    return (flags & O_ACCMODE) == O_RDONLY && !(flags & (O_TRUNC | O_DIRECT | O_PATH));
}

void check_after_open(int fd, const char *path, int flags) {
    if (fd >= 0) {
        adopt_descriptor(fd, path, flags);
        return;
    }
    open_check checked = check_before_open(path, flags);
    let_go(checked);
}

} // namespace varnostil
