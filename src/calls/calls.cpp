#include "calls/calls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blocks/block_io.h"
#include "home/home.h"
#include "whole_file/file_check.h"
#include "whole_file/merged_store.h"
#include "calls/caller_memory.h"
#include "calls/file_state.h"
#include "calls/handler_writes.h"
#include "calls/length_change.h"
#include "calls/open_check.h"
#include "calls/read_check.h"
#include "calls/small_write.h"
#include "calls/unseen_writes.h"
#include "calls/vectored_io.h"
#include "calls/write_accounting.h"
#include "frame/call_scope.h"
#include "frame/descriptor_room.h"
#include "frame/fatal.h"
#include "frame/library_lock.h"
#include "frame/real_calls.h"
#include "frame/scratch.h"
#include "frame/start.h"

namespace varnostil {

namespace {

// Every call starts the library if the loader has not yet; once a fatal report
// is under way (the host's exit handlers run), calls go straight through, and
// so does a call from a signal handler that interrupted this thread's own
// locked work (waiting for the lock would never end).
bool bypass() {
    ensure_started();
    return fatal_in_progress() || inside_library();
}

bool takes_mode(int flags) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

int real_open(const char *path, int flags, mode_t mode) {
    return takes_mode(flags) ? o_open_3(path, flags, mode) : o_open_2(path, flags);
}

file_identity identity_of_fd(int fd, const struct stat &st) {
    return identity_of_stat(fd, st);
}

// Stores the record's metadata now, so the meta file describes the file as it
// is (the file's allocation is read afresh for the slot count).
void store_now(open_file *record, int fd) {
    struct stat st;
    if (record->still_names(fd, &st)) {
        if (st.st_nlink == 0) {
            delete_meta(record);
            delete_displaced(identity_of(record));
            return;
        }
        record->take_allocation(st);
    }
    block_io io(record, fd);
    store_record(record, io);
    renew_unseen_writes(record);
}

// The record's file was emptied: there is nothing left to protect, so its meta
// file goes and is not stored again until something is written (the next open
// generates it otherwise).
void forget_emptied(open_file *record) {
    delete_meta(record, missing_meta::warns);
    withdraw_entries(record);
    record->emptied();
    record->stored();
    renew_unseen_writes(record);
}

// Changes the record's file to length through change() (the real truncate or
// ftruncate, made for the host through the scope), keeping the record and the
// meta file exact.
template <typename Change>
int change_length(call_scope &scope, open_file *record, int fd, off_t length, Change change) {
    // A file found corrupt may still be cut below its damage (the plan proves
    // every block it keeps); anything else would take the damage in. Where
    // writes the library never sees may land, nothing tells them from it.
    if (record->corrupt() && (length >= record->size() || record->unseen)) return scope.fail(EIO);
    block_io io(record, fd);
    scratch plan_space(sizeof(length_plan));
    length_plan &plan = *plan_space.as<length_plan>();
    if (!plan_length_change(record, io, length, &plan)) {
        record->found_beyond_repair();
        return scope.fail(EIO);
    }
    // The blocks from the new or old end, whichever is lower, to the other
    // are named before the length changes.
    off_t low = length < record->size() ? length : record->size();
    off_t high = length < record->size() ? record->size() : length;
    if (low != high) {
        if (int error = announce_blocks(record, low / block_size, block_count(high) - 1,
                                        length > record->size() ? record->size() : -1))
            return scope.fail(error);
    }
    int result = scope.pass(change);
    if (result == 0) {
        apply_length_change(record, plan);
        if (length == 0)
            forget_emptied(record);
        else
            store_now(record, fd);
    }
    return result;
}

// A record of the file id at path, checked as an open checks it, through a
// descriptor of the library's own (*scan, -1 when none was opened; the caller
// closes it); the record is in no descriptor's table. nullptr when the file
// cannot be read, or path names another file by now.
open_file *check_by_path(const char *path, const file_identity &id, int flags, int *scan) {
    *scan = own_open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags);
    if (*scan < 0) return nullptr;
    open_file *record = new_open_file(path);
    update_open_file(record, *scan);
    if (record->device != id.device || record->inode != id.inode) {
        del_open_file(record);
        return nullptr;
    }
    record->start_table(record->blocks());
    block_io io(record, *scan);
    check_at_open(record, io);
    return record;
}

bool library_descriptor(int fd) {
    if (fd < high_descriptor_floor()) return false;
    if (reserve_descriptor(fd) || presence_descriptor(fd)) return true;
    for (const open_file *r = open_file_head; r != nullptr; r = r->next)
        if (r->own_reader == fd && r->reader_is_ours()) return true;
    return false;
}

} // namespace

int interposed_open(const char *path, int flags, mode_t mode) {
    if (bypass() || (flags & O_PATH)) return real_open(path, flags, mode);
    return open_checked(
        path, flags, [&] { return open_with_room([&] { return real_open(path, flags, mode); }); });
}

