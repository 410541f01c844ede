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

// Whether records keep a reader of their own between calls (block_io::reader):
// only where the library sees fcntl, so that it can give the reader up
// before a lease is asked for (Linux grants a write lease only to a file's
// one descriptor). The full library turns it on at start-up; the eight-name
// library opens a reader for the call that needs one and closes it after.
extern bool readers_kept;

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

    // The host's descriptor fd has just served a read of the host's: it is
    // readable, so reads go through it without its flags being asked first
    // (where it turns out to be opened for direct I/O, which the library's
    // reads do not meet, they go the usual way).
    static block_io after_host_read(const open_file *record, int fd) {
        return block_io(record, fd, host_reads{});
    }

    const open_file *record() const { return record_; }

    // Reads up to length bytes at offset, continuing short reads and retrying
    // interrupted ones; fewer only at the end of the file. -1 when the file
    // cannot be read.
    ssize_t read_at(void *buffer, size_t length, off_t offset);

    // The same for bytes that are only compared with bytes whose digest the
    // library holds (blocks/block_window.h): the reader the record keeps
    // serves without its status being asked again. A descriptor the host has
    // since put in its place gives bytes that do not match, or, being the
    // same content, bytes the comparison rightly takes.
    ssize_t read_to_compare(void *buffer, size_t length, off_t offset);

    // Writes all length bytes at offset, or returns -1.
    ssize_t write_at(const void *buffer, size_t length, off_t offset);

    // fstat of the record's file through the descriptor reads go through;
    // false when the file cannot be reached.
    bool file_stat(struct stat *out);

    // True when the file can be read at all. Also settles everything the
    // reads need, so that after it several threads may read through io at
    // once.
    bool readable() {
        prepare_holes();
        return reader() >= 0;
    }

    // The first offset at or after from where the file may hold data: from
    // itself when nothing is known, a later offset when [from, it) is a hole
    // (it reads as zeros and need not be read), INT64_MAX when the rest of
    // the file is a hole. Asked only of files whose allocation is smaller than
    // their size; the answer comes from SEEK_DATA on a descriptor of the
    // library's own, never the host's (whose offset must not move).
    off_t data_from(off_t from);

    // fstat of the file through the descriptor reads go through; false when
    // the file cannot be read.
    bool stat(struct stat *st);

    // True when the file can be written at all.
    bool writable() { return writer() >= 0; }

    // Makes the file's data durable (fdatasync through the descriptor reads
    // go through): true when it is, or the file system keeps nothing to sync.
    [[nodiscard]] bool sync_data();
    // Whether sync_data succeeded and nothing was written through io since.
    bool synced() const { return synced_; }

  private:
    struct host_reads {};
    block_io(const open_file *record, int fd, host_reads)
        : record_(record), fd_(fd), host_reads_(fd >= 0) {}

    int reader();
    int writer();
    int host();
    int host_flags();
    int reopen(int access);
    void prepare_holes();

    const open_file *record_;
    int fd_;
    int flags_ = -2;
    int record_fd_checked_ = -2;
    int read_fd_ = -1;
    int write_fd_ = -1;
    bool own_read_ = false;
    bool own_write_ = false;
    int hole_fd_ = -2; // -2: not looked for; -1: holes are not looked up
    bool host_reads_ = false;
    bool synced_ = false;
};

} // namespace varnostil
