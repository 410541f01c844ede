#include "calls/vectored_io.h"

#include <cerrno>
#include <climits>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blocks/block_io.h"
#include "blocks/record_store.h"
#include "calls/door_calls.h"
#include "calls/door_record.h"
#include "calls/range_change.h"
#include "calls/read_check.h"
#include "calls/write_accounting.h"
#include "frame/library_lock.h"
#include "frame/real_calls.h"

namespace varnostil {

namespace {

// Checks the first n bytes the buffers received, read from position.
bool check_buffers(open_file *record, block_io &io, off_t position, const io_request &r,
                   size_t n) {
    for (int i = 0; i < r.iovcnt && n > 0; ++i) {
        size_t length = r.iov[i].iov_len < n ? r.iov[i].iov_len : n;
        if (length > 0 &&
            !check_read(record, io, position, static_cast<unsigned char *>(r.iov[i].iov_base),
                        length))
            return false;
        position += static_cast<off_t>(length);
        n -= length;
    }
    return true;
}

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
    library_guard guard;
    int e = errno;
    struct stat st;
    open_file *record = door_record(r.fd, &st);
    if (record != nullptr && st.st_size != record->size) {
        block_io io(record, r.fd);
        follow_length(record, io, st.st_size);
    }
    off_t position = -1;
    if (record != nullptr) position = r.positioned ? r.position : o_lseek(r.fd, 0, SEEK_CUR);
    errno = e;
    ssize_t n = real(r);
    if (position < 0) return n;
    e = errno;
    // Another process may change the length between the read and its check:
    // the read is made again at the new length, a few times, before it is
    // refused.
    for (int attempt = 0; n > 0; ++attempt) {
        block_io io(record, r.fd);
        if (check_buffers(record, io, position, r, static_cast<size_t>(n))) break;
        struct stat now;
        bool moved = attempt < 3 && fstat(r.fd, &now) == 0 && now.st_size != record->size;
        if (!r.positioned) o_lseek(r.fd, position, SEEK_SET);
        if (!moved) {
            e = EIO;
            n = -1;
            break;
        }
        follow_length(record, io, now.st_size);
        errno = e;
        n = real(r);
        e = errno;
    }
    errno = e;
    return n;
}

ssize_t write_request(const io_request &r, real_io real) {
    size_t total;
    int nonempty;
    if (door_bypass() || r.iovcnt < 0 || !total_of(r, &total, &nonempty) || total == 0 ||
        (r.positioned && r.position < 0))
        return real(r);
    library_guard guard;
    int e = errno;
    struct stat st;
    open_file *record = door_record(r.fd, &st);
    if (record == nullptr) {
        errno = e;
        ssize_t n = real(r);
        e = errno;
        if (n > 0) forget_unaccounted(r.fd, st);
        errno = e;
        return n;
    }
    if (record->corrupt) {
        errno = EIO;
        return -1;
    }
    int flags = d_fcntl(r.fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
        // Nothing can be written through it: the real call refuses.
        errno = e;
        return real(r);
    }
    // Linux appends a positioned write on an O_APPEND descriptor all the same.
    bool append = (flags >= 0 && (flags & O_APPEND)) || (r.rw_flags & RWF_APPEND);
    off_t position = append ? st.st_size : r.positioned ? r.position : o_lseek(r.fd, 0, SEEK_CUR);
    if (position < 0 || static_cast<off_t>(total) > std::numeric_limits<off_t>::max() - position) {
        errno = e;
        return real(r);
    }
    block_io io(record, r.fd, flags);
    follow_length(record, io, st.st_size);
    ssize_t n;
    if (nonempty == 1) {
        const struct iovec *only = first_nonempty(r);
        write_span span{position, static_cast<const unsigned char *>(only->iov_base), total,
                        record->size};
        if (!check_before_write(record, io, span)) {
            errno = EIO;
            return -1;
        }
        record->dirty = 1;
        account_write(record, io, span);
        errno = e;
        n = real(r);
        e = errno;
        if (n != static_cast<ssize_t>(total)) {
            struct stat now;
            reaccount_write(record, io, span, fstat(r.fd, &now) == 0 ? now.st_size : span.old_size);
        }
    } else {
        range_change change;
        if (!begin_range_change(record, io, position, position + static_cast<off_t>(total),
                                &change)) {
            errno = EIO;
            return -1;
        }
        errno = e;
        n = real(r);
        e = errno;
        struct stat now;
        end_range_change(record, io, change, fstat(r.fd, &now) == 0 ? now.st_size : record->size);
    }
    errno = e;
    return n;
}

} // namespace varnostil
