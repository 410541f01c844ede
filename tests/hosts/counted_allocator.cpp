// A host with an allocator of its own that counts what is asked of it while a
// file call is under way: the C library's open, read, write, lseek, ftruncate,
// truncate, unlink and close allocate nothing, so whatever is counted came
// from the library behind them. (A host may make those calls from a signal
// handler that interrupted its own malloc; an allocation there would wait for
// the allocator's lock forever.)
//
//   counted_allocator DIR
//
// Works on DIR/grown (made, grown block by block past 1 MiB, cut, grown and
// rewritten), DIR/small (read) and DIR/large (read, 2 MiB), and prints
// "allocations N" for each step and "total N" last.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

volatile bool counting = false;
volatile long counted = 0;

void count() {
    if (counting) counted = counted + 1;
}

} // namespace

extern "C" {
void *malloc(size_t n) {
    count();
    return __libc_malloc(n);
}
void *calloc(size_t count_of, size_t n) {
    count();
    return __libc_calloc(count_of, n);
}
void *realloc(void *p, size_t n) {
    count();
    return __libc_realloc(p, n);
}
void *aligned_alloc(size_t alignment, size_t n) {
    count();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n) {
    count();
    *out = __libc_memalign(alignment, n);
    return *out == nullptr ? ENOMEM : 0;
}
void free(void *p) {
    __libc_free(p);
}
}

namespace {

long total = 0;

// Runs the step's calls with the counter on, and reports what they asked for.
template <typename Calls> void step(const char *name, Calls calls) {
    counted = 0;
    counting = true;
    bool ok = calls();
    counting = false;
    if (!ok) {
        fprintf(stderr, "counted_allocator: %s: %s\n", name, strerror(errno));
        exit(1);
    }
    printf("%s allocations %ld\n", name, counted);
    total += counted;
}

bool read_all(int fd, char *buffer, size_t size) {
    for (;;) {
        ssize_t n = read(fd, buffer, size);
        if (n < 0) return false;
        if (n == 0) return true;
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: counted_allocator DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    std::string grown = dir + "/grown", small = dir + "/small", large = dir + "/large";
    static char buffer[65536];
    memset(buffer, 'g', sizeof buffer);
    // The library starts at its first call, outside any step.
    close(open("/dev/null", O_RDONLY));

    int fd = -1;
    step("create",
         [&] { return (fd = open(grown.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)) >= 0; });
    step("grow", [&] {
        for (int i = 0; i < 300; ++i)
            if (write(fd, buffer, 4096) != 4096) return false;
        return true;
    });
    step("rewrite", [&] {
        for (off_t at : {off_t{0}, off_t{4096 * 100 + 17}, off_t{4096 * 299}}) {
            if (lseek(fd, at, SEEK_SET) != at || write(fd, buffer, 1000) != 1000) return false;
        }
        return true;
    });
    step("read",
         [&] { return lseek(fd, 0, SEEK_SET) == 0 && read_all(fd, buffer, sizeof buffer); });
    step("cut and grow", [&] {
        return ftruncate(fd, 4096 * 3 + 5) == 0 && ftruncate(fd, 4096 * 700) == 0 &&
               lseek(fd, 4096 * 650, SEEK_SET) == 4096 * 650 &&
               write(fd, buffer, sizeof buffer) == sizeof buffer;
    });
    step("close", [&] { return close(fd) == 0; });
    step("truncate", [&] { return truncate(grown.c_str(), 4096 * 20) == 0; });
    step("small", [&] {
        int f = open(small.c_str(), O_RDONLY);
        return f >= 0 && read_all(f, buffer, sizeof buffer) && close(f) == 0;
    });
    step("large", [&] {
        int f = open(large.c_str(), O_RDWR);
        return f >= 0 && read_all(f, buffer, sizeof buffer) && lseek(f, 4096 * 3, SEEK_SET) >= 0 &&
               write(f, buffer, 100) == 100 && close(f) == 0;
    });
    step("unlink", [&] { return unlink(grown.c_str()) == 0; });
    printf("total %ld\n", total);
    return 0;
}
