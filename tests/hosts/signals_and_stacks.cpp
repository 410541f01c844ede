// A host for the library's behaviour in signal handlers and on small stacks:
//
//   handler-writes DATA LOG ROUNDS
//       ROUNDS 64 KiB writes and reads of DATA, while another thread keeps
//       sending the main thread a signal whose handler appends a 16-byte line
//       to LOG (a protected file) and a byte to standard error: the handler
//       often runs while the main thread is inside the library. Prints the
//       number of lines the handler wrote.
//   handler-forks DATA LOG ROUNDS
//       The same, with a handler that also forks a child that ends at once.
//   handler-opens DATA LOG ROUNDS
//       The same, with a main thread that spends most of its time in malloc
//       and free (of pieces the allocator's locked paths serve), and a
//       handler that opens LOG, appends its line and closes it each time:
//       the handler often runs inside the C library's allocator. (A handler
//       that forks there stops in the C library's fork, with or without this
//       library: fork takes the allocator's lock.)
//   handler-exits DATA
//       64 KiB vectored writes and reads of DATA, and a stream writing to
//       DATA.log, while another thread sends the main thread a signal whose
//       handler calls exit(0): the handler mostly runs while the main thread
//       is inside the library. Ends with status 0.
//   small-stack KIB FILE
//       A thread with a stack of KIB KiB opens FILE (the open checks it and
//       repairs a damaged block), reads it whole, rewrites its first block,
//       appends a block, cuts the last 100 bytes, truncates it by path and
//       unlinks a copy. Prints the bytes read.
//   alt-stack KIB FILE
//       The same work in a signal handler running on an alternate stack of
//       KIB KiB (0: SIGSTKSZ), with 2 KiB of the handler's own below it.
//   ... FILE full
//       Either, with the further doors of the full library among the work:
//       pwrite, pread, writev and a stream read the file as well.
//
// A failed step prints what went wrong and ends the host with status 1.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "signals_and_stacks: %s: %s\n", what, strerror(errno));
    _exit(1);
}

// handler-writes -----------------------------------------------------------

int log_fd = -1;
std::atomic<long> lines{0};
std::atomic<bool> done{false};
std::atomic<long> handled{0};

bool fork_too = false;
bool open_each_time = false;
const char *log_path = nullptr;

void write_line(int) {
    int saved = errno;
    if (fork_too) {
        // fork is async-signal-safe too: a child that ends at once.
        pid_t child = fork();
        if (child == 0) _exit(0);
        if (child > 0) waitpid(child, nullptr, 0);
    }
    static const char line[16] = {'h', 'a', 'n', 'd', 'l', 'e', 'r', ' ',
                                  'l', 'i', 'n', 'e', '.', '.', '.', '\n'};
    if (open_each_time) {
        // open, lseek, write and close are all async-signal-safe.
        int fd = open(log_path, O_RDWR);
        if (fd >= 0 && lseek(fd, 0, SEEK_END) >= 0 &&
            write(fd, line, sizeof line) == static_cast<ssize_t>(sizeof line))
            ++lines;
        if (fd >= 0) close(fd);
    } else if (write(log_fd, line, sizeof line) == static_cast<ssize_t>(sizeof line)) {
        ++lines;
    }
    if (write(2, ".", 1) < 0) {
    }
    ++handled;
    errno = saved;
}

void *send_signals(void *target) {
    pthread_t main_thread = *static_cast<pthread_t *>(target);
    // The next signal only once the last one was handled, and a pause
    // after: a handler that forks can take longer than the pause, and the
    // main thread must still get on between handlers.
    while (!done.load()) {
        long before = handled.load();
        pthread_kill(main_thread, SIGUSR1);
        while (handled.load() == before && !done.load())
            usleep(20);
        usleep(200);
    }
    return nullptr;
}

int handler_writes(const char *data, const char *log, long rounds) {
    int fd = open(data, O_RDWR | O_CREAT, 0644);
    log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || log_fd < 0) fail("open");
    struct sigaction sa = {};
    sa.sa_handler = write_line;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    static unsigned char block[65536], back[65536];
    pthread_t self = pthread_self(), sender;
    pthread_create(&sender, nullptr, send_signals, &self);
    for (long i = 0; i < rounds; ++i) {
        if (open_each_time) {
            // Pieces of 2 to 122 KiB: above the thread cache, below the
            // mapping threshold, so each takes the allocator's lock.
            for (int k = 0; k < 200; ++k) {
                auto *piece = static_cast<volatile char *>(malloc(2048 + (k % 61) * 2048));
                if (piece == nullptr) fail("malloc");
                piece[0] = static_cast<char>(k);
                free(const_cast<char *>(piece));
            }
        }
        memset(block, static_cast<int>('a' + i % 26), sizeof block);
        if (lseek(fd, 0, SEEK_SET) != 0) fail("lseek");
        if (write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) fail("write");
        if (lseek(fd, 0, SEEK_SET) != 0) fail("lseek");
        if (read(fd, back, sizeof back) != static_cast<ssize_t>(sizeof back)) fail("read");
        if (memcmp(block, back, sizeof block) != 0) {
            errno = 0;
            fail("read back other bytes");
        }
    }
    done.store(true);
    pthread_join(sender, nullptr);
    // Signals still pending are taken before the count is printed.
    signal(SIGUSR1, SIG_IGN);
    if (close(fd) != 0 || close(log_fd) != 0) fail("close");
    printf("%ld\n", lines.load());
    return 0;
}

// handler-exits ------------------------------------------------------------

// The twentieth signal ends the process, once the work is well under way.
void exit_now(int) {
    if (handled.fetch_add(1) >= 20) exit(0);
}