int interposed_close(int fd) {
    if (bypass()) return o_close(fd);
    {
        call_scope scope;
        // A descriptor of the library's own was never the host's: closing it
        // is answered as for a number that is not open.
        if (library_descriptor(fd)) return scope.fail(EBADF);
        release_before_close(fd);
    }
    return o_close(fd);
}

ssize_t interposed_read(int fd, void *buffer, size_t count) {
    struct iovec one {
        buffer, count
    };
    return read_request({fd, &one, 1, false, 0, 0}, [](const io_request &r) {
        return o_read(r.fd, r.iov[0].iov_base, r.iov[0].iov_len);
    });
}

ssize_t interposed_write(int fd, const void *data, size_t length) {
    struct iovec one {
        const_cast<void *>(data), length
    };
    return write_request({fd, &one, 1, false, 0, 0}, [](const io_request &r) {
        return o_write(r.fd, r.iov[0].iov_base, r.iov[0].iov_len);
    });
}

off_t interposed_lseek(int fd, off_t offset, int whence) {
    ensure_started();
    return o_lseek(fd, offset, whence);
}

int interposed_ftruncate(int fd, off_t length) {
    if (bypass()) return o_ftruncate(fd, length);
    call_scope scope;
    struct stat st;
    open_file *record = record_for_call(fd, &st);
    auto real = [&] { return o_ftruncate(fd, length); };
    if (record == nullptr || length < 0) {
        int result = scope.pass(real);
        // A file the library cannot account changed length: its meta file goes.
        if (record == nullptr && result == 0 && S_ISREG(st.st_mode))
            delete_meta_for(identity_of_fd(fd, st));
        return result;
    }
    if (beyond_protection(block_count(length))) {
        give_up_protection(record);
        return scope.pass(real);
    }
    {
        block_io io(record, fd);
        follow_length(record, io, st.st_size);
    }
    return change_length(scope, record, fd, length, real);
}

int interposed_truncate(const char *path, off_t length) {
    if (bypass()) return o_truncate(path, length);
    call_scope scope;
    file_identity id;
    struct stat st;
    auto real = [&] { return o_truncate(path, length); };
    if (length < 0 || !identity_of_path(path, true, &id, &st) || !protectable_path(path))
        return scope.pass(real);
    if (beyond_protection(block_count(length)) ||
        beyond_protection(slot_count(st.st_blocks, st.st_size))) {
        // The file is not protected (or will no longer be): the file system
        // decides, and a meta file of it would go stale.
        if (open_file *record = find_open_file(id.device, id.inode))
            give_up_protection(record);
        else
            delete_meta_for(id);
        return scope.pass(real);
    }
    if (open_file *record = find_open_file(id.device, id.inode)) {
        {
            block_io io(record, -1);
            follow_length(record, io, st.st_size);
        }
        return change_length(scope, record, -1, length, real);
    }

    int result;
    int scan = -1;
    open_file *record = length > 0 ? check_by_path(path, id, 0, &scan) : nullptr;
    if (record == nullptr) {
        // Length 0, or a file the library cannot read: the meta file cannot
        // describe what is left, so it goes (the next open generates anew).
        result = scope.pass(real);
        if (result == 0)
            delete_meta_for(id, length == 0 ? missing_meta::warns : missing_meta::quiet);
    } else {
        result = change_length(scope, record, scan, length, real);
        // A change that failed leaves nothing unstored: its entries go.
        if (result != 0) withdraw_entries(record);
        del_open_file(record);
    }
    if (scan >= 0) o_close(scan);
    return result;
}

void interposed_unload() {
    if (fatal_in_progress()) return;
    call_scope scope;
    finish_all_records();
}

int interposed_unlink(const char *path) {
    if (bypass()) return o_unlink(path);
    call_scope scope;
    file_identity id;
    struct stat st;
    // The name itself: a symbolic link's removal never touches its target.
    bool regular = identity_of_path(path, false, &id, &st);
    // The file is checked first, as an open would check it (a damaged block is
    // rebuilt, a file without metadata gets it), unless this process holds it
    // open: its record is current then.
    int scan = -1;
    open_file *checked = nullptr;
    if (regular && find_open_file(id.device, id.inode) == nullptr && protectable_path(path))
        checked = check_by_path(path, id, O_NOFOLLOW, &scan);
    int result = scope.pass([&] { return o_unlink(path); });
    if (checked != nullptr) {
        // Its descriptor tells whether that was the last name: the meta file
        // goes then; otherwise what the check generated is stored.
        finish_record(checked, scan);
    } else if (result == 0 && regular && st.st_nlink <= 1) {
        delete_meta_for(id);
        delete_displaced(id);
    }
    if (scan >= 0) o_close(scan);
    return result;
}

} // namespace varnostil
