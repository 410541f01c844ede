#include "home/meta_identity.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include "frame/real_calls.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

constexpr const char *owner_attribute = "user.varnostil.owner";

// The value: "DEVICE:INODE:BIRTH:LENGTH:VOLUME:TOKEN". Device and inode in
// hexadecimal; the birth time "SECONDS.NANOSECONDS" in decimal, "-" where
// unknown; the length in decimal; the volume as lasting_identity names it and
// the token in 32 hexadecimal digits, each "-" where there is none. Earlier
// builds wrote the first three fields, or the first four; both still read.
constexpr size_t value_size = 256;

int format_birth(char *out, size_t size, const birth_time &b) {
    if (!b.known) return snprintf(out, size, "-");
    return snprintf(out, size, "%" PRId64 ".%09" PRIu32, b.sec, b.nsec);
}

// The fields of a stored value, split at its colons (at most six).
struct stamp_fields {
    const char *at[6];
    size_t length[6];
    int count;
    bool is(int i, const char *text) const {
        return i < count && length[i] == strlen(text) && memcmp(at[i], text, length[i]) == 0;
    }
    bool known(int i) const { return i < count && length[i] > 0 && !is(i, "-"); }
};

stamp_fields split(const char *stored, size_t n) {
    stamp_fields f{};
    size_t begin = 0;
    for (size_t i = 0; i <= n && f.count < 6; ++i) {
        if (i == n || stored[i] == ':') {
            f.at[f.count] = stored + begin;
            f.length[f.count] = i - begin;
            ++f.count;
            begin = i + 1;
        }
    }
    return f;
}

bool parse_hex(const char *at, size_t n, uint64_t *out) {
    if (n == 0 || n > 16) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = at[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return false;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    *out = v;
    return true;
}

// A decimal length field: -1 when it is not one.
off_t parse_length(const char *at, size_t n) {
    if (n == 0) return -1;
    int64_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (at[i] < '0' || at[i] > '9' || value > (INT64_MAX - 9) / 10) return -1;
        value = value * 10 + (at[i] - '0');
    }
    return static_cast<off_t>(value);
}

bool before(const struct timespec &t, const birth_time &b) {
    return t.tv_sec < b.sec || (t.tv_sec == b.sec && static_cast<uint32_t>(t.tv_nsec) < b.nsec);
}

// What one field of a stamp says of the file: the same, another, or nothing
// (unknown on either side).
enum class agreement { unknown, same, other };

agreement compare_field(const stamp_fields &f, int i, const char *now) {
    if (!f.known(i) || now[0] == '\0') return agreement::unknown;
    return f.is(i, now) ? agreement::same : agreement::other;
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
    struct stat described {};
    described.st_dev = out->device;
    described.st_ino = out->inode;
    out->lasting = lasting_identity_of(-1, dirfd, path, follow, described, out->birth.known);
    return true;
}

file_identity identity_of_stat(int fd, const struct stat &st) {
    birth_time birth = birth_of(fd);
    return {st.st_dev, st.st_ino, birth, {st.st_uid, st.st_gid, st.st_mode},
            lasting_identity_of(fd, AT_FDCWD, "", false, st, birth.known)};
}

bool stamp_owner(int meta_fd, const file_identity &owner, off_t length) {
    char value[value_size];
    char birth[40];
    format_birth(birth, sizeof birth, owner.birth);
    char token[33] = "-";
    if (owner.lasting.token_known) format_token(token, owner.lasting.token);
    const char *volume = owner.lasting.volume[0] != '\0' ? owner.lasting.volume : "-";
    int n = snprintf(value, sizeof value, "%" PRIx64 ":%" PRIx64 ":%s:%" PRId64 ":%s:%s",
                     static_cast<uint64_t>(owner.device), static_cast<uint64_t>(owner.inode), birth,
                     static_cast<int64_t>(length < 0 ? 0 : length), volume, token);
    return n > 0 && static_cast<size_t>(n) < sizeof value &&
           o_fsetxattr(meta_fd, owner_attribute, value, static_cast<size_t>(n), 0) == 0;
}

void restamp_owner(int meta_fd, const file_identity &owner, off_t length) {
    if (!keeps_home_files(owner.owner) || length < 0) return;
    (void)stamp_owner(meta_fd, owner, length);
}

