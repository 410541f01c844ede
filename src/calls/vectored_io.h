// Reads and writes through the further doors (positioned, vectored, with
// flags): one request describes the host's buffers and where the bytes go, and
// the real call is made by a function the door supplies. Reads are checked
// block by block before the host sees them; writes are accounted before they
// land, exactly as the plain read and write are.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

namespace varnostil {

struct io_request {
    int fd;
    const struct iovec *iov; // the host's buffers, in order
    int iovcnt;
    bool positioned; // at position (pread, pwrite), or at the descriptor's offset
    off_t position;
    int rw_flags; // the RWF_ flags of preadv2 and pwritev2
};

using real_io = ssize_t (*)(const io_request &);

// The host's read: real() fills the buffers, and every block the bytes it
// returned touch is checked (one damaged block is rebuilt, and the host
// receives the rebuilt bytes); damage that cannot be repaired fails with EIO.
ssize_t read_request(const io_request &request, real_io real);

// The host's write: the blocks the bytes reach are accounted before real()
// writes them, and the record is brought back to the file's bytes when it
// writes fewer (or none).
ssize_t write_request(const io_request &request, real_io real);

} // namespace varnostil
