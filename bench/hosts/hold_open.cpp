// Opens the file it is given and reports how much the process's memory grew:
// resident set and its peak, in KiB, before and after the open, as
//   rss_before rss_after hwm_before hwm_after
// Links nothing of the library's; run it with and without the library
// preloaded to see what a protected open costs in memory.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

long status_kib(const char *text, const char *key) {
    const char *at = std::strstr(text, key);
    return at == nullptr ? -1 : std::atol(at + std::strlen(key));
}

void sample(long &rss, long &hwm) {
    char text[8192] = {};
    int fd = open("/proc/self/status", O_RDONLY);
    if (fd >= 0) {
        size_t got = 0;
        ssize_t n;
        while (got < sizeof text - 1 && (n = read(fd, text + got, sizeof text - 1 - got)) > 0)
            got += static_cast<size_t>(n);
        close(fd);
    }
    rss = status_kib(text, "VmRSS:");
    hwm = status_kib(text, "VmHWM:");
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hold_open FILE\n");
        return 2;
    }
    long rss0, hwm0, rss1, hwm1;
    sample(rss0, hwm0);
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    sample(rss1, hwm1);
    std::printf("%ld %ld %ld %ld\n", rss0, rss1, hwm0, hwm1);
    close(fd);
    return 0;
}
