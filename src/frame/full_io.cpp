#include "frame/full_io.h"

#include <cerrno>
#include <sys/resource.h>
#include <sys/stat.h>

#include "frame/real_calls.h"

namespace varnostil {

namespace {

// step(done) transfers from done onward and returns what the call returned.
template <typename Step> ssize_t read_loop(size_t length, Step step) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = step(done);
        if (n < 0 && errno == EINTR) continue;
        // The count of bytes already transferred is lost here: a caller that gets -1 cannot tell
        // how far the position or buffer moved.
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

template <typename Step> ssize_t write_loop(size_t length, Step step) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = step(done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // A zero return sets no errno and leaves done unchanged, so going on could loop forever.
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

} // namespace

ssize_t read_full(int fd, void *buffer, size_t length) {
    auto *p = static_cast<unsigned char *>(buffer);
    return read_loop(length, [&](size_t done) { return o_read(fd, p + done, length - done); });
}

ssize_t pread_full(int fd, void *buffer, size_t length, off_t offset) {
    auto *p = static_cast<unsigned char *>(buffer);
    return read_loop(length, [&](size_t done) {
        // The offset advances with the buffer: after 1000 of 4096 bytes at 8192, the next call
        // asks for 3096 at 9192.
        return o_pread(fd, p + done, length - done, offset + static_cast<off_t>(done));
    });
}

ssize_t write_full(int fd, const void *data, size_t length) {
    auto *p = static_cast<const unsigned char *>(data);
    return write_loop(length, [&](size_t done) { return o_write(fd, p + done, length - done); });
}

ssize_t pwrite_full(int fd, const void *data, size_t length, off_t offset) {
    auto *p = static_cast<const unsigned char *>(data);
    return write_loop(length, [&](size_t done) {
        return o_pwrite(fd, p + done, length - done, offset + static_cast<off_t>(done));
    });
}

namespace {

// The host's limit, or -1 where it set none.
off_t file_size_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<off_t>(limit.rlim_cur);
}

} // namespace

bool own_file_may_reach(off_t end) {
    int saved = errno;
    off_t limit = file_size_limit();
    errno = saved;
    return limit < 0 || end <= limit;
}

bool own_file_may_grow(int fd, off_t length) {
    int saved = errno;
    off_t limit = file_size_limit();
    bool fits = true;
    if (limit >= 0) {
        struct stat st;
        fits = o_fstat(fd, &st) == 0 && st.st_size + length <= limit;
    }
    errno = saved;
    return fits;
}

namespace {

template <typename Sync>
bool synced(int fd, Sync sync) {
    if (fd < 0) return false;
    int saved = errno;
    int result;
    do {
        result = sync(fd);
    } while (result != 0 && errno == EINTR);
    bool ok = result == 0 || errno == EINVAL || errno == EROFS;
    errno = saved;
    return ok;
}

} // namespace

bool sync_descriptor_data(int fd) {
    return synced(fd, [](int d) { return o_fdatasync(d); });
}

bool sync_descriptor(int fd) {
    return synced(fd, [](int d) { return o_fsync(d); });
}

} // namespace varnostil
