// A host for bad arguments and limits met by interposed calls; each step
// prints one line, "STEP ok N" or "STEP error ERRNO-NAME":
//
//   limits efault FILE [DOOR]  a 4096-byte write from NULL, then an 8192-byte
//                              write whose second page is not mapped (sendfile:
//                              an offset on no page, then one across the end
//                              of its page), at 0 and then at the file's end
//   limits at OFFSET FILE      one byte written at OFFSET
//   limits emfile FILE [DOOR]  a 4096-byte write at 8192 with every descriptor
//                              taken, then one at 12288 once they are free
//   limits drop UID FILE       (as root) takes user and group UID, then makes
//                              FILE and writes a block of 'd' into it
//   limits fill DIR            makes files in DIR (0, 1, ...), writing a block
//                              into each, until no descriptor is left, and
//                              exits with them open
//
// DOOR is the call that writes: write (the default), pwrite, writev, pwritev
// (one buffer each) or sendfile (from FILE.src, opened first).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

void report(const char *step, long result) {
    if (result < 0)
        printf("%s error %s\n", step, strerrorname_np(errno));
    else
        printf("%s ok %ld\n", step, result);
    fflush(stdout);
}

int open_file(const char *path) {
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        perror("open");
        exit(1);
    }
    return fd;
}

std::string door = "write";
int source_fd = -1; // sendfile's source, opened first

// length bytes of data written at offset through the door; for sendfile,
// from offset 0 of the source, with *source_offset where that is given.
long write_through(int fd, const char *data, size_t length, off_t offset,
                   off_t *source_offset = nullptr) {
    struct iovec one {
        const_cast<char *>(data), length
    };
    if (door == "pwrite") return pwrite(fd, data, length, offset);
    if (door == "pwritev") return pwritev(fd, &one, 1, offset);
    if (lseek(fd, offset, SEEK_SET) != offset) return -1;
    if (door == "writev") return writev(fd, &one, 1);
    if (door == "sendfile") {
        off_t from = 0;
        return sendfile(fd, source_fd, source_offset != nullptr ? source_offset : &from, length);
    }
    return write(fd, data, length);
}

int efault(const char *path) {
    int fd = open_file(path);
    long page = sysconf(_SC_PAGESIZE);
    auto *p = static_cast<char *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    memset(p, 'p', page);
    munmap(p + page, page);
    // sendfile's pointer is its offset: on no page, then across a page's end.
    auto *nowhere = reinterpret_cast<off_t *>(p + page);
    auto *across = reinterpret_cast<off_t *>(p + page - sizeof(off_t) / 2);
    report("null", write_through(fd, nullptr, 4096, 0, nowhere));
    report("half", write_through(fd, p, 2 * page, 0, across));
    // At the end: a write that grows the file is accounted before it lands.
    off_t end = lseek(fd, 0, SEEK_END);
    report("end", write_through(fd, nullptr, 4096, end, nowhere));
    report("end-half", write_through(fd, p, 2 * page, end, across));
    report("close", close(fd));
    return 0;
}

int at(const char *offset, const char *path) {
    int fd = open_file(path);
    off_t where = static_cast<off_t>(strtoll(offset, nullptr, 10));
    if (lseek(fd, where, SEEK_SET) != where) {
        report("lseek", -1);
        return 0;
    }
    report("write", write(fd, "x", 1));
    report("close", close(fd));
    return 0;
}

int emfile(const char *path) {
    int fd = open_file(path);
    static char block[4096];
    report("read", read(fd, block, sizeof block));
    std::vector<int> taken;
    for (int d; (d = dup(0)) >= 0;)
        taken.push_back(d);
    memset(block, 'e', sizeof block);
    report("full", write_through(fd, block, sizeof block, 8192));
    for (int d : taken)
        close(d);
    report("free", write_through(fd, block, sizeof block, 12288));
    report("close", close(fd));
    return 0;
}

int drop(const char *uid, const char *path) {
    auto id = static_cast<uid_t>(atol(uid));
    report("setuid", setgid(id) == 0 && setuid(id) == 0 ? 0 : -1);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    report("open", fd);
    static char block[4096];
    memset(block, 'd', sizeof block);
    report("write", write(fd, block, sizeof block));
    report("close", close(fd));
    return 0;
}

int fill(const char *dir) {
    static char block[4096];
    memset(block, 'f', sizeof block);
    long made = 0;
    for (;; ++made) {
        std::string name = std::string(dir) + "/" + std::to_string(made);
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) break;
        if (write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) {
            // The last descriptor went to the file: the write needs none of its own.
            report("write", -1);
            break;
        }
    }
    report("made", made);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "efault" || mode == "emfile") && (argc == 3 || argc == 4)) {
        if (argc == 4) door = argv[3];
        std::string source = std::string(argv[2]) + ".src";
        if (door == "sendfile" && (source_fd = open(source.c_str(), O_RDONLY)) < 0) {
            perror("open source");
            return 1;
        }
        return mode == "efault" ? efault(argv[2]) : emfile(argv[2]);
    }
    if (mode == "at" && argc == 4) return at(argv[2], argv[3]);
    if (mode == "drop" && argc == 4) return drop(argv[2], argv[3]);
    if (mode == "fill" && argc == 3) return fill(argv[2]);
    fprintf(stderr, "usage: limits efault FILE [DOOR] | at OFFSET FILE | emfile FILE [DOOR]\n");
    return 2;
}
