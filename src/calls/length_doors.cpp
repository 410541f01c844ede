// The large-file names of the length calls, and the calls that allocate,
// punch, zero, collapse or insert space: fallocate and posix_fallocate.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/falloc.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "blocks/block_io.h"
#include "whole_file/merged_store.h"
#include "calls/caller_memory.h"
#include "calls/calls.h"
#include "calls/door_export.h"
#include "calls/door_support.h"
#include "calls/file_state.h"
#include "calls/range_change.h"
#include "calls/space_ioctls.h"
#include "frame/call_scope.h"
#include "frame/real_calls.h"
#include "frame/start.h"

namespace {

using namespace varnostil;

constexpr int content_modes =
    FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_INSERT_RANGE;

// The bytes [from, to) whose content a change of space with mode may alter at
// offset and length, on a file of size bytes; false when it alters none (space
// allocated within the file, or past its end without changing its length).
bool reach_of(int mode, off_t offset, off_t length, off_t size, off_t *from, off_t *to) {
    off_t end = offset + length;
    if ((mode & ~FALLOC_FL_KEEP_SIZE) == 0) {
        // Allocation: only a file that grows gains bytes, zeros past its old end.
        if ((mode & FALLOC_FL_KEEP_SIZE) || end <= size) return false;
        *from = size;
        *to = end;
        return true;
    }
    // Punched or zeroed bytes, and with a collapse or an insert everything after
    // them moves: the reach runs from offset to the end, old or new.
    *from = offset;
    *to = end > size ? end : size;
    if (mode & FALLOC_FL_INSERT_RANGE) *to = size + length;
    if ((mode & FALLOC_FL_PUNCH_HOLE) && *to > size) *to = size;
    return *from < *to;
}

// Changes space through real() (which returns 0 or an error number), keeping
// the record exact. Returns 0 or the error number.
template <typename Real> int change_space(int fd, int mode, off_t offset, off_t length, Real real) {
    if (door_bypass() || offset < 0 || length <= 0 ||
        length > std::numeric_limits<off_t>::max() - offset) {
        int result = real();
        if (result == 0) note_bypassed_write(fd, 1, -1);
        return result;
    }
    call_scope scope;
    struct stat st;
    open_file *record = record_for_call(fd, &st);
    off_t from, to;
    if (record == nullptr) {
        int result = scope.pass(real);
        if (result == 0 && reach_of(mode, offset, length, st.st_size, &from, &to))
            forget_unaccounted(fd, st);
        return result;
    }
    block_io io(record, fd);
    follow_length(record, io, st.st_size);
    if (!reach_of(mode, offset, length, record->size(), &from, &to)) {
        // The content stands; the allocation (and so the slot count) may change.
        record->must_store();
        return scope.pass(real);
    }
    range_change change;
    if (record->corrupt()) return EIO;
    if (int error = begin_range_change(record, io, from, to, &change)) return error;
    int result = scope.pass(real);
    struct stat now;
    end_range_change(record, io, change, o_fstat(fd, &now) == 0 ? now.st_size : record->size());
    return result;
}

int do_fallocate(int fd, int mode, off_t offset, off_t length) {
    int result = change_space(fd, mode, offset, length, [&] {
        return o_fallocate(fd, mode, offset, length) == 0 ? 0 : errno;
    });
    if (result == 0) return 0;
    errno = result;
    return -1;
}

int do_posix_fallocate(int fd, off_t offset, off_t length) {
    return change_space(fd, 0, offset, length,
                        [&] { return o_posix_fallocate(fd, offset, length); });
}

// The argument of the xfs space calls (struct xfs_flock64 of xfs_fs.h).
struct xfs_space {
    int16_t l_type;
    int16_t l_whence;
    int64_t l_start;
    int64_t l_len;
    int32_t l_sysid;
    uint32_t l_pid;
    int32_t l_pad[4];
};
static_assert(sizeof(xfs_space) == 48, "struct xfs_flock64 is 48 bytes");

constexpr unsigned long xfs_call(unsigned number) {
    return _IOW('X', number, xfs_space);
}
constexpr unsigned long xfs_allocsp = xfs_call(10), xfs_freesp = xfs_call(11),
                        xfs_allocsp64 = xfs_call(36), xfs_freesp64 = xfs_call(37),
                        xfs_resvsp = xfs_call(40), xfs_unresvsp = xfs_call(41),
                        xfs_resvsp64 = xfs_call(42), xfs_unresvsp64 = xfs_call(43),
                        xfs_zero_range = xfs_call(57);

} // namespace

