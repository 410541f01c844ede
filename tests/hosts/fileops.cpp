// A host that makes the file calls no standard tool makes in the shape the
// tests need: truncate(path), writes through write-only, O_APPEND and O_DIRECT
// descriptors, short writes, reads through two descriptors, damage made while
// a descriptor is open, and the errno every call leaves.
//
//   fileops hello                         prints "main ran"
//   fileops write PATH FLAGS OFFSET CHUNK [FSIZE_LIMIT]
//       writes standard input at OFFSET ("-": where the descriptor is) in
//       CHUNK-byte calls (0: one call); FLAGS: w write-only, r read-write,
//       a O_APPEND, c O_CREAT, t O_TRUNC, n O_NONBLOCK, x O_EXCL,
//       f O_NOFOLLOW, d O_DIRECTORY, D O_DIRECT set with fcntl after the
//       open. Prints "wrote N" and, on a failed or short call, "stopped
//       ERRNO-NAME".
//   fileops open PATH FLAGS               opens PATH with FLAGS (as for write)
//                                         and closes it; prints "open ERRNO-NAME"
//   fileops truncate PATH LENGTH          truncate(path, length)
//   fileops ftruncate PATH FLAGS LENGTH   ftruncate on a descriptor of PATH
//   fileops damage_read PATH CHUNK START OFFSET...
//       opens PATH, inverts a byte at each OFFSET behind the library's back,
//       then reads from START to the end in CHUNK-byte calls to stdout
//   fileops refused_read PATH COUNT START OFFSET...
//       opens PATH, inverts a byte at each OFFSET behind the library's back
//       (=OFFSET: a byte damaged before), then makes one read of COUNT bytes
//       at START into a buffer filled with 0x5a; prints "read N ERRNO-NAME",
//       the position afterwards, and how many of the damaged bytes the
//       buffer holds
//   fileops damage_write PATH FLAGS OFFSET DAMAGE_OFFSET...
//       opens PATH with FLAGS (as for write), inverts a byte at each
//       DAMAGE_OFFSET behind the library's back, then writes standard input
//       at OFFSET ("-": where the descriptor is) in one call; prints as write
//   fileops read2 PATH CHUNK              reads PATH through two descriptors
//                                         in turn; stdout gets the first's bytes
//   fileops write_between PATH OFFSET     reads PATH through descriptor A,
//       writes standard input at OFFSET through descriptor B, then reads PATH
//       again through A to stdout
//   fileops cut_while_open PATH LENGTH path|fd
//       reads PATH through a read-write descriptor, cuts it to LENGTH with
//       truncate(path) or ftruncate while that descriptor is open, appends
//       standard input through it, then reads PATH through it to stdout
//   fileops write_then_run PATH OFFSET PROGRAM [ARG...]
//       writes standard input at OFFSET through a read-write descriptor, runs
//       PROGRAM (its output discarded) while that descriptor is still open,
//       then closes it
//   fileops read_run_read PATH PROGRAM [ARG...]
//       reads PATH to its end, runs PROGRAM while the descriptor is open,
//       then reads on from where it was to stdout
//   fileops unlink_open PATH              writes through a descriptor of PATH,
//       unlinks PATH, writes again, closes
//   fileops errnos DIR                    calls that fail and calls that
//       succeed, each with the result and errno it left
//   fileops streams                       standard streams, a pipe, a socket
//   fileops tty                           a pseudo-terminal opened with open
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fileops: %s: %s\n", what, strerror(errno));
    exit(1);
}

const char *errno_name(int e) {
    switch (e) {
    case 0:
        return "0";
    case ENOENT:
        return "ENOENT";
    case EBADF:
        return "EBADF";
    case EINVAL:
        return "EINVAL";
    case EISDIR:
        return "EISDIR";
    case EEXIST:
        return "EEXIST";
    case ESPIPE:
        return "ESPIPE";
    case EIO:
        return "EIO";
    case EFBIG:
        return "EFBIG";
    case ENOSPC:
        return "ENOSPC";
    case ENOTDIR:
        return "ENOTDIR";
    case E2BIG:
        return "E2BIG";
    case EACCES:
        return "EACCES";
    case EPERM:
        return "EPERM";
    default:
        return strerrorname_np(e) != nullptr ? strerrorname_np(e) : "other";
    }
}

