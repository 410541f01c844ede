// A host that reads a file's blocks with one lio_listio of POSIX AIO, waiting
// for them all, and prints each request's outcome: "0" for one that read its
// whole block, the error's name otherwise; then the call's own result.
//
//   host_async_io FILE BLOCK...
#include <aio.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) return 1;
    size_t count = static_cast<size_t>(argc - 2);
    std::vector<aiocb> requests(count);
    std::vector<aiocb *> list(count);
    std::vector<std::vector<char>> buffers(count, std::vector<char>(4096));
    for (size_t i = 0; i < count; ++i) {
        memset(&requests[i], 0, sizeof requests[i]);
        requests[i].aio_fildes = fd;
        requests[i].aio_lio_opcode = LIO_READ;
        requests[i].aio_buf = buffers[i].data();
        requests[i].aio_nbytes = 4096;
        requests[i].aio_offset = atol(argv[i + 2]) * 4096L;
        list[i] = &requests[i];
    }
    int result = lio_listio(LIO_WAIT, list.data(), static_cast<int>(count), nullptr);
    int error = errno;
    for (size_t i = 0; i < count; ++i) {
        int e = aio_error(&requests[i]);
        ssize_t n = aio_return(&requests[i]);
        printf("%s ", e == 0 && n == 4096 ? "0" : e == EIO ? "EIO" : strerror(e));
    }
    printf("%s\n", result == 0 ? "0" : error == EIO ? "EIO" : strerror(error));
    return close(fd) == 0 ? 0 : 1;
}
