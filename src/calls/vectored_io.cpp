// The one read path and the one write path. Every door that reads or writes
// a file's bytes (read and write, the positioned, vectored and flagged calls,
// the fortified reads) describes its buffers in an io_request and comes here;
// the real call is made by the function the door supplies.
#include "calls/vectored_io.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "blocks/block_io.h"
#include "whole_file/checked_scan.h"
#include "whole_file/merged_store.h"
#include "calls/caller_memory.h"
#include "calls/door_support.h"
#include "calls/file_state.h"
#include "calls/range_change.h"
#include "calls/read_check.h"
#include "calls/small_write.h"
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

constexpr off_t bs = static_cast<off_t>(block_size);

// A read into one buffer: the bytes it returned are checked block by block
// (one damaged block rebuilt, and the host receives the rebuilt bytes).
ssize_t read_one(call_scope &scope, open_file *record, const io_request &r, off_t position,
                 const struct iovec *only, real_io real) {
    auto real_read = [&] { return real(r); };
    auto *buffer = static_cast<unsigned char *>(only->iov_base);
    ssize_t n = scope.pass(real_read);
    // The most bytes any read below put in the buffer: what the check does not
    // pass is cleared before the call returns.
    size_t filled = n > 0 ? static_cast<size_t>(n) : 0;
    // Another process may change the file between the read and its check: the
    // check then meets bytes that are no longer there, or bytes that another
    // process has since rewritten and stored anew. While the length moved or
    // another process is at work on the file, the read is made again (at the
    // new length), a few times, before it is refused.
    for (int attempt = 0; n > 0; ++attempt) {
        block_io io = block_io::after_host_read(record, r.fd);
        if (check_read(record, io, position, buffer, static_cast<size_t>(n))) break;
        struct stat now;
        bool again = attempt < 4 && o_fstat(r.fd, &now) == 0 &&
                     (now.st_size != record->size() || others_at_work(record));
        if (!r.positioned) o_lseek(r.fd, position, SEEK_SET);
        if (!again) {
            n = scope.fail(EIO);
            break;
        }
        follow_length(record, io, now.st_size);
        n = scope.pass(real_read);
        if (n > 0 && static_cast<size_t>(n) > filled) filled = static_cast<size_t>(n);
    }
    // Nothing the check did not pass stays in the caller's buffer: beyond what
    // is returned, the bytes of earlier attempts (damage, or bytes since cut).
    size_t served = n > 0 ? static_cast<size_t>(n) : 0;
    if (filled > served) memset(buffer + served, 0, filled - served);
    return n;
}

// A write from one buffer, accounted before it lands (or through the
// record's window).
ssize_t write_one(call_scope &scope, open_file *record, block_io &io, const io_request &r,
                  off_t position, const struct iovec *only, size_t total, real_io real) {
    auto real_write = [&] { return real(r); };
    write_span span{position, static_cast<const unsigned char *>(only->iov_base), total,
                    record->size()};
    // A small write in a run of them is taken by the record's window, and
    // accounted once the real write has landed: the bytes it wrote are the
    // ones the kernel could read from the host's buffer.
    window_write small;
    int windowed = prepare_window_write(record, io, span, &small);
    if (windowed > 0) return scope.fail(windowed);
    if (windowed == 0) {
        record->must_store();
        ssize_t n = scope.pass(real_write);
        if (n > 0) finish_window_write(record, small, span, static_cast<size_t>(n));
        return n;
    }
    // Any other write is accounted before it lands, and only for the bytes
    // the host's buffer really holds: the real call answers a bad buffer
    // (EFAULT), and writes at most those bytes.
    span.length = readable_prefix(span.data, total);
    old_blocks verified(span);
    if (!check_before_write(record, io, span, &verified)) return scope.fail(EIO);
    // Named before anything changes; where the intent log cannot take
    // them (no descriptor left, the metadata directory full or read-only)
    // the write is refused with that error and nothing has changed.
    if (int error = account_write(record, io, span, &verified)) return scope.fail(error);
    record->must_store();
    ssize_t n = scope.pass(real_write);
    if (n != static_cast<ssize_t>(span.length)) {
        struct stat now;
        reaccount_write(record, io, span, o_fstat(r.fd, &now) == 0 ? now.st_size : span.old_size);
    }
    return n;
}

} // namespace

ssize_t read_request(const io_request &r, real_io real) {
    if (door_bypass() || r.iovcnt < 0 || (r.positioned && r.position < 0)) return real(r);
    call_scope scope;
    struct stat st;
    open_file *record = record_for_call(r.fd, &st);
    if (record != nullptr && st.st_size != record->size()) {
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
    if (nonempty == 1) return read_one(scope, record, r, position, first_nonempty(r), real);
    // A read of nothing still checks the block that holds the position, as a
    // read of one byte would; a block the buffers split between them: a
    // rebuild of it would reach only the buffer checked first. Either way the
    // blocks the read can return are checked (one damaged block rebuilt)
    // before it.
    off_t end = position + static_cast<off_t>(total > 0 ? total : 1);
    if (end > record->size()) end = record->size();
    if (end > position) {
        block_io io(record, r.fd);
        if (!checked_scan(record, io, position / bs, (end - 1) / bs)) return scope.fail(EIO);
    }
    return scope.pass(real_read);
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
    open_file *record = record_for_call(r.fd, &st);
    auto real_write = [&] { return real(r); };
    if (record == nullptr) {
        if (!S_ISREG(st.st_mode)) {
            scope.release();
            return scope.pass(real_write);
        }
        // A regular file written through a descriptor the library cannot
        // account: its meta file would go stale, so it goes.
        ssize_t n = scope.pass(real_write);
        if (n > 0) forget_unaccounted(r.fd, st);
        return n;
    }
    if (record->corrupt()) return scope.fail(EIO);
    int flags = o_fcntl(r.fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
        // Nothing can be written through it: the real call refuses, and the
        // accounting must not be redone from the file's unchecked bytes.
        scope.release();
        return scope.pass(real_write);
    }
    // Linux appends a positioned write on an O_APPEND descriptor all the same.
    bool append = (flags >= 0 && (flags & O_APPEND)) || (r.rw_flags & RWF_APPEND);
    off_t position = append ? st.st_size : r.positioned ? r.position : o_lseek(r.fd, 0, SEEK_CUR);
    if (position < 0 || static_cast<off_t>(total) > std::numeric_limits<off_t>::max() - position) {
        // Where the bytes land is not known (the offset could not be read),
        // or lies past any length: the write cannot be accounted, so the
        // file is no longer protected rather than left with stale metadata.
        give_up_protection(record);
        return scope.pass(real_write);
    }
    if (beyond_protection(position / bs + static_cast<int64_t>(total / block_size) + 1)) {
        // A length the library cannot keep a table for: the file is no longer
        // protected, and the file system decides the write.
        give_up_protection(record);
        return scope.pass(real_write);
    }
    block_io io(record, r.fd, flags);
    follow_length(record, io, st.st_size);
    if (nonempty == 1)
        return write_one(scope, record, io, r, position, first_nonempty(r), total, real);
    // Bytes from several buffers are taken from the file once they landed.
    range_change change;
    if (int error =
            begin_range_change(record, io, position, position + static_cast<off_t>(total), &change))
        return scope.fail(error);
    ssize_t n = scope.pass(real_write);
    struct stat now;
    end_range_change(record, io, change, o_fstat(r.fd, &now) == 0 ? now.st_size : record->size());
    return n;
}

} // namespace varnostil
