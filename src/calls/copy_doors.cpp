// Copies made inside the kernel: copy_file_range, sendfile and splice. The
// bytes never pass through the host's buffers, so the library takes them in
// from the file: the source range is checked before the copy (as a read of it
// would be), and the destination range is folded out before and taken in
// after (see range_change.h).
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blocks/block_io.h"
#include "whole_file/checked_scan.h"
#include "whole_file/merged_store.h"
#include "calls/caller_memory.h"
#include "calls/door_export.h"
#include "calls/door_support.h"
#include "calls/file_state.h"
#include "calls/range_change.h"
#include "calls/reach_check.h"
#include "calls/space_ioctls.h"
#include "frame/call_scope.h"
#include "frame/real_calls.h"
#include "frame/start.h"

namespace {

using namespace varnostil;

// The offset a copy uses: the one the host passes, or the descriptor's own.
off_t offset_of(int fd, const off_t *given) {
    return given != nullptr ? *given : o_lseek(fd, 0, SEEK_CUR);
}

// Whether a copy's offset pointer is absent or can be read whole.
bool readable_offset(const off_t *given) {
    return given == nullptr || readable_prefix(given, sizeof *given) == sizeof *given;
}

// The bytes a copy of up to length bytes from position of a file of size
// bytes can move.
size_t movable(off_t position, size_t length, off_t size) {
    if (position < 0 || position >= size) return 0;
    off_t left = size - position;
    return static_cast<off_t>(length) < left ? length : static_cast<size_t>(left);
}

// The destination side of a copy of up to length bytes, made by real(): the
// record follows whatever part of it lands.
template <typename Real>
auto copy_into(call_scope &scope, open_file *record, int fd, const struct stat &st,
               const off_t *given, size_t length, Real real) -> decltype(real()) {
    if (record->corrupt()) return scope.fail(EIO);
    int flags = o_fcntl(fd, F_GETFL);
    // The real call refuses a read-only descriptor; a copy of nothing changes nothing.
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || length == 0) return scope.pass(real);
    block_io io(record, fd, flags);
    follow_length(record, io, st.st_size);
    // Where the bytes may land: at the given offset or the descriptor's, or
    // at the end of an appending descriptor (where the real call would refuse).
    off_t position = (flags & O_APPEND) ? record->size() : offset_of(fd, given);
    if (position < 0) return scope.pass(real);
    range_change change;
    off_t end = position + static_cast<off_t>(length);
    if (end < position) end = position + (static_cast<off_t>(1) << 40);
    if (int error = begin_range_change(record, io, position, end, &change))
        return scope.fail(error);
    auto n = scope.pass(real);
    struct stat now;
    end_range_change(record, io, change, o_fstat(fd, &now) == 0 ? now.st_size : record->size());
    return n;
}

// What a copy to a descriptor the library does not protect leaves behind: a
// regular file changed unaccounted loses its meta file.
template <typename Real>
auto copy_elsewhere(call_scope &scope, int fd, const struct stat &st, Real real)
    -> decltype(real()) {
    if (!S_ISREG(st.st_mode)) {
        // A socket or a pipe may block: the library's state is not held meanwhile.
        scope.release();
        return scope.pass(real);
    }
    auto n = scope.pass(real);
    if (n >= 0) forget_unaccounted(fd, st);
    return n;
}

// A copy of up to length bytes from file in (at *in_offset, or its own
// offset) to out (at *out_offset, or its own offset), made by real().
template <typename Real>
ssize_t copy_file_to(int in, const off_t *in_offset, int out, const off_t *out_offset,
                     size_t length, Real real) {
    if (door_bypass()) {
        ssize_t n = real();
        note_bypassed_write(out, n, -1);
        return n;
    }
    // An offset the host's pointer does not reach is the real call's to
    // answer (EFAULT, before it copies anything), never a fault of ours.
    if (!readable_offset(in_offset) || !readable_offset(out_offset)) {
        ensure_started();
        return real();
    }
    call_scope scope;
    struct stat in_st, out_st;
    open_file *source = record_for_call(in, &in_st);
    off_t from = offset_of(in, in_offset);
    if (!check_reach(source, in, in_st, from, length)) return scope.fail(EIO);
    open_file *target = record_for_call(out, &out_st);
    if (target == nullptr) return copy_elsewhere(scope, out, out_st, real);
    size_t most = S_ISREG(in_st.st_mode) ? movable(from, length, in_st.st_size) : length;
    return copy_into(scope, target, out, out_st, out_offset, most, real);
}

// Whether a splice from in into out would wait for in's bytes: in is the
// read side of a blocking pipe, without an offset, and out a regular file
// open for writing, not appending. Any other pair the kernel refuses at once
// (EBADF, EINVAL, ESPIPE) or never waits on: the real call answers those
// without any wait of the library's.
bool splice_waits_for_pipe(int in, const off_t *in_offset, int out) {
    struct stat in_st, out_st;
    if (in_offset != nullptr || o_fstat(in, &in_st) != 0 || !S_ISFIFO(in_st.st_mode) ||
        o_fstat(out, &out_st) != 0 || !S_ISREG(out_st.st_mode))
        return false;
    int in_flags = o_fcntl(in, F_GETFL);
    int out_flags = o_fcntl(out, F_GETFL);
    if (in_flags < 0 || out_flags < 0 || (in_flags & (O_PATH | O_NONBLOCK)) ||
        (out_flags & (O_PATH | O_APPEND)))
        return false;
    return (in_flags & O_ACCMODE) != O_WRONLY && (out_flags & O_ACCMODE) != O_RDONLY;
}

} // namespace

