/*
 * Ties a meta file to the file it describes through an extended attribute that holds the file's
 * device, inode, birth time and length. Identities are built from statx or from a stat plus a
 * descriptor; a store stamps one on its temporary file before the rename, and a load or path
 * choice reads it back and compares. Both directions share one text format, so a change to the
 * writer must be matched in the parsers.
 */
#include "blocks/meta_identity.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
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
// "-" where unknown; a store appends ":LENGTH" in decimal. Values written
// without the length (by earlier builds) are read as well.
int format_owner(char *out, size_t size, const file_identity &id) {
    // Device 0x801, inode 0x1234 and birth 1700000000 s 5 ns give "801:1234:1700000000.000000005".
    // The nine-digit padding makes equal times equal text, which read_owner relies on when it
    // compares bytes.
    if (id.birth.known)
        return snprintf(out, size, "%" PRIx64 ":%" PRIx64 ":%" PRId64 ".%09" PRIu32,
                        static_cast<uint64_t>(id.device), static_cast<uint64_t>(id.inode),
                        id.birth.sec, id.birth.nsec);
    return snprintf(out, size, "%" PRIx64 ":%" PRIx64 ":-", static_cast<uint64_t>(id.device),
                    static_cast<uint64_t>(id.inode));
}

// The length field of a stored value whose owner part is n bytes long: -1
// when there is none or it is not a length.
off_t stored_length(const char *stored, size_t length, size_t n) {
    // A bare ":" with nothing after it counts as no length.
    if (length <= n + 1 || stored[n] != ':') return -1;
    int64_t value = 0;
    for (size_t i = n + 1; i < length; ++i) {
        // The bound is tested before the multiplication, so value * 10 + 9 cannot overflow.
        if (stored[i] < '0' || stored[i] > '9' || value > (INT64_MAX - 9) / 10) return -1;
        value = value * 10 + (stored[i] - '0');
    }
    return static_cast<off_t>(value);
}

// Strict: equal times are not before, so a meta file written at the very instant of birth still
// counts as the file's.
bool before(const struct timespec &t, const birth_time &b) {
    return t.tv_sec < b.sec || (t.tv_sec == b.sec && static_cast<uint32_t>(t.tv_nsec) < b.nsec);
}

} // namespace

// False for a failed statx or anything but a regular file, with out and st untouched.
bool identity_at(int dirfd, const char *path, bool follow, file_identity *out, struct stat *st) {
    struct statx sx;
    int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (o_statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    if (!S_ISREG(sx.stx_mode)) return false;
    // Rebuilt in st_dev's form, so that it compares equal to an identity made by identity_of_stat.
    out->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out->inode = sx.stx_ino;
    out->birth = {static_cast<int64_t>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec,
                  (sx.stx_mask & STATX_BTIME) != 0};
    out->owner = {sx.stx_uid, sx.stx_gid, sx.stx_mode};
    // Only these fields are filled; the times keep whatever the caller had there.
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

void stamp_owner(int meta_fd, const file_identity &owner, off_t length) {
    char value[128];
    int n = format_owner(value, sizeof value, owner);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof value) return;
    // A negative length is stored as 0, since stored_length accepts digits only.
    int m = snprintf(value + n, sizeof value - static_cast<size_t>(n), ":%" PRId64,
                     static_cast<int64_t>(length < 0 ? 0 : length));
    if (m > 0) o_fsetxattr(meta_fd, owner_attribute, value, static_cast<size_t>(n + m), 0);
}

meta_owner read_owner(int meta_fd, const struct stat &meta_st, const file_identity &owner) {
    meta_owner out{false, false, false, 0, -1};
    char stored[128];
    ssize_t n = o_fgetxattr(meta_fd, owner_attribute, stored, sizeof stored - 1);
    if (n >= 0) {
        stored[n] = '\0';
        out.stamped = true;
        uint64_t device = 0, inode = 0;
        if (sscanf(stored, "%" SCNx64 ":%" SCNx64 ":", &device, &inode) != 2) return out;
        // Set before the comparison, so that choose_meta_path can see that another device's file
        // holds the name.
        out.device = static_cast<dev_t>(device);
        if (device != static_cast<uint64_t>(owner.device) ||
            inode != static_cast<uint64_t>(owner.inode))
            return out;
        // The birth field runs from after the second colon to the next one.
        const char *birth = strchr(strchr(stored, ':') + 1, ':');
        // sscanf reports two fields even when the second colon is absent.
        if (birth == nullptr) return out;
        ++birth;
        const char *end = strchr(birth, ':');
        // For "801:1234:-:4096" the owner part is the first 10 bytes, and stored_length reads 4096
        // from behind the colon at index 10.
        size_t owner_part = static_cast<size_t>((end != nullptr ? end : stored + n) - stored);
        bool stored_birth_known = *birth != '-';
        char expected[96];
        int m = format_owner(expected, sizeof expected, owner);
        // With a birth time missing on either side, matching device and inode are enough to
        // belong, but not to be proven; load_meta then also insists on the expected slot count.
        if (owner.birth.known && stored_birth_known) {
            if (m != static_cast<int>(owner_part) || memcmp(expected, stored, owner_part) != 0)
                return out;
            out.proven = true;
        }
        out.belongs = true;
        out.length = stored_length(stored, static_cast<size_t>(n), owner_part);
        return out;
    }
    // No owner recorded: a meta file written before its owner was born is an
    // earlier file's.
    out.belongs = !(owner.birth.known && before(meta_st.st_mtim, owner.birth));
    return out;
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
    // A birth of "-" stops the scan after two fields, which still yields an identity, with its
    // birth marked unknown. out->owner is not set here.
    if (fields < 2) return false;
    out->device = static_cast<dev_t>(device);
    out->inode = static_cast<ino_t>(inode);
    out->birth = {sec, nsec, fields == 4};
    return true;
}

} // namespace varnostil
