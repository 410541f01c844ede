// Which file a meta file belongs to. Meta files are named by inode number
// alone, and inode numbers are reused (a file removed behind the library's back,
// then a new one) and repeat across file systems. Each stored meta file
// carries its owner's device, inode and birth time in an extended attribute,
// with what names the file when its device number changes (its file system's
// name and its token, see lasting_identity.h);
// where the attribute is missing (another build wrote the file, or the file
// system keeps no extended attributes) a meta file last written before its
// owner was born is taken as left over from an earlier file. The attribute also
// records the file's length when the meta file was stored, so that a length
// changed since (by a program the library did not see: damage never changes
// a length) is told from damage.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "home/lasting_identity.h"
#include "home/meta_trust.h"
#include "frame/open_file.h"

namespace varnostil {

struct file_identity {
    dev_t device;
    ino_t inode;
    birth_time birth;
    file_owner owner{};       // whose home files the file's are
    lasting_identity lasting{}; // what names it when its device number changes
};

// The file's read bits for its group and others count only as far as its
// path lets them through (unknown: not at all).
inline file_owner owner_of(const open_file *record) {
    mode_t unreachable = 0044 & ~(record->path_reach_known ? record->path_reach : 0);
    return {record->uid, record->gid, static_cast<mode_t>(record->mode & ~unreachable)};
}

inline file_identity identity_of(const open_file *record) {
    return {record->device, record->inode, record->birth, owner_of(record), record->lasting};
}

// The identity of an open file, as fstat described it.
file_identity identity_of_stat(int fd, const struct stat &st);

// The identity of path, relative to directory descriptor dirfd (following
// symbolic links when follow is true); false when it cannot be taken or the
// path is not a regular file.
bool identity_at(int dirfd, const char *path, bool follow, file_identity *out, struct stat *st);
inline bool identity_of_path(const char *path, bool follow, file_identity *out, struct stat *st) {
    return identity_at(AT_FDCWD, path, follow, out, st);
}

// Records the owner, and the length of the file the meta file describes, on
// an open meta file. Failure is not an error: the fallback test then applies.
// True when the attribute was written.
bool stamp_owner(int meta_fd, const file_identity &owner, off_t length);

// What an open meta file says of its owner.
struct meta_owner {
    bool stamped; // the owner attribute is there and readable
    bool belongs; // not shown to be another file's (as belongs_to)
    // Shown to be this file's: its inode number and its birth time or token,
    // all recorded and equal.
    bool proven;
    // The file's, stamped when its file system had another device number
    // (mounted again, or another client's mount): restamp_owner brings it up
    // to date.
    bool moved;
    // Stamped for a file of this file's file system (this one, or an earlier
    // one with its inode number), as far as can be told; false for another
    // file system's file, whose meta file is left where it is.
    bool same_file_system;
    dev_t device; // the device it was stamped with (when stamped)
    off_t length; // the owner's length at the store; -1 where not recorded
    // Not stamped because the metadata directory's file system keeps no user
    // attributes: nothing on it names the file system it was stored for.
    bool unstampable = false;
    // Whether it is the file's could not be told for the moment: its owner
    // attribute could not be read, or the file's birth time not had.
    bool unknown = false;
};
meta_owner read_owner(int meta_fd, const struct stat &meta_st, const file_identity &owner);

// Stamps a meta file found moved (meta_owner::moved) with the file's identity
// as it is now, keeping the length it was stored for, where this process
// writes the owner's home files.
void restamp_owner(int meta_fd, const file_identity &owner, off_t length);

// True unless the open meta file, whose fstat is meta_st, can be shown to
// belong to another file than owner.
inline bool belongs_to(int meta_fd, const struct stat &meta_st, const file_identity &owner) {
    return read_owner(meta_fd, meta_st, owner).belongs;
}

// Whether the metadata directory's file system keeps user attributes (ramfs,
// NFSv3 and sshfs do not): where it does not, no meta file there names the
// file system of its file, and each file's meta file takes a name of its own
// file system (see choose_meta_path).
bool home_keeps_stamps();

// The owner recorded on an open meta file; false when none is recorded.
bool stored_owner(int meta_fd, file_identity *out);

} // namespace varnostil
