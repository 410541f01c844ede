#include "command/read_ahead.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "frame/limits.h"
#include "frame/open_file.h"

namespace varnostil::command {

namespace {

// How far ahead of the workers: enough requests in flight to keep a disk
// busy, little enough that nothing read ahead leaves the cache before it is
// used.
constexpr uint64_t files_ahead = 256;
constexpr uint64_t bytes_ahead = uint64_t{64} << 20;
// A large file's first bytes only: the worker's own reads through it are
// read ahead by the kernel.
constexpr off_t most_of_one_file = off_t{4} << 20;

// Asks for the regular file at name (relative to dir, or a whole path with
// AT_FDCWD) with this device and inode (0: any) to be read. Never a link
// followed, never anything but a regular file opened (an open alone can
// rewind a tape or wait on a FIFO).
void hint(int dir, const char *name, dev_t device, ino_t inode) {
    int handle = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) return;
    struct stat st;
    if (fstat(handle, &st) == 0 && S_ISREG(st.st_mode) &&
        (inode == 0 || (st.st_dev == device && st.st_ino == inode))) {
        std::string proc = "/proc/self/fd/" + std::to_string(handle);
        int fd = open(proc.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOATIME);
        if (fd < 0 && errno == EPERM)
            fd = open(proc.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            (void)posix_fadvise(fd, 0, st.st_size < most_of_one_file ? st.st_size : most_of_one_file,
                                POSIX_FADV_WILLNEED);
            close(fd);
        }
    }
    close(handle);
}

void hint_file(const walked_file &file, walked_directory &held) {
    size_t slash = file.path.rfind('/');
    if (file.named || slash == std::string::npos) {
        hint(AT_FDCWD, file.path.c_str(), file.device, file.inode);
    } else {
        int dir = held.of(file);
        if (dir < 0) return;
        hint(dir, file.path.c_str() + slash + 1, file.device, file.inode);
    }
    // Its meta file, at the name most files have (one under the device-suffixed
    // name is read when the worker gets there).
    char meta[meta_path_size];
    format_meta_path(meta, file.inode);
    hint(AT_FDCWD, meta, 0, 0);
}

void pause_briefly() {
    struct timespec t = {0, 200 * 1000};
    nanosleep(&t, nullptr);
}

} // namespace

void read_ahead(const std::vector<walked_file> &files, const std::atomic<uint64_t> &taken,
                const std::atomic<bool> &stop) {
    uint64_t hinted_bytes = 0; // of files [0, k)
    uint64_t used_bytes = 0;   // of files [0, used)
    uint64_t used = 0;
    walked_directory held;
    for (uint64_t k = 0; k < files.size(); ++k) {
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) return;
            uint64_t now = taken.load(std::memory_order_relaxed);
            for (; used < now && used < k; ++used)
                used_bytes += static_cast<uint64_t>(files[used].size);
            if (k < now) break; // the workers are there already: catch up
            if (k - now < files_ahead && hinted_bytes - used_bytes < bytes_ahead) break;
            pause_briefly();
        }
        uint64_t now = taken.load(std::memory_order_relaxed);
        if (k >= now) hint_file(files[k], held);
        hinted_bytes += static_cast<uint64_t>(files[k].size);
    }
}

} // namespace varnostil::command
