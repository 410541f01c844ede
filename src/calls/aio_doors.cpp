// Asynchronous I/O: the C library's POSIX AIO (aio_read, aio_write, lio_listio
// and their 64 names) and the kernel's own through libaio (io_submit). The
// bytes move later, in the C library's helper threads or in the kernel, where
// the library never sees them. So each request is followed before it is
// submitted, as a vectored call is before it is made: a read's blocks are
// checked as a read of them would be (one damaged block rebuilt; damage
// beyond repair refuses the request with EIO, so it is never handed over); a
// write's blocks are expected to change unseen (unseen_writes.h): named in
// the intent log before the request can land, and taken in from the file
// when they are next checked and at the store. Completion (aio_error,
// aio_return, aio_suspend, aio_cancel, io_getevents, io_cancel) and the syncs
// (aio_fsync, the sync commands of io_submit) need nothing of the library
// and stay the C library's and the kernel's.
#include <aio.h>
#include <bitset>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <linux/aio_abi.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "calls/caller_memory.h"
#include "calls/door_export.h"
#include "calls/door_support.h"
#include "calls/file_state.h"
#include "calls/reach_check.h"
#include "calls/unseen_writes.h"
#include "frame/call_scope.h"
#include "frame/real_calls.h"

namespace {

using namespace varnostil;

constexpr off_t bs = static_cast<off_t>(block_size);

enum class direction { read, write, other };

// Before a request of fd for bytes [offset, offset + length) is submitted:
// 0, or the errno that refuses it.
int follow_request(int fd, direction d, off_t offset, size_t length) {
    if (d == direction::other || door_bypass()) return 0;
    call_scope scope;
    struct stat st;
    open_file *record = record_for_call(fd, &st);
    if (record == nullptr) {
        // A regular file written where the library cannot account it.
        if (d == direction::write && S_ISREG(st.st_mode)) forget_unaccounted(fd, st);
        return 0;
    }
    if (d == direction::read) return check_reach(record, fd, st, offset, length) ? 0 : EIO;
    // Writes into damage beyond repair are refused, as every write is.
    if (record->corrupt()) return EIO;
    int flags = o_fcntl(fd, F_GETFL);
    // A request the kernel refuses by itself changes nothing.
    if (length == 0 || (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY)) return 0;
    bool append = flags >= 0 && (flags & O_APPEND) != 0;
    off_t at = append ? st.st_size : offset;
    if (at < 0 || length > static_cast<size_t>(std::numeric_limits<off_t>::max() - at)) return 0;
    off_t end = at + static_cast<off_t>(length);
    if (beyond_protection(end / bs + 1)) {
        give_up_protection(record);
        return 0;
    }
    // Appends in flight land one after another, wherever the end then is.
    expect_unseen_writes(record, append ? first_reachable(record, fd) : at / bs,
                         append ? to_any_end : (end - 1) / bs);
    return 0;
}

template <typename Control> direction direction_of(const Control *c) {
    switch (c->aio_lio_opcode) {
    case LIO_READ:
        return direction::read;
    case LIO_WRITE:
        return direction::write;
    default:
        return direction::other;
    }
}

template <typename Control> int follow_control(const Control *c, direction d) {
    return follow_request(c->aio_fildes, d, static_cast<off_t>(c->aio_offset), c->aio_nbytes);
}

template <typename Control, typename Real> int submit_one(Control *c, direction d, Real real) {
    if (c == nullptr) return real(c);
    if (int error = follow_control(c, d)) {
        errno = error;
        return -1;
    }
    return real(c);
}

// A list's requests are followed one by one; one that is refused is left out
// of what is submitted (a no-op for the while of the call) and ends with EIO
// (aio_error and aio_return say so), and the call fails with EIO once the
// others are under way, as it does when one of them fails.
template <typename Control, typename Real>
int submit_list(int mode, Control *const list[], int count, struct sigevent *event, Real real) {
    constexpr int most = 1024;
    if (list == nullptr || count <= 0 || count > most ||
        readable_prefix(list, sizeof(Control *) * static_cast<size_t>(count)) !=
            sizeof(Control *) * static_cast<size_t>(count))
        return real(mode, list, count, event);
    std::bitset<most> refused, writes;
    for (int i = 0; i < count; ++i) {
        Control *c = list[i];
        if (c == nullptr || follow_control(c, direction_of(c)) == 0) continue;
        refused.set(static_cast<size_t>(i));
        writes.set(static_cast<size_t>(i), c->aio_lio_opcode == LIO_WRITE);
        c->aio_lio_opcode = LIO_NOP;
    }
    int result = real(mode, list, count, event);
    int error = errno;
    for (int i = 0; i < count; ++i) {
        if (!refused.test(static_cast<size_t>(i))) continue;
        list[i]->aio_lio_opcode = writes.test(static_cast<size_t>(i)) ? LIO_WRITE : LIO_READ;
        list[i]->__error_code = EIO;
        list[i]->__return_value = -1;
    }
    errno = error;
    if (result == 0 && refused.any()) {
        errno = EIO;
        return -1;
    }
    return result;
}

// libaio's calls return the kernel's error as a negative number.
long kernel_submit(aio_context_t context, long count, struct iocb **requests) {
    long n = syscall(SYS_io_submit, context, count, requests);
    return n < 0 ? -errno : n;
}

// The bytes a vectored request of the kernel's reaches: the sum of its
// buffers' lengths; -1 when its buffer list cannot be read (the kernel
// answers EFAULT).
long long vector_length(const struct iocb *r) {
    auto *iov = reinterpret_cast<const struct iovec *>(static_cast<uintptr_t>(r->aio_buf));
    size_t bytes = sizeof(struct iovec) * static_cast<size_t>(r->aio_nbytes);
    if (r->aio_nbytes > 1024 || readable_prefix(iov, bytes) != bytes) return -1;
    unsigned long long total = 0;
    for (size_t i = 0; i < r->aio_nbytes; ++i)
        total += iov[i].iov_len;
    return total > static_cast<unsigned long long>(std::numeric_limits<off_t>::max())
               ? -1
               : static_cast<long long>(total);
}

// Requests are followed in order and submitted up to the first that is
// refused: the kernel's answer counts those, and the next submission starts
// at the refused one, which then fails with EIO by itself.
long submit_to_kernel(aio_context_t context, long count, struct iocb **requests) {
    if (count <= 0 ||
        readable_prefix(requests, sizeof(struct iocb *) * static_cast<size_t>(count)) !=
            sizeof(struct iocb *) * static_cast<size_t>(count))
        return kernel_submit(context, count, requests);
    for (long i = 0; i < count; ++i) {
        struct iocb *r = requests[i];
        if (readable_prefix(r, sizeof *r) != sizeof *r)
            return kernel_submit(context, count, requests);
        direction d = direction::other;
        long long length = static_cast<long long>(r->aio_nbytes);
        switch (r->aio_lio_opcode) {
        case IOCB_CMD_PREAD:
            d = direction::read;
            break;
        case IOCB_CMD_PWRITE:
            d = direction::write;
            break;
        case IOCB_CMD_PREADV:
            d = direction::read;
            length = vector_length(r);
            break;
        case IOCB_CMD_PWRITEV:
            d = direction::write;
            length = vector_length(r);
            break;
        default:
            break;
        }
        if (length < 0) d = direction::other;
        if (follow_request(static_cast<int>(r->aio_fildes), d, r->aio_offset,
                           static_cast<size_t>(length)) != 0)
            return i > 0 ? kernel_submit(context, i, requests) : -EIO;
    }
    return kernel_submit(context, count, requests);
}

} // namespace

DOOR(int, aio_read, (struct aiocb * c), (c)) {
    return submit_one(c, direction::read, o_aio_read);
}

DOOR(int, aio_read64, (struct aiocb64 * c), (c)) {
    return submit_one(c, direction::read, o_aio_read64);
}

DOOR(int, aio_write, (struct aiocb * c), (c)) {
    return submit_one(c, direction::write, o_aio_write);
}

DOOR(int, aio_write64, (struct aiocb64 * c), (c)) {
    return submit_one(c, direction::write, o_aio_write64);
}

DOOR(int, lio_listio, (int mode, struct aiocb *const list[], int count, struct sigevent *event),
     (mode, list, count, event)) {
    return submit_list(mode, list, count, event, o_lio_listio);
}

DOOR(int, lio_listio64, (int mode, struct aiocb64 *const list[], int count, struct sigevent *event),
     (mode, list, count, event)) {
    return submit_list(mode, list, count, event, o_lio_listio64);
}

// libaio's io_submit (io_context_t is the kernel's context, as a pointer).
DOOR(long, io_submit, (aio_context_t context, long count, struct iocb **requests),
     (context, count, requests)) {
    return submit_to_kernel(context, count, requests);
}
