#include "calls/calls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blocks/block_io.h"
#include "blocks/displaced_bytes.h"
#include "blocks/file_check.h"
#include "blocks/meta_file.h"
#include "blocks/record_store.h"
#include "blocks/write_intent.h"
#include "calls/caller_memory.h"
#include "calls/file_state.h"
#include "calls/handler_writes.h"
#include "calls/length_change.h"
#include "calls/open_check.h"
#include "calls/protectable.h"
#include "calls/read_check.h"
#include "calls/small_write.h"
#include "calls/unseen_writes.h"
#include "calls/write_accounting.h"
#include "frame/call_scope.h"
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
            delete_displaced(record->inode);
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
    record->blocks = 0;
    record->dirty = 0;
    renew_unseen_writes(record);
}

// Changes the record's file to length through change() (the real truncate or
// ftruncate, made for the host through the scope), keeping the record and the
// meta file exact.
template <typename Change>
int change_length(call_scope &scope, open_file *record, int fd, off_t length, Change change) {
    if (record->corrupt) return scope.fail(EIO);
    block_io io(record, fd);
    scratch plan_space(sizeof(length_plan));
    length_plan &plan = *plan_space.as<length_plan>();
    if (!plan_length_change(record, io, length, &plan)) {
        record->corrupt = 1;
        return scope.fail(EIO);
    }
    // The blocks from the new or old end, whichever is lower, to the other
    // are named before the length changes.
    off_t low = length < record->size ? length : record->size;
    off_t high = length < record->size ? record->size : length;
    if (low != high) {
        if (int error = announce_blocks(record, low / block_size, block_count(high) - 1,
                                        length > record->size ? record->size : -1))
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
    *scan = o_open_2(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags);
    if (*scan < 0) return nullptr;
    open_file *record = new_open_file(path);
    update_open_file(record, *scan);
    if (record->device != id.device || record->inode != id.inode) {
        del_open_file(record);
        return nullptr;
    }
    resize_open_file(record, record->blocks);
    block_io io(record, *scan);
    check_at_open(record, io);
    return record;
}

} // namespace

int interposed_open(const char *path, int flags, mode_t mode) {
    if (bypass() || (flags & O_PATH)) return real_open(path, flags, mode);
    return open_checked(path, flags, [&] { return real_open(path, flags, mode); });
}

int interposed_close(int fd) {
    if (bypass()) return o_close(fd);
    {
        call_scope scope;
        release_before_close(fd);
    }
    return o_close(fd);
}

ssize_t interposed_read(int fd, void *buffer, size_t count) {
    if (bypass()) return o_read(fd, buffer, count);
    call_scope scope;
    struct stat st;
    open_file *record = record_of(fd, &st);
    if (record != nullptr && st.st_size != record->size) {
        block_io io(record, fd);
        follow_length(record, io, st.st_size);
    }
    if (record == nullptr) {
        scope.release();
        return scope.pass([&] { return o_read(fd, buffer, count); });
    }
    if (count == 0) {
        off_t position = o_lseek(fd, 0, SEEK_CUR);
        // A read of no bytes still checks the block that holds the position,
        // as a read of one byte would.
        if (position >= 0 && position < record->size) {
            unsigned char probe;
            block_io io(record, fd);
            if (!check_read(record, io, position, &probe, 1)) return scope.fail(EIO);
        }
        return scope.pass([&] { return o_read(fd, buffer, 0); });
    }
    ssize_t n = scope.pass([&] { return o_read(fd, buffer, count); });
    // Where the read began: the offset it left, less what it read (a read
    // that returned nothing needs no check, and no question of the offset).
    off_t position = n > 0 ? o_lseek(fd, 0, SEEK_CUR) - n : 0;
    if (position < 0) return n;
    // The most bytes any read below put in the buffer: what the check does not
    // pass is cleared before the call returns.
    size_t filled = n > 0 ? static_cast<size_t>(n) : 0;
    // Another process may change the file between the read and its check: the
    // check then meets bytes that are no longer there, or bytes that another
    // process has since rewritten and stored anew. While the length moved or
    // another process is at work on the file, the read is made again (at the
    // new length), a few times, before it is refused.
    for (int attempt = 0; n > 0; ++attempt) {
        block_io io = block_io::after_host_read(record, fd);
        if (check_read(record, io, position, static_cast<unsigned char *>(buffer),
                       static_cast<size_t>(n)))
            break;
        struct stat now;
        bool again = attempt < 4 && o_fstat(fd, &now) == 0 &&
                     (now.st_size != record->size || others_at_work(record));
        o_lseek(fd, position, SEEK_SET);
        if (!again) {
            n = scope.fail(EIO);
            break;
        }
        follow_length(record, io, now.st_size);
        n = scope.pass([&] { return o_read(fd, buffer, count); });
        if (n > 0 && static_cast<size_t>(n) > filled) filled = static_cast<size_t>(n);
    }
    // Nothing the check did not pass stays in the caller's buffer: beyond what
    // is returned, the bytes of earlier attempts (damage, or bytes since cut).
    size_t served = n > 0 ? static_cast<size_t>(n) : 0;
    if (filled > served) memset(static_cast<unsigned char *>(buffer) + served, 0, filled - served);
    return n;
}

