#include "blocks/meta_lock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/real_calls.h"

namespace varnostil {

meta_lock::meta_lock(ino_t inode, bool exclusive) {
    char path[meta_path_size + 16];
    snprintf(path, sizeof path, "%s/.lock", home_dir);
    fd_ = o_open_2(path, O_RDWR | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT) {
        // Every user of the directory must be able to take the lock, whatever
        // the umask of the process that happens to make the file.
        fd_ = o_open_3(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0)
            o_fchmod(fd_, 0666);
        else if (errno == EEXIST)
            fd_ = o_open_2(path, O_RDWR | O_CLOEXEC);
    }
    if (fd_ >= 0) {
        struct flock lock = {};
        lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
        lock.l_whence = SEEK_SET;
        // One byte per inode number; the offset must stay within off_t.
        lock.l_start = static_cast<off_t>(inode & 0x3fffffffffffffffULL);
        lock.l_len = 1;
        while (o_fcntl(fd_, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
        }
    }
}

meta_lock::~meta_lock() {
    if (fd_ >= 0) o_close(fd_); // closing the description releases the lock
}

} // namespace varnostil
