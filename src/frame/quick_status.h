// The status of a descriptor without the file's times, for the checks every
// call makes (is this still the record's file, how long is it now).
//
// Asking for a file's times is not free on file systems that keep them finer
// when someone looks: after an fstat, the host's next write must record a new
// change time, which dirties the inode and costs a journal update per write.
// Leaving the times out keeps the host's writes as cheap as without the
// library.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

namespace varnostil {

// fstat of fd with st_dev, st_ino, st_mode, st_nlink, st_uid, st_gid, st_rdev,
// st_size, st_blksize and st_blocks filled in; the times read as zero. 0, or
// -1 with errno.
int status_without_times(int fd, struct stat *st);

// The same fields of st from a statx of the file (the times zero).
void status_from_statx(const struct statx &sx, struct stat *st);

} // namespace varnostil
