// A host for bad arguments and limits met by interposed calls; each step
// prints one line, "STEP ok N" or "STEP error ERRNO-NAME":
//
//   limits efault FILE       write(fd, NULL, 4096), then an 8192-byte write
//                            whose second page is not mapped
//   limits at OFFSET FILE    one byte written at OFFSET
//   limits emfile FILE       a 4096-byte write at 8192 with every descriptor
//                            taken, then again once descriptors are free
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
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

int efault(const char *path) {
    int fd = open_file(path);
    report("null", write(fd, nullptr, 4096));
    long page = sysconf(_SC_PAGESIZE);
    auto *p = static_cast<char *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    memset(p, 'p', page);
    munmap(p + page, page);
    lseek(fd, 0, SEEK_SET);
    report("half", write(fd, p, 2 * page));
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
    lseek(fd, 8192, SEEK_SET);
    report("full", write(fd, block, sizeof block));
    for (int d : taken)
        close(d);
    lseek(fd, 8192, SEEK_SET);
    report("free", write(fd, block, sizeof block));
    report("close", close(fd));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "efault" && argc == 3) return efault(argv[2]);
    if (mode == "at" && argc == 4) return at(argv[2], argv[3]);
    if (mode == "emfile" && argc == 3) return emfile(argv[2]);
    fprintf(stderr, "usage: limits efault FILE | at OFFSET FILE | emfile FILE\n");
    return 2;
}