std::string read_stdin() {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    if (n < 0) fail("read stdin");
    return s;
}

void write_stdout(const char *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(1, data, length);
        if (n <= 0) fail("write stdout");
        data += n;
        length -= static_cast<size_t>(n);
    }
}

int parse_flags(const std::string &letters, bool *direct) {
    int flags = 0;
    *direct = false;
    for (char c : letters) {
        switch (c) {
        case 'w':
            flags |= O_WRONLY;
            break;
        case 'r':
            flags |= O_RDWR;
            break;
        case 'a':
            flags |= O_APPEND;
            break;
        case 'c':
            flags |= O_CREAT;
            break;
        case 't':
            flags |= O_TRUNC;
            break;
        case 'n':
            flags |= O_NONBLOCK;
            break;
        case 'x':
            flags |= O_EXCL;
            break;
        case 'f':
            flags |= O_NOFOLLOW;
            break;
        case 'd':
            flags |= O_DIRECTORY;
            break;
        case 'D':
            *direct = true;
            break;
        default:
            fprintf(stderr, "fileops: unknown flag %c\n", c);
            exit(2);
        }
    }
    return flags;
}

int open_with(const std::string &path, const std::string &letters) {
    bool direct;
    int flags = parse_flags(letters, &direct);
    int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) fail("open");
    if (direct && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_DIRECT) != 0) fail("fcntl O_DIRECT");
    return fd;
}

int cmd_write(const std::vector<std::string> &a) {
    if (a.size() < 4) return 2;
    std::string data = read_stdin();
    if (a.size() > 4) {
        // Writes past the limit come short (or fail with EFBIG), not with a signal.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{std::stoul(a[4]), std::stoul(a[4])};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) fail("setrlimit");
    }
    int fd = open_with(a[0], a[1]);
    if (a[2] != "-" && lseek(fd, std::stoll(a[2]), SEEK_SET) < 0) fail("lseek");
    size_t chunk = std::stoul(a[3]);
    if (chunk == 0) chunk = data.size();
    // One aligned buffer serves O_DIRECT too.
    size_t room = (data.size() + 4095) / 4096 * 4096 + 4096;
    char *buffer = static_cast<char *>(aligned_alloc(4096, room));
    memcpy(buffer, data.data(), data.size());
    size_t done = 0;
    const char *stopped = nullptr;
    while (done < data.size()) {
        size_t want = std::min(chunk, data.size() - done);
        ssize_t n = write(fd, buffer + done, want);
        if (n < 0) {
            stopped = errno_name(errno);
            break;
        }
        done += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < want) {
            stopped = "short";
            break;
        }
    }
    printf("wrote %zu\n", done);
    if (stopped != nullptr) printf("stopped %s\n", stopped);
    free(buffer);
    if (close(fd) != 0) fail("close");
    return 0;
}

int cmd_open(const std::vector<std::string> &a) {
    if (a.size() != 2) return 2;
    bool direct;
    int flags = parse_flags(a[1], &direct);
    errno = 0;
    int fd = open(a[0].c_str(), flags, 0644);
    printf("open %s\n", errno_name(fd < 0 ? errno : 0));
    if (fd >= 0 && close(fd) != 0) fail("close");
    return 0;
}

int cmd_truncate(const std::vector<std::string> &a) {
    if (a.size() != 2) return 2;
    errno = 0;
    int r = truncate(a[0].c_str(), std::stoll(a[1]));
    printf("truncate %d %s\n", r, errno_name(r == 0 ? 0 : errno));
    return r == 0 ? 0 : 1;
}

int cmd_ftruncate(const std::vector<std::string> &a) {
    if (a.size() != 3) return 2;
    int fd = open_with(a[0], a[1]);
    errno = 0;
    int r = ftruncate(fd, std::stoll(a[2]));
    printf("ftruncate %d %s\n", r, errno_name(r == 0 ? 0 : errno));
    if (close(fd) != 0) fail("close");
    return r == 0 ? 0 : 1;
}