DOOR(ssize_t, copy_file_range,
     (int in, off_t *in_offset, int out, off_t *out_offset, size_t length, unsigned flags),
     (in, in_offset, out, out_offset, length, flags)) {
    return copy_file_to(in, in_offset, out, out_offset, length, [&] {
        return o_copy_file_range(in, in_offset, out, out_offset, length, flags);
    });
}

// A clone of file in's bytes [from, from + length) into out at at (FICLONE:
// the whole file at 0), by the file system sharing their blocks.
int clone_into(int out, int in, off_t from, size_t length, off_t at, bool whole,
               unsigned long request, void *argument) {
    auto real = [&] { return o_ioctl(out, request, argument); };
    if (door_bypass()) {
        int result = real();
        note_bypassed_write(out, result == 0 ? 1 : 0, -1);
        return result;
    }
    call_scope scope;
    struct stat in_st, out_st;
    open_file *source = record_for_call(in, &in_st);
    if (S_ISREG(in_st.st_mode) && (whole || length == 0))
        length = in_st.st_size > from ? static_cast<size_t>(in_st.st_size - from) : 0;
    if (!check_reach(source, in, in_st, from, length)) return scope.fail(EIO);
    open_file *target = record_for_call(out, &out_st);
    if (target == nullptr) return copy_elsewhere(scope, out, out_st, real);
    // A whole-file clone may leave the destination at the source's length:
    // the reach runs to the longer of the two.
    if (whole && out_st.st_size > static_cast<off_t>(length))
        length = static_cast<size_t>(out_st.st_size);
    return copy_into(scope, target, out, out_st, &at, length, real);
}

static int door_work_ioctl(int fd, unsigned long request, void *argument);

DOOR_EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (is_space_ioctl(request))
        return on_own_stack([&] { return space_ioctl(fd, request, argument); });
    if (request != FICLONE && request != FICLONERANGE) {
        ensure_started();
        return o_ioctl(fd, request, argument);
    }
    return on_own_stack([&] { return door_work_ioctl(fd, request, argument); });
}

static int door_work_ioctl(int fd, unsigned long request, void *argument) {
    if (request == FICLONE)
        return clone_into(fd, static_cast<int>(reinterpret_cast<intptr_t>(argument)), 0, 0, 0, true,
                          request, argument);
    // A range the host's pointer does not reach is the real call's to answer
    // (EFAULT), never a fault of the library's own reading of it.
    if (request == FICLONERANGE && readable_prefix(argument, sizeof(struct file_clone_range)) ==
                                       sizeof(struct file_clone_range)) {
        const auto *range = static_cast<const struct file_clone_range *>(argument);
        return clone_into(fd, static_cast<int>(range->src_fd),
                          static_cast<off_t>(range->src_offset),
                          static_cast<size_t>(range->src_length),
                          static_cast<off_t>(range->dest_offset), false, request, argument);
    }
    ensure_started();
    return o_ioctl(fd, request, argument);
}

DOOR(ssize_t, sendfile, (int out, int in, off_t *offset, size_t count), (out, in, offset, count)) {
    return copy_file_to(in, offset, out, nullptr, count,
                        [&] { return o_sendfile(out, in, offset, count); });
}

DOOR(ssize_t, sendfile64, (int out, int in, off_t *offset, size_t count),
     (out, in, offset, count)) {
    return copy_file_to(in, offset, out, nullptr, count,
                        [&] { return o_sendfile(out, in, offset, count); });
}

DOOR(ssize_t, splice,
     (int in, off_t *in_offset, int out, off_t *out_offset, size_t length, unsigned flags),
     (in, in_offset, out, out_offset, length, flags)) {
    auto real = [&] { return o_splice(in, in_offset, out, out_offset, length, flags); };
    if (door_bypass()) {
        ssize_t n = real();
        note_bypassed_write(out, n, -1);
        return n;
    }
    if (!readable_offset(in_offset) || !readable_offset(out_offset)) {
        ensure_started();
        return real();
    }
    if (!(flags & SPLICE_F_NONBLOCK) && splice_waits_for_pipe(in, in_offset, out)) {
        // Into a file from a pipe: wait for the pipe's bytes before the
        // library's state is held, so that a writer of the pipe in another
        // thread is never kept waiting on it.
        struct pollfd ready {
            in, POLLIN, 0
        };
        while (o_poll(&ready, 1, -1) < 0 && errno == EINTR) {
        }
    }
    call_scope scope;
    struct stat in_st, out_st;
    open_file *source = record_for_call(in, &in_st);
    if (source != nullptr) {
        if (!check_reach(source, in, in_st, offset_of(in, in_offset), length))
            return scope.fail(EIO);
        // Into a pipe, which may block.
        scope.release();
        return scope.pass(real);
    }
    open_file *target = record_for_call(out, &out_st);
    if (target == nullptr) return copy_elsewhere(scope, out, out_st, real);
    // A pipe holds no more than its capacity.
    int capacity = o_fcntl(in, F_GETPIPE_SZ);
    size_t most = capacity > 0 && static_cast<size_t>(capacity) < length
                      ? static_cast<size_t>(capacity)
                      : length;
    return copy_into(scope, target, out, out_st, out_offset, most, real);
}
