#include "calls/vectored_io.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "blocks/block_io.h"
#include "blocks/checked_scan.h"
#include "blocks/record_store.h"
#include "calls/door_support.h"
#include "calls/file_state.h"
#include "calls/range_change.h"
#include "calls/read_check.h"
#include "calls/write_accounting.h"
#include "frame/call_scope.h"
#include "frame/library_lock.h"
#include "frame/real_calls.h"

namespace varnostil {

namespace {

// The bytes all buffers hold; false when they overflow (the real call refuses).
bool total_of(const io_request &r, size_t *total, int *nonempty) {
    *total = 0;
    *nonempty = 0;
    for (int i = 0; i < r.iovcnt; ++i) {
        if (r.iov[i].iov_len > static_cast<size_t>(SSIZE_MAX) - *total) return false;
        *total += r.iov[i].iov_len;
        if (r.iov[i].iov_len > 0) ++*nonempty;
    }
    return true;
}

const struct iovec *first_nonempty(const io_request &r) {
    for (int i = 0; i < r.iovcnt; ++i)
        if (r.iov[i].iov_len > 0) return &r.iov[i];
    return nullptr;
}

} // namespace

ssize_t read_request(const io_request &r, real_io real) {
    if (door_bypass() || r.iovcnt < 0 || (r.positioned && r.position < 0)) return real(r);
    call_scope scope;
    struct stat st;
    open_file *record = record_of(r.fd, &st);
    if (record != nullptr && st.st_size != record->size) {
        block_io io(record, r.fd);
        follow_length(record, io, st.st_size);
    }
    off_t position = -1;
    if (record != nullptr) position = r.positioned ? r.position : o_lseek(r.fd, 0, SEEK_CUR);
    auto real_read = [&] { return real(r); };
    if (position < 0) {
        scope.release();
        return scope.pass(real_read);
    }
    size_t total;
    int nonempty;
    if (!total_of(r, &total, &nonempty)) return scope.pass(real_read);
    if (nonempty > 1) {
        // A block the buffers split between them: a rebuild of it would reach
        // only the buffer checked first, so the blocks the read can return are
        // checked (one damaged block rebuilt) before it.
        block_io io(record, r.fd);
        int64_t first = position / static_cast<off_t>(block_size);
        off_t end = record->size < position + static_cast<off_t>(total)
                        ? record->size
                        : position + static_cast<off_t>(total);
        if (end > position &&
            !checked_scan(record, io, first, (end - 1) / static_cast<off_t>(block_size)))
            return scope.fail(EIO);
        return scope.pass(real_read);
    }
    const struct iovec *only = first_nonempty(r);
    ssize_t n = scope.pass(real_read);
    // Another process may change the length between the read and its check:
    // the read is made again at the new length, a few times, before it is
    // refused.
    for (int attempt = 0; n > 0; ++attempt) {
        block_io io = block_io::after_host_read(record, r.fd);
        if (check_read(record, io, position, static_cast<unsigned char *>(only->iov_base),
                       static_cast<size_t>(n)))
            break;
        struct stat now;
        bool moved = attempt < 3 && o_fstat(r.fd, &now) == 0 && now.st_size != record->size;
        if (!r.positioned) o_lseek(r.fd, position, SEEK_SET);
        if (!moved) return scope.fail(EIO);
        follow_length(record, io, now.st_size);
        n = scope.pass(real_read);
    }
    return n;
}

ssize_t write_request(const io_request &r, real_io real) {
    size_t total;
    int nonempty;
    if (door_bypass() || r.iovcnt < 0 || !total_of(r, &total, &nonempty) || total == 0 ||
        (r.positioned && r.position < 0)) {
        ssize_t n = real(r);
        // From a signal handler inside the library: a positioned write may
        // have appended, so its place is taken as not known.
        if (n > 0 && inside_library())
            note_bypassed_write(r.fd, n, r.positioned ? -1 : o_lseek(r.fd, 0, SEEK_CUR) - n);
        return n;
    }
    call_scope scope;
    struct stat st;
    open_file *record = record_of(r.fd, &st);
    auto real_write = [&] { return real(r); };
    if (record == nullptr) {
        if (!S_ISREG(st.st_mode)) {
            scope.release();
            return scope.pass(real_write);
        }
        ssize_t n = scope.pass(real_write);
        if (n > 0) forget_unaccounted(r.fd, st);
        return n;
    }
    if (record->corrupt) return scope.fail(EIO);
    int flags = o_fcntl(r.fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
        // Nothing can be written through it: the real call refuses.
        scope.release();
        return scope.pass(real_write);
    }
    // Linux appends a positioned write on an O_APPEND descriptor all the same.
    bool append = (flags >= 0 && (flags & O_APPEND)) || (r.rw_flags & RWF_APPEND);
    off_t position = append ? st.st_size : r.positioned ? r.position : o_lseek(r.fd, 0, SEEK_CUR);
    if (position < 0 || static_cast<off_t>(total) > std::numeric_limits<off_t>::max() - position)
        return scope.pass(real_write);
    block_io io(record, r.fd, flags);
    follow_length(record, io, st.st_size);
    struct stat now;
    if (nonempty == 1) {
        const struct iovec *only = first_nonempty(r);
        write_span span{position, static_cast<const unsigned char *>(only->iov_base), total,
                        record->size};
        old_blocks verified(span);
        if (!check_before_write(record, io, span, &verified)) return scope.fail(EIO);
        record->dirty = 1;
        account_write(record, io, span, &verified);
        ssize_t n = scope.pass(real_write);
        if (n != static_cast<ssize_t>(total))
            reaccount_write(record, io, span,
                            o_fstat(r.fd, &now) == 0 ? now.st_size : span.old_size);
        return n;
    }
    range_change change;
    if (!begin_range_change(record, io, position, position + static_cast<off_t>(total), &change))
        return scope.fail(EIO);
    ssize_t n = scope.pass(real_write);
    end_range_change(record, io, change, o_fstat(r.fd, &now) == 0 ? now.st_size : record->size);
    return n;
}

} // namespace varnostil