// Damage through system calls the library does not see.
void damage_behind(const std::string &path, off_t offset) {
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDWR));
    if (fd < 0) fail("damage open");
    unsigned char c;
    if (syscall(SYS_pread64, fd, &c, 1, offset) != 1) fail("damage read");
    c = static_cast<unsigned char>(~c);
    if (syscall(SYS_pwrite64, fd, &c, 1, offset) != 1) fail("damage write");
    syscall(SYS_close, fd);
}

int read_to_stdout(int fd, size_t chunk) {
    std::vector<char> buf(chunk);
    for (;;) {
        ssize_t n = read(fd, buf.data(), chunk);
        if (n < 0) {
            fprintf(stderr, "fileops: read: %s\n", strerror(errno));
            return 1;
        }
        if (n == 0) return 0;
        write_stdout(buf.data(), static_cast<size_t>(n));
    }
}

int cmd_damage_read(const std::vector<std::string> &a) {
    if (a.size() < 3) return 2;
    int fd = open(a[0].c_str(), O_RDONLY);
    if (fd < 0) fail("open");
    for (size_t i = 3; i < a.size(); ++i)
        damage_behind(a[0], std::stoll(a[i]));
    if (lseek(fd, std::stoll(a[2]), SEEK_SET) < 0) fail("lseek");
    int status = read_to_stdout(fd, std::stoul(a[1]));
    if (close(fd) != 0) fail("close");
    return status;
}

int cmd_refused_read(const std::vector<std::string> &a) {
    if (a.size() < 3) return 2;
    int fd = open(a[0].c_str(), O_RDONLY);
    if (fd < 0) fail("open");
    std::vector<off_t> damaged;
    for (size_t i = 3; i < a.size(); ++i) {
        bool before = a[i][0] == '=';
        damaged.push_back(std::stoll(a[i].substr(before ? 1 : 0)));
        if (!before) damage_behind(a[0], damaged.back());
    }
    size_t count = std::stoul(a[1]);
    off_t start = std::stoll(a[2]);
    if (lseek(fd, start, SEEK_SET) != start) fail("lseek");
    std::vector<unsigned char> buffer(count + 1, 0x5a);
    errno = 0;
    ssize_t n = read(fd, buffer.data(), count);
    int e = errno;
    printf("read %zd %s\n", n, errno_name(n < 0 ? e : 0));
    printf("position %lld\n", static_cast<long long>(lseek(fd, 0, SEEK_CUR)));
    int raw = static_cast<int>(syscall(SYS_openat, AT_FDCWD, a[0].c_str(), O_RDONLY));
    if (raw < 0) fail("raw open");
    int held = 0;
    for (off_t d : damaged) {
        unsigned char c;
        if (d < start || d >= start + static_cast<off_t>(count)) continue;
        if (syscall(SYS_pread64, raw, &c, 1, d) != 1) fail("raw read");
        if (buffer[static_cast<size_t>(d - start)] == c) ++held;
    }
    syscall(SYS_close, raw);
    printf("damaged bytes in buffer %d\n", held);
    if (close(fd) != 0) fail("close");
    return 0;
}

int cmd_damage_write(const std::vector<std::string> &a) {
    if (a.size() < 3) return 2;
    std::string data = read_stdin();
    int fd = open_with(a[0], a[1]);
    for (size_t i = 3; i < a.size(); ++i)
        damage_behind(a[0], std::stoll(a[i]));
    if (a[2] != "-" && lseek(fd, std::stoll(a[2]), SEEK_SET) < 0) fail("lseek");
    size_t room = (data.size() + 4095) / 4096 * 4096 + 4096;
    char *buffer = static_cast<char *>(aligned_alloc(4096, room));
    memcpy(buffer, data.data(), data.size());
    ssize_t n = write(fd, buffer, data.size());
    int e = errno;
    printf("wrote %zd", n < 0 ? 0 : n);
    if (n < 0) printf(" stopped %s", errno_name(e));
    printf("\n");
    free(buffer);
    if (close(fd) != 0) fail("close");
    return 0;
}

