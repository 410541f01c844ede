#include "frame/quick_status.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/sysmacros.h>

#include "frame/real_calls.h"

namespace varnostil {

int status_without_times(int fd, struct stat *st) {
    constexpr unsigned wanted = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID |
                                STATX_INO | STATX_SIZE | STATX_BLOCKS;
    struct statx sx;
    if (o_statx(fd, "", AT_EMPTY_PATH, wanted, &sx) != 0) {
        // A descriptor that is not open is the answer; a kernel without statx,
        // or a statx that failed for another reason (no memory), gets the
        // full status: taking a descriptor for closed would let a write
        // through it go by unaccounted.
        if (errno == EBADF) return -1;
        return o_fstat(fd, st);
    }
    if ((sx.stx_mask & wanted) != wanted) return o_fstat(fd, st);
    status_from_statx(sx, st);
    return 0;
}

void status_from_statx(const struct statx &sx, struct stat *st) {
    // No line below sets the times, so they keep these zeros.
    memset(st, 0, sizeof *st);
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = sx.stx_ino;
    st->st_mode = sx.stx_mode;
    st->st_nlink = sx.stx_nlink;
    st->st_uid = sx.stx_uid;
    st->st_gid = sx.stx_gid;
    st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st->st_size = static_cast<off_t>(sx.stx_size);
    st->st_blksize = sx.stx_blksize;
    st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
}

} // namespace varnostil
