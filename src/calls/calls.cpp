#include "calls/calls.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blocks/block_io.h"
#include "blocks/file_check.h"
#include "blocks/meta_file.h"
#include "blocks/record_store.h"
#include "blocks/write_intent.h"
#include "calls/file_state.h"
#include "calls/length_change.h"
#include "calls/protectable.h"
#include "calls/read_check.h"
#include "calls/write_accounting.h"
#include "frame/fatal.h"
#include "frame/library_lock.h"
#include "frame/real_calls.h"
#include "frame/start.h"

namespace varnostil {

namespace {

// Every call starts the library if the loader has not yet; once a fatal report
// is under way (the host's exit handlers run), calls go straight through.
bool bypass() {
    ensure_started();
    return fatal_in_progress();
}

bool takes_mode(int flags) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

int real_open(const char *path, int flags, mode_t mode) {
    return takes_mode(flags) ? o_open_3(path, flags, mode) : o_open_2(path, flags);
}

file_identity identity_of_fd(int fd, const struct stat &st) {
    return {st.st_dev, st.st_ino, birth_of(fd)};
}

// The record of a descriptor the library mapped, checked to still be that file.
open_file *mapped_record(int fd, struct stat *st) {
    st->st_mode = 0;
    if (get_open_file(fd) == nullptr) return nullptr;
    return record_for(fd, st);
}

// Stores the record's metadata now, so the meta file describes the file as it
// is (the file's allocation is read afresh for the slot count).
void store_now(open_file *record, int fd) {
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        if (st.st_nlink == 0) {
            delete_meta(record);
            return;
        }
        record->blocks = slot_count(st.st_blocks, record->size);
    }
    block_io io(record, fd);
    store_record(record, io);
}

// Changes the record's file to length through change() (the real truncate or
// ftruncate), keeping the record and the meta file exact.
template <typename Change>
int change_length(open_file *record, int fd, off_t length, int saved_errno, Change change) {
    if (record->corrupt) {
        errno = EIO;
        return -1;
    }
    block_io io(record, fd);
    length_plan plan;
    if (!plan_length_change(record, io, length, &plan)) {
        record->corrupt = 1;
        errno = EIO;
        return -1;
    }
    // The blocks from the new or old end, whichever is lower, to the other
    // are named before the length changes.
    off_t low = length < record->size ? length : record->size;
    off_t high = length < record->size ? record->size : length;
    if (low != high) announce_blocks(record, low / block_size, block_count(high) - 1);
    errno = saved_errno;
    int result = change();
    int e = errno;
    if (result == 0) {
        apply_length_change(record, plan);
        store_now(record, fd);
    }
    errno = e;
    return result;
}

} // namespace

int interposed_open(const char *path, int flags, mode_t mode) {
    if (bypass() || (flags & O_PATH)) return real_open(path, flags, mode);
    int fd = real_open(path, flags, mode);
    if (fd < 0) return fd;
    int e = errno;
    {
        library_guard guard;
        adopt_descriptor(fd, path, flags);
    }
    errno = e;
    return fd;
}

int interposed_close(int fd) {
    if (bypass()) return o_close(fd);
    {
        library_guard guard;
        struct stat st;
        int e = errno;
        if (mapped_record(fd, &st) != nullptr) release_descriptor(fd, true);
        errno = e;
    }
    return o_close(fd);
}

ssize_t interposed_read(int fd, void *buffer, size_t count) {
    if (bypass()) return o_read(fd, buffer, count);
    lock_library();
    struct stat st;
    int e = errno;
    open_file *record = mapped_record(fd, &st);
    if (record == nullptr) {
        if (st.st_mode == 0 && fstat(fd, &st) != 0) st.st_mode = 0;
        record = join_record(fd, st);
    }
    if (record != nullptr && st.st_size != record->size) {
        block_io io(record, fd);
        follow_length(record, io, st.st_size);
    }
    off_t position = record != nullptr ? o_lseek(fd, 0, SEEK_CUR) : -1;
    if (position < 0) {
        unlock_library();
        errno = e;
        return o_read(fd, buffer, count);
    }
    errno = e;
    ssize_t n = o_read(fd, buffer, count);
    e = errno;
    // Another process may change the file between the read and its check: the
    // check then meets bytes that are no longer there, or bytes that another
    // process has since rewritten and stored anew. While the length moved or
    // another process is at work on the file, the read is made again (at the
    // new length), a few times, before it is refused.
    for (int attempt = 0; n > 0; ++attempt) {
        block_io io(record, fd);
        if (check_read(record, io, position, static_cast<unsigned char *>(buffer),
                       static_cast<size_t>(n)))
            break;
        struct stat now;
        bool again = attempt < 4 && fstat(fd, &now) == 0 &&
                     (now.st_size != record->size || others_at_work(record));
        o_lseek(fd, position, SEEK_SET);
        if (!again) {
            e = EIO;
            n = -1;
            break;
        }
        follow_length(record, io, now.st_size);
        errno = e;
        n = o_read(fd, buffer, count);
        e = errno;
    }
    unlock_library();
    errno = e;
    return n;
}