namespace varnostil {

bool is_space_ioctl(unsigned long request) {
    switch (request) {
    case xfs_allocsp:
    case xfs_freesp:
    case xfs_allocsp64:
    case xfs_freesp64:
    case xfs_resvsp:
    case xfs_unresvsp:
    case xfs_resvsp64:
    case xfs_unresvsp64:
    case xfs_zero_range:
        return true;
    default:
        return false;
    }
}

int space_ioctl(int fd, unsigned long request, void *argument) {
    ensure_started();
    auto real = [&] { return o_ioctl(fd, request, argument) == 0 ? 0 : errno; };
    auto answer = [](int error) {
        if (error == 0) return 0;
        errno = error;
        return -1;
    };
    // A range the host's pointer does not reach, or a whence the kernel
    // refuses, is the real call's to answer (EFAULT, EINVAL).
    if (readable_prefix(argument, sizeof(xfs_space)) != sizeof(xfs_space))
        return o_ioctl(fd, request, argument);
    xfs_space space;
    memcpy(&space, argument, sizeof space);
    off_t start = space.l_start;
    struct stat st;
    if (space.l_whence == SEEK_CUR) {
        off_t at = o_lseek(fd, 0, SEEK_CUR);
        if (at >= 0) start += at;
    } else if (space.l_whence == SEEK_END) {
        if (o_fstat(fd, &st) == 0) start += st.st_size;
    } else if (space.l_whence != SEEK_SET) {
        return o_ioctl(fd, request, argument);
    }
    off_t length = space.l_len;
    switch (request) {
    case xfs_resvsp:
    case xfs_resvsp64:
        return answer(change_space(fd, FALLOC_FL_KEEP_SIZE, start, length, real));
    case xfs_unresvsp:
    case xfs_unresvsp64:
        return answer(
            change_space(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start, length, real));
    case xfs_zero_range:
        return answer(
            change_space(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, start, length, real));
    default:
        // allocsp and freesp make the file start bytes long (zeros past its
        // old end, or the rest given up): followed as the growth or the cut.
        if (o_fstat(fd, &st) != 0) return o_ioctl(fd, request, argument);
        if (start >= st.st_size)
            return answer(change_space(fd, 0, st.st_size, start - st.st_size, real));
        return answer(change_space(fd, FALLOC_FL_PUNCH_HOLE, start, st.st_size - start, real));
    }
}

} // namespace varnostil

DOOR_EXPORT off_t lseek64(int fd, off_t offset, int whence) {
    return varnostil::interposed_lseek(fd, offset, whence);
}
DOOR(int, truncate64, (const char *path, off_t length), (path, length)) {
    return varnostil::interposed_truncate(path, length);
}
DOOR(int, ftruncate64, (int fd, off_t length), (fd, length)) {
    return varnostil::interposed_ftruncate(fd, length);
}
DOOR(int, fallocate, (int fd, int mode, off_t offset, off_t length), (fd, mode, offset, length)) {
    return do_fallocate(fd, mode, offset, length);
}
DOOR(int, fallocate64, (int fd, int mode, off_t offset, off_t length), (fd, mode, offset, length)) {
    return do_fallocate(fd, mode, offset, length);
}
DOOR(int, posix_fallocate, (int fd, off_t offset, off_t length), (fd, offset, length)) {
    return do_posix_fallocate(fd, offset, length);
}
DOOR(int, posix_fallocate64, (int fd, off_t offset, off_t length), (fd, offset, length)) {
    return do_posix_fallocate(fd, offset, length);
}
