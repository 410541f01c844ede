#include "frame/descriptor_room.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "frame/real_calls.h"

namespace varnostil {

namespace {

// What the bookkeeping of one call holds at once at most: the meta lock, the
// meta file being read, the intent log, a store's temporary file.
constexpr int reserve_size = 4;

struct reserved {
    int fd = -1;
};
reserved reserve[reserve_size];
bool reserve_wanted = false;

// The reserve's descriptors are of the root directory, by O_PATH: they open
// nothing a host could notice, and are told from the host's own by the root's
// identity and their flags.
dev_t root_device = 0;
ino_t root_inode = 0;

bool still_ours(int fd) {
    int flags = o_fcntl(fd, F_GETFL);
    int fd_flags = o_fcntl(fd, F_GETFD);
    struct stat st;
    return flags >= 0 && (flags & O_PATH) && fd_flags >= 0 && (fd_flags & FD_CLOEXEC) &&
           o_fstat(fd, &st) == 0 && st.st_dev == root_device && st.st_ino == root_inode;
}

// Gives up one descriptor of the reserve; false when none is left.
bool release_one() {
    for (reserved &r : reserve) {
        if (r.fd < 0) continue;
        int fd = r.fd;
        r.fd = -1;
        if (still_ours(fd)) {
            o_close(fd);
            return true;
        }
    }
    return false;
}

} // namespace

int high_descriptor_floor() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= 1024) return 1024 - 32;
    int most = static_cast<int>(limit.rlim_cur);
    int floor = most - 32;
    return floor > most / 2 ? floor : most / 2;
}

int copy_above_host(int fd) {
    if (fd < 0) return -1;
    int saved = errno;
    int high = o_fcntl(fd, F_DUPFD_CLOEXEC, high_descriptor_floor());
    errno = saved;
    return high;
}

bool reserve_descriptor(int fd) {
    for (const reserved &r : reserve)
        if (r.fd == fd && fd >= 0) return still_ours(fd);
    return false;
}

int own_open(const char *path, int flags, mode_t mode) {
    return own_openat(AT_FDCWD, path, flags, mode);
}

int own_openat(int dirfd, const char *path, int flags, mode_t mode) {
    bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    for (;;) {
        int fd;
        if (dirfd != AT_FDCWD)
            fd = o_openat(dirfd, path, flags, mode);
        else
            fd = creates ? o_open_3(path, flags, mode) : o_open_2(path, flags);
        if (fd >= 0 || (errno != EMFILE)) return fd;
        if (!release_one()) {
            // The host took its descriptors where the library could not see
            // it (calls the eight-name library does not interpose): the
            // reserve is held from now on.
            reserve_wanted = true;
            errno = EMFILE;
            return -1;
        }
    }
}

void note_host_descriptor(int fd) {
    static int threshold = -1;
    if (reserve_wanted || fd < 0) return;
    if (threshold < 0) threshold = high_descriptor_floor() / 2;
    if (fd >= threshold) reserve_wanted = true;
}

void hold_reserve_from_start() {
    reserve_wanted = true;
}

void refill_reserve() {
    if (!reserve_wanted) return;
    for (reserved &r : reserve) {
        if (r.fd >= 0) continue;
        int saved = errno;
        int fd = o_open_2("/", O_PATH | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && root_inode == 0 && o_fstat(fd, &st) == 0) {
            root_device = st.st_dev;
            root_inode = st.st_ino;
        }
        // At the limit, the number free is the one the library's own work
        // just let go, above the floor: it is kept as it is.
        if (fd >= high_descriptor_floor()) {
            r.fd = fd;
        } else {
            r.fd = copy_above_host(fd);
            if (fd >= 0) o_close(fd);
        }
        errno = saved;
        if (r.fd < 0) return;
    }
}

int reserve_held() {
    int held = 0;
    for (const reserved &r : reserve)
        if (r.fd >= 0 && still_ours(r.fd)) ++held;
    return held;
}

} // namespace varnostil
