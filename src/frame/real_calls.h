// The C library's own versions of the interposed calls, and the metadata
// directory taken from the environment. Filled once at start-up.
#pragma once

#include <sys/types.h>

namespace varnostil {

using open_2_fn = int (*)(const char *, int, ...);
using open_3_fn = int (*)(const char *, int, ...);
using read_fn = ssize_t (*)(int, void *, size_t);
using write_fn = ssize_t (*)(int, const void *, size_t);
using close_fn = int (*)(int);
using lseek_fn = off_t (*)(int, off_t, int);
using truncate_fn = int (*)(const char *, off_t);
using ftruncate_fn = int (*)(int, off_t);
using unlink_fn = int (*)(const char *);
using pread_fn = ssize_t (*)(int, void *, size_t, off_t);
using pwrite_fn = ssize_t (*)(int, const void *, size_t, off_t);

// The real-call table. o_open_2 and o_open_3 are the same symbol; the second is
// the one called with a mode. o_pread and o_pwrite serve the library's own
// positioned I/O on protected files.
extern open_2_fn o_open_2;
extern open_3_fn o_open_3;
extern read_fn o_read;
extern write_fn o_write;
extern close_fn o_close;
extern lseek_fn o_lseek;
extern truncate_fn o_truncate;
extern ftruncate_fn o_ftruncate;
extern unlink_fn o_unlink;
extern pread_fn o_pread;
extern pwrite_fn o_pwrite;

// The handle of the C library, and the metadata directory exactly as getenv
// returned it.
extern void *handle;
extern const char *home_dir;

// The longest metadata directory that leaves room in a meta path for the "/",
// the 16 digits of the inode number and the terminating NUL.
constexpr size_t meta_path_size = 8192;
constexpr size_t home_dir_max = meta_path_size - 1 - 16 - 1;

} // namespace varnostil
