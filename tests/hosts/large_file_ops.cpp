// A host built for large files (_FILE_OFFSET_BITS=64): the C library's headers
// then send open, lseek and ftruncate to open64, lseek64 and ftruncate64,
// names the library does not define, as git, perl and Python do. Only its
// reads and writes reach the library (their descriptor taken over at first
// use); its opens and length changes go by unseen.
//
//   large_file_ops PATH   write 8192 bytes, cut to 6000, write one byte at
//                         10000, grow to 20000, append "tail", read it all back
//
// Ends with status 1 and a message when a call fails or a byte is not as
// written.
#define _FILE_OFFSET_BITS 64

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "large_file_ops: %s: %s\n", what, strerror(errno));
    _exit(1);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: large_file_ops PATH\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail("open");
    std::string model(8192, 'A');
    if (write(fd, model.data(), model.size()) != 8192) fail("write 8192");
    if (ftruncate(fd, 6000) != 0) fail("cut to 6000");
    model.resize(6000);
    if (lseek(fd, 10000, SEEK_SET) != 10000) fail("seek to 10000");
    if (write(fd, "C", 1) != 1) fail("write at 10000");
    model.resize(10000, '\0');
    model += 'C';
    if (ftruncate(fd, 20000) != 0) fail("grow to 20000");
    model.resize(20000, '\0');
    if (lseek(fd, 0, SEEK_END) != 20000) fail("seek to the end");
    if (write(fd, "tail", 4) != 4) fail("append");
    model += "tail";
    std::string back(model.size(), '\0');
    if (lseek(fd, 0, SEEK_SET) != 0) fail("seek to 0");
    size_t done = 0;
    while (done < back.size()) {
        ssize_t n = read(fd, &back[done], back.size() - done);
        if (n <= 0) fail("read back");
        done += static_cast<size_t>(n);
    }
    if (back != model) {
        errno = EBADMSG;
        fail("the bytes read back");
    }
    if (close(fd) != 0) fail("close");
    return 0;
}
