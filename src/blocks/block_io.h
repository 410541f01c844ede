// Positioned reads and writes on a protected file for the library's own work.
//
// They always reach the record's own file, whatever the host did to its path
// or its descriptor's flags: the host's descriptor serves when its access mode
// and flags allow (readable, or writable without O_APPEND, and no O_DIRECT);
// otherwise the same open file is reopened through /proc/self/fd, or by path
// where /proc is missing, and its device and inode are confirmed. Descriptors
// opened here are closed when the block_io goes out of scope, so every
// operation that opens one also closes it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "frame/open_file.h"

namespace varnostil {

class block_io {
  public:
    // fd: a descriptor of the record's file (the host's), or -1 to reach the
    // file through the record's other descriptors or its path.
    block_io(const open_file *record, int fd) : record_(record), fd_(fd) {}
    // The same, with fd's status flags (F_GETFL) already known to the caller.
    block_io(const open_file *record, int fd, int flags)
        : record_(record), fd_(fd), flags_(flags < 0 ? -2 : flags) {}
    ~block_io();
    block_io(const block_io &) = delete;
    block_io &operator=(const block_io &) = delete;

    // Reads up to length bytes at offset, continuing short reads and retrying
    // interrupted ones; fewer only at the end of the file. -1 when the file
    // cannot be read.
    ssize_t read_at(void *buffer, size_t length, off_t offset);

    // Writes all length bytes at offset, or returns -1.
    ssize_t write_at(const void *buffer, size_t length, off_t offset);

    // fstat of the record's file through the descriptor reads go through;
    // false when the file cannot be reached.
    bool file_stat(struct stat *out);

    // True when the file can be read at all.
    bool readable() { return reader() >= 0; }

    // True when the file can be written at all.
    bool writable() { return writer() >= 0; }

  private:
    int reader();
    int writer();
    int host();
    int host_flags();
    int reopen(int access);

    const open_file *record_;
    int fd_;
    int flags_ = -2;
    int record_fd_checked_ = -2;
    int read_fd_ = -1;
    int write_fd_ = -1;
    bool own_read_ = false;
    bool own_write_ = false;
};

} // namespace varnostil