ssize_t interposed_write(int fd, const void *data, size_t length) {
    if (bypass()) {
        ssize_t n = o_write(fd, data, length);
        if (inside_library()) {
            int e = errno;
            note_handler_write(fd, n);
            errno = e;
        }
        return n;
    }
    call_scope scope;
    struct stat st;
    open_file *record = record_of(fd, &st);
    auto real_write = [&] { return o_write(fd, data, length); };
    if (record == nullptr) {
        if (!S_ISREG(st.st_mode)) {
            scope.release();
            return scope.pass(real_write);
        }
        // A regular file written through a descriptor the library cannot
        // account: its meta file would go stale, so it goes.
        ssize_t n = scope.pass(real_write);
        if (n > 0) delete_meta_for(identity_of_fd(fd, st));
        return n;
    }
    if (record->corrupt) return scope.fail(EIO);
    int flags = o_fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
        // Nothing can be written through it: the real call refuses, and the
        // accounting must not be redone from the file's unchecked bytes.
        scope.release();
        return scope.pass(real_write);
    }
    off_t position = (flags >= 0 && (flags & O_APPEND)) ? st.st_size : o_lseek(fd, 0, SEEK_CUR);
    block_io io(record, fd, flags);
    follow_length(record, io, st.st_size);
    write_span span{position, static_cast<const unsigned char *>(data), length, record->size};
    if (position >= 0 && beyond_protection(position / static_cast<off_t>(block_size) +
                                           static_cast<int64_t>(length / block_size) + 1)) {
        // A length the library cannot keep a table for: the file is no longer
        // protected, and the file system decides the write.
        give_up_protection(record);
        return scope.pass(real_write);
    }
    // A small write in a run of them is taken by the record's window, and
    // accounted once the real write has landed: the bytes it wrote are the
    // ones the kernel could read from the host's buffer.
    window_write small;
    int windowed = position >= 0 ? prepare_window_write(record, io, span, &small) : -1;
    if (windowed > 0) return scope.fail(windowed);
    if (windowed == 0) {
        record->dirty = 1;
        ssize_t n = scope.pass(real_write);
        if (n > 0) finish_window_write(record, small, span, static_cast<size_t>(n));
        return n;
    }
    // Any other write is accounted before it lands, and only for the bytes
    // the host's buffer really holds: the real call answers a bad buffer
    // (EFAULT), and writes at most those bytes.
    span.length = readable_prefix(data, length);
    if (position >= 0) {
        old_blocks verified(span);
        if (!check_before_write(record, io, span, &verified)) return scope.fail(EIO);
        // Named before anything changes; where the intent record cannot take
        // them (no descriptor left, the metadata directory full or read-only)
        // the write is refused with that error and nothing has changed.
        if (int error = account_write(record, io, span, &verified)) return scope.fail(error);
    }
    record->dirty = 1;
    ssize_t n = scope.pass(real_write);
    if (position >= 0 && n != static_cast<ssize_t>(span.length)) {
        struct stat now;
        reaccount_write(record, io, span, o_fstat(fd, &now) == 0 ? now.st_size : span.old_size);
    }
    return n;
}

off_t interposed_lseek(int fd, off_t offset, int whence) {
    ensure_started();
    return o_lseek(fd, offset, whence);
}

int interposed_ftruncate(int fd, off_t length) {
    if (bypass()) return o_ftruncate(fd, length);
    call_scope scope;
    struct stat st;
    open_file *record = record_of(fd, &st);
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
        delete_displaced(id.inode);
    }
    if (scan >= 0) o_close(scan);
    return result;
}

} // namespace varnostil
