// What stays with a file when its file system comes back under another device
// number. Device numbers are handed out at mount time: a disk image attached to
// another loop device, a USB disk in another port, a disk renumbered at boot,
// and every FUSE or network mount (a new anonymous device each time, and one per
// client of a distributed file system) show the same files under a new st_dev.
//
// The file system is named by what the kernel keeps with it: its UUID
// (FS_IOC_GETFSUUID), for btrfs the subvolume's own fsid (each subvolume and
// snapshot has its own inode numbers and its own st_dev), and where neither is
// there a statfs f_fsid that is not made from the device number. A file on it
// is named by its inode number and birth time. Where the file system gives no
// name or no birth time (FUSE, NFS, GlusterFS), the library keeps a random
// token on the file itself in the user attribute "user.varnostil.id": it goes
// with the file to every client and every remount, and is honoured only
// together with the inode number (a copy made with its attributes is another
// inode).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "frame/open_file.h"

namespace varnostil {

// Fills record->lasting from the record's descriptor, once per file the record
// names. With make_token, a file that needs a token and has none is given one
// where this process writes the file owner's home files. Where the descriptor no
// longer names the file, nothing is taken (the stamp then has the device alone).
void take_lasting_identity(open_file *record, bool make_token);

// The same for a file the caller holds open (fd) or names by path (fd < 0:
// path relative to dirfd, links followed when follow), as st and birth
// describe it; never makes a token.
lasting_identity lasting_identity_of(int fd, int dirfd, const char *path, bool follow,
                                     const struct stat &st, bool birth_known);

// Whether a file of this identity carries a token (its file system gives no
// name or no birth time).
inline bool needs_token(const lasting_identity &l, bool birth_known) {
    return l.volume[0] == '\0' || !birth_known;
}

// Whether the file system mounted on device dev now, as this process's mount
// table shows, is one of this volume name (a snapshot or a cloned disk beside
// the one named so, or the same one still there).
bool volume_mounted_on(dev_t dev, const char *volume);

// The 64-bit name the meta file of a file with this identity takes after its
// inode number when the inode's own name is another file system's: from the
// volume where there is one, else from the token, with the top bit set (no
// device number has it); otherwise the device number, as earlier builds named it.
uint64_t lasting_suffix(const lasting_identity &l, dev_t device);

// The token in 32 hexadecimal digits and a NUL.
void format_token(char out[33], const unsigned char token[16]);
bool parse_token(const char *text, size_t length, unsigned char out[16]);

} // namespace varnostil
