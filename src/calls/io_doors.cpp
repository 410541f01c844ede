// The positioned and vectored reads and writes: pread, pwrite, readv, writev,
// preadv, pwritev, preadv2, pwritev2 and their large-file names, and the
// fortified reads (__read_chk, __pread_chk, __pread64_chk) of programs built
// with _FORTIFY_SOURCE. Each is the
// plain read or write with its buffers and offset described for the core.
#include <dlfcn.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "calls/calls.h"
#include "calls/door_export.h"
#include "calls/vectored_io.h"
#include "frame/real_calls.h"
#include "frame/start.h"

using varnostil::io_request;

namespace {

// Only iov[0] is passed on, so this serves requests of exactly one buffer, the shape do_pread
// builds.
ssize_t real_pread(const io_request &r) {
    return varnostil::o_pread(r.fd, r.iov[0].iov_base, r.iov[0].iov_len, r.position);
}
ssize_t real_pwrite(const io_request &r) {
    return varnostil::o_pwrite(r.fd, r.iov[0].iov_base, r.iov[0].iov_len, r.position);
}
// No position is handed over: the kernel reads at the descriptor's own offset and moves it.
ssize_t real_readv(const io_request &r) {
    return varnostil::o_readv(r.fd, r.iov, r.iovcnt);
}
ssize_t real_writev(const io_request &r) {
    return varnostil::o_writev(r.fd, r.iov, r.iovcnt);
}
ssize_t real_preadv(const io_request &r) {
    return varnostil::o_preadv(r.fd, r.iov, r.iovcnt, r.position);
}
ssize_t real_pwritev(const io_request &r) {
    return varnostil::o_pwritev(r.fd, r.iov, r.iovcnt, r.position);
}
// preadv2 and pwritev2 take offset -1 for the descriptor's own offset.
ssize_t real_preadv2(const io_request &r) {
    return varnostil::o_preadv2(r.fd, r.iov, r.iovcnt, r.positioned ? r.position : -1, r.rw_flags);
}
ssize_t real_pwritev2(const io_request &r) {
    return varnostil::o_pwritev2(r.fd, r.iov, r.iovcnt, r.positioned ? r.position : -1, r.rw_flags);
}

// The buffer is described by an iovec on this stack frame, so the request is good only until the
// call returns. A pread of 100 bytes at offset 4096 becomes one buffer of length 100, positioned,
// with position 4096 and no flags.
ssize_t do_pread(int fd, void *buffer, size_t count, off_t offset) {
    struct iovec one {
        buffer, count
    };
    return varnostil::read_request({fd, &one, 1, true, offset, 0}, real_pread);
}
ssize_t do_pwrite(int fd, const void *data, size_t count, off_t offset) {
    struct iovec one {
        // An iovec has no const form of its base pointer; the cast is only for that, as
        // real_pwrite hands the pointer to a call that just reads from it.
        const_cast<void *>(data), count
    };
    return varnostil::write_request({fd, &one, 1, true, offset, 0}, real_pwrite);
}
// Offset -1 clears positioned, so the request works at the descriptor's own offset as readv does;
// with offset 0 it is positioned at the file's start and leaves that offset alone.
ssize_t do_preadv2(int fd, const struct iovec *iov, int count, off_t offset, int flags) {
    return varnostil::read_request({fd, iov, count, offset != -1, offset, flags}, real_preadv2);
}
ssize_t do_pwritev2(int fd, const struct iovec *iov, int count, off_t offset, int flags) {
    return varnostil::write_request({fd, iov, count, offset != -1, offset, flags}, real_pwritev2);
}

// The fortified reads refuse a buffer smaller than the count: the C library's
// own versions make that report.
using read_check_fn = ssize_t (*)(int, void *, size_t, size_t);
using pread_check_fn = ssize_t (*)(int, void *, size_t, off_t, size_t);
template <typename Fn> Fn fortified(const char *name) {
    varnostil::ensure_started();
    return reinterpret_cast<Fn>(varnostil::c_library_function(name));
}

} // namespace

