// Whom the library takes the files of its metadata directory from. Another
// user may share the directory (a sticky one such as /tmp) and put anything at
// the predictable names there: a meta file, intent log, temporary file or
// lock is used only when it is a regular file reached without following a
// link, with one name at most, owned by the protected file's owner or by root (the
// only users whose processes keep home files for that file), and writable by no
// one else. Anything else at a name counts as absent: it is never read,
// applied, followed or written through.
//
// The home files of a file belong to its owner: only the owner's processes and
// root's write them, and root gives what it creates to the file's owner, so
// the owner's own processes go on using it. Other users' processes read them
// (a reader is served checked, rebuilt blocks) but never write a home file: what
// they would write no one else could trust, and in a sticky directory it
// would stand in the owner's way.
#pragma once

#include "frame/moment_errors.h"
#include <sys/stat.h>
#include <sys/types.h>

#include "frame/open_file.h"

namespace varnostil {

// The owner of a protected file, whose home files the library uses.
struct file_owner {
    uid_t uid;
    gid_t gid;
    mode_t mode; // the file's permission bits
};

// Whether this process writes home files for a file of this owner.
bool keeps_home_files(const file_owner &owner);

// Whether a file of the metadata directory, as fstat describes it, may be
// used for a file of this owner. Locks must not be readable by others either
// (anyone who can open a lock file can hold its lock).
bool trusted_home_file(const struct stat &st, const file_owner &owner);
bool trusted_lock(const struct stat &st, uid_t owner);

// Opens an existing home file without following links and without waiting
// on a FIFO, and keeps it only when it is trusted (fstat into st, when given):
// the descriptor, or -1 (errno ENOENT for a missing one, EPERM for one that
// is not trusted, the fstat's own where it failed for the moment, or the
// open's own).
int open_home_file(const char *path, int flags, const file_owner &owner, struct stat *st = nullptr);

// The permission bits of a home file of a file of this owner: read and write for
// its owner; read for the file's group and for others only where the file
// gives them read, the group bit only when the home file is in the file's group.
mode_t home_file_mode(const file_owner &owner, bool in_files_group);

// Of the read bits for the file's group and others (0044), those its path
// lets through to everyone of that class: every directory on the way (from
// the root, the working directory's own included for a relative path) is
// searchable by every user of the class, whichever of the directory's owner,
// group and other bits applies to them. Anything that leaves the answer
// unsure (a link on the way, an access control list on a directory or the
// file, a directory that cannot be looked at) gives 0: a home file is then the
// owner's alone; and so does a path that no longer leads to the file (device
// and inode) itself. gid: the file's group.
mode_t path_read_bits(const char *path, dev_t device, ino_t inode, gid_t gid);

// For a process that goes through many files directory by directory (the
// command's jobs): the directories' part of path_read_bits is taken once for
// each run of paths in one directory with one group, rather than once a
// path; the file's own name is looked at every time. A host takes a file's
// answer once for as long as it holds the file open; the command so takes a
// directory's once for the files it works on there in a row.
void keep_directory_reach(bool on);

// Where no user but the home files' owners can reach the metadata directory (one
// directory per user, mode 0700), home files are the owner's alone whatever the
// file's path: nobody else could read them, and no path is looked at. The
// answer is taken once per process; forget_home_reach asks again (the
// directory named by home_dir changed).
void forget_home_reach();

// Takes the record's path_reach when it is not known yet.
void take_path_reach(open_file *record);

// Narrows the other home files of the file whose meta file is at meta_path (its
// intent log and displaced log) that are wider than home_file_mode now
// allows: all of a file's home files narrow together.
void narrow_home_files(const char *meta_path, const file_owner &owner);

// Makes an open home file of this process the owner's: given to the owner
// when this process is root, put in the file's group where it may be, and
// given home_file_mode. For a file just created, and for one found wider than
// its file allows.
void give_home_file(int fd, const file_owner &owner);

// Creates a home file afresh at path (O_CREAT | O_EXCL | O_NOFOLLOW) and
// gives it to the owner: the descriptor, or -1 (errno EEXIST when something
// stands at the name).
int create_home_file(const char *path, int flags, const file_owner &owner);

// Creates a temporary home file beside target for a store that renames it
// into place: "<target>.<pid>.tmp", or when something this process cannot
// remove stands there (another user's entry), "<target>.<pid>.<n>.tmp". The
// name goes into out (out_size bytes); the descriptor, or -1.
int create_temporary_home_file(char *out, size_t out_size, const char *target,
                            const file_owner &owner);

} // namespace varnostil