ssize_t interposed_write(int fd, const void *data, size_t length) {
    if (bypass()) return o_write(fd, data, length);
    lock_library();
    struct stat st;
    int e = errno;
    open_file *record = mapped_record(fd, &st);
    if (record == nullptr) {
        if (st.st_mode == 0 && fstat(fd, &st) != 0) st.st_mode = 0;
        record = join_record(fd, st);
    }
    if (record == nullptr) {
        if (!S_ISREG(st.st_mode)) {
            unlock_library();
            errno = e;
            return o_write(fd, data, length);
        }
        // A regular file written through a descriptor the library cannot
        // account: its meta file would go stale, so it goes.
        errno = e;
        ssize_t n = o_write(fd, data, length);
        e = errno;
        if (n > 0) delete_meta_for(identity_of_fd(fd, st));
        unlock_library();
        errno = e;
        return n;
    }
    if (record->corrupt) {
        unlock_library();
        errno = EIO;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
        // Nothing can be written through it: the real call refuses, and the
        // accounting must not be redone from the file's unchecked bytes.
        unlock_library();
        errno = e;
        return o_write(fd, data, length);
    }
    off_t position = (flags >= 0 && (flags & O_APPEND)) ? st.st_size : o_lseek(fd, 0, SEEK_CUR);
    block_io io(record, fd, flags);
    follow_length(record, io, st.st_size);
    write_span span{position, static_cast<const unsigned char *>(data), length, record->size};
    if (position >= 0 && !check_before_write(record, io, span)) {
        unlock_library();
        errno = EIO;
        return -1;
    }
    record->dirty = 1;
    if (position >= 0) account_write(record, io, span);
    errno = e;
    ssize_t n = o_write(fd, data, length);
    e = errno;
    if (position >= 0 && n != static_cast<ssize_t>(length)) {
        struct stat now;
        reaccount_write(record, io, span, fstat(fd, &now) == 0 ? now.st_size : span.old_size);
    }
    unlock_library();
    errno = e;
    return n;
}

off_t interposed_lseek(int fd, off_t offset, int whence) {
    ensure_started();
    return o_lseek(fd, offset, whence);
}

int interposed_ftruncate(int fd, off_t length) {
    if (bypass()) return o_ftruncate(fd, length);
    library_guard guard;
    struct stat st;
    int e = errno;
    open_file *record = mapped_record(fd, &st);
    if (record == nullptr) {
        if (st.st_mode == 0 && fstat(fd, &st) != 0) st.st_mode = 0;
        record = join_record(fd, st);
    }
    if (record == nullptr || length < 0) {
        errno = e;
        int result = o_ftruncate(fd, length);
        e = errno;
        // A file the library cannot account changed length: its meta file goes.
        if (record == nullptr && result == 0 && S_ISREG(st.st_mode))
            delete_meta_for(identity_of_fd(fd, st));
        errno = e;
        return result;
    }
    {
        block_io io(record, fd);
        follow_length(record, io, st.st_size);
    }
    return change_length(record, fd, length, e, [&] { return o_ftruncate(fd, length); });
}

int interposed_truncate(const char *path, off_t length) {
    if (bypass()) return o_truncate(path, length);
    library_guard guard;
    int e = errno;
    file_identity id;
    struct stat st;
    if (length < 0 || !identity_of_path(path, true, &id, &st) || !protectable_path(path)) {
        errno = e;
        return o_truncate(path, length);
    }
    auto real = [&] { return o_truncate(path, length); };
    if (open_file *record = find_open_file(id.device, id.inode)) {
        {
            block_io io(record, -1);
            follow_length(record, io, st.st_size);
        }
        return change_length(record, -1, length, e, real);
    }

    int result;
    int scan = length > 0 ? o_open_2(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) : -1;
    open_file *record = nullptr;
    if (scan >= 0) {
        record = new_open_file(path);
        update_open_file(record, scan);
        if (record->device != id.device || record->inode != id.inode) {
            del_open_file(record);
            record = nullptr;
        }
    }
    if (record == nullptr) {
        // Length 0, or a file the library cannot read: the meta file cannot
        // describe what is left, so it goes (the next open generates anew).
        errno = e;
        result = o_truncate(path, length);
        e = errno;
        if (result == 0) delete_meta_for(id);
    } else {
        resize_open_file(record, record->blocks);
        block_io io(record, scan);
        check_at_open(record, io);
        result = change_length(record, scan, length, e, real);
        e = errno;
        // A change that failed leaves nothing unstored: its entries go.
        if (result != 0) withdraw_entries(record);
        del_open_file(record);
    }
    if (scan >= 0) o_close(scan);
    errno = e;
    return result;
}

void interposed_unload() {
    if (fatal_in_progress()) return;
    library_guard guard;
    finish_all_records();
}

int interposed_unlink(const char *path) {
    if (bypass()) return o_unlink(path);
    library_guard guard;
    int e = errno;
    file_identity id;
    struct stat st;
    // The name itself: a symbolic link's removal never touches its target.
    bool regular = identity_of_path(path, false, &id, &st);
    errno = e;
    int result = o_unlink(path);
    e = errno;
    if (result == 0 && regular && st.st_nlink <= 1) delete_meta_for(id);
    errno = e;
    return result;
}

} // namespace varnostil
