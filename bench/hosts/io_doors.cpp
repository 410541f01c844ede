// A host for the door benchmark: writes a file in chunks through one call
// (write, pwrite, writev of one buffer, writev of two halves), then reads it
// back through one (read, pread, readv of one buffer, readv of two halves),
// and prints the seconds each pass took. It links nothing of the library's.
//
//   bench_io_doors FILE MEGABYTES CHUNK CALL     (CALL: plain, positioned, vector, split)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr,
                "usage: bench_io_doors FILE MEGABYTES CHUNK plain|positioned|vector|split\n");
        return 2;
    }
    const char *file = argv[1];
    size_t total = static_cast<size_t>(atol(argv[2])) << 20;
    size_t chunk = static_cast<size_t>(atol(argv[3]));
    std::string call = argv[4];
    std::vector<unsigned char> buffer(chunk);
    for (size_t i = 0; i < chunk; ++i)
        buffer[i] = static_cast<unsigned char>(i * 131 + 7);
    size_t half = chunk / 2;

    unlink(file);
    int fd = open(file, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return perror("open"), 1;
    auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < total; at += chunk) {
        ssize_t n;
        struct iovec one {
            buffer.data(), chunk
        };
        struct iovec two[2] = {{buffer.data(), half}, {buffer.data() + half, chunk - half}};
        if (call == "plain")
            n = write(fd, buffer.data(), chunk);
        else if (call == "positioned")
            n = pwrite(fd, buffer.data(), chunk, static_cast<off_t>(at));
        else if (call == "vector")
            n = writev(fd, &one, 1);
        else
            n = writev(fd, two, 2);
        if (n != static_cast<ssize_t>(chunk)) return perror("write"), 1;
    }
    double wrote = seconds_since(start);
    close(fd);

    fd = open(file, O_RDONLY);
    if (fd < 0) return perror("open"), 1;
    start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < total; at += chunk) {
        ssize_t n;
        struct iovec one {
            buffer.data(), chunk
        };
        struct iovec two[2] = {{buffer.data(), half}, {buffer.data() + half, chunk - half}};
        if (call == "plain")
            n = read(fd, buffer.data(), chunk);
        else if (call == "positioned")
            n = pread(fd, buffer.data(), chunk, static_cast<off_t>(at));
        else if (call == "vector")
            n = readv(fd, &one, 1);
        else
            n = readv(fd, two, 2);
        if (n != static_cast<ssize_t>(chunk)) return perror("read"), 1;
    }
    double read_time = seconds_since(start);
    close(fd);
    printf("%.6f %.6f\n", wrote, read_time);
    return 0;
}
