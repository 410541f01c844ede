#include "home/meta_trust.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/xattr.h>
#include <unistd.h>

#include "frame/descriptor_room.h"
#include "frame/real_calls.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

// One name at most: a second name would be a hard link put there of another
// file of the owner's. No name: it was replaced by a store just after it was
// opened, and it was whole while it had one.
bool owned_for(const struct stat &st, uid_t owner) {
    return S_ISREG(st.st_mode) && st.st_nlink <= 1 && (st.st_uid == owner || st.st_uid == 0);
}

// Whether an access control list may give or deny some user other than the
// mode bits say (or that cannot be told).
bool may_have_acl(const char *path) {
    if (o_lgetxattr(path, "system.posix_acl_access", nullptr, 0) >= 0) return true;
    return errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP;
}

// Of bits (0044), those that directory dir lets through. A user of the
// file's group or of others may be the directory's owner or in its group, so
// each class needs every bit that may apply to one of its users: the owner's
// and group's where the directory is in the file's group (for that group),
// all three otherwise.
mode_t through_directory(const struct stat &dir, gid_t gid, mode_t bits) {
    if ((dir.st_mode & 0111) != 0111) bits &= ~static_cast<mode_t>(0004);
    mode_t group_needs = dir.st_gid == gid ? 0110 : 0111;
    if ((dir.st_mode & group_needs) != group_needs) bits &= ~static_cast<mode_t>(0040);
    return bits;
}

// The path, made absolute, into full (path_buffer::size bytes); false when it
// cannot be.
bool absolute_path(const char *path, char *full) {
    size_t length = strlen(path);
    if (path[0] == '/') {
        if (length >= path_buffer::size) return false;
        memcpy(full, path, length + 1);
        return true;
    }
    if (o_getcwd(full, path_buffer::size) == nullptr || full[0] != '/') return false;
    size_t at = strlen(full);
    if (at + 1 + length >= path_buffer::size) return false;
    full[at] = '/';
    memcpy(full + at + 1, path, length + 1);
    return true;
}

// Of bits, those every directory before a slash in full (absolute) lets
// through; 0 where any of them leaves it unsure.
mode_t through_directories(char *full, gid_t gid, mode_t bits) {
    struct stat st;
    for (size_t i = 0; full[i] != '\0' && bits != 0; ++i) {
        if (full[i] != '/') continue;
        size_t end = i == 0 ? 1 : i;
        char at_end = full[end];
        full[end] = '\0';
        bool unsure = o_lstat(full, &st) != 0 || !S_ISDIR(st.st_mode) || may_have_acl(full);
        full[end] = at_end;
        if (unsure) return 0;
        bits = through_directory(st, gid, bits);
    }
    return bits;
}

// Whether users other than the home files' owners can reach the metadata
// directory at all; asked once per process. Where they cannot (one directory
// per user, mode 0700), no home file is open to anyone else whatever its mode,
// and files' paths need not be looked at.
std::atomic<int> home_open_known{-1};

bool home_open_to_others() {
    std::atomic<int> &known = home_open_known;
    int answer = known.load(std::memory_order_relaxed);
    if (answer >= 0) return answer != 0;
    path_buffer buffer;
    char *full = buffer.chars();
    answer = 0;
    size_t length = strlen(home_dir);
    if (length > 0 && absolute_path(home_dir, full) && strlen(full) + 1 < path_buffer::size) {
        strcat(full, "/");
        // Its group is no file's in particular: every class bit must let through.
        answer = through_directories(full, static_cast<gid_t>(-1), 0044) != 0 ? 1 : 0;
    }
    known.store(answer, std::memory_order_relaxed);
    return answer != 0;
}

// The answer for the directories of the last path asked, where the process
// keeps it (keep_directory_reach): the directories before its last slash and
// the file's group, and the bits they let through.
struct kept_reach {
    bool on = false;
    bool known = false;
    gid_t gid = 0;
    mode_t bits = 0;
    size_t length = 0; // of the directories' part, up to its last slash
    char directories[suffixed_path_size];
};
kept_reach kept;

// Of bits (0044), those every directory before the last slash of full
// (absolute) lets through, from the kept answer where it is for these
// directories and this group.
mode_t through_path_directories(char *full, gid_t gid) {
    if (!kept.on) return through_directories(full, gid, 0044);
    const char *slash = strrchr(full, '/');
    size_t length = static_cast<size_t>(slash - full) + 1;
    if (kept.known && kept.gid == gid && kept.length == length &&
        memcmp(kept.directories, full, length) == 0)
        return kept.bits;
    mode_t bits = through_directories(full, gid, 0044);
    if (length < sizeof kept.directories) {
        memcpy(kept.directories, full, length);
        kept.length = length;
        kept.gid = gid;
        kept.bits = bits;
        kept.known = true;
    }
    return bits;
}

} // namespace

void forget_home_reach() {
    home_open_known.store(-1, std::memory_order_relaxed);
}

