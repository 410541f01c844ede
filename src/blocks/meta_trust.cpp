#include "blocks/meta_trust.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "frame/real_calls.h"

namespace varnostil {

namespace {

// One name at most: a second name would be a hard link put there of another
// file of the owner's. No name: it was replaced by a store just after it was
// opened, and it was whole while it had one.
bool owned_for(const struct stat &st, uid_t owner) {
    return S_ISREG(st.st_mode) && st.st_nlink <= 1 && (st.st_uid == owner || st.st_uid == 0);
}

} // namespace

bool keeps_records(const record_owner &owner) {
    uid_t me = geteuid();
    return me == owner.uid || me == 0;
}

bool trusted_record(const struct stat &st, const record_owner &owner) {
    return owned_for(st, owner.uid) && (st.st_mode & 022) == 0;
}

bool trusted_lock(const struct stat &st, uid_t owner) {
    return owned_for(st, owner) && (st.st_mode & 077) == 0;
}

int open_record(const char *path, int flags, const record_owner &owner, struct stat *out) {
    int fd = o_open_2(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (o_fstat(fd, &st) != 0 || !trusted_record(st, owner)) {
        o_close(fd);
        errno = EPERM;
        return -1;
    }
    if (out != nullptr) *out = st;
    return fd;
}

mode_t record_mode(const record_owner &owner, bool in_files_group) {
    mode_t mode = 0600 | (owner.mode & 0004);
    if (in_files_group) mode |= owner.mode & 0040;
    return mode;
}

void give_record(int fd, const record_owner &owner) {
    struct stat st;
    if (o_fstat(fd, &st) != 0) return;
    if (geteuid() == 0 && (st.st_uid != owner.uid || st.st_gid != owner.gid)) {
        if (o_fchown(fd, owner.uid, owner.gid) == 0) {
            st.st_uid = owner.uid;
            st.st_gid = owner.gid;
        }
    } else if (st.st_gid != owner.gid && o_fchown(fd, static_cast<uid_t>(-1), owner.gid) == 0) {
        // A directory whose group is handed down (setgid) gives every new file
        // that group; the record takes the file's, where this process may.
        st.st_gid = owner.gid;
    }
    mode_t mode = record_mode(owner, st.st_gid == owner.gid);
    if ((st.st_mode & 07777) != mode) o_fchmod(fd, mode);
}

int create_record_file(const char *path, int flags, const record_owner &owner) {
    // Created private; the bits the file allows are given once the record is
    // the owner's (and in the owner's group), never before.
    int fd = o_open_3(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    give_record(fd, owner);
    return fd;
}

int create_temporary_record(char *out, size_t out_size, const char *target,
                            const record_owner &owner) {
    int pid = static_cast<int>(getpid());
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (attempt == 0)
            snprintf(out, out_size, "%s.%d.tmp", target, pid);
        else
            snprintf(out, out_size, "%s.%d.%d.tmp", target, pid, attempt);
        for (int tries = 0; tries < 2; ++tries) {
            int fd = create_record_file(out, O_WRONLY, owner);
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
