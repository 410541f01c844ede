// Whole reads and writes for the library's own I/O, through the real calls.
// One rule for all of them: interrupted calls are retried and short transfers
// continued; a read stops early only at the end of the file; a write either
// writes everything or fails (-1, with errno from the call that failed, or
// ENOSPC when a write wrote nothing).
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace varnostil {

// Up to length bytes from the descriptor's position: the count read, or -1.
ssize_t read_full(int fd, void *buffer, size_t length);

// Up to length bytes at offset: the count read, or -1.
ssize_t pread_full(int fd, void *buffer, size_t length, off_t offset);

// All length bytes at the descriptor's position: length, or -1.
ssize_t write_full(int fd, const void *data, size_t length);

// All length bytes at offset: length, or -1.
ssize_t pwrite_full(int fd, const void *data, size_t length, off_t offset);

// The library's own files and the host's file size limit (RLIMIT_FSIZE): a
// write of the library's that would reach past it would end the host with
// SIGXFSZ, for a fault that is not its own. Whether a file of the library's
// may reach end bytes (always, where the host set no limit).
[[nodiscard]] bool own_file_may_reach(off_t end);

// The same for length more bytes at the end of the open file fd.
[[nodiscard]] bool own_file_may_grow(int fd, off_t length);

// fdatasync of fd, made again when interrupted: true when it returned, or
// when the file system has nothing to sync (EINVAL, EROFS). False on an error
// that says the bytes may not be on disk.
[[nodiscard]] bool sync_descriptor_data(int fd);

// The same as fsync, for a directory's entries.
[[nodiscard]] bool sync_descriptor(int fd);

} // namespace varnostil