meta_owner read_owner(int meta_fd, const struct stat &meta_st, const file_identity &owner) {
    meta_owner out{false, false, false, false, false, 0, -1};
    char stored[value_size];
    int saved = errno;
    ssize_t n = o_fgetxattr(meta_fd, owner_attribute, stored, sizeof stored - 1);
    if (n < 0) {
        out.unstampable = errno == ENOTSUP || errno == EOPNOTSUPP;
        out.unknown = error_of_the_moment(errno);
        errno = saved;
        // No owner recorded: a meta file written before its owner was born is
        // an earlier file's. Nor is anyone else's: the library gives what it
        // stores to the file's owner, so an unstamped root's meta file is a
        // file of root's own (of the same inode number, elsewhere), never
        // another user's file's.
        out.belongs = meta_st.st_uid == owner.owner.uid &&
                      !(owner.birth.known && before(meta_st.st_mtim, owner.birth));
        out.same_file_system = true;
        return out;
    }
    stored[n] = '\0';
    out.stamped = true;
    stamp_fields f = split(stored, static_cast<size_t>(n));
    uint64_t device = 0, inode = 0;
    if (f.count < 3 || !parse_hex(f.at[0], f.length[0], &device) ||
        !parse_hex(f.at[1], f.length[1], &inode))
        return out;
    out.device = static_cast<dev_t>(device);
    bool same_device = device == static_cast<uint64_t>(owner.device);
    char birth_now[40] = "";
    if (owner.birth.known) format_birth(birth_now, sizeof birth_now, owner.birth);
    char token_now[33] = "";
    if (owner.lasting.token_known) format_token(token_now, owner.lasting.token);
    agreement birth = compare_field(f, 2, birth_now);
    agreement volume = compare_field(f, 4, owner.lasting.volume);
    agreement token = compare_field(f, 5, token_now);
    if (same_device) {
        // The device number is unique among the file systems mounted at one
        // time: a file of this number here is this file or an earlier one
        // with its inode number (its birth time or token tells which). The
        // birth time, where both sides know it, outweighs the token: the token
        // is a user attribute of the file, which a copy made with the
        // attributes of another file (shutil.copy2, cp -a, rsync -X) replaces.
        out.same_file_system = true;
        if (inode != static_cast<uint64_t>(owner.inode) || birth == agreement::other ||
            (birth != agreement::same && token == agreement::other))
            return out;
        out.proven = birth == agreement::same || token == agreement::same;
    } else {
        // Another device. The token the file carries, with its inode number,
        // names it on every mount; a file system's name with the file's birth
        // time does too, unless the device it was stamped on holds a file
        // system of that name now (a copy of it, a snapshot or a cloned disk,
        // is mounted beside it, and its files are not this one's).
        bool by_token = token == agreement::same && volume != agreement::other &&
                        birth != agreement::other;
        bool named_here = volume == agreement::same && !by_token &&
                          !volume_mounted_on(out.device, owner.lasting.volume);
        out.same_file_system = by_token || named_here;
        if (inode != static_cast<uint64_t>(owner.inode)) return out;
        if (!by_token && !(named_here && birth == agreement::same)) return out;
        out.proven = true;
        out.moved = true;
    }
    out.belongs = true;
    if (f.count >= 4) out.length = parse_length(f.at[3], f.length[3]);
    return out;
}

bool home_keeps_stamps() {
    int saved = errno;
    // The directory itself, where its name is a link: a link keeps no user
    // attributes of its own.
    path_buffer buffer;
    char *path = buffer.chars();
    int n = snprintf(path, buffer.size, "%s/.", home_dir);
    bool kept = n < 0 || static_cast<size_t>(n) >= buffer.size ||
                o_lgetxattr(path, owner_attribute, nullptr, 0) >= 0 ||
                (errno != ENOTSUP && errno != EOPNOTSUPP);
    errno = saved;
    return kept;
}

bool stored_owner(int meta_fd, file_identity *out) {
    char stored[value_size];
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
    out->lasting = {};
    stamp_fields f = split(stored, static_cast<size_t>(n));
    if (f.known(4) && f.length[4] < sizeof out->lasting.volume) {
        memcpy(out->lasting.volume, f.at[4], f.length[4]);
        out->lasting.volume[f.length[4]] = '\0';
    }
    out->lasting.token_known = f.known(5) && parse_token(f.at[5], f.length[5], out->lasting.token);
    out->lasting.taken = true;
    return true;
}

} // namespace varnostil