void keep_directory_reach(bool on) {
    kept.on = on;
    kept.known = false;
}

mode_t path_read_bits(const char *path, dev_t device, ino_t inode, gid_t gid) {
    path_buffer buffer;
    char *full = buffer.chars();
    if (!absolute_path(path, full)) return 0;
    // Every name before a slash is a directory the lookup searches.
    mode_t bits = through_path_directories(full, gid);
    if (bits == 0) return 0;
    struct stat st;
    // The name must still lead to the file itself, with nothing in its own
    // access list.
    if (o_lstat(full, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != device ||
        st.st_ino != inode || may_have_acl(full))
        return 0;
    return bits;
}

void take_path_reach(open_file *record) {
    if (record->path_reach_known) return;
    record->path_reach_known = 1;
    record->path_reach = 0;
    // Only what this process writes follows the answer.
    if ((record->mode & 0044) == 0 || !keeps_home_files({record->uid, record->gid, record->mode}) ||
        !home_open_to_others())
        return;
    record->path_reach = path_read_bits(record->path, record->device, record->inode, record->gid);
}

void narrow_home_files(const char *meta_path, const file_owner &owner) {
    // Nothing is wider than a file open to all allows.
    if (home_file_mode(owner, true) == 0644 || !keeps_home_files(owner) || !home_open_to_others())
        return;
    for (const char *suffix : {".intent", ".displaced"}) {
        path_buffer name;
        snprintf(name.chars(), name.size, "%s%s", meta_path, suffix);
        struct stat st;
        if (o_lstat(name.chars(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if ((st.st_mode & 07777 & ~home_file_mode(owner, st.st_gid == owner.gid)) == 0) continue;
        int fd = open_home_file(name.chars(), O_RDONLY, owner);
        if (fd < 0) continue;
        give_home_file(fd, owner);
        o_close(fd);
    }
}

bool keeps_home_files(const file_owner &owner) {
    uid_t me = geteuid();
    return me == owner.uid || me == 0;
}

bool trusted_home_file(const struct stat &st, const file_owner &owner) {
    return owned_for(st, owner.uid) && (st.st_mode & 022) == 0;
}

bool trusted_lock(const struct stat &st, uid_t owner) {
    return owned_for(st, owner) && (st.st_mode & 077) == 0;
}

int open_home_file(const char *path, int flags, const file_owner &owner, struct stat *out) {
    int fd = own_open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    bool seen = o_fstat(fd, &st) == 0;
    if (!seen || !trusted_home_file(st, owner)) {
        // A status not to be had now says nothing of whose the file is.
        int e = !seen && error_of_the_moment(errno) ? errno : EPERM;
        o_close(fd);
        errno = e;
        return -1;
    }
    if (out != nullptr) *out = st;
    return fd;
}

mode_t home_file_mode(const file_owner &owner, bool in_files_group) {
    mode_t mode = 0600 | (owner.mode & 0004);
    if (in_files_group) mode |= owner.mode & 0040;
    return mode;
}

void give_home_file(int fd, const file_owner &owner) {
    struct stat st;
    if (o_fstat(fd, &st) != 0) return;
    if (geteuid() == 0 && (st.st_uid != owner.uid || st.st_gid != owner.gid)) {
        if (o_fchown(fd, owner.uid, owner.gid) == 0) {
            st.st_uid = owner.uid;
            st.st_gid = owner.gid;
        }
    } else if (st.st_gid != owner.gid && o_fchown(fd, static_cast<uid_t>(-1), owner.gid) == 0) {
        // A directory whose group is handed down (setgid) gives every new file
        // that group; the home file takes the file's, where this process may.
        st.st_gid = owner.gid;
    }
    mode_t mode = home_file_mode(owner, st.st_gid == owner.gid);
    if ((st.st_mode & 07777) != mode) o_fchmod(fd, mode);
}

int create_home_file(const char *path, int flags, const file_owner &owner) {
    // Created private; the bits the file allows are given once the home file is
    // the owner's (and in the owner's group), never before.
    int fd = own_open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    give_home_file(fd, owner);
    return fd;
}

int create_temporary_home_file(char *out, size_t out_size, const char *target,
                            const file_owner &owner) {
    int pid = static_cast<int>(getpid());
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (attempt == 0)
            snprintf(out, out_size, "%s.%d.tmp", target, pid);
        else
            snprintf(out, out_size, "%s.%d.%d.tmp", target, pid, attempt);
        for (int tries = 0; tries < 2; ++tries) {
            int fd = create_home_file(out, O_WRONLY, owner);
            if (fd >= 0 || errno != EEXIST) return fd;
            // Left by an earlier process with this number, or put there to
            // lead the store into another file: removed, never written
            // through. Another user's entry in a sticky directory stays, and
            // the next name is tried.
            if (o_unlink(out) != 0) break;
        }
    }
    errno = EEXIST;
    return -1;
}

} // namespace varnostil