DOOR(ssize_t, __read_chk, (int fd, void *buffer, size_t count, size_t room),
     (fd, buffer, count, room)) {
    if (count > room) return fortified<read_check_fn>("__read_chk")(fd, buffer, count, room);
    return varnostil::interposed_read(fd, buffer, count);
}

DOOR(ssize_t, __pread_chk, (int fd, void *buffer, size_t count, off_t offset, size_t room),
     (fd, buffer, count, offset, room)) {
    if (count > room)
        return fortified<pread_check_fn>("__pread_chk")(fd, buffer, count, offset, room);
    return do_pread(fd, buffer, count, offset);
}

DOOR(ssize_t, __pread64_chk, (int fd, void *buffer, size_t count, off_t offset, size_t room),
     (fd, buffer, count, offset, room)) {
    if (count > room)
        return fortified<pread_check_fn>("__pread64_chk")(fd, buffer, count, offset, room);
    return do_pread(fd, buffer, count, offset);
}

DOOR(ssize_t, pread, (int fd, void *buffer, size_t count, off_t offset),
     (fd, buffer, count, offset)) {
    return do_pread(fd, buffer, count, offset);
}
DOOR(ssize_t, pread64, (int fd, void *buffer, size_t count, off_t offset),
     (fd, buffer, count, offset)) {
    return do_pread(fd, buffer, count, offset);
}
DOOR(ssize_t, pwrite, (int fd, const void *data, size_t count, off_t offset),
     (fd, data, count, offset)) {
    return do_pwrite(fd, data, count, offset);
}
DOOR(ssize_t, pwrite64, (int fd, const void *data, size_t count, off_t offset),
     (fd, data, count, offset)) {
    return do_pwrite(fd, data, count, offset);
}
DOOR(ssize_t, readv, (int fd, const struct iovec *iov, int count), (fd, iov, count)) {
    return varnostil::read_request({fd, iov, count, false, 0, 0}, real_readv);
}
DOOR(ssize_t, writev, (int fd, const struct iovec *iov, int count), (fd, iov, count)) {
    return varnostil::write_request({fd, iov, count, false, 0, 0}, real_writev);
}
DOOR(ssize_t, preadv, (int fd, const struct iovec *iov, int count, off_t offset),
     (fd, iov, count, offset)) {
    return varnostil::read_request({fd, iov, count, true, offset, 0}, real_preadv);
}
DOOR(ssize_t, preadv64, (int fd, const struct iovec *iov, int count, off_t offset),
     (fd, iov, count, offset)) {
    return varnostil::read_request({fd, iov, count, true, offset, 0}, real_preadv);
}
DOOR(ssize_t, pwritev, (int fd, const struct iovec *iov, int count, off_t offset),
     (fd, iov, count, offset)) {
    return varnostil::write_request({fd, iov, count, true, offset, 0}, real_pwritev);
}
DOOR(ssize_t, pwritev64, (int fd, const struct iovec *iov, int count, off_t offset),
     (fd, iov, count, offset)) {
    return varnostil::write_request({fd, iov, count, true, offset, 0}, real_pwritev);
}
DOOR(ssize_t, preadv2, (int fd, const struct iovec *iov, int count, off_t offset, int flags),
     (fd, iov, count, offset, flags)) {
    return do_preadv2(fd, iov, count, offset, flags);
}
DOOR(ssize_t, preadv64v2, (int fd, const struct iovec *iov, int count, off_t offset, int flags),
     (fd, iov, count, offset, flags)) {
    return do_preadv2(fd, iov, count, offset, flags);
}
DOOR(ssize_t, pwritev2, (int fd, const struct iovec *iov, int count, off_t offset, int flags),
     (fd, iov, count, offset, flags)) {
    return do_pwritev2(fd, iov, count, offset, flags);
}
DOOR(ssize_t, pwritev64v2, (int fd, const struct iovec *iov, int count, off_t offset, int flags),
     (fd, iov, count, offset, flags)) {
    return do_pwritev2(fd, iov, count, offset, flags);
}