int handler_exits(const char *data) {
    int fd = open(data, O_RDWR | O_CREAT, 0644);
    if (fd < 0) fail("open");
    std::string log = std::string(data) + ".log";
    FILE *stream = fopen(log.c_str(), "w");
    if (stream == nullptr) fail("fopen");
    static unsigned char halves[2][32768], back[65536];
    struct sigaction sa = {};
    sa.sa_handler = exit_now;
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t self = pthread_self(), sender;
    pthread_create(&sender, nullptr, send_signals, &self);
    for (long i = 0;; ++i) {
        memset(halves, static_cast<int>('a' + i % 26), sizeof halves);
        struct iovec two[2] = {{halves[0], sizeof halves[0]}, {halves[1], sizeof halves[1]}};
        if (pwritev(fd, two, 2, 0) != static_cast<ssize_t>(sizeof halves)) fail("pwritev");
        if (pread(fd, back, sizeof back, 0) != static_cast<ssize_t>(sizeof back)) fail("pread");
        fprintf(stream, "round %ld\n", i);
    }
}

// small-stack and alt-stack ------------------------------------------------

const char *work_file = nullptr;
bool full_doors = false;
long bytes_read = -1;

// The further doors, leaving the content as work() leaves it: the first
// block rewritten with what it holds, a block in the middle read back.
void work_through_full_doors(int fd) {
    static char block[4096];
    static char half[2048];
    memset(block, 'w', sizeof block);
    memset(half, 'w', sizeof half);
    if (pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block)) fail("pwrite");
    if (pread(fd, block, sizeof block, 5 * 4096) != static_cast<ssize_t>(sizeof block))
        fail("pread");
    struct iovec halves[2] = {{half, sizeof half}, {half, sizeof half}};
    if (lseek(fd, 0, SEEK_SET) != 0) fail("lseek");
    if (writev(fd, halves, 2) != static_cast<ssize_t>(sizeof block)) fail("writev");
    FILE *stream = fopen(work_file, "r");
    if (stream == nullptr) fail("fopen");
    if (fread(block, 1, sizeof block, stream) != sizeof block) fail("fread");
    if (fclose(stream) != 0) fail("fclose");
}

// The work itself, with nothing of its own on the stack but a few words.
void work() {
    static char buffer[1 << 16];
    static char block[4096];
    int fd = open(work_file, O_RDWR);
    if (fd < 0) fail("open");
    long total = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) fail("read");
        if (n == 0) break;
        total += n;
    }
    memset(block, 'w', sizeof block);
    if (lseek(fd, 0, SEEK_SET) != 0) fail("lseek");
    if (write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) fail("write");
    if (full_doors) work_through_full_doors(fd);
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) fail("lseek");
    if (write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) fail("append");
    if (ftruncate(fd, end + static_cast<off_t>(sizeof block) - 100) != 0) fail("ftruncate");
    if (close(fd) != 0) fail("close");
    if (truncate(work_file, end) != 0) fail("truncate");
    std::string copy = std::string(work_file) + ".copy";
    int c = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (c < 0) fail("open copy");
    if (write(c, block, sizeof block) != static_cast<ssize_t>(sizeof block)) fail("write copy");
    if (close(c) != 0) fail("close copy");
    if (unlink(copy.c_str()) != 0) fail("unlink copy");
    bytes_read = total;
}

void *work_thread(void *) {
    work();
    return nullptr;
}

int small_stack(long kib) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (pthread_attr_setstacksize(&attr, static_cast<size_t>(kib) * 1024) != 0) {
        errno = EINVAL;
        fail("pthread_attr_setstacksize");
    }
    pthread_t t;
    if (pthread_create(&t, &attr, work_thread, nullptr) != 0) fail("pthread_create");
    pthread_join(t, nullptr);
    printf("%ld\n", bytes_read);
    return 0;
}

void work_in_handler(int) {
    // What a handler of a program may hold of its own before it calls.
    volatile char own[2048];
    own[0] = 1;
    own[sizeof own - 1] = own[0];
    work();
}

int alt_stack(long kib) {
    size_t size = kib > 0 ? static_cast<size_t>(kib) * 1024 : static_cast<size_t>(SIGSTKSZ);
    // A guard page below the stack, so an overflow ends the host instead of
    // writing over other memory.
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t mapped = (size + page - 1) / page * page + page;
    auto *base = static_cast<char *>(
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED) fail("mmap");
    mprotect(base, page, PROT_NONE);
    stack_t ss = {};
    ss.ss_sp = base + mapped - size;
    ss.ss_size = size;
    if (sigaltstack(&ss, nullptr) != 0) fail("sigaltstack");
    struct sigaction sa = {};
    sa.sa_handler = work_in_handler;
    sa.sa_flags = SA_ONSTACK;
    sigaction(SIGUSR2, &sa, nullptr);
    raise(SIGUSR2);
    printf("%ld\n", bytes_read);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "handler-writes" || mode == "handler-forks" || mode == "handler-opens") &&
        argc == 5) {
        fork_too = mode == "handler-forks";
        open_each_time = mode == "handler-opens";
        log_path = argv[3];
        return handler_writes(argv[2], argv[3], atol(argv[4]));
    }
    if (mode == "handler-exits" && argc == 3) return handler_exits(argv[2]);
    bool full = argc == 5 && std::string(argv[4]) == "full";
    if ((mode == "small-stack" || mode == "alt-stack") && (argc == 4 || full)) {
        work_file = argv[3];
        full_doors = full;
        return mode == "small-stack" ? small_stack(atol(argv[2])) : alt_stack(atol(argv[2]));
    }
    fprintf(stderr, "usage: signals_and_stacks "
                    "handler-writes|handler-forks|handler-opens DATA LOG ROUNDS | "
                    "small-stack KIB FILE [full] "
                    "| alt-stack KIB FILE [full]\n");
    return 2;
}