int cmd_read2(const std::vector<std::string> &a) {
    if (a.size() != 2) return 2;
    size_t chunk = std::stoul(a[1]);
    int fd[2] = {open(a[0].c_str(), O_RDONLY), open(a[0].c_str(), O_RDONLY)};
    if (fd[0] < 0 || fd[1] < 0) fail("open");
    std::string got[2];
    bool done[2] = {false, false};
    std::vector<char> buf(chunk);
    while (!done[0] || !done[1]) {
        for (int i = 0; i < 2; ++i) {
            if (done[i]) continue;
            ssize_t n = read(fd[i], buf.data(), chunk);
            if (n < 0) fail("read");
            if (n == 0) done[i] = true;
            got[i].append(buf.data(), static_cast<size_t>(n > 0 ? n : 0));
        }
    }
    write_stdout(got[0].data(), got[0].size());
    fprintf(stderr, "%s\n", got[0] == got[1] ? "same" : "differ");
    if (close(fd[0]) != 0 || close(fd[1]) != 0) fail("close");
    return 0;
}

int cmd_write_between(const std::vector<std::string> &a) {
    if (a.size() != 2) return 2;
    std::string data = read_stdin();
    int reader = open(a[0].c_str(), O_RDONLY);
    int writer = open(a[0].c_str(), O_WRONLY);
    if (reader < 0 || writer < 0) fail("open");
    std::vector<char> buf(65536);
    while (read(reader, buf.data(), buf.size()) > 0) {
    }
    if (lseek(writer, std::stoll(a[1]), SEEK_SET) < 0) fail("lseek");
    if (write(writer, data.data(), data.size()) != static_cast<ssize_t>(data.size())) fail("write");
    if (lseek(reader, 0, SEEK_SET) != 0) fail("lseek");
    int status = read_to_stdout(reader, 4096);
    if (close(writer) != 0 || close(reader) != 0) fail("close");
    return status;
}

int cmd_cut_while_open(const std::vector<std::string> &a) {
    if (a.size() != 3) return 2;
    std::string data = read_stdin();
    int fd = open(a[0].c_str(), O_RDWR);
    if (fd < 0) fail("open");
    std::vector<char> buf(65536);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    off_t length = std::stoll(a[1]);
    int r = a[2] == "fd" ? ftruncate(fd, length) : truncate(a[0].c_str(), length);
    if (r != 0) fail("truncate");
    if (lseek(fd, 0, SEEK_END) != length) fail("lseek");
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) fail("write");
    if (lseek(fd, 0, SEEK_SET) != 0) fail("lseek");
    int status = read_to_stdout(fd, 5000);
    if (close(fd) != 0) fail("close");
    return status;
}

// Runs argv with its output discarded and waits for it; prints how it ended.
void run_program(const std::vector<std::string> &argv) {
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0) _exit(126);
        std::vector<char *> args;
        for (const auto &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) fail("waitpid");
    fprintf(stderr, "program ended %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

int cmd_write_then_run(const std::vector<std::string> &a) {
    if (a.size() < 3) return 2;
    std::string data = read_stdin();
    int fd = open(a[0].c_str(), O_RDWR);
    if (fd < 0) fail("open");
    if (lseek(fd, std::stoll(a[1]), SEEK_SET) < 0) fail("lseek");
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) fail("write");
    run_program({a.begin() + 2, a.end()});
    if (close(fd) != 0) fail("close");
    return 0;
}

int cmd_read_run_read(const std::vector<std::string> &a) {
    if (a.size() < 2) return 2;
    int fd = open(a[0].c_str(), O_RDONLY);
    if (fd < 0) fail("open");
    std::vector<char> buf(65536);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    run_program({a.begin() + 1, a.end()});
    int status = read_to_stdout(fd, 4096);
    if (close(fd) != 0) fail("close");
    return status;
}

int cmd_unlink_open(const std::vector<std::string> &a) {
    if (a.size() != 1) return 2;
    int fd = open(a[0].c_str(), O_RDWR);
    if (fd < 0) fail("open");
    std::string block(4096, 'a');
    if (write(fd, block.data(), block.size()) != 4096) fail("write");
    if (unlink(a[0].c_str()) != 0) fail("unlink");
    block.assign(4096, 'b');
    if (write(fd, block.data(), block.size()) != 4096) fail("write");
    if (close(fd) != 0) fail("close");
    return 0;
}

