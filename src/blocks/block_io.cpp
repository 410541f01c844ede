#include "blocks/block_io.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "frame/descriptor_room.h"
#include "frame/full_io.h"
#include "frame/real_calls.h"

namespace varnostil {

block_io::~block_io() {
    if (hole_fd_ >= 0) o_close(hole_fd_);
    if (own_read_) o_close(read_fd_);
    if (own_write_) o_close(write_fd_);
}

// The host's descriptor to work through: the one the caller gave (checked by
// the caller to be the record's file), else the record's own, once it is shown
// to still be the record's file (it may have been closed behind the library
// and its number given to another file).
int block_io::host() {
    if (fd_ >= 0) return fd_;
    if (record_fd_checked_ == -2) {
        struct stat st;
        int fd = record_->fd;
        record_fd_checked_ = record_->still_names(fd, &st) ? fd : -1;
    }
    return record_fd_checked_;
}

int block_io::host_flags() {
    if (flags_ == -2) {
        int fd = host();
        flags_ = fd >= 0 ? o_fcntl(fd, F_GETFL) : -1;
    }
    return flags_;
}

// Opens the record's file anew with the given access mode: through the proc
// link of a descriptor of it where there is one, otherwise by its path. The
// result must be the same device and inode.
int block_io::reopen(int access) {
    int flags = access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int host = this->host();
    const char *candidates[2] = {nullptr, record_->path};
    char proc_path[64];
    if (host >= 0) {
        snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", host);
        candidates[0] = proc_path;
    }
    for (const char *path : candidates) {
        if (path == nullptr) continue;
        int fd = own_open(path, flags);
        if (fd < 0) continue;
        struct stat st;
        if (record_->still_names(fd, &st)) return fd;
        o_close(fd);
    }
    return -1;
}

bool readers_kept = false;

namespace {

// Records may keep a reader of their own each, up to this many at a time: a
// host that holds many files open write-only must not run out of descriptors
// early because of the library.
constexpr int most_kept_readers = 16;

bool may_keep_reader() {
    if (!readers_kept) return false;
    int kept = 0;
    for (const open_file *r = open_file_head; r != nullptr; r = r->next)
        if (r->own_reader >= 0) ++kept;
    return kept < most_kept_readers;
}

} // namespace

void block_io::prepare_holes() {
    if (hole_fd_ != -2) return;
    // A file whose allocation covers its size has no holes worth asking for.
    bool sparse = record_->size() > static_cast<off_t>(16 * block_size) &&
                  record_->blocks() * 512 < record_->size();
    hole_fd_ = sparse ? reopen(O_RDONLY) : -1;
}

off_t block_io::data_from(off_t from) {
    prepare_holes();
    if (hole_fd_ < 0) return from;
    off_t data = o_lseek(hole_fd_, from, SEEK_DATA);
    if (data < 0) data = errno == ENXIO ? INT64_MAX : from;
    return data < from ? from : data;
}

bool block_io::stat(struct stat *st) {
    int fd = reader();
    return fd >= 0 && o_fstat(fd, st) == 0;
}

int block_io::reader() {
    if (read_fd_ >= 0) return read_fd_;
    int flags = host_flags();
    int host = this->host();
    if (flags >= 0 && (flags & O_ACCMODE) != O_WRONLY && !(flags & O_DIRECT)) {
        read_fd_ = host;
        return read_fd_;
    }
    // The reader the record keeps, while it is still the library's own.
    if (record_->own_reader >= 0) {
        if (record_->reader_serves()) {
            read_fd_ = record_->own_reader;
            return read_fd_;
        }
        record_->own_reader = -1; // taken over by the host: no longer ours to use or close
    }
    read_fd_ = reopen(O_RDONLY);
    // A reader kept between calls sits above the descriptors the host gets
    // next; where none is free there, it is closed after this call.
    int kept = read_fd_ >= 0 && may_keep_reader() ? copy_above_host(read_fd_) : -1;
    if (kept >= 0) {
        o_close(read_fd_);
        read_fd_ = kept;
        record_->own_reader = kept;
    } else {
        own_read_ = read_fd_ >= 0;
    }
    return read_fd_;
}

int block_io::writer() {
    if (write_fd_ >= 0) return write_fd_;
    int flags = host_flags();
    int host = this->host();
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && !(flags & (O_APPEND | O_DIRECT))) {
        write_fd_ = host;
    } else {
        write_fd_ = reopen(O_WRONLY);
        own_write_ = write_fd_ >= 0;
    }
    return write_fd_;
}

bool block_io::file_stat(struct stat *out) {
    int fd = reader();
    return fd >= 0 && o_fstat(fd, out) == 0 && out->st_dev == record_->device &&
           out->st_ino == record_->inode;
}

ssize_t block_io::read_at(void *buffer, size_t length, off_t offset) {
    if (host_reads_ && read_fd_ < 0) {
        ssize_t n = pread_full(fd_, buffer, length, offset);
        if (n >= 0 || errno != EINVAL) return n;
        // Direct I/O: the reads go the usual way from here on.
        host_reads_ = false;
    }
    int fd = reader();
    return fd < 0 ? -1 : pread_full(fd, buffer, length, offset);
}

ssize_t block_io::read_to_compare(void *buffer, size_t length, off_t offset) {
    if (read_fd_ < 0 && record_->own_reader >= 0) {
        int flags = host_flags();
        if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY || (flags & O_DIRECT))
            return pread_full(record_->own_reader, buffer, length, offset);
    }
    return read_at(buffer, length, offset);
}

ssize_t block_io::write_at(const void *buffer, size_t length, off_t offset) {
    int fd = writer();
    synced_ = false;
    return fd < 0 ? -1 : pwrite_full(fd, buffer, length, offset);
}

bool block_io::sync_data() {
    int fd = reader();
    synced_ = fd >= 0 && sync_descriptor_data(fd);
    return synced_;
}

} // namespace varnostil
