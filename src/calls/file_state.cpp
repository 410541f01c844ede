#include "calls/file_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "blocks/block_io.h"
#include "blocks/file_check.h"
#include "blocks/meta_file.h"
#include "blocks/record_store.h"
#include "blocks/write_intent.h"
#include "calls/protectable.h"
#include "frame/fatal.h"

namespace varnostil {

namespace {

bool finished = false;

bool can_change(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
}

// The file behind an attached record was emptied by the open that attached it.
void reset_to_empty(open_file *record) {
    memset(record->parity, 0, block_size);
    if (record->digest_bytes > 0)
        memset(record->digests, 0, static_cast<size_t>(record->digest_bytes));
    record->size = 0;
    record->blocks = 0;
    record->dirty = 1;
}

} // namespace

void adopt_descriptor(int fd, const char *path, int flags) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (get_open_file(fd) != nullptr) release_descriptor(fd, false);
    if (!protectable(fd, path)) return;

    open_file *record = find_open_file(st.st_dev, st.st_ino);
    if (record != nullptr) {
        // The file is open already: its record is current, no check needed.
        if ((flags & O_TRUNC) && st.st_size == 0 && record->size != 0) reset_to_empty(record);
        attach_descriptor(record, fd);
        return;
    }
    record = new_open_file(path);
    update_open_file(record, fd);
    resize_open_file(record, record->blocks);
    block_io io(record, fd);
    if (!io.readable()) {
        // Writes through this descriptor cannot be accounted: a meta file of the
        // file would go stale, so it goes.
        if (can_change(flags)) delete_meta(record);
        del_open_file(record);
        return;
    }
    check_at_open(record, io);
    attach_descriptor(record, fd);
}

open_file *record_for(int fd, struct stat *st) {
    open_file *record = get_open_file(fd);
    if (fstat(fd, st) != 0) {
        st->st_mode = 0;
        if (record != nullptr) release_descriptor(fd, false);
        return nullptr;
    }
    if (record == nullptr) return nullptr;
    if (st->st_dev != record->device || st->st_ino != record->inode) {
        release_descriptor(fd, false);
        return nullptr;
    }
    return record;
}

open_file *join_record(int fd, const struct stat &st) {
    if (!S_ISREG(st.st_mode) || finished) return nullptr;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_PATH)) return nullptr;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // The record is named by the file's path as the kernel knows it: the
    // record must still reach its file after this descriptor is closed or
    // given to another file behind the library, and a link through the
    // descriptor would then lead elsewhere.
    char *name = static_cast<char *>(malloc(meta_path_size));
    ssize_t n = name != nullptr ? readlink(link, name, meta_path_size - 1) : -1;
    if (n > 0 && name[0] == '/') name[n] = '\0';
    adopt_descriptor(fd, n > 0 && name[0] == '/' ? name : link, flags & ~O_TRUNC);
    free(name);
    return get_open_file(fd);
}

void finish_all_records() {
    finished = true;
    while (open_file_head != nullptr)
        finish_record(open_file_head, open_file_head->fd);
}

bool records_finished() {
    return finished;
}

void release_descriptor(int fd, bool fd_valid) {
    open_file *record = detach_descriptor(fd);
    if (record != nullptr && record->refs == 0) finish_record(record, fd_valid ? fd : -1);
}

void finish_record(open_file *record, int fd) {
    if (fatal_in_progress()) return;
    struct stat st;
    // The descriptor may have been closed behind the library (by the C
    // library's own close, as fclose does) and its number given to another
    // file since: only a descriptor of the record's own file is used.
    bool known =
        fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == record->device && st.st_ino == record->inode;
    if (!known) fd = -1;
    if (known && st.st_nlink == 0) {
        // The file has no names left: nothing may stay behind for it.
        delete_meta(record);
    } else if (record->dirty) {
        block_io io(record, fd);
        if (known) {
            follow_length(record, io, st.st_size);
            record->blocks = slot_count(st.st_blocks, record->size);
        }
        store_record(record, io);
    } else {
        // Blocks named for a change that failed: nothing of them is unstored.
        withdraw_entries(record);
    }
    del_open_file(record);
}

} // namespace varnostil
