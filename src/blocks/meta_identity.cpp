#include "blocks/meta_identity.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include "frame/real_calls.h"

namespace varnostil {

namespace {

constexpr const char *owner_attribute = "user.varnostil.owner";

// "DEVICE:INODE:SECONDS.NANOSECONDS" in hexadecimal and decimal, the birth time
// "-" where unknown.
int format_owner(char *out, size_t size, const file_identity &id) {
    if (id.birth.known)
        return snprintf(out, size, "%" PRIx64 ":%" PRIx64 ":%" PRId64 ".%09" PRIu32,
                        static_cast<uint64_t>(id.device), static_cast<uint64_t>(id.inode),
                        id.birth.sec, id.birth.nsec);
    return snprintf(out, size, "%" PRIx64 ":%" PRIx64 ":-", static_cast<uint64_t>(id.device),
                    static_cast<uint64_t>(id.inode));
}

bool before(const struct timespec &t, const birth_time &b) {
    return t.tv_sec < b.sec || (t.tv_sec == b.sec && static_cast<uint32_t>(t.tv_nsec) < b.nsec);
}

} // namespace

bool identity_at(int dirfd, const char *path, bool follow, file_identity *out, struct stat *st) {
    struct statx sx;
    int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (o_statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    if (!S_ISREG(sx.stx_mode)) return false;
    out->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out->inode = sx.stx_ino;
    out->birth = {static_cast<int64_t>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec,
                  (sx.stx_mask & STATX_BTIME) != 0};
    out->owner = {sx.stx_uid, sx.stx_gid, sx.stx_mode};
    if (st != nullptr) {
        st->st_dev = out->device;
        st->st_ino = out->inode;
        st->st_nlink = sx.stx_nlink;
        st->st_size = static_cast<off_t>(sx.stx_size);
        st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
        st->st_mode = sx.stx_mode;
        st->st_uid = sx.stx_uid;
        st->st_gid = sx.stx_gid;
    }
    return true;
}

file_identity identity_of_stat(int fd, const struct stat &st) {
    return {st.st_dev, st.st_ino, birth_of(fd), {st.st_uid, st.st_gid, st.st_mode}};
}

void stamp_owner(int meta_fd, const file_identity &owner) {
    char value[96];
    int n = format_owner(value, sizeof value, owner);
    if (n > 0) o_fsetxattr(meta_fd, owner_attribute, value, static_cast<size_t>(n), 0);
}

bool belongs_to(int meta_fd, const struct stat &meta_st, const file_identity &owner) {
    char stored[96];
    ssize_t n = o_fgetxattr(meta_fd, owner_attribute, stored, sizeof stored - 1);
    if (n >= 0) {
        stored[n] = '\0';
        uint64_t device = 0, inode = 0;
        if (sscanf(stored, "%" SCNx64 ":%" SCNx64 ":", &device, &inode) != 2) return false;
        if (device != static_cast<uint64_t>(owner.device) ||
            inode != static_cast<uint64_t>(owner.inode))
            return false;
        char expected[96];
        int m = format_owner(expected, sizeof expected, owner);
        bool stored_birth_known = stored[n - 1] != '-';
        if (owner.birth.known && stored_birth_known)
            return m == n && memcmp(expected, stored, static_cast<size_t>(n)) == 0;
        return true;
    }
    // No owner recorded: a meta file written before its owner was born is an
    // earlier file's.
    if (owner.birth.known && before(meta_st.st_mtim, owner.birth)) return false;
    return true;
}

bool stored_owner(int meta_fd, file_identity *out) {
    char stored[96];
    ssize_t n = fgetxattr(meta_fd, owner_attribute, stored, sizeof stored - 1);
    if (n <= 0) return false;
    stored[n] = '\0';
    uint64_t device = 0, inode = 0;
    int64_t sec = 0;
    uint32_t nsec = 0;
    int fields = sscanf(stored, "%" SCNx64 ":%" SCNx64 ":%" SCNd64 ".%" SCNu32, &device, &inode,
                        &sec, &nsec);
    if (fields < 2) return false;
    out->device = static_cast<dev_t>(device);
    out->inode = static_cast<ino_t>(inode);
    out->birth = {sec, nsec, fields == 4};
    return true;
}

} // namespace varnostil