// Each line: the call, its result (descriptors as "fd") and the errno it left;
// errno is set to E2BIG before each, so a call that succeeds must leave E2BIG.
int cmd_errnos(const std::vector<std::string> &a) {
    if (a.size() != 1) return 2;
    std::string dir = a[0];
    std::string file = dir + "/file", missing = dir + "/missing";
    auto show = [](const char *what, long result) {
        int e = errno;
        printf("%-28s %-4s %s\n", what,
               result < 0 ? "-1" : (result > 100 ? "big" : std::to_string(result).c_str()),
               errno_name(e));
    };
    auto show_fd = [](const char *what, int fd) {
        int e = errno;
        printf("%-28s %-4s %s\n", what, fd < 0 ? "-1" : "fd", errno_name(e));
    };
    std::string block(5000, 'x');
    char buf[8192];

    errno = E2BIG;
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    show_fd("open create", fd);
    errno = E2BIG;
    show("write", write(fd, block.data(), block.size()));
    errno = E2BIG;
    show("lseek", lseek(fd, 0, SEEK_SET));
    errno = E2BIG;
    show("read", read(fd, buf, 100));
    errno = E2BIG;
    show("ftruncate", ftruncate(fd, 4096));
    errno = E2BIG;
    show("close", close(fd));
    errno = E2BIG;
    fd = open(file.c_str(), O_RDONLY);
    show_fd("open existing", fd);
    errno = E2BIG;
    show("read", read(fd, buf, sizeof buf));
    errno = E2BIG;
    show("read at end", read(fd, buf, sizeof buf));
    errno = E2BIG;
    show("write read-only", write(fd, block.data(), 10));
    errno = E2BIG;
    show("ftruncate read-only", ftruncate(fd, 10));
    errno = E2BIG;
    show("lseek negative", lseek(fd, -5, SEEK_SET));
    errno = E2BIG;
    show("close", close(fd));
    errno = E2BIG;
    fd = open(file.c_str(), O_WRONLY);
    show_fd("open write-only", fd);
    errno = E2BIG;
    show("read write-only", read(fd, buf, 10));
    errno = E2BIG;
    show("close", close(fd));
    errno = E2BIG;
    show("truncate", truncate(file.c_str(), 100));
    errno = E2BIG;
    show("truncate negative", truncate(file.c_str(), -1));

    errno = E2BIG;
    show_fd("open missing", open(missing.c_str(), O_RDONLY));
    errno = E2BIG;
    show_fd("open missing write-only", open(missing.c_str(), O_WRONLY));
    errno = E2BIG;
    show_fd("open existing O_EXCL", open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
    errno = E2BIG;
    show_fd("open dir for writing", open(dir.c_str(), O_WRONLY));
    errno = E2BIG;
    show_fd("open file as dir", open((file + "/x").c_str(), O_RDONLY));
    errno = E2BIG;
    fd = open(dir.c_str(), O_RDONLY);
    show_fd("open dir", fd);
    errno = E2BIG;
    show("read dir", read(fd, buf, sizeof buf));
    errno = E2BIG;
    show("close dir", close(fd));
    for (int bad : {-1, 999}) {
        errno = E2BIG;
        show("read bad fd", read(bad, buf, 10));
        errno = E2BIG;
        show("write bad fd", write(bad, buf, 10));
        errno = E2BIG;
        show("lseek bad fd", lseek(bad, 0, SEEK_SET));
        errno = E2BIG;
        show("ftruncate bad fd", ftruncate(bad, 0));
        errno = E2BIG;
        show("close bad fd", close(bad));
    }
    errno = E2BIG;
    show("truncate missing", truncate(missing.c_str(), 10));
    errno = E2BIG;
    show("truncate missing to 0", truncate(missing.c_str(), 0));
    errno = E2BIG;
    show("unlink missing", unlink(missing.c_str()));
    errno = E2BIG;
    show("unlink dir", unlink(dir.c_str()));

    // Calls that repair a block on the way still leave errno alone.
    std::string blocks(3 * 4096, 'r');
    fd = open(file.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || write(fd, blocks.data(), blocks.size()) != 3 * 4096 || close(fd) != 0)
        fail("three blocks");
    damage_behind(file, 100);
    errno = E2BIG;
    fd = open(file.c_str(), O_RDONLY);
    show_fd("open repairing", fd);
    damage_behind(file, 5000);
    errno = E2BIG;
    show("read repairing", read(fd, buf, sizeof buf));
    errno = E2BIG;
    show("close", close(fd));

    errno = E2BIG;
    show("unlink", unlink(file.c_str()));
    return 0;
}

// One line per call: what, its result and the errno it left (read before
// anything else can change it).
void report(const char *what, long result) {
    int e = errno;
    printf("%s %ld %s\n", what, result, errno_name(e));
}

int cmd_streams() {
    // Standard input to standard output.
    std::string in = read_stdin();
    errno = E2BIG;
    report("lseek stdin", lseek(0, 0, SEEK_CUR));
    errno = E2BIG;
    report("ftruncate stdin", ftruncate(0, 0));
    fflush(stdout);
    write_stdout(in.data(), in.size());

    int p[2];
    if (pipe(p) != 0) fail("pipe");
    char buf[100];
    errno = E2BIG;
    report("pipe write", write(p[1], "through a pipe", 14));
    errno = E2BIG;
    report("pipe read", read(p[0], buf, sizeof buf));
    errno = E2BIG;
    report("pipe lseek", lseek(p[0], 0, SEEK_CUR));
    errno = E2BIG;
    report("pipe ftruncate", ftruncate(p[1], 0));
    errno = E2BIG;
    report("pipe close", close(p[0]) + close(p[1]));

    int s[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) fail("socketpair");
    errno = E2BIG;
    report("socket write", write(s[0], "through a socket", 16));
    errno = E2BIG;
    report("socket read", read(s[1], buf, sizeof buf));
    errno = E2BIG;
    report("socket lseek", lseek(s[1], 0, SEEK_CUR));
    errno = E2BIG;
    report("socket ftruncate", ftruncate(s[1], 0));
    errno = E2BIG;
    report("socket close", close(s[0]) + close(s[1]));
    fflush(stdout);
    return 0;
}

int cmd_tty() {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) fail("posix_openpt");
    const char *name = ptsname(master);
    if (name == nullptr) fail("ptsname");
    int slave = open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) fail("open terminal");
    termios mode;
    if (tcgetattr(slave, &mode) != 0) fail("tcgetattr");
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(slave, TCSANOW, &mode) != 0) fail("tcsetattr");
    char buf[100];
    errno = E2BIG;
    report("master write", write(master, "to the slave\n", 13));
    errno = E2BIG;
    ssize_t n = read(slave, buf, sizeof buf);
    report("slave read", n);
    printf("[%.*s]\n", static_cast<int>(n > 0 ? n : 0), buf);
    errno = E2BIG;
    report("slave lseek", lseek(slave, 0, SEEK_CUR));
    errno = E2BIG;
    report("slave ftruncate", ftruncate(slave, 0));
    errno = E2BIG;
    report("slave write", write(slave, "to the master\n", 14));
    n = read(master, buf, sizeof buf);
    printf("master read [%.*s]\n", static_cast<int>(n > 0 ? n : 0), buf);
    errno = E2BIG;
    report("close", close(slave) + close(master));
    fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    std::string command = argv[1];
    std::vector<std::string> a(argv + 2, argv + argc);
    try {
        if (command == "hello") {
            printf("main ran\n");
            return 0;
        }
        if (command == "write") return cmd_write(a);
        if (command == "open") return cmd_open(a);
        if (command == "truncate") return cmd_truncate(a);
        if (command == "ftruncate") return cmd_ftruncate(a);
        if (command == "damage_read") return cmd_damage_read(a);
        if (command == "refused_read") return cmd_refused_read(a);
        if (command == "damage_write") return cmd_damage_write(a);
        if (command == "read2") return cmd_read2(a);
        if (command == "write_between") return cmd_write_between(a);
        if (command == "cut_while_open") return cmd_cut_while_open(a);
        if (command == "read_run_read") return cmd_read_run_read(a);
        if (command == "write_then_run") return cmd_write_then_run(a);
        if (command == "unlink_open") return cmd_unlink_open(a);
        if (command == "errnos") return cmd_errnos(a);
        if (command == "streams") return cmd_streams();
        if (command == "tty") return cmd_tty();
    } catch (const std::exception &e) {
        fprintf(stderr, "fileops: %s\n", e.what());
        return 2;
    }
    fprintf(stderr, "fileops: unknown command %s\n", command.c_str());
    return 2;
}
