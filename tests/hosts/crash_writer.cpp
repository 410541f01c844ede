// A writing host for the crash tests: opens one file and changes it with a
// seeded run of writes (whole blocks and unaligned runs, some past the end)
// and length changes, logging each change before and after it on descriptor 3
// with raw system calls (never through the library). How it ends is chosen on
// the command line: killed from outside while it writes, exit without close,
// _exit, abort, or close and exit.
//
//   crash_writer FILE SEED OPS MODE [writes]   MODE: kill | exit | _exit | abort | close
//
// With "writes" the length never changes: only overwrites within the file.
//
// Every change's bytes follow from the seed and the change's number, so a
// checker can rebuild what the file must hold from the log alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "crash_log.h"

namespace {

void log_entry(const crash_log::entry &e) {
    syscall(SYS_write, 3, &e, sizeof e);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5 && argc != 6) return 2;
    bool writes_only = argc == 6;
    const char *file = argv[1];
    uint64_t seed = strtoull(argv[2], nullptr, 10);
    long ops = strtol(argv[3], nullptr, 10);
    std::string mode = argv[4];

    // Without a log on descriptor 3, the log goes nowhere; the file must not
    // get descriptor 3 and the log written into it.
    if (fcntl(3, F_GETFD) < 0) {
        int null_fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY));
        if (null_fd != 3) return 5;
    }
    int fd = open(file, O_RDWR | O_CREAT, 0644);
    if (fd < 0) return 3;
    std::vector<unsigned char> data;
    crash_log::rng random(seed);
    for (long op = 0; op < ops; ++op) {
        crash_log::entry e = crash_log::plan(random, static_cast<uint32_t>(op), writes_only);
        log_entry(e);
        if (e.kind == crash_log::write_op) {
            crash_log::fill(data, seed, e.op, static_cast<size_t>(e.length));
            if (lseek(fd, e.offset, SEEK_SET) != e.offset) return 4;
            e.result = write(fd, data.data(), data.size());
        } else {
            e.result = ftruncate(fd, e.length);
        }
        e.phase = crash_log::done;
        log_entry(e);
    }
    if (mode == "exit") exit(0);
    if (mode == "_exit") _exit(0);
    if (mode == "abort") abort();
    close(fd);
    return 0;
}
